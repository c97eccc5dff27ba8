// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "reversal/sandbox/paths.h"

namespace ondrel {

// Tries the PATH entries from left to right and returns at the first match, so the error counts
// only once every folder has failed.
ProgramLookup find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name, 0};
  std::string search_path;
  if (const char* path = std::getenv("PATH")) {
    search_path = path;
  } else {
    search_path = "/bin:/usr/bin";
  }
  int error = ENOENT;
  for (size_t start = 0;;) {
    const size_t end = search_path.find(':', start);
    // For the last entry `end` is npos and substr() stops at the string's end: "/bin:" gives
    // "/bin", then "".
    const std::string folder = search_path.substr(start, end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return {candidate, 0};
      // The search goes on, since a later folder may hold one that can be executed.
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", error};
}

// The slash in the suffix keeps a path such as "/usr/bin/mysnap" from matching.
bool is_snap_launcher(const std::string& program) { return real_path(program).ends_with("/snap"); }

}  // namespace ondrel
