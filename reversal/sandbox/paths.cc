// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/paths.h"

#include <cstdlib>
#include <memory>

namespace ondrel {

std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? real.get() : "";
}

bool beneath(const std::string& path, const std::string& folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace ondrel
