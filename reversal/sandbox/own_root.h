// SPDX-License-Identifier: GPL-3.0-or-later
// A file system of its own for the tool. The child is started in user,
// mount, host-name, IPC, cgroup and process-id namespaces of its own
// (kOwnRootNamespaces) and, before it confines itself, makes the root its
// plan holds (root_plan.h): nothing of the user's but its source, no other
// process, and "localhost" for a host name. Its /proc is left out where
// Landlock, which alone keeps it to its own entries there, is missing. Its
// user is the user's own id, mapped to itself, with no capability once it
// executes the tool.
//
// Landlock forbids the mounts, and the filter the calls, so the root is
// made before either is entered.

#ifndef ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_
#define ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_

#include "reversal/sandbox/root_plan.h"

namespace ondrel {

// Why the root could not be made: `error` (an errno value), and whether at
// a part of the user's (then the run stops), or at one of the system's or
// the kernel's (then it may go on without namespaces, as where they are
// refused).
struct RootFailure {
  int error = 0;
  bool users = false;
};

// Makes `plan`'s root and enters it, with the working directory the plan
// gives: for the child, right after it was cloned into its namespaces.
// `error` 0 when it did. System calls only.
RootFailure make_own_root(const OwnRootPlan& plan);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_
