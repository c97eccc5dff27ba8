// SPDX-License-Identifier: GPL-3.0-or-later
// A file system of its own for the tool. The child is started in user,
// mount, host-name, IPC, cgroup and process-id namespaces of its own
// (kOwnRootNamespaces) and, before it confines itself, makes a root that
// holds the system's folders read-only, the few files of /etc that the
// loader and its libraries read, four devices, a /proc of its own, what it
// reads of /sys/devices/system, its source at the path it is given, an
// existing copy (read-only: its question must still come) and the working
// directory, empty. Nothing else of the user's, no other process, and
// "localhost" for a host name. Its user is the user's own id, mapped to
// itself, with no capability once it executes the tool.
//
// The parent plans the root (plan_own_root); the child makes it
// (make_own_root) with system calls only, as it must between fork and
// exec. Landlock forbids the mounts, and the filter the calls, so the root
// is made before either is entered.

#ifndef ONDREL_REVERSAL_OWN_ROOT_H_
#define ONDREL_REVERSAL_OWN_ROOT_H_

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ondrel {

struct ToolAccess;

// The namespaces the child is cloned into. Its network's own too where
// Landlock is missing (kOwnNetwork): its /proc would otherwise show the
// machine's addresses and sockets, which Landlock keeps closed, as the
// filter keeps it from opening any socket but a Unix one. Making and
// ending a network costs about 1 ms a run.
constexpr unsigned long kOwnRootNamespaces =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP;
constexpr unsigned long kOwnNetwork = CLONE_NEWNET;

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
  std::string from;    // as the host names it (absolute, or from the working
                       // directory)
  std::string target;  // where it goes: its path inside, without the first
                       // "/", from the root being made
  bool optional;       // a `from` this system lacks is left out
  bool users;          // it shows the user's (source, copy, program, working
                       // directory): a run cannot go on without it
};

struct OwnRootPlan {
  int error = 0;  // the user's paths cannot be shown (ENAMETOOLONG): no run
  unsigned long namespaces = kOwnRootNamespaces;  // to clone the child into
  std::vector<RootPart> parts;
  std::string working_directory;  // inside; a folder made by `parts`
  std::string program;            // the tool's file, as it is inside: its real path
  std::string uid_map;            // "uid uid 1": its own id, no other
  std::string gid_map;
};

// 0 unless the system's settings refuse an ordinary user namespaces of
// their own (then EPERM or ENOSPC): asked once when the support is probed,
// so that such a system does not try every run. Whatever else refuses
// them shows when the child is cloned, or as it makes the root.
int namespaces_refused_by_settings();

// Where the child makes the root before it turns it into its root: a
// tmpfs mounted there in its own mount namespace hides nothing of anybody
// else's.
constexpr const char* kRootMadeIn = "/tmp";

// The root for a tool that reads `access.source_path` (and runs
// `access.program`); `serves_opens` says whether we open its copy for it
// (otherwise it writes in the copy's folder, which is then shown
// writable). `error` is set when the user's paths cannot be shown there
// (a path too long): the run must not go on, in it or without it, since
// such paths are what a stranger's archive can hold.
OwnRootPlan plan_own_root(const ToolAccess& access, bool serves_opens);

// Why the root could not be made: `error`, and whether at a part of the
// user's (then the run stops), or at one of the system's or the kernel's
// (then it may go on without namespaces, as where they are refused).
struct RootFailure {
  int error = 0;
  bool users = false;
};

// Makes `plan`'s root and enters it: for the child, right after it was
// cloned into its namespaces. System calls only.
RootFailure make_own_root(const OwnRootPlan& plan);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_OWN_ROOT_H_
