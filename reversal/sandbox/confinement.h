// SPDX-License-Identifier: GPL-3.0-or-later
// Confining the ffmpeg child, so that a hostile file that takes over one of
// its decoders gets nothing but the copy it was asked to write, and learns
// nothing of the user's but the source it was asked to read.
//
// The confined child is one process (threads, no other process) that may
// make only the system calls a decoder makes (an allow-list; every other
// call is refused with ENOSYS and reported to us), read its source and the
// system's files, and write the one file that we open for it (see
// broker.h) and /dev/null. Each protection, the kernel part that
// gives it, what stands in where that part is missing, and the test that
// tries the way out:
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
// | no sockets, io_uring, watches  | seccomp allow-list        |                         |
// | no TCP                         | Landlock ABI 4 (the table | no socket() at all      |
// |                                | kLandlockAbis: a row an   |                         |
// |                                | ABI)                      |                         |
// | no abstract Unix sockets       | Landlock ABI 6 scope      | no socket() at all      |
// | signals to itself only         | Landlock ABI 6 scope      | a filter on its own pid |
// | no signal by a file's owner    | fcntl, ioctl arguments    |                         |
// | terminal: its modes, on stdin  | ioctl arguments           |                         |
// | no secret in its environment   | tool_environment()        | (always)                |
// | first to go when memory ends   | oom_score_adj 1000        | (always)                |
// | no disk past the copy's end    | seccomp: no fallocate     | unconfined              |
// | memory its data limit counts   | seccomp: mmap's flags     | unconfined              |
// | memory hidden from that count  | RLIMIT_AS (run_limits.h)  | (always)                |
// | 1024 open files, no core dump  | RLIMIT_NOFILE, _CORE      | (always)                |
// | 64 MB of messages in a run     | ended (terminal_relay.h)  | (always)                |
// | no endless asking of us        | ended after kMostRefusals | refused without us      |
// | threads: 64 + 4 a processor    | clone sent to us (5.14)   | unbounded               |
// | no file behind our outputs     | pipes of ours (always)    | (always)                |
// Each row is tried by the stand-in testing/child_probe.cc ("escape") in
// confinement_test.cc, on this kernel and on each older one it can play:
// "read an ssh key in HOME", "create a file beside the copy", "remove an
// outside file", "make a call no decoder makes", "fork", "connect over
// TCP", "send to an abstract Unix socket", "signal another process",
// "signal another process by F_SETOWN", "push input into the terminal",
// "read a token from the environment", "map shared anonymous memory",
// "map memory that grows down", "make an anonymous file", "raise its
// descriptor limit", "raise its core dump limit"; the names, the files
// and the processes by the stand-in's "leak" in own_root_test.cc
// (TheToolLearnsNothingOfTheUserOrTheMachine), and reads without Landlock
// and namespaces there (ServedReads) and in confinement_test.cc ("no
// Landlock, no namespaces"); "first to go" in
// process_test.cc; "no disk past the copy's end" by the "fill" stand-in in
// reverse_audio_limits_test.cc (NoSpaceIsTakenPastTheCopyOrKeptBehindABox),
// "no endless asking" by its "refusal-loop" and "open-flood" there
// (AToolThatKeepsAskingIsEnded), "threads" by its "thread-bomb"
// (AThreadBombGetsItsBoundAndIsEnded), "64 MB of messages" by "flood" in
// passed_stream_test.cc, and "memory hidden" by its
// "allocate" with ONDREL_PROBE_HIDE (MemoryHiddenFromTheDataLimitIsBounded-
// AsWell); "no file behind our outputs" by
// "log-attack" in passed_stream_test.cc.
//
// Best effort: where the kernel lacks a part, that part is left out and the
// caller is told which and why; the child still runs. Without user
// notification the child may write beneath the copy's folder instead of
// the copy alone, as the only way left to let it write the copy.

#ifndef ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_
#define ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "reversal/sandbox/own_root.h"

namespace ondrel {

// The confinement this kernel offers; errno values say why a part is
// missing. Tests pass made-up values to play older kernels.
struct SandboxSupport {
  int landlock_abi;             // Landlock's ABI version, or 0 when there is none
  int landlock_error;           // with landlock_abi 0: why
  int seccomp_error;            // 0 when seccomp filters work
  int user_notification_error;  // 0 when the child's opens can be served by us:
                                // seccomp user notification that hands over a
                                // descriptor with its answer (Linux 5.14)
  int namespaces_error = 0;     // 0 when it may have a root of its own (own_root.h);
                                // the kernel says whether it can when it is cloned
  NoOwnRoot no_own_root = NoOwnRoot::kNotRefused;  // why not, where that is known
};

// Asks the running kernel.
SandboxSupport probe_sandbox_support();

// Which parts of the confinement are missing, and why: errno values, 0 for
// a part in place.
struct Unconfined {
  int landlock = 0;           // the kernel has no Landlock
  int landlock_rules = 0;     // Landlock is there but refused our rules
  int seccomp = 0;            // no system call filter
  int user_notification = 0;  // no serving of opens: the copy's whole folder is writable
  int namespaces = 0;         // no root of its own: it sees the machine's processes,
                              // name and settings, and which of the user's files exist
  NoOwnRoot no_own_root = NoOwnRoot::kNotRefused;  // why, where that is known
};

// What one run's child may reach.
struct ToolAccess {
  std::string program;         // the program's path, as found on PATH
  std::string source_path;     // the one file of the user's it may read ("" for none)
  std::string copy_folder;     // where its copy goes ("" is the working directory)
  bool reads_terminal;         // its standard input is the user's terminal, whose
                               // modes it may set (ffmpeg reads single keys)
  int report_fd;               // the descriptor on which the child reports to us
                               // before exec: it may send there
  std::string copy_path = {};  // its copy, which it must see if it exists
};

// What the tool may read where we open its files for reading too: what
// Landlock's rules would let it read, by real path.
struct ReadableFiles {
  std::vector<std::string> folders;  // all that lies beneath them
  std::vector<std::string> files;    // these alone
  // Of its own /proc entry, by name ("status"): it asks for them through
  // /proc/self, which is ours where we open them.
  std::vector<std::string> own_proc_files;
  // Whether `real` (a real path) is one of them or beneath one.
  bool allows(const std::string& real) const;
};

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

// The line for standard error when some of the confinement is missing,
// beginning "ffmpeg runs with part of its confinement missing: ": for each
// part, why it is missing, what the tool can therefore do or learn, and
// how the user can get it where that is up to them. Empty when nothing is
// missing.
std::string describe_unconfined(const std::string& program, const Unconfined& missing);

// The variables of `environment` ("NAME=value") that ffmpeg, its libraries
// and the C library read: the search path, home, locale, time zone,
// terminal, library path and ffmpeg's own; nothing else, so that a token
// in the user's shell never reaches a decoder.
std::vector<std::string> tool_environment(const char* const* environment);

// What of its own a program that is not in a system folder (a user's own
// build in ~/bin) may read and run: its real file, and the folder that
// holds it unless that folder holds the user's files too (the root, the
// home folder or one above it, the source's folder). Empty for a program in
// a system folder.
struct ProgramFiles {
  std::string file;
  std::string folder;
};
ProgramFiles program_files(const std::string& program, const std::string& source_path);

// `path` with its links followed, "." and ".." taken out; "" if it cannot
// be found.
std::string real_path(const std::string& path);

// Whether `path` is `folder` or lies beneath it, both absolute and normal.
bool beneath(const std::string& path, const std::string& folder);

// The name of system call `number` of this architecture, or its number as
// text when it has no name here.
std::string system_call_name(int number);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_CONFINEMENT_H_
