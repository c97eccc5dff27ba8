// SPDX-License-Identifier: GPL-3.0-or-later
// What the confined tool asked for and was refused during a run.

#ifndef ONDREL_REVERSAL_SANDBOX_REFUSALS_H_
#define ONDREL_REVERSAL_SANDBOX_REFUSALS_H_

#include <string>
#include <vector>

namespace ondrel {

struct Refusals {
  bool other_file_written = false;  // it asked to write a file other than its copy
  std::vector<std::string> calls;   // system calls not on its list, by name
  bool threads_past_bound = false;  // clone() among them: a thread past its bound
  // It kept asking us for files or calls that it could not have,
  // kMostRefusals times: no decoder does, and each answer costs us; the run
  // was ended. Files that it may read and has are no refusal.
  bool too_many = false;
  // It kept asking us to open files that it may read or write,
  // kMostOpensServed times; the run was ended.
  bool too_many_opens = false;
};

// A real ffmpeg is refused nothing and asks us for its copy alone; a C
// library's fallbacks make a few calls a run. A tool that asks this often
// is looping on a refusal, or keeping us busy.
constexpr int kMostRefusals = 1000;

// Where we open what it reads, a real ffmpeg asks us for about 220 files
// (its libraries among them: 223 for ffmpeg 5.1); a hundred times as many
// cost us about a second.
constexpr int kMostOpensServed = 20000;

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_REFUSALS_H_
