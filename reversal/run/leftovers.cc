// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/leftovers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {
namespace {

// Each process's parent, from /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return parents;
  while (const dirent* entry = readdir(processes)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names that are not wholly a number, such as "self", are no process.
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // "pid (name) state ppid ...": the name may hold anything, ")" too.
    const size_t name_end = line.rfind(')');
    // A process that ended since its entry was read gives an empty line and is left out.
    if (name_end == std::string::npos) continue;
    char state;
    long parent_pid;
    // For "7 (a) b) S 3", the scan starts after the last ")" and reads state S and parent 3.
    if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent_pid) == 2) {
      parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent_pid));
    }
  }
  closedir(processes);
  return parents;
}

// The processes whose parent is `parent`.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& [pid, its_parent] : process_parents()) {
    if (its_parent == parent) children.insert(pid);
  }
  return children;
}

}  // namespace

// The children we already have are noted first, so this must be built before the tool starts: any
// child gained later counts as the tool's and is killed.
AdoptingOrphans::AdoptingOrphans() : ours_before_(children_of(getpid())) {
  prctl(PR_GET_CHILD_SUBREAPER, &previous_);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

AdoptingOrphans::~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, previous_); }

void AdoptingOrphans::end_leftovers() const {
  for (;;) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, parent] : process_parents()) children[parent].push_back(pid);
    std::vector<pid_t> ours;
    for (const pid_t pid : children[getpid()]) {
      if (!ours_before_.contains(pid)) ours.push_back(pid);
    }
    if (ours.empty()) return;
    // Grows while it is walked, hence the index: push_back may move the elements. With 5 ours, 6
    // its child and 7 the child of 6, it becomes 5, 6, 7.
    std::vector<pid_t> tree = ours;
    for (size_t next = 0; next < tree.size(); ++next) {
      const auto found = children.find(tree[next]);
      if (found == children.end()) continue;
      for (const pid_t child : found->second) tree.push_back(child);
    }
    for (const pid_t pid : tree) kill(pid, SIGKILL);
    // Only direct children can be waited for. Deeper ones become ours once their parents are dead,
    // and the next round's scan finds and reaps them.
    for (const pid_t pid : ours) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace ondrel
