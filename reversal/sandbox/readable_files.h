// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool may read where we open its files for reading (broker.h):
// neither Landlock nor a root of its own keeps its reads, so we grant what
// Landlock's rules (landlock.h) would, and refuse the rest.

#ifndef ONDREL_REVERSAL_SANDBOX_READABLE_FILES_H_
#define ONDREL_REVERSAL_SANDBOX_READABLE_FILES_H_

#include <string>
#include <vector>

#include "reversal/sandbox/tool_access.h"

namespace ondrel {

// By real path.
struct ReadableFiles {
  std::vector<std::string> folders;  // all that lies beneath them
  std::vector<std::string> files;    // these alone
  // Of its own /proc entry, by name ("status"): it asks for them through
  // /proc/self, which is ours where we open them.
  std::vector<std::string> own_proc_files;
  // Whether `real` (a real path) is one of them or beneath one.
  bool allows(const std::string& real) const;
};

// The system's files and the program's own, as they are found now; what
// cannot be found is left out. Never fails. The source is not among them:
// it is the file that was opened for it (served_open.h), by no name.
ReadableFiles readable_files(const ToolAccess& access);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_READABLE_FILES_H_
