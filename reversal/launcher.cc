// SPDX-License-Identifier: GPL-3.0-or-later
// Ondrel's launcher: bubblewrap runs it in the tool's own root (see
// own_root.h), where it confines itself as the child does outside
// (Landlock, the filter, the listener handed to Ondrel on the report
// channel) and becomes the tool. Not for people: its arguments are the
// ones own_root_command() writes.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "reversal/child_start.h"
#include "reversal/confinement.h"
#include "reversal/own_root.h"

extern char** environ;

int main(int argc, char* argv[]) {
  ondrel::LauncherPlan plan;
  if (!ondrel::read_launcher_arguments(argc, argv, plan)) return 127;
  ondrel::Confinement confinement = ondrel::prepare_confinement(plan.access, plan.support);
  std::vector<char*> tool_argv;
  for (std::string& arg : plan.argv) tool_argv.push_back(arg.data());
  tool_argv.push_back(nullptr);

  // We are the first process of the namespace, and the tool the second:
  // the first ignores signals it does not handle that come from inside,
  // its own included, which a tool must not. We wait for it, so that its
  // processor time is counted in ours, and end as it did, with 128 + n for
  // signal n, as bubblewrap tells it on.
  const pid_t tool = fork();
  if (tool == 0) {
    ondrel::report_launched(plan.report_fd);
    // Closed when the tool starts: a channel closed with nothing more on
    // it tells Ondrel that it did.
    fcntl(plan.report_fd, F_SETFD, FD_CLOEXEC);
    // What Ondrel could not know outside: Landlock's rules are made here,
    // on the paths as they are inside.
    if (confinement.missing.landlock_rules != 0) {
      ondrel::report_landlock_failed(plan.report_fd, confinement.missing.landlock_rules);
    }
    if (!ondrel::enter_and_report(confinement, getpid(), plan.report_fd)) _exit(127);
    execve(plan.access.program.c_str(), tool_argv.data(), environ);
    ondrel::report_exec_failed(plan.report_fd, errno);
    _exit(127);
  }
  close(plan.report_fd);
  if (tool < 0) return 127;
  // Whatever it left behind is ours to reap, and ends with the namespace.
  for (;;) {
    int status;
    const pid_t ended = wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) return 127;
    if (ended != tool) continue;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
}
