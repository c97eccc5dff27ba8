// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool's own root holds, planned in the parent: the system's
// folders read-only, the few files of /etc that the loader and its
// libraries read (system_files.h), four devices, a /proc of its own, what
// it reads of /sys/devices/system, its source at the path it is given, an
// existing copy as an empty placeholder (its question must still come),
// and the working directory, empty. Nothing else of the user's. The child
// builds it (own_root.h).

#ifndef ONDREL_REVERSAL_SANDBOX_ROOT_PLAN_H_
#define ONDREL_REVERSAL_SANDBOX_ROOT_PLAN_H_

#include <sched.h>

#include <cstddef>
#include <string>
#include <vector>

#include "reversal/sandbox/opened_source.h"
#include "reversal/sandbox/tool_access.h"

namespace ondrel {

// The namespaces the child is cloned into. A network of its own too
// (kOwnNetwork) where the system-call filter, which lists no socket, is
// missing, or Landlock, whose rules keep it to its own part of /proc.
// Making and ending a network costs about 1 ms a run.
constexpr unsigned long kOwnRootNamespaces =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP;
constexpr unsigned long kOwnNetwork = CLONE_NEWNET;
// Every namespace that clone() makes, none of which the tool may make.
constexpr unsigned long kEveryNamespace = kOwnRootNamespaces | kOwnNetwork;

// The most parts of a root that show something of the host's: the fixed
// ones, the source, the copy and the program's. Folders on the way to
// them, however many, do not count.
constexpr size_t kMostShown = 64;

// One thing to put in the root, in order.
struct RootPart {
  enum class Kind {
    kFolder,       // an empty folder
    kLink,         // a symbolic link to `from`
    kPlaceholder,  // an empty file: something is there
    kShown,        // `from` (a file or a folder) read-only
    kWritable,     // the folder `from`, writable as on the host
    kDevice,       // the device `from`
    kProc,         // a /proc of its own
  };
  Kind kind;
  std::string from;                       // as the host names it (absolute, or from the working
                                          // directory)
  std::string target;                     // where it goes: its path inside, without the first
                                          // "/", from the root being made
  bool optional;                          // a `from` this system lacks is left out
  bool users;                             // it shows the user's (source, copy, program, working
                                          // directory): a run cannot go on without it
  const OpenedSource* same_as = nullptr;  // what `from` must lead to, where
                                          // anything else must not be shown
};

struct OwnRootPlan {
  int error = 0;  // an errno value where the user's paths cannot be shown
                  // (ENAMETOOLONG, E2BIG, or the working directory's): no run
  unsigned long namespaces = kOwnRootNamespaces;  // to clone the child into
  std::vector<RootPart> parts;
  std::string working_directory;  // inside; a folder made by `parts`
  std::string program;            // the tool's file, as it is inside: its real path
  std::string uid_map;            // "uid uid 1": its own id, no other
  std::string gid_map;
};

// The root for a tool that reads `access.source_path` (and runs
// `access.program`), from the host as it is now; `serves_opens` says
// whether we open its copy for it (otherwise the copy's folder is shown
// writable). `error` is set when the user's paths cannot be shown there:
// the run must not go on, in it or without it, since such paths are what a
// stranger's archive can hold.
OwnRootPlan plan_own_root(const ToolAccess& access, bool serves_opens);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_ROOT_PLAN_H_
