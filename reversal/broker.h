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
  std::vector<std::string> calls;   // system calls not on its list, by name
  // It kept asking us for files or calls, kMostRefusals times: no decoder
  // does, and each answer costs us; the run was ended.
  bool too_many = false;
};

// A real ffmpeg is refused nothing and asks us for its copy alone; a C
// library's fallbacks make a few calls a run. A tool that asks this often
// is looping on a refusal, or keeping us busy.
constexpr int kMostRefusals = 1000;

// Answers the requests of the tool, run as the child `pid`, that arrive on
// `listener`, which it takes and closes when it goes.
class Broker {
 public:
  Broker(int listener, pid_t pid, const ToolFiles& files);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The descriptor to watch for requests; -1 once the listener has failed
  // and was closed (the tool's requests then fail with ENOSYS rather than
  // wait for good).
  int fd() const { return listener_; }
  // Takes one request waiting on fd() and answers it.
  void serve_one();

  // What it was refused; `too_many` once the caller should end it.
  const Refusals& refused() const { return refused_; }

 private:
  int listener_;
  ToolRequests requests_;
  Refusals refused_;
  int refusal_count_ = 0;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_BROKER_H_
