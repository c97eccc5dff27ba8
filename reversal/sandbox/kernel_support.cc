// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/kernel_support.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "reversal/sandbox/landlock.h"
#include "reversal/sandbox/syscall_filter.h"

namespace ondrel {

// Turns kernel and system settings into errno values, and errno values into one line telling the
// user which confinement a run lacked. The probe fills a field for each layer, 0 where nothing is
// known to stand in the way. On the reporting side, small helpers each switch on one layer's errno
// to word the reason. The last function adds what the tool can do as a result and joins the
// clauses. Neither side keeps state between calls.
SandboxSupport probe_sandbox_support() {
  // The braces zero the fields that have no initializer of their own. That matters for
  // landlock_error, which landlock_abi() writes only when it returns 0.
  SandboxSupport support{};
  support.landlock_abi = landlock_abi(support.landlock_error);
  support.seccomp_error = seccomp_error();
  // Serving opens rests on the filter, so its errno is copied and the second probe skipped: ENOSYS
  // for seccomp gives ENOSYS in both fields.
  support.user_notification_error =
      support.seccomp_error != 0 ? support.seccomp_error : user_notification_error();
  // With no errno passed, the settings alone decide: max_user_namespaces of "0" gives
  // kSwitchedOff, and so ENOSPC below. A 0 here means only that no setting forbids it; the kernel
  // may still refuse later.
  support.no_own_root = why_no_own_root(read_namespace_settings());
  support.namespaces_error = error_for(support.no_own_root);
  return support;
}

namespace {

std::string why_no_landlock(int error) {
  switch (error) {
    case ENOSYS:
      return "this kernel has none (Linux 5.13 and later have it)";
    case EOPNOTSUPP:
      return "it is turned off (the kernel's lsm= boot setting leaves it out)";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

std::string why_no_filter(int error) {
  switch (error) {
    case ENOSYS:
    case EINVAL:
      return "this kernel has none";
    // On Linux this is the same number as EOPNOTSUPP, which means "turned off" for Landlock, so
    // each helper must be given its own layer's errno only.
    case ENOTSUP:
      return "its filter is written for x86-64 and arm64 alone";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

std::string why_no_served_opens(int error) {
  switch (error) {
    case ENOSYS:
      return "this kernel cannot hand it a file (Linux 5.14 and later can)";
    case EBUSY:
      return "a filter above Ondrel's, such as a container's, takes its requests";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

// Why it has no root of its own, and what the user can do about it ("" for
// nothing).
struct Cause {
  std::string why;
  std::string remedy;
};
Cause no_own_root_cause(const Unconfined& missing) {
  // Where only the kernel's answer is known, that decides.
  const NoOwnRoot why = missing.no_own_root != NoOwnRoot::kNotRefused
                            ? missing.no_own_root
                            : why_no_own_root(NamespaceSettings{}, missing.namespaces);
  switch (why) {
    case NoOwnRoot::kSwitchedOff:
      return {"user namespaces are switched off (user.max_user_namespaces is 0)",
              "An administrator can allow them by setting it above 0, such as 10000, in "
              "/etc/sysctl.d"};
    case NoOwnRoot::kTooMany:
      return {
          "as many user namespaces as the system allows are in use "
          "(user.max_user_namespaces)",
          ""};
    case NoOwnRoot::kOrdinaryUsers:
      return {
          "the system refuses user namespaces to ordinary users "
          "(kernel.unprivileged_userns_clone is 0)",
          "An administrator can allow them by setting it to 1 in /etc/sysctl.d"};
    case NoOwnRoot::kAppArmor:
      return {
          "AppArmor refuses user namespaces to programs without a profile that grants them "
          "(kernel.apparmor_restrict_unprivileged_userns is 1)",
          "Ondrel's package brings such a profile for /usr/bin/ondrel: reinstall the "
          "package, or load the profile with "
          "\"sudo apparmor_parser -r /etc/apparmor.d/ondrel\""};
    case NoOwnRoot::kNoRights:
      return {
          "the system let it make user namespaces but refused it the rights to make a root "
          "in them (a security module's policy, such as AppArmor's for programs without a "
          "profile)",
          ""};
    case NoOwnRoot::kNoKernelSupport:
      return {"this kernel has no user namespaces", ""};
    // These share the general wording after the switch, which adds the errno's text because no
    // setting explains the refusal.
    case NoOwnRoot::kPolicy:
    case NoOwnRoot::kNotRefused:
      break;
  }
  return {"the system refused it user namespaces, as a container's system-call profile does (" +
              std::string(std::strerror(missing.namespaces)) + ")",
          ""};
}

}  // namespace

std::string describe_unconfined(const std::string& program, const Unconfined& missing) {
  std::vector<std::string> parts;
  const bool opens_served = missing.seccomp == 0 && missing.user_notification == 0;
  const bool own_root = missing.namespaces == 0;
  // What is left of the limits on its files without Landlock.
  const auto file_access = [&](bool reads_served) -> std::string {
    // The order matters: a root of its own limits what can be read whatever else is missing, so
    // the weaker cases are told only without one.
    if (own_root)
      return "its own root alone keeps what it reads to its source and the system's files";
    if (reads_served) {
      return "Ondrel opens each file it reads, but it may change files in other ways than "
             "opening them";
    }
    if (opens_served) {
      return "it may read every file you may read and change files in other ways than opening "
             "them";
    }
    return "it may read every file you may read and write anywhere you may";
  };
  // At most one Landlock clause is told; a missing Landlock hides any error about its rules.
  if (missing.landlock != 0) {
    parts.push_back("no Landlock, since " + why_no_landlock(missing.landlock) + ": " +
                    file_access(opens_served));
  } else if (missing.landlock_rules != 0) {
    parts.push_back(std::string("Landlock refused its rules (") +
                    std::strerror(missing.landlock_rules) + "): " + file_access(opens_served));
  }
  // Without us to open its copy, it writes it itself, where Landlock (or
  // its root) lets it.
  constexpr std::string_view kCopysFolder =
      "it may write anywhere beneath the copy's folder, and learn what is there";
  if (missing.seccomp != 0) {
    // The filter lists no socket; a root of its own has a network of its
    // own.
    parts.push_back("no system call filter, since " + why_no_filter(missing.seccomp) +
                    (own_root ? ": it may make any system call and start processes"
                              : ": it may make any system call, start processes and reach the "
                                "network") +
                    "; and Ondrel cannot open its copy for it: " + std::string(kCopysFolder));
  } else if (missing.user_notification != 0) {
    // Reached only with the filter in place, since the branch above already says that the copy
    // goes unserved.
    parts.push_back("Ondrel cannot open its copy for it, since " +
                    why_no_served_opens(missing.user_notification) + ": " +
                    std::string(kCopysFolder));
  }
  // This part stays last: its remedy is a sentence of its own, and a further "; " clause would run
  // on from it.
  if (missing.namespaces != 0) {
    const Cause cause = no_own_root_cause(missing);
    parts.push_back("no root of its own, since " + cause.why +
                    ": it can learn the machine's name, which processes run and whose they are, "
                    "and which of your files exist" +
                    (cause.remedy.empty() ? "" : ". " + cause.remedy));
  }
  // Still being empty marks the first part, which gets the program's name and the opening; later
  // ones get "; ". With no parts the loop never runs and the result is "".
  std::string line;
  for (const std::string& part : parts) {
    line += (line.empty() ? program + " runs with part of its confinement missing: " : "; ") + part;
  }
  return line;
}

}  // namespace ondrel
