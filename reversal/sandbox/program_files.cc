// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/program_files.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "reversal/sandbox/paths.h"
#include "reversal/sandbox/system_files.h"

namespace ondrel {
namespace {

bool in_a_program_folder(const std::string& real) {
  return std::any_of(std::begin(kSystemFiles), std::end(kSystemFiles), [&](const SystemFile& file) {
    if (file.kind != SystemFile::Kind::kPrograms) return false;
    const std::string folder = real_path(file.path);
    return !folder.empty() && beneath(real, folder);
  });
}

}  // namespace

ProgramFiles program_files(const std::string& program, const std::string& source_path) {
  const std::string real = real_path(program);
  if (real.empty()) return {};
  const std::string folder = real.substr(0, std::max<size_t>(real.rfind('/'), 1));
  if (in_a_program_folder(folder)) return {};
  // A folder that holds the user's files gives the program alone: the root,
  // the home folder or one above it, or the source's folder (a build saved
  // among the downloads).
  const char* home = std::getenv("HOME");
  const std::string real_home = home != nullptr ? real_path(home) : "";
  const std::string source = source_path.empty() ? "" : real_path(source_path);
  if (folder == "/" || (!real_home.empty() && beneath(real_home, folder)) ||
      (!source.empty() && beneath(source, folder))) {
    return {real, ""};
  }
  return {real, folder};
}

}  // namespace ondrel
