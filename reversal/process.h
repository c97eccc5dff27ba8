// Running an outside program as a child process and waiting for its end.

#ifndef ONDREL_REVERSAL_PROCESS_H_
#define ONDREL_REVERSAL_PROCESS_H_

#include <string>
#include <vector>

namespace ondrel {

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
// its whole argument vector and no shell in between. The child inherits the
// working directory, the environment and all three standard streams.
// Standard output is flushed first, so what the caller printed stays ahead
// of what the child prints. Blocks until the child has ended; there is no
// time limit. `argv` must not be empty.
ProcessEnd run_process(const std::vector<std::string>& argv);

// One line for a person, to follow the program's name: "exited with status
// 3", "was ended by signal 15 (Terminated)", "could not be started: No such
// file or directory".
std::string describe(const ProcessEnd& end);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_PROCESS_H_
