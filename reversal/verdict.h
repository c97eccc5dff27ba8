// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a run made the copy that was asked for, and if not, what went
// wrong, in words for the user. Decided in one place, from what happened
// and was measured, gathered beforehand: nothing here looks at a file or a
// process, so that every verdict can be tried in a table.

#ifndef ONDREL_REVERSAL_VERDICT_H_
#define ONDREL_REVERSAL_VERDICT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reversal/new_copy.h"
#include "reversal/run/process.h"
#include "reversal/run/run_limits.h"

namespace ondrel {

// What Ondrel sees of the source once the run has ended: the causes of a
// failure that it can be sure of without the tool's own report.
struct SourceFacts {
  bool is_folder = false;
  int read_error = 0;  // why we could not open it for reading, or 0
  bool empty = false;  // a regular file of 0 bytes
  // The kind of list of other files it is ("an HLS or M3U playlist"), or "".
  std::string list_kind;
};

// What became of the copy.
struct CopyFacts {
  CopyReport report;
  bool existed = false;    // a file had its name when the run started
  uint64_t size = 0;       // how large the tool made it
  bool disk_full = false;  // its file system was full when the tool ended
  long name_max = 0;       // the longest file name its folder allows; 0: unknown
};

// Everything the verdict rests on.
struct RunFacts {
  std::vector<std::string> command;  // as run
  std::string copy_path;             // the copy's path as the user named the source
  ProcessEnd end;
  RunLimits limits;  // what it ran under, and where each came from
  SourceFacts source;
  CopyFacts copy;
};

struct Verdict {
  // The copy is the one asked for. Where we made it for the tool it still
  // has to get its name; if that fails, judge again with the copy's report.
  bool good = false;
  // Otherwise what went wrong, in one line that names the tool and the
  // command, how the tool ended and, as far as we can tell, why; with what
  // to do about it where there is something.
  std::string failure;
  // For a good run that was refused what Ondrel does not allow the tool
  // (a real ffmpeg is refused nothing): what it was refused, in a sentence
  // to follow the success; "" otherwise.
  std::string refusals;
};

// Ran out of memory, whatever its status: it reported an allocation that
// failed under its data limit ("Cannot allocate memory"; ffmpeg may take
// one for a damaged stretch and go on, ending with success and a copy cut
// short), or the kernel's out-of-memory killer ended it.
bool ran_out_of_memory(const ProcessEnd& end, const RunLimits& limits);

// The verdict on the run `facts` describe. Never fails: a run it cannot
// explain is a failure that says how the tool ended.
Verdict judge(const RunFacts& facts);

// `words` as a shell would need them to run the same command: a word of
// other than plain characters in single quotes, a quote in it as '\''.
std::string shell_quoted(const std::vector<std::string>& words);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_VERDICT_H_
