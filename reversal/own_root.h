// SPDX-License-Identifier: GPL-3.0-or-later
// A file system of its own for the tool: bubblewrap (the sandbox that
// Flatpak and GNOME's thumbnailers run under) starts it in user, mount,
// host-name, IPC, network and process-id namespaces of its own, whose root
// holds the system's folders read-only, the few files of /etc that the
// loader and its libraries read, four devices, a /proc of its own, what it
// reads of /sys/devices/system, its source at the path it is given, an
// existing copy (read-only: its question must still come), and the working
// directory, empty. Nothing else of the user's, no other process, and
// "localhost" for a host name.
//
// Landlock forbids the mounts that bubblewrap makes, and the filter the
// namespaces it creates, so neither can be entered before it: our launcher
// (launcher.cc) starts the tool inside, which enters both right before it
// becomes the tool, and reports to us on the channel as the child would
// have.

#ifndef ONDREL_REVERSAL_OWN_ROOT_H_
#define ONDREL_REVERSAL_OWN_ROOT_H_

#include <string>
#include <vector>

#include "reversal/confinement.h"

namespace ondrel {

// The launcher of ours that bubblewrap starts: beside our program, as
// installed (bin/ondrel and libexec/ondrel/ondrel-launcher under one
// prefix) and as built; "" when there is none.
std::string launcher_path();

// 0 when bubblewrap and our launcher are there to make a root of its own;
// ENOENT otherwise. Whether the kernel lets them shows when the tool is
// started (run_process then starts it again without). Asked once a
// process.
int own_root_error();

// The whole command, bubblewrap's first, that runs `access.argv` in a root
// of its own, through our launcher, confined inside as `support` says.
// Empty when `access` names no program.
std::vector<std::string> own_root_command(const ToolAccess& access, const SandboxSupport& support);

// The launcher's arguments, read back: what own_root_command() put there
// after the launcher's path. False when they are not ours.
struct LauncherPlan {
  int report_fd;
  SandboxSupport support;
  ToolAccess access;  // access.program is the file to execute
  std::vector<std::string> argv;
};
bool read_launcher_arguments(int argc, char* const argv[], LauncherPlan& plan);

// bubblewrap ends as its tool did, but with 128 + n for a tool ended by
// signal n: the wait status of the tool itself. A real ffmpeg never exits
// with a status above 128 but 255.
int tool_status_from_own_root(int status);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_OWN_ROOT_H_
