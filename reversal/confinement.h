// SPDX-License-Identifier: GPL-3.0-or-later
// Confining the ffmpeg child, so that a hostile file that takes over one of
// its decoders gets nothing but the copy it was asked to write.
//
// What a confined child may do: read every file the user may read, run
// programs (threads, fork and exec, without new namespaces), use the
// descriptors it inherits (its standard streams), signal itself, and write
// the one file that we open for it (see tool_requests.h) and /dev/null.
//
// What it may not (each where the kernel offers it):
// - Open, create or truncate any other file for writing: every open that
//   asks to write, create or truncate is sent to us (seccomp user
//   notification), and Landlock refuses every change to the file system
//   (writing, truncating, creating, removing, renaming, linking; folders,
//   devices, sockets, FIFOs, symbolic links) everywhere but /dev/null.
//   openat2() (its flags are out of the filter's sight) and truncate() by
//   path are refused.
// - Change metadata: chmod, chown, utimes, extended attributes, file
//   attribute flags.
// - Open a socket of any family (a socket pair stays allowed), reach an
//   abstract Unix socket or use io_uring; TCP too is refused by Landlock
//   from its ABI 4 on.
// - Push input into a terminal (TIOCSTI, TIOCLINUX), take its foreground
//   or set its size.
// - Signal any process but its own (Landlock's scope from ABI 6 on, else a
//   second filter that knows the child's process id), or set another
//   process's limits or priority.
// - Reach the kernel's keyrings, namespaces, ptrace, System V IPC, bpf,
//   userfaultfd and perf events.
// And it is the first process the kernel ends when memory runs out.
//
// Best effort: where the kernel lacks a part, that part is left out and the
// caller is told which and why; the child still runs. Without user
// notification the child may write beneath the copy's folder instead of
// the copy alone, as the only way left to let it write the copy.

#ifndef ONDREL_REVERSAL_CONFINEMENT_H_
#define ONDREL_REVERSAL_CONFINEMENT_H_

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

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
};

// All the child needs to confine itself, made in the parent before fork so
// that the child only has to make system calls. Owns the Landlock ruleset.
struct Confinement {
  Confinement() = default;
  Confinement(Confinement&& other) noexcept;
  Confinement& operator=(Confinement&&) = delete;
  ~Confinement();

  int ruleset_fd = -1;                     // a Landlock ruleset to enter, or -1
  std::vector<sock_filter> filter;         // the seccomp program, or empty
  bool serves_opens = false;               // the filter sends writing opens to us
  std::vector<sock_filter> signal_filter;  // signals only to the child itself, or
                                           // empty; its process id is filled in
  size_t signal_filter_pid_slot = 0;       // which instruction holds that id
  Unconfined missing;                      // what could not be had
};

// The confinement for a child that may write only `copy_path` (opened by us
// on its behalf), within what `support` offers. Without user notification
// it may write beneath `copy_folder` instead ("" is the working directory).
// Never fails: what cannot be had is recorded in `missing`.
Confinement prepare_confinement(const std::string& copy_folder, const SandboxSupport& support);

// What the child got from enter_confinement().
struct Entered {
  Unconfined failed;       // parts it could not enter, beyond those already missing
  int listener = -1;       // the descriptor on which its opens arrive, or -1
  int listener_error = 0;  // why there is none although one was asked for
};

// Confines the calling process for good, as the process `self`. For the
// child between fork and exec: it makes system calls only, allocates
// nothing and takes no lock (it fills `self` into its own copy of the
// signal filter). The listener, when there is one, must be handed to the
// parent and closed before exec.
Entered enter_confinement(Confinement& confinement, pid_t self);

// The line for standard error when some of the confinement is missing,
// beginning "ffmpeg runs unconfined: "; empty when nothing is missing.
std::string describe_unconfined(const std::string& program, const Unconfined& missing);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_CONFINEMENT_H_
