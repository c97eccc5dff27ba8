// SPDX-License-Identifier: GPL-3.0-or-later
// Waiting for the tool's end while we serve it: its requests (broker.h),
// its streams and the user's keys (terminal_relay.h), and the bounds at
// which we end it.

#ifndef ONDREL_REVERSAL_RUN_WAIT_FOR_END_H_
#define ONDREL_REVERSAL_RUN_WAIT_FOR_END_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>

#include "reversal/sandbox/broker.h"
#include "reversal/streams/terminal_relay.h"

namespace ondrel {

// When a run that nobody can stop is ended: after `seconds`, never for
// RLIM_INFINITY.
class Deadline {
 public:
  explicit Deadline(rlim_t seconds);

  // How long a wait may last before the next look, in milliseconds; -1 for
  // as long as it takes.
  int period() const { return unlimited_ ? -1 : 1000; }
  bool passed() const { return !unlimited_ && std::chrono::steady_clock::now() >= at_; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point at_;
};

// How the wait for a child ended, where it was not by itself.
struct WaitEnd {
  bool killed = false;          // we ended it
  bool out_of_time = false;     // at its deadline
  bool wrote_too_much = false;  // for writing more than kMostOutput
};

// Serves `broker` (null for none) and `relay` until the child `pid` has
// ended, and drains the relay; the child is then left for waitpid to reap.
// We end it (SIGKILL) at Ctrl+C or "q" on the terminal, at a loop on a
// refusal or an open, at output past kMostOutput, at `deadline`, and where
// polling fails, since nobody could answer it any more. `tool` is the
// tool's own process, where `pid` runs it in a root of its own: both are
// ended at once.
WaitEnd wait_for_end(pid_t pid, pid_t tool, Broker* broker, TerminalRelay& relay,
                     const Deadline& deadline);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_WAIT_FOR_END_H_
