// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/readable_files.h"

#include <algorithm>
#include <string_view>

#include "reversal/sandbox/paths.h"
#include "reversal/sandbox/program_files.h"
#include "reversal/sandbox/system_files.h"

namespace ondrel {

bool ReadableFiles::allows(const std::string& real) const {
  return std::find(files.begin(), files.end(), real) != files.end() ||
         std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return beneath(real, folder); });
}

ReadableFiles readable_files(const ToolAccess& access) {
  ReadableFiles readable;
  const auto add = [](std::vector<std::string>& list, const std::string& path) {
    // Stored resolved, because allows() compares text: where /lib links to usr/lib, the entry
    // becomes "/usr/lib", the form a real path has.
    if (const std::string real = real_path(path); !real.empty()) list.push_back(real);
  };
  for (const SystemFile& file : kSystemFiles) {
    add(file.folder ? readable.folders : readable.files, file.path);
  }
  // A program in a system folder gives two empty strings and adds nothing, as the folders above
  // already cover it.
  const ProgramFiles program = program_files(access.program, access.source_path);
  if (!program.file.empty()) add(readable.files, program.file);
  if (!program.folder.empty()) add(readable.folders, program.folder);
  constexpr std::string_view kOwnEntry = "/proc/self/";
  for (const std::string_view file : kOwnProcFiles) {
    // "/proc/self/status" becomes "status". Not resolved through add(), since /proc/self would
    // lead to this process's entry. The cut goes by length alone, so every entry must begin with
    // that prefix.
    readable.own_proc_files.emplace_back(file.substr(kOwnEntry.size()));
  }
  return readable;
}

}  // namespace ondrel
