// SPDX-License-Identifier: GPL-3.0-or-later
// Ending what an unfiltered tool started. A confined tool is one process
// and can leave nothing behind; a tool run without the system call filter
// (a kernel without seccomp, a snap's launcher) may start others.

#ifndef ONDREL_REVERSAL_RUN_LEFTOVERS_H_
#define ONDREL_REVERSAL_RUN_LEFTOVERS_H_

#include <sys/types.h>

#include <set>

namespace ondrel {

// For as long as the object lives, the tool's orphans become our children
// instead of init's, so that whatever it started can be ended with it.
class AdoptingOrphans {
 public:
  AdoptingOrphans();
  ~AdoptingOrphans();
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;

  // Kills every process that the tool left behind, its whole tree at once
  // (a long chain must not take a scan per process), and reaps those that
  // come to us; repeated until none is left.
  void end_leftovers() const;

 private:
  std::set<pid_t> ours_before_;  // children of ours that are not the tool's
  int previous_ = 0;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_LEFTOVERS_H_
