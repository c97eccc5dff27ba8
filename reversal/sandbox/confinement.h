// SPDX-License-Identifier: GPL-3.0-or-later
// Confining the ffmpeg child, so that a hostile file that takes over one of
// its decoders gets nothing but the copy it was asked to write, and learns
// nothing of the user's but the source it was asked to read.
//
// The confined child is one process (threads, no other process) that may
// make only the system calls a decoder makes (an allow-list; every other
// call is refused with ENOSYS and reported to us), read its source and the
// system's files, and write the one file that we open for it (see
// broker.h) and /dev/null. The layers are landlock.h, syscall_filter.h,
// root_plan.h with own_root.h, and broker.h; kernel_support.h says which
// this kernel gives. Each protection, the kernel part that gives it, and
// what stands in where that part is missing:
//
// | protection                     | given by                  | below it, or without it |
// |--------------------------------|---------------------------|-------------------------|
// | reads: its source and system   | its own root (own_root.h) | opens sent to us (5.14),|
// | files only                     | and Landlock read rights  | else unconfined reads   |
// | no user, host or machine name  | its own root: user, mount | /etc's files, uname     |
// |                                | and UTS namespaces        |                         |
// | not which of the user's files  | its own root              | stat finds them         |
// | exist                          |                           |                         |
// | no other process               | its own root: process ids | /proc lists them        |
// | writes: its copy, /dev/null    | opens sent to us (5.14)   | the copy's folder       |
// | no other change to any file    | Landlock write rights 1-3 | the filter's list       |
// | only a decoder's system calls  | seccomp allow-list        | unconfined              |
// | one process (threads only)     | seccomp: clone's flags    | ended with the run      |
// | one program: no exec after its | exec sent to us (5.14)    | Landlock: the system's  |
// | own                            |                           | programs only           |
// | no sockets, io_uring, watches  | seccomp allow-list        |                         |
// | no TCP                         | Landlock ABI 4 (landlock. | no socket() at all      |
// |                                | cc: a row an ABI)         |                         |
// | no abstract Unix sockets       | Landlock ABI 6 scope      | no socket() at all      |
// | signals to itself only         | Landlock ABI 6 scope      | a filter on its own pid |
// | no signal by a file's owner    | fcntl, ioctl arguments    |                         |
// | terminal: its modes, on stdin  | ioctl arguments           |                         |
// | no secret in its environment   | tool_environment.h        | (always)                |
// | first to go when memory ends   | oom_score_adj 1000        | (always)                |
// | no disk past the copy's end    | seccomp: no fallocate     | unconfined              |
// | memory its data limit counts   | seccomp: mmap's flags     | unconfined              |
// | memory hidden from that count  | RLIMIT_AS (run_limits.h)  | (always)                |
// | 1024 open files, no core dump  | RLIMIT_NOFILE, _CORE      | (always)                |
// | 64 MB of messages in a run     | ended (terminal_relay.h)  | (always)                |
// | no endless asking of us        | ended after kMostRefusals | refused without us      |
// | threads: 64 + 4 a processor    | clone sent to us (5.14)   | unbounded               |
// | no file behind our outputs     | pipes of ours (always)    | (always)                |
// A test that tries a row says so above it, in a comment beginning
// "Tries confinement.h's" that names the row: most rows are tried by the
// stand-in testing/child_probe.cc ("escape") on this kernel and on each
// older one it can play.
//
// Best effort: where the kernel lacks a part, that part is left out and the
// caller is told which and why; the child still runs. Never open: a
// Landlock ruleset the kernel refuses for this run's files leaves the run
// as on a kernel without Landlock (its reads served, its signals
// filtered), and a part the child cannot enter, or that does not hold
// once entered, stops it before exec. Without user
// notification the child may write beneath the copy's folder instead of
// the copy alone, as the only way left to let it write the copy.

#ifndef ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_
#define ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "reversal/sandbox/kernel_support.h"
#include "reversal/sandbox/readable_files.h"
#include "reversal/sandbox/root_plan.h"
#include "reversal/sandbox/tool_access.h"

namespace ondrel {

// All the child needs to confine itself, made in the parent before fork so
// that the child only has to make system calls. Owns the Landlock ruleset.
struct Confinement {
  Confinement() = default;
  Confinement(Confinement&& other) noexcept;
  Confinement& operator=(Confinement&&) = delete;
  ~Confinement();

  int ruleset_fd = -1;              // a Landlock ruleset to enter, or -1
  std::vector<sock_filter> filter;  // the seccomp program, or empty
  bool serves_opens = false;        // the filter sends writing opens and
                                    // refused calls to us
  // Where neither Landlock nor a root of its own keeps what it reads to
  // its source and the system's files, its opens for reading come to us
  // too, and these are what we open for it.
  std::unique_ptr<ReadableFiles> served_reads;
  std::vector<sock_filter> signal_filter;  // signals only to the child itself, or
                                           // empty; its process id is filled in
  size_t signal_filter_pid_slot = 0;       // which instruction holds that id
  // The tool takes no new privileges and holds no capability (child_start.h):
  // not for a launcher that must gain them to confine what it runs.
  bool drops_privileges = false;
  Unconfined missing;  // what could not be had
  // Where it has a root of its own, what the child puts there; the child
  // is then cloned into its namespaces (own_root.h).
  std::unique_ptr<OwnRootPlan> own_root;
};

// The confinement for a child that may read `access.source_path` and the
// system's files, and write only its copy (opened by us on its behalf),
// within what `support` offers. Without user notification it may write
// beneath `access.copy_folder` instead. Never fails: what cannot be had is
// recorded in `missing`.
Confinement prepare_confinement(const ToolAccess& access, const SandboxSupport& support);

// What the child got from enter_confinement().
struct Entered {
  Unconfined failed;          // parts it could not enter, beyond those already missing
  int listener = -1;          // the descriptor on which its opens arrive, or -1
  int listener_error = 0;     // why there is none although one was asked for;
                              // EBUSY: another filter of ours holds one already
  int capabilities_kept = 0;  // EPERM where a capability could not be dropped
                              // (then nothing else was entered)
};

// Confines the calling process for good, as the process `self`: first it
// drops every capability and may take no new privileges, where the
// confinement says so (`capabilities_kept` says it could not). For the
// child between fork and exec: it makes system calls only, allocates
// nothing and takes no lock (it fills `self` into its own copy of the
// signal filter, and lets itself read its own /proc entry). The listener,
// when there is one, must be handed to the parent and closed before exec;
// until then the child may make no call but sendmsg() on the report
// descriptor, close() and execve().
Entered enter_confinement(Confinement& confinement, pid_t self);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_
