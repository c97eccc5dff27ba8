// SPDX-License-Identifier: GPL-3.0-or-later
// What the broker (broker.h) opens for the tool when its filter sends us
// an open: the copy, through the caller; /dev/null; and, where neither
// Landlock nor a root of its own keeps its reads, the source that was
// opened for it and what readable_files.h allows, found without passing
// through a magic link of ours (/proc/self/fd, /dev/stdin). Everything is opened as the tool,
// without our capabilities, and what is checked is what was opened, not the path it was asked by.

#ifndef ONDREL_REVERSAL_SANDBOX_SERVED_OPEN_H_
#define ONDREL_REVERSAL_SANDBOX_SERVED_OPEN_H_

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "reversal/sandbox/opened_source.h"
#include "reversal/sandbox/readable_files.h"

namespace ondrel {

// Opens the copy for the tool with the open flags and mode it asked for:
// our own descriptor (the tool gets a duplicate), or -errno to refuse.
using OpenForTool = std::function<int(int flags, mode_t mode)>;

// The files of the user's the tool may reach: `source_path` to read, and
// `copy_path` to write through `open_copy`; each exactly as handed to it
// (relative paths count from our working directory, which is its own).
// `source` is what `source_path` led to when it was opened, which is all
// the tool may read of it; null where it named nothing.
// `copy_folder` is where the copy goes ("." for the working directory),
// which it may write itself on kernels that cannot serve its opens.
struct ToolFiles {
  std::string source_path;
  std::shared_ptr<const OpenedSource> source;
  std::string copy_path;
  std::string copy_folder;
  OpenForTool open_copy;
};

// An open as the tool asked for it.
struct OpenAsk {
  bool is_open;           // false for any other call
  int folder_fd;          // the folder a relative path counts from
  uint64_t path_address;  // in the tool's memory
  int flags;
  mode_t mode;
};

// The open that `call` asks for, from its arguments; `is_open` false for
// any call but open, openat and creat.
OpenAsk ask_of(const seccomp_data& call);

// What an open it asked for was refused as.
enum class OpenRefusal { kNone, kWrite, kRead };

// What we open for the tool: our descriptor, or -errno; whether the ask was
// one we refuse (to write, or to read), whether the descriptor stays with
// its owner, and whether it is a named pipe that the tool would wait on
// for a writer (opened without waiting here).
struct Opened {
  int fd;
  OpenRefusal refusal;
  bool owned_elsewhere;
  bool waits_for_writer = false;
};

// Opens `path` as `ask` asks, for the tool whose first process is `tool`:
// the copy through `files.open_copy` (then owned elsewhere), /dev/null,
// and, with `readable`, what it may read; anything else is refused with
// EACCES. A named pipe it would wait on is opened without waiting.
Opened open_for_tool(const OpenAsk& ask, const std::string& path, const ToolFiles& files,
                     const ReadableFiles* readable, pid_t tool);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_SERVED_OPEN_H_
