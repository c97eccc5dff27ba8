// SPDX-License-Identifier: GPL-3.0-or-later
// Serving the confined tool's opens. Its seccomp filter (confinement.h)
// sends us every open that asks to write, create or truncate; we open the
// one file it may have ourselves and hand it the descriptor, and refuse
// everything else. Opens for reading never come here.

#ifndef ONDREL_REVERSAL_TOOL_REQUESTS_H_
#define ONDREL_REVERSAL_TOOL_REQUESTS_H_

#include <sys/types.h>

#include <functional>
#include <string>

namespace ondrel {

// Opens the copy for the tool with the open flags and mode it asked for:
// our own descriptor (the tool gets a duplicate), or -errno to refuse.
using OpenForTool = std::function<int(int flags, mode_t mode)>;

// The files the tool may open for writing: `copy_path`, exactly as handed
// to it (relative paths count from our working directory, and only an
// open relative to the working directory, or absolute, is taken), through
// `open_copy`; and "/dev/null". Any other asks get EACCES, as do flags
// that make an open something else than a file's (O_PATH, O_DIRECTORY,
// O_TMPFILE).
struct WritableFiles {
  std::string copy_path;
  OpenForTool open_copy;
};

// What became of a request.
enum class Request {
  kNone,       // there was none to take: the asking thread was ended
               // meanwhile, or every process of the tool is gone
  kAnswered,   // it was opened, or the copy's open failed with its errno
  kForbidden,  // it asked for a file, or flags, that it may not have
};

// Takes one request waiting on `listener` and answers it.
Request serve_tool_request(int listener, const WritableFiles& files);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_TOOL_REQUESTS_H_
