// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/reversed_path.h"

namespace ondrel {

std::string make_reversed_file_path(std::string_view file_path) {
  std::string_view directory;
  std::string_view filename = file_path;
  if (const auto slash = file_path.rfind('/'); slash != std::string_view::npos) {
    directory = file_path.substr(0, slash + 1);
    filename = file_path.substr(slash + 1);
    // "a//b" names the same directory as "a/b", but a directory made of
    // slashes alone is the root and keeps them all.
    const auto last_kept = directory.find_last_not_of('/');
    if (last_kept != std::string_view::npos) {
      directory = directory.substr(0, last_kept + 1);
    }
  }

  const std::string_view ext = extension_of(filename);
  const std::string_view name = filename.substr(0, filename.size() - ext.size());

  std::string reversed_file_path(directory);
  if (!directory.empty() && directory.back() != '/') reversed_file_path += '/';
  reversed_file_path += name;
  reversed_file_path += "_reversed";
  reversed_file_path += ext;
  return reversed_file_path;
}

std::string_view extension_of(std::string_view file_name) {
  // A dot counts as the extension mark only when something other than dots
  // stands before it: ".wav" and "..mp3" are names without an extension.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos ||
      file_name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) {
    return {};
  }
  return file_name.substr(dot);
}

}  // namespace ondrel
