// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace ondrel {

std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? real.get() : "";
}

std::string real_path_of(int fd) {
  char path[PATH_MAX];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  // A pipe or socket reads as a name such as "pipe:[4026]", with no leading slash. readlink()
  // writes no terminator, so the string below is built from n.
  if (n <= 0 || path[0] != '/') return "";
  const std::string real(path, n);
  return real.ends_with(" (deleted)") ? "" : real;
}

bool beneath(const std::string& path, const std::string& folder) {
  // The slash check keeps "/home/ab" from counting as beneath "/home/a", which it merely starts
  // with.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace ondrel
