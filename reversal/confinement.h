// SPDX-License-Identifier: GPL-3.0-or-later
// Confining the ffmpeg child, so that a hostile file that takes over one of
// its decoders gets little more than the copy it was asked to write.
//
// What a confined child may not do (each where the kernel offers it):
// - Change the file system outside one folder, the copy's (Landlock): no
//   writing or truncating files there, no creating, removing, renaming or
//   linking anything, no folders, device nodes, sockets, FIFOs or symbolic
//   links. Writing to /dev/null stays allowed.
// - Open an internet socket, IPv4 or IPv6, TCP or UDP (a seccomp filter);
//   from Landlock ABI 4 on, TCP bind and connect are refused by Landlock too.
//   io_uring, which could open sockets behind the filter's back, is refused.
//
// What it still may do:
// - Read every file the user may read, and run programs.
// - Change anything inside the copy's folder, which is also the source's.
// - Use local (Unix) sockets, and use the descriptors it inherits.
//
// Best effort: where the kernel lacks Landlock or seccomp, that part is left
// out and the caller is told why; the child still runs.

#ifndef ONDREL_REVERSAL_CONFINEMENT_H_
#define ONDREL_REVERSAL_CONFINEMENT_H_

#include <string>

namespace ondrel {

// The confinement this kernel offers.
struct SandboxSupport {
  int landlock_abi;    // Landlock's ABI version, or 0 when there is none
  int landlock_error;  // with landlock_abi 0: why, an errno value
  int seccomp_error;   // 0 when seccomp filters work; otherwise why
};

// Asks the running kernel.
SandboxSupport probe_sandbox_support();

// All the child needs to confine itself, made in the parent before fork so
// that the child only has to make system calls. Owns the Landlock ruleset.
struct Confinement {
  Confinement() = default;
  Confinement(Confinement&& other) noexcept;
  Confinement& operator=(Confinement&&) = delete;
  ~Confinement();

  int ruleset_fd = -1;          // a Landlock ruleset to enter, or -1
  bool filter_network = false;  // whether to install the seccomp filter
  int files_error = 0;          // why the file system stays open, or 0
  int network_error = 0;        // why the network stays open, or 0
};

// The confinement for a child that may write beneath `writable_folder`
// (relative to the working directory; "" is the working directory itself),
// within what `support` offers. Never fails: what cannot be had is recorded
// in files_error and network_error.
Confinement prepare_confinement(const std::string& writable_folder, const SandboxSupport& support);

// Which parts of `confinement` the child could not enter; errno values, 0
// for entered (or not asked for).
struct ConfinementErrors {
  int files;
  int network;
};

// Confines the calling process for good. For the child between fork and
// exec: it makes system calls only, allocates nothing and takes no lock.
ConfinementErrors enter_confinement(const Confinement& confinement);

// The line for standard error when some of the confinement is missing, as
// "ffmpeg runs unconfined: ..."; empty when both errors are 0.
std::string describe_unconfined(const std::string& program, int files_error, int network_error);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_CONFINEMENT_H_
