// SPDX-License-Identifier: GPL-3.0-or-later
// Paths as the layers of the sandbox compare them: real, and one beneath
// another.

#ifndef ONDREL_REVERSAL_SANDBOX_PATHS_H_
#define ONDREL_REVERSAL_SANDBOX_PATHS_H_

#include <string>

namespace ondrel {

// `path` with its links followed, "." and ".." taken out; "" where it cannot
// be found (errno says why).
std::string real_path(const std::string& path);

// The real path of what the descriptor `fd` names, as the kernel resolved
// it; "" where it has none (a deleted file, a pipe, a socket).
std::string real_path_of(int fd);

// Whether `path` is `folder` or lies beneath it; both absolute and normal,
// compared as they are written.
bool beneath(const std::string& path, const std::string& folder);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_PATHS_H_
