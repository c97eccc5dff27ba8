// SPDX-License-Identifier: GPL-3.0-or-later
// Landlock, the layer that keeps the tool's file access (and, from later
// ABIs, its TCP, abstract sockets and signals) to what one run needs. Each
// ABI the kernel reports adds what it lets us refuse; a kernel's ruleset
// refuses all of it that no rule allows (best effort: an older kernel
// refuses less).
//
// Everything the child calls makes system calls only, as it must between
// fork and exec.

#ifndef ONDREL_REVERSAL_SANDBOX_LANDLOCK_H_
#define ONDREL_REVERSAL_SANDBOX_LANDLOCK_H_

#include "reversal/sandbox/tool_access.h"

namespace ondrel {

// The running kernel's Landlock ABI version; 0 with `error` set (an errno
// value: ENOSYS, or EOPNOTSUPP where it is turned off) where it has none.
int landlock_abi(int& error);

// Whether a ruleset of ABI `abi` keeps the tool's signals to its own domain.
bool landlock_scopes_signals(int abi);

// The ruleset for `access`: reading only the system's files, the program's
// own and the source; no change to any file but /dev/null (and, unless
// `serves_opens`, what lies beneath the copy's folder); no TCP from ABI 4
// on; no abstract Unix sockets and no signals beyond its domain from ABI 6
// on. Its descriptor, or -1 with `error` set (an errno value).
int make_landlock_ruleset(int abi, bool serves_opens, const ToolAccess& access, int& error);

// For the child: adds what is known only there to `ruleset_fd`: its own
// /proc entry's files, and, `in_own_root`, the system's files as its own
// root holds them. What cannot be added stays closed. System calls only.
void allow_own_files(int ruleset_fd, bool in_own_root);

// For the child: enters `ruleset_fd` for good, and checks that it is in
// force: no rule of ours lets it list "/". 0, or an errno value (EPERM
// where the kernel took it but it does not hold). System calls only.
[[nodiscard]] int restrict_self(int ruleset_fd);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_LANDLOCK_H_
