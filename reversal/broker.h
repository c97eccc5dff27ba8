// SPDX-License-Identifier: GPL-3.0-or-later
// The broker: for as long as the confined tool runs, it answers the
// requests that its filter sends us (see tool_requests.h), and remembers
// what it refused, for the words of an error box.

#ifndef ONDREL_REVERSAL_BROKER_H_
#define ONDREL_REVERSAL_BROKER_H_

#include <sys/types.h>

#include "reversal/refusals.h"
#include "reversal/tool_requests.h"

namespace ondrel {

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
