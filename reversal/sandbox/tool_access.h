// SPDX-License-Identifier: GPL-3.0-or-later
// What one run's tool may reach: the input from which every layer of its
// confinement is made.

#ifndef ONDREL_REVERSAL_SANDBOX_TOOL_ACCESS_H_
#define ONDREL_REVERSAL_SANDBOX_TOOL_ACCESS_H_

#include <string>

#include "reversal/sandbox/opened_source.h"

namespace ondrel {

struct ToolAccess {
  std::string program;         // the program's path, as found on PATH
  std::string source_path;     // the one file of the user's it may read ("" for none)
  std::string copy_folder;     // where its copy goes ("" is the working directory)
  bool reads_terminal;         // its standard input is the user's terminal, whose
                               // modes it may set (ffmpeg reads single keys)
  int report_fd;               // the descriptor on which the child reports to us
                               // before exec: it may send there
  std::string copy_path = {};  // its copy, which it must see if it exists
  // What `source_path` led to when it was opened: every layer gives it
  // this file and no other. Null for none.
  const OpenedSource* source = nullptr;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_TOOL_ACCESS_H_
