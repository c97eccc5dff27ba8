// SPDX-License-Identifier: GPL-3.0-or-later
// What the confined tool asked for and was refused during a run.

#ifndef ONDREL_REVERSAL_REFUSALS_H_
#define ONDREL_REVERSAL_REFUSALS_H_

#include <string>
#include <vector>

namespace ondrel {

struct Refusals {
  bool other_file_written = false;  // it asked to write a file other than its copy
  std::vector<std::string> calls;   // system calls not on its list, by name
  // It kept asking us for files or calls, kMostRefusals times: no decoder
  // does, and each answer costs us; the run was ended.
  bool too_many = false;
};

// A real ffmpeg is refused nothing and asks us for its copy alone; a C
// library's fallbacks make a few calls a run. A tool that asks this often
// is looping on a refusal, or keeping us busy.
constexpr int kMostRefusals = 1000;

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_REFUSALS_H_
