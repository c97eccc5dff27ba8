// SPDX-License-Identifier: GPL-3.0-or-later
// What of its own a program outside the system's folders (a user's own
// build in ~/bin) may read and run, on every layer that keeps its reads.

#ifndef ONDREL_REVERSAL_SANDBOX_PROGRAM_FILES_H_
#define ONDREL_REVERSAL_SANDBOX_PROGRAM_FILES_H_

#include <string>

namespace ondrel {

struct ProgramFiles {
  std::string file;    // its real file, or "" for a program in a system folder
  std::string folder;  // the folder that holds it, or "" where it holds the user's files
};

// Its real file, and the folder that holds it unless that folder holds the
// user's files too (the root, the home folder or one above it, the
// source's folder). Both "" for a program in a system folder, or one that
// cannot be found.
ProgramFiles program_files(const std::string& program, const std::string& source_path);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_PROGRAM_FILES_H_
