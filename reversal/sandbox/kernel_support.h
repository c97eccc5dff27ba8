// SPDX-License-Identifier: GPL-3.0-or-later
// What this kernel gives of the tool's confinement, what of it a run
// went without, and how that is told to the user.

#ifndef ONDREL_REVERSAL_SANDBOX_KERNEL_SUPPORT_H_
#define ONDREL_REVERSAL_SANDBOX_KERNEL_SUPPORT_H_

#include <string>

#include "reversal/sandbox/namespace_settings.h"

namespace ondrel {

// The confinement this kernel offers; errno values say why a part is
// missing. Tests pass made-up values to play older kernels.
struct SandboxSupport {
  int landlock_abi;             // Landlock's ABI version, or 0 when there is none
  int landlock_error;           // with landlock_abi 0: why
  int seccomp_error;            // 0 when seccomp filters work
  int user_notification_error;  // 0 when the child's opens can be served by us:
                                // seccomp user notification that hands over a
                                // descriptor with its answer (Linux 5.14)
  int namespaces_error = 0;     // 0 when it may have a root of its own (own_root.h);
                                // the kernel says whether it can when it is cloned
  NoOwnRoot no_own_root = NoOwnRoot::kNotRefused;  // why not, where that is known
};

// Asks the running kernel and the system's settings. Never fails: what
// cannot be had is an errno value in its field.
SandboxSupport probe_sandbox_support();

// Which parts of the confinement are missing, and why: errno values, 0 for
// a part in place.
struct Unconfined {
  int landlock = 0;           // the kernel has no Landlock
  int landlock_rules = 0;     // Landlock is there but refused our rules
  int seccomp = 0;            // no system call filter
  int user_notification = 0;  // no serving of opens: the copy's whole folder is writable
  int namespaces = 0;         // no root of its own: it sees the machine's processes,
                              // name and settings, and which of the user's files exist
  NoOwnRoot no_own_root = NoOwnRoot::kNotRefused;  // why, where that is known
};

// The line for standard error when some of the confinement is missing,
// beginning "<program> runs with part of its confinement missing: ": for
// each part, why it is missing, what the tool can therefore do or learn,
// and how the user can get it where that is up to them. Empty when nothing
// is missing.
std::string describe_unconfined(const std::string& program, const Unconfined& missing);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_KERNEL_SUPPORT_H_
