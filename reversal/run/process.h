// SPDX-License-Identifier: GPL-3.0-or-later
// Running an outside program as a child process and waiting for its end.

#ifndef ONDREL_REVERSAL_RUN_PROCESS_H_
#define ONDREL_REVERSAL_RUN_PROCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reversal/sandbox/refusals.h"

namespace ondrel {

struct RunLimits;       // run_limits.h
struct SandboxSupport;  // kernel_support.h
struct ToolFiles;       // served_open.h

// Undoes what a launcher may have left that would break a run: each of the
// descriptors 0, 1 and 2 that is closed is opened on /dev/null (else the
// next file opened would take its place), SIGPIPE is ignored (a console
// line nobody reads is dropped instead of ending the program) and SIGCHLD
// is set to its default (else a child's end could not be waited for). For
// main, before anything opens a file (prepare_for_reversals() calls it).
void settle_inherited_state();

// The bounds a run is held to, at which we end it; the verdict names them.
struct RunBounds {
  uint64_t output = 0;   // bytes of messages on its outputs together (kMostOutput)
  int threads = 0;       // threads at once (most_threads())
  int refusals = 0;      // requests refused (kMostRefusals)
  int opens_served = 0;  // opens we served for it (kMostOpensServed)
};

// How a child process ended, or why it never started, and what was seen
// of it on the way: facts, which verdict.h weighs.
struct ProcessEnd {
  enum class Kind {
    kExited,      // `code` is the exit status.
    kSignaled,    // `code` is the number of the signal that ended it.
    kNotStarted,  // `code` is the errno value that stopped the start.
    kNotWaited    // It started, but waiting failed with errno `code`.
  };
  Kind kind;
  int code;
  // Its opens came to us: whatever it wrote went to the copy that we made
  // for it. Otherwise it wrote beneath the copy's folder itself.
  bool opens_served = false;
  // What it asked for and was refused, where its opens came to us.
  Refusals refused{};
  // The user stopped it on the terminal ("q" typed to it, or Ctrl+C, which
  // ended it): whatever it made is not what was asked for.
  bool stopped_by_user = false;
  // The user answered its question on the terminal not to replace the
  // copy that exists ("Not overwriting").
  bool declined_replacing = false;
  // A SIGKILL that we did not send ended it: the kernel's, at its processor
  // time limit or for memory.
  bool killed_by_kernel = false;
  // The kernel's out-of-memory killer ended a process while it ran, on the
  // whole system or in our cgroup.
  bool memory_kills_rose = false;
  // The processor time it used, in seconds.
  double cpu_seconds = 0;
  // The most memory it held at once (resident), in bytes.
  uint64_t peak_memory = 0;
  // We ended it at the time limit of a run that nobody could stop.
  bool out_of_time = false;
  // We ended it when it had written more than `bounds.output` of messages
  // (terminal_relay.h).
  bool wrote_too_much = false;
  // The errors it reported in its output, the last one last: the codes of
  // error_report.h, which its exit status may or may not agree with.
  std::vector<int> reported_errors = {};
  // It could read its source and the system's files alone (Landlock).
  bool reads_confined = false;
  // The bounds it was held to.
  RunBounds bounds = {};
};

// Starts the program named by `argv[0]`, looked up on PATH, with `argv` as
// its whole argument vector and no shell in between, confined (see
// confinement.h) so that it may read `files.source_path` and the system's
// files, and write `files.copy_path` alone, which it gets through
// `files.open_copy` (see broker.h); nothing else in the file system
// may change, it makes only the calls a decoder makes, and it is one
// process. Where the kernel cannot serve its opens it may write beneath the
// copy's folder itself, and where it cannot confine it at all it runs all
// the same; a line on standard error says what is missing. A snap's
// launcher is started unconfined: the snap confines itself.
// The child inherits the working directory, and of the environment only
// what tool_environment() keeps. Its standard streams are never ours (see
// terminal_relay.h): in a terminal's foreground it gets a pseudo-terminal
// of ours, whose keys and text we pass on; output of ours that goes to a
// terminal reaches it through a pipe, filtered; and output of ours that
// goes anywhere else through a pipe, passed on unchanged, never holding up
// the run (passed_stream.h).
// Standard input that is not the user's terminal (a pipe, a file, a socket,
// or a terminal of which we are a background job) is not passed on: it
// reads /dev/null, so that what the input holds cannot answer for the user.
// It starts with every signal at its default but SIGPIPE and SIGXFSZ, which
// are ignored (a stream whose reader has gone must not end it, nor a copy
// that reached its size limit), none blocked, and is killed if we die first.
// Its memory, processor time and the copy's size are limited by what is
// free when it starts (see run_limits.h). It runs in a session of its
// own, but where it gets the user's terminal itself (no pseudo-terminal
// could be had): then it stays in our process group, so that Ctrl+Z and fg
// stop and continue us both. The user's terminal is put back as it was
// before the run. "q" or Ctrl+C on the terminal ends
// it (`stopped_by_user`).
// Standard output is flushed first, so what the caller printed stays ahead
// of what the child prints. Blocks until the child has ended; where nobody
// can stop it (not started from a terminal), it is ended at its time
// limit. `argv` must not be empty.
ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files);

// The same, confining only as far as `support` says the kernel can.
ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files,
                       const SandboxSupport& support);

// The same, under `limits` in place of those for what is free now.
ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files,
                       const SandboxSupport& support, const RunLimits& limits);

// Whether standard input is a terminal in whose foreground we run, and
// standard error a terminal too: the only input with the user behind it,
// who sees the tool's questions and can answer them.
bool input_is_the_users_terminal();

// One line for a person, to follow the program's name: "exited with status
// 3", "was ended by signal 15 (Terminated)", "could not be started: No such
// file or directory".
std::string describe(const ProcessEnd& end);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_PROCESS_H_
