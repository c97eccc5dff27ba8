// SPDX-License-Identifier: GPL-3.0-or-later
// The child's side between fork and exec, where it becomes the confined
// tool, and what it reports to the parent on the way. This is the one place
// where only system calls may be made: no allocation, no lock, no handler
// of the parent's.

#ifndef ONDREL_REVERSAL_RUN_CHILD_START_H_
#define ONDREL_REVERSAL_RUN_CHILD_START_H_

#include <sys/types.h>

#include "reversal/run/run_limits.h"
#include "reversal/sandbox/confinement.h"

namespace ondrel {

// Everything the child needs, made by the parent before fork.
struct ChildPlan {
  const char* program;  // the path to execute
  char* const* argv;    // its argument vector, null-terminated
  char* const* envp;    // its environment, null-terminated
  Confinement* confinement;
  int streams[3];       // what to give it as standard input, output and
                        // error instead of ours, or -1 to pass ours on
  bool own_session;     // it runs in a session of its own
  bool takes_terminal;  // whose controlling terminal is its standard input
  pid_t parent;         // our process id, to die with us
  int report_fd;        // the child's end of the report channel
                        // (close-on-exec: it closes when exec works)
  int parents_end;      // the parent's end of it, which the child closes
                        // first: then its end tells when the parent is gone
  int status_fd;        // in a root of its own, where its first process
                        // writes the tool's wait status (close-on-exec), or -1
  RunLimits limits;     // its memory, address space, file size and
                        // processor time limits
};

// Resets signals, swaps its standard streams, closes what it must not inherit,
// ties its life to the parent's, sets its limits, enters the confinement,
// hands the parent its listener and executes the program. Never returns: the child exits
// with 127 where it cannot go on, and says why on the channel. Where the
// confinement has a root of its own, the child was cloned into its
// namespaces: it makes the root first, and the tool is then its child,
// whose wait status it writes to `status_fd` as it is (an int) once the
// tool has ended.
[[noreturn]] void become_program(const ChildPlan& plan);

// The tool's wait status that the first process of its root wrote to
// `fd` (see become_program), or -1 where it wrote none: it was ended
// before the tool was.
int read_tool_status(int fd);

// What the parent learnt from the child's reports.
struct ChildReports {
  Unconfined failed;       // parts of the confinement it could not enter
  int listener = -1;       // the descriptor on which its requests arrive (ours now)
  int listener_error = 0;  // it stopped because it could not get a listener
  int exec_error = 0;      // it stopped because exec failed
  int own_root_error = 0;  // it stopped because its own root could not be made
  pid_t tool = -1;         // in its own root, the process that becomes the
                           // tool, below the child
};

// Makes the report channel: `ends[0]` is ours, `ends[1]` the child's (both
// close-on-exec). Each report on it carries its sender's process id as we
// see it, from the first: the tool's, in a root of its own, is known to
// nobody else, and it may report before we read. 0, or an errno value.
int make_report_channel(int (&ends)[2]);

// Reads the child's reports from `fd` (made by make_report_channel) until
// the channel closes (exec worked, or the child stopped).
ChildReports receive_child_reports(int fd);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_CHILD_START_H_
