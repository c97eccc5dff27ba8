// SPDX-License-Identifier: GPL-3.0-or-later
// Ondrel's launcher: bubblewrap runs it in the tool's own root (see
// own_root.h), where it confines itself as the child does outside
// (Landlock, the filter, the listener handed to Ondrel on the report
// channel) and becomes the tool. Not for people: its arguments are the
// ones own_root_command() writes. With "--check" alone it only says, by
// exiting with 0, that it could start.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "reversal/child_start.h"
#include "reversal/confinement.h"
#include "reversal/own_root.h"

extern char** environ;

int main(int argc, char* argv[]) {
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return 0;
  ondrel::LauncherPlan plan;
  if (!ondrel::read_launcher_arguments(argc, argv, plan)) return 127;
  ondrel::report_launched(plan.report_fd);
  // Closed when the tool starts: a channel closed with nothing more on it
  // tells Ondrel that it did.
  fcntl(plan.report_fd, F_SETFD, FD_CLOEXEC);

  ondrel::Confinement confinement = ondrel::prepare_confinement(plan.access, plan.support);
  // What Ondrel could not know outside: Landlock's rules are made here,
  // on the paths as they are inside.
  if (confinement.missing.landlock_rules != 0) {
    ondrel::report_landlock_failed(plan.report_fd, confinement.missing.landlock_rules);
  }
  std::vector<char*> tool_argv;
  for (std::string& arg : plan.argv) tool_argv.push_back(arg.data());
  tool_argv.push_back(nullptr);
  if (!ondrel::enter_and_report(confinement, getpid(), plan.report_fd)) return 127;
  execve(plan.access.program.c_str(), tool_argv.data(), environ);
  ondrel::report_exec_failed(plan.report_fd, errno);
  return 127;
}
