// SPDX-License-Identifier: GPL-3.0-or-later
// The broker: for as long as the confined tool runs, it answers the
// requests that its filter sends us (see tool_requests.h), and remembers
// what it refused, for the words of an error box.

#ifndef ONDREL_REVERSAL_BROKER_H_
#define ONDREL_REVERSAL_BROKER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "reversal/tool_requests.h"

namespace ondrel {

// What the tool asked for and was refused during its run.
struct Refusals {
  bool other_file_written = false;  // it asked to write a file other than its copy
  std::vector<std::string> reads;   // files other than its source it asked to read
  std::vector<std::string> calls;   // system calls not on its list, by name
};

// Answers the requests of the program `program`, run as the child `pid`,
// on `listener` until that child has ended (it is then left for waitpid to
// reap), then closes `listener`. A listener that fails is closed at once
// (the tool's requests then fail with ENOSYS) rather than waited on.
Refusals serve_until_end(pid_t pid, int listener, const std::string& program,
                         const ToolFiles& files);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_BROKER_H_
