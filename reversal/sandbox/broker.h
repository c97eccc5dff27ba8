// SPDX-License-Identifier: GPL-3.0-or-later
// The broker: for as long as the confined tool runs, it answers the
// requests that its seccomp filter (syscall_filter.h) sends us: every open
// that asks to write, create or truncate, every thread it starts, and
// every call it does not list. We open the one file it may write ourselves
// and hand it the descriptor, let threads through up to a bound, and refuse
// everything else, noting what it was, for the words of an error box.
// Opens for reading come here only where neither Landlock nor a root of
// its own decides what it may read: we then open what Landlock would let
// it read, and refuse the rest.

#ifndef ONDREL_REVERSAL_SANDBOX_BROKER_H_
#define ONDREL_REVERSAL_SANDBOX_BROKER_H_

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reversal/sandbox/refusals.h"
#include "reversal/sandbox/served_open.h"

namespace ondrel {

// How many threads a run of the tool may start: ffmpeg starts a few (2 to
// 5 on 2 processors, measured) and at most some per processor (its
// decoders' frame threads, 16 at most, and its filters'), far below this;
// a tool that starts more is filling the user's process table.
int most_threads();

// Answers the requests of the tool, run as the child `pid`, that arrive on
// `listener`, which it takes and closes when it goes; its opens for reading
// too where `readable` says what it may read (it must outlive us).
// For the start, before a Broker takes `listener`: the child that loaded
// the filter hands it over and then makes its one execve, of the tool,
// which the filter sends here; this lets that one go ahead. Every later
// one reaches the Broker, which refuses it. Returns once it has, or once
// the child has gone, or `report_fd` (its report channel) has something
// to read first.
void let_first_exec_through(int listener, int report_fd);

class Broker {
 public:
  Broker(int listener, pid_t pid, const ToolFiles& files, const ReadableFiles* readable = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // What to watch: the listener for requests, until it has failed and
  // was closed (the tool's requests then fail with ENOSYS rather than wait
  // for good), and each named pipe whose open waits for a writer.
  std::vector<pollfd> watched() const;
  // Takes what `ready` says of one of ours: answers one request, or the
  // open of a pipe that has a writer now; false if it is not ours.
  bool on_ready(const pollfd& ready);

  // What it was refused; `too_many` once the caller should end it.
  const Refusals& refused() const { return refused_; }

 private:
  // What became of a request.
  enum class Outcome {
    kNone,           // there was none to take: the asking thread was ended
                     // meanwhile, or every process of the tool is gone
    kOpened,         // it was opened, or waits for a pipe's writer
    kNotOpened,      // its open failed with its own errno (a missing file)
    kForbidden,      // it asked to write a file, or with flags, that it may not
    kReadRefused,    // it asked to read a file that it may not
    kThreadStarted,  // it started a thread, within its bound
    kCallRefused,    // it made a call that is not on its list, or a thread
                     // past its bound: `call`
    kBroken,         // the listener failed: nothing more can be taken from it
  };
  struct Answered {
    Outcome outcome = Outcome::kNone;
    int call = -1;
  };

  // An open of a named pipe, answered once the pipe has a writer, as the
  // tool's own open would return; we never wait for one.
  struct WaitingOpen {
    uint64_t id;           // the request
    int fd;                // the pipe, opened without waiting
    uint32_t newfd_flags;  // what the tool's descriptor gets
  };

  // Takes one request and answers it.
  void serve_one();
  Answered answer_one();
  // Hands `fd` over as the answer to request `id`; false where the open
  // fails after all (the tool at its descriptor limit).
  bool hand_over(uint64_t id, int fd, uint32_t newfd_flags);
  // The path at `address` of the thread `asking`.
  bool read_path(pid_t asking, uint64_t address, std::string& path);

  int listener_;
  pid_t pid_;
  const ToolFiles& files_;
  const ReadableFiles* readable_;
  int memory_ = -1;  // the tool's memory, open once
  std::vector<WaitingOpen> waiting_;
  int threads_started_ = 0;
  Refusals refused_;
  int refusal_count_ = 0;
  int opens_served_ = 0;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_BROKER_H_
