// SPDX-License-Identifier: GPL-3.0-or-later
// Running an outside program as a child process and waiting for its end.

#ifndef ONDREL_REVERSAL_PROCESS_H_
#define ONDREL_REVERSAL_PROCESS_H_

#include <string>
#include <vector>

#include "reversal/confinement.h"

namespace ondrel {

// Undoes what a launcher may have left that would break a run: each of the
// descriptors 0, 1 and 2 that is closed is opened on /dev/null (else the
// next file opened would take its place), SIGPIPE is ignored (a console
// line nobody reads is dropped instead of ending the program) and SIGCHLD
// is set to its default (else a child's end could not be waited for). Call
// it first thing in main, before anything opens a file.
void settle_inherited_state();

// How a child process ended, or why it never started.
struct ProcessEnd {
  enum class Kind {
    kExited,      // `code` is the exit status.
    kSignaled,    // `code` is the number of the signal that ended it.
    kNotStarted,  // `code` is the errno value that stopped the start.
    kNotWaited    // It started, but waiting failed with errno `code`.
  };
  Kind kind;
  int code;
};

// Starts the program named by `argv[0]`, looked up on PATH, with `argv` as
// its whole argument vector and no shell in between, confined so that it
// may change the file system only beneath `writable_folder` (see
// confinement.h; "" is the working directory) and cannot reach the network.
// Where the kernel cannot confine it, it runs all the same, after a line on
// standard error that says so. A snap's launcher is started unconfined: the
// snap confines itself.
// The child inherits the working directory, the environment and all three
// standard streams, with one exception: when standard input is a terminal
// and we are not in its foreground, the child reads /dev/null, since
// touching the terminal would stop us both. It starts with every signal at
// its default and none blocked, and is killed if we die first.
// Standard output is flushed first, so what the caller printed stays ahead
// of what the child prints. Blocks until the child has ended; there is no
// time limit. `argv` must not be empty.
ProcessEnd run_process(const std::vector<std::string>& argv, const std::string& writable_folder);

// The same, confining only as far as `support` says the kernel can.
ProcessEnd run_process(const std::vector<std::string>& argv, const std::string& writable_folder,
                       const SandboxSupport& support);

// One line for a person, to follow the program's name: "exited with status
// 3", "was ended by signal 15 (Terminated)", "could not be started: No such
// file or directory".
std::string describe(const ProcessEnd& end);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_PROCESS_H_
