// SPDX-License-Identifier: GPL-3.0-or-later
// ffmpeg's own word on why it failed. It ends a failed run with a line that
// gives the error's text after a colon ("Error opening input files: Invalid
// data found when processing input"), one of the fixed texts of its
// library's errors or of the C library's; and its exit status says which
// error it was: from ffmpeg 7 on the error's code negated, as a byte (183
// for invalid data, 254 for a missing file), before that 1 for any. Only
// a text that its status agrees with is taken for its reason, so that a
// file's tag that holds such a text is not.

#ifndef ONDREL_REVERSAL_STREAMS_ERROR_REPORT_H_
#define ONDREL_REVERSAL_STREAMS_ERROR_REPORT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

// An error of ffmpeg's: `code` is an errno value (positive) or one of its
// library's own codes (negative, as it defines them); `text` is how ffmpeg
// prints it, in English whatever the locale.
struct ToolError {
  int code;
  std::string_view text;
};

// Its library's code for input that is not what it claims to be, the
// commonest reason of all ("Invalid data found when processing input").
inline constexpr int kInvalidDataError = -0x41444e49;

// Every error that ffmpeg names with a text we know: its library's own
// and the C library's errno values.
const std::vector<ToolError>& known_tool_errors();

// The exit status with which ffmpeg 7 ends for the error `code`.
int exit_status_for(int code);

// Watches what the tool writes, cut anywhere between reads, for lines that
// end in ": " and the text of a known error, and do not begin with a blank
// (ffmpeg indents what it prints of a file's tags). Holds no more than the
// end of the current line and one entry a known error.
class ErrorReportWatch {
 public:
  // The longest line kept whole, to be matched against the names: a line
  // that holds two whole paths and some words.
  static constexpr size_t kLongestLine = 3 * 4096;
  // Lines that are whole lines of one of `texts` are not counted: the tool
  // prints the names it was given, and a name may hold a line between two
  // line ends ("x\ny: Cannot allocate memory\n.wav"). Its first and last
  // lines are not whole where the tool prints them, and a line it ends
  // with its own words is its own.
  void not_reports_within(const std::vector<std::string>& texts);
  // Takes the next bytes the tool wrote, cut anywhere.
  void feed(std::string_view bytes);
  // The codes of the errors reported so far, each once, the last reported
  // last.
  const std::vector<int>& reported() const { return reported_; }

 private:
  void end_line();

  std::string tail_;           // the end of the current line, colours left out
  std::string line_;           // and the whole of it, up to kLongestLine
  bool line_cut_ = false;      // it was longer
  bool indented_ = false;      // it began with a blank
  bool at_line_start_ = true;  // nothing of the current line seen yet
  enum class Escape { kNone, kStarted, kSequence } escape_ = Escape::kNone;
  std::vector<int> reported_;
  std::vector<std::string> name_lines_;  // the whole lines that names hold
};

// The reason ffmpeg gave for ending with exit status `status`: the text of
// the last of the `reported` errors that the status agrees with, or ""
// where none does (or the status is 0).
std::string reason_for_status(int status, const std::vector<int>& reported);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_ERROR_REPORT_H_
