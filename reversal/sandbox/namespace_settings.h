// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this program may have user namespaces, which its own root
// (own_root.h) needs, and why not: the system's settings decide it
// before the kernel is asked, and the kernel's answer after.

#ifndef ONDREL_REVERSAL_SANDBOX_NAMESPACE_SETTINGS_H_
#define ONDREL_REVERSAL_SANDBOX_NAMESPACE_SETTINGS_H_

#include <string>

namespace ondrel {

// The settings, as the system shows them ("" where it has no such setting).
struct NamespaceSettings {
  std::string max_user_namespaces;        // user.max_user_namespaces: 0 for nobody
  std::string unprivileged_userns_clone;  // kernel.unprivileged_userns_clone (Debian's
                                          // kernels before 6.1, and others): 0 for
                                          // root alone
  std::string apparmor_restricts;         // kernel.apparmor_restrict_unprivileged_userns
                                          // (Ubuntu): 1 for programs whose AppArmor
                                          // profile grants them, and root
  std::string apparmor_label;             // our AppArmor profile, "unconfined" for none
  bool root = false;                      // we run as root, whom only the first binds
};

// Reads them; a setting that cannot be read is "".
NamespaceSettings read_namespace_settings();

// Why the tool gets no root of its own.
enum class NoOwnRoot {
  kNotRefused,
  kSwitchedOff,      // user.max_user_namespaces is 0
  kTooMany,          // that many are in use already
  kOrdinaryUsers,    // kernel.unprivileged_userns_clone is 0
  kAppArmor,         // AppArmor's restriction, and no profile of ours that lifts it
  kPolicy,           // something else refused them, such as a container's
                     // system-call profile
  kNoRights,         // they were made, but what making its root takes was refused
                     // (a security module's policy)
  kNoKernelSupport,  // this kernel has none
};

// Why, from `settings` alone (kNotRefused where they let us try), or from
// what the kernel answered too: `error` (an errno value; 0 when nothing was
// tried) and whether the namespaces were `made` before that.
NoOwnRoot why_no_own_root(const NamespaceSettings& settings, int error = 0, bool made = false);

// The errno value that stands for `why` where only an errno value is kept
// (0 for kNotRefused).
int error_for(NoOwnRoot why);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_NAMESPACE_SETTINGS_H_
