// SPDX-License-Identifier: GPL-3.0-or-later
// What of a terminal program's output, and of our own lines, may reach the
// user's terminal: text and colours, never a control sequence that acts on
// the terminal. Pure functions of the bytes, with a bounded state.

#ifndef ONDREL_REVERSAL_STREAMS_OUTPUT_FILTER_H_
#define ONDREL_REVERSAL_STREAMS_OUTPUT_FILTER_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel {

// Takes the control sequences out of a terminal program's output, which may
// be cut anywhere between two calls. Kept: text (well-formed UTF-8, or ASCII
// alone for a terminal that does not read UTF-8), newlines, carriage
// returns, tabs, backspaces and colour and style sequences (CSI ... m).
// Dropped: every other escape sequence (OSC, DCS, SOS, PM, APC, other CSI,
// ESC c and the rest), every other C0 control, the C1 controls, the
// characters that reorder text (bidirectional overrides and isolates), and
// bytes that are not part of a well-formed character. What it holds is
// bounded whatever the input: a sequence longer than any it keeps is
// dropped as it comes, and a string (OSC and the like) ends at the first
// newline or after kLongestString bytes, so that a broken sequence takes no
// text after it with it.
class OutputFilter {
 public:
  // For a terminal that shows UTF-8 (`utf8`), or ASCII alone.
  explicit OutputFilter(bool utf8 = true) : utf8_(utf8) {}

  // What of `chunk` may reach the terminal, with whatever it completes of a
  // sequence begun in earlier chunks.
  std::string filter(std::string_view chunk);
  // Whether a colour or style passed since the last call: the terminal
  // needs a reset once the program is done.
  bool styled() const { return styled_; }
  // Forgets that one passed, once the terminal was reset.
  void reset_style() { styled_ = false; }
  // The bytes it holds of a sequence or character not yet complete: never
  // more than kLongestSequence.
  size_t held() const { return pending_.size(); }

  // Longer control sequences than any colour are dropped whole.
  static constexpr size_t kLongestSequence = 64;
  // Longer strings than a title or a hyperlink are taken as never ended.
  static constexpr size_t kLongestString = 4096;

 private:
  enum class State { kText, kEscape, kCsi, kString, kStringEscape, kUtf8 };
  void take(unsigned char byte, std::string& out);

  bool utf8_;
  State state_ = State::kText;
  std::string pending_;       // a CSI or UTF-8 character being read
  bool pending_cut_ = false;  // the CSI being read is longer than any kept
  size_t string_length_ = 0;  // of the string being read
  int utf8_left_ = 0;         // continuation bytes still to come
  bool styled_ = false;
};

// `text` (a file name, a line of ours) as it may be written to descriptor
// `fd`: unchanged where that is not a terminal; on a terminal with every
// control character shown as \xNN, so that a name cannot act on it.
std::string for_terminal(std::string_view text, int fd);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_OUTPUT_FILTER_H_
