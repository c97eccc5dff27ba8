// SPDX-License-Identifier: GPL-3.0-or-later
// A file system of its own for the tool. The child is started in user,
// mount, host-name, IPC, cgroup and process-id namespaces of its own
// (kOwnRootNamespaces) and, before it confines itself, makes a root that
// holds the system's folders read-only, the few files of /etc that the
// loader and its libraries read (system_files.h), four devices, a /proc
// of its own (empty where Landlock is missing, which alone keeps it to its
// own entries there), what it reads of /sys/devices/system, its source at
// the path it is given, an existing copy (read-only: its question must
// still come) and the working directory, empty. Nothing else of the user's, no other process, and
// "localhost" for a host name. Its user is the user's own id, mapped to
// itself, with no capability once it executes the tool.
//
// The parent plans the root (plan_own_root); the child makes it
// (make_own_root) with system calls only, as it must between fork and
// exec. Landlock forbids the mounts, and the filter the calls, so the root
// is made before either is entered.

#ifndef ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_
#define ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_

#include <sched.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ondrel {

struct ToolAccess;

// The namespaces the child is cloned into. A network of its own too
// (kOwnNetwork) where the system-call filter, which lists no socket, is
// missing, or Landlock, whose rules keep it to its own part of /proc.
// Making and ending a network costs about 1 ms a run.
constexpr unsigned long kOwnRootNamespaces =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP;
constexpr unsigned long kOwnNetwork = CLONE_NEWNET;
// Every namespace that clone() makes, none of which the tool may make.
constexpr unsigned long kEveryNamespace = kOwnRootNamespaces | kOwnNetwork;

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

// The settings that decide whether this program may have user namespaces,
// as the system shows them ("" where it has no such setting).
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

// Reads them.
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

// The errno value that stands for `why` where only an errno value is kept.
int error_for(NoOwnRoot why);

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

#endif  // ONDREL_REVERSAL_SANDBOX_OWN_ROOT_H_
