// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/confinement.h"

#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "reversal/sandbox/landlock.h"
#include "reversal/sandbox/syscall_filter.h"

namespace ondrel {
namespace {

// Leaves nothing that exec could turn into a capability of the tool's:
// no new privileges from the file it runs, and no capability in any set.
// The bounding set can be emptied only by whoever holds CAP_SETPCAP (root,
// or the first process of its own namespaces); an ordinary user's stays
// full, and gives nothing to a program that cannot gain privileges. 0, or
// EPERM where one is left: the tool then does not run. System calls only.
int drop_privileges() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);

  // Checked, not assumed: a kernel or a launcher may have kept some.
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) != 0) return errno;
  for (const __user_cap_data_struct& sets : held) {
    if ((sets.effective | sets.permitted | sets.inheritable) != 0) return EPERM;
  }
  uid_t real;
  uid_t effective;
  uid_t saved;
  if (getresuid(&real, &effective, &saved) != 0) return errno;
  // Root gets its bounding set at exec.
  const bool root = real == 0 || effective == 0 || saved == 0;
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) > 0) return EPERM;
    if (root && prctl(PR_CAPBSET_READ, capability, 0, 0, 0) > 0) return EPERM;
  }
  return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : EPERM;
}

}  // namespace

Confinement::Confinement(Confinement&& other) noexcept
    : ruleset_fd(other.ruleset_fd),
      filter(std::move(other.filter)),
      serves_opens(other.serves_opens),
      served_reads(std::move(other.served_reads)),
      signal_filter(std::move(other.signal_filter)),
      signal_filter_pid_slot(other.signal_filter_pid_slot),
      drops_privileges(other.drops_privileges),
      missing(other.missing),
      own_root(std::move(other.own_root)) {
  other.ruleset_fd = -1;
}

Confinement::~Confinement() {
  if (ruleset_fd >= 0) close(ruleset_fd);
}

Confinement prepare_confinement(const ToolAccess& access, const SandboxSupport& support) {
  Confinement confinement;
  confinement.drops_privileges = true;
  Unconfined& missing = confinement.missing;
  missing.seccomp = support.seccomp_error;
  missing.user_notification =
      support.seccomp_error != 0 ? support.seccomp_error : support.user_notification_error;
  missing.landlock = support.landlock_abi <= 0
                         ? (support.landlock_error != 0 ? support.landlock_error : ENOSYS)
                         : 0;
  missing.namespaces = support.namespaces_error;
  missing.no_own_root = support.no_own_root;
  const bool opens_asked = missing.seccomp == 0 && missing.user_notification == 0;
  std::unique_ptr<OwnRootPlan> own_root;
  if (missing.namespaces == 0) {
    own_root = std::make_unique<OwnRootPlan>(plan_own_root(access, opens_asked));
  }
  // The ruleset first: one that the kernel refuses leaves the run as on a
  // kernel without Landlock, never with nothing in its place.
  if (missing.landlock == 0) {
    confinement.ruleset_fd =
        make_landlock_ruleset(support.landlock_abi, opens_asked, access, missing.landlock_rules);
  }
  const bool landlock_holds = confinement.ruleset_fd >= 0;
  // Neither Landlock nor a root of its own: we open what it reads.
  const bool serves_reads = !landlock_holds && missing.namespaces != 0;
  if (missing.seccomp == 0) {
    const FilterPlan plan{missing.user_notification == 0,
                          serves_reads && missing.user_notification == 0, access.reads_terminal,
                          access.report_fd};
    confinement.filter = make_filter(plan, missing.seccomp);
    confinement.serves_opens = !confinement.filter.empty() && plan.serves_opens;
    if (confinement.serves_opens && plan.serves_reads) {
      confinement.served_reads = std::make_unique<ReadableFiles>(readable_files(access));
    }
    if (confinement.filter.empty()) missing.user_notification = missing.seccomp;
    // Where Landlock cannot keep its signals to its own domain, the
    // filter keeps them to itself.
    if (!confinement.filter.empty() &&
        !(landlock_holds && landlock_scopes_signals(support.landlock_abi))) {
      confinement.signal_filter = make_signal_filter(confinement.signal_filter_pid_slot);
    }
  }
  if (landlock_holds && confinement.serves_opens != opens_asked) {
    // Nobody opens its copy for it after all: it writes it itself, which
    // its rules must allow.
    close(confinement.ruleset_fd);
    confinement.ruleset_fd = make_landlock_ruleset(support.landlock_abi, confinement.serves_opens,
                                                   access, missing.landlock_rules);
  }
  if (own_root && confinement.serves_opens != opens_asked) {
    // Nobody opens its copy for it: its folder is shown writable.
    *own_root = plan_own_root(access, confinement.serves_opens);
  }
  if (own_root && confinement.filter.empty()) {
    // The filter lists no socket: without it, only a network of its own
    // keeps it from the machine's (Landlock keeps TCP alone from it).
    own_root->namespaces |= kOwnNetwork;
  }
  if (own_root && (missing.landlock != 0 || missing.landlock_rules != 0)) {
    // Nothing keeps it to its own entries of /proc, whose mountinfo names
    // the folders its root shows, and the disk: it gets an empty /proc,
    // which neither ffmpeg nor the libraries it loads need.
    own_root->namespaces |= kOwnNetwork;
    std::erase_if(own_root->parts,
                  [](const RootPart& part) { return part.kind == RootPart::Kind::kProc; });
  }
  confinement.own_root = std::move(own_root);
  return confinement;
}

Entered enter_confinement(Confinement& confinement, pid_t self) {
  Entered entered;
  if (confinement.drops_privileges) {
    entered.capabilities_kept = drop_privileges();
    if (entered.capabilities_kept != 0) return entered;
  }
  const bool filtered = !confinement.filter.empty();
  if (confinement.ruleset_fd < 0 && !filtered) return entered;
  // Both need it, and it keeps a set-user-ID program from shedding them.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    const int error = errno;
    if (confinement.ruleset_fd >= 0) entered.failed.landlock_rules = error;
    if (filtered) entered.failed.seccomp = error;
    if (confinement.serves_opens) entered.listener_error = error;
    return entered;
  }
  if (confinement.ruleset_fd >= 0) {
    allow_own_files(confinement.ruleset_fd, confinement.own_root != nullptr);
    entered.failed.landlock_rules = restrict_self(confinement.ruleset_fd);
  }
  // The signal filter first: once the main filter is in, every call but
  // handing over its listener and exec goes to a listener nobody serves yet.
  if (!confinement.signal_filter.empty()) {
    confinement.signal_filter[confinement.signal_filter_pid_slot].k = static_cast<uint32_t>(self);
    entered.failed.seccomp = load_filter(confinement.signal_filter);
  }
  if (filtered) {
    if (confinement.serves_opens) {
      entered.listener_error = load_filter(confinement.filter, &entered.listener);
    } else if (const int error = load_filter(confinement.filter); error != 0) {
      entered.failed.seccomp = error;
    }
  }
  return entered;
}

}  // namespace ondrel
