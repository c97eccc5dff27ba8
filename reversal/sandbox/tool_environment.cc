// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/tool_environment.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "reversal/sandbox/paths.h"
#include "reversal/sandbox/system_files.h"

namespace ondrel {
namespace {

// Whether every folder in the list `variable` holds ("NAME=a:b") is
// beneath the system's folders, which its own root shows.
bool names_system_folders_only(const std::string& variable) {
  const std::string_view list = std::string_view(variable).substr(variable.find('=') + 1);
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string_view folder = list.substr(start, end - start);
    const bool shown =
        std::any_of(std::begin(kSystemFiles), std::end(kSystemFiles), [&](const SystemFile& file) {
          return file.kind == SystemFile::Kind::kPrograms &&
                 beneath(std::string(folder), file.path);
        });
    if (!shown) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> tool_environment(const char* const* environment) {
  constexpr std::string_view kNames[] = {
      // Not FFREPORT: the log it names could only be written where the
      // copy may be, and is refused.
      "PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TZDIR", "TERM", "LD_LIBRARY_PATH",
      "FFMPEG_DATADIR", "AV_LOG_FORCE_NOCOLOR", "AV_LOG_FORCE_COLOR", "AV_LOG_FORCE_256COLOR",
      // the locale's, by name: other LC_ variables carry anything
      "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
      "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (name.size() == variable.size()) continue;
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) {
      kept.emplace_back(variable);
    }
  }
  return kept;
}

std::vector<std::string> environment_in_own_root(std::vector<std::string> environment) {
  std::erase_if(environment, [](const std::string& variable) {
    for (const std::string_view name : {"HOME=", "PATH=", "FFMPEG_DATADIR=", "TZDIR="}) {
      if (variable.starts_with(name)) return true;
    }
    return variable.starts_with("LD_LIBRARY_PATH=") && !names_system_folders_only(variable);
  });
  environment.emplace_back("PATH=/usr/bin:/bin");
  return environment;
}

}  // namespace ondrel
