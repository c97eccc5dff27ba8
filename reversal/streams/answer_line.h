// SPDX-License-Identifier: GPL-3.0-or-later
// The line a user types in answer to the tool's question on the terminal
// ("Overwrite? [y/N]"), read by us, with echo and line editing as a shell
// reads one. The tool gets one bit of it: "y" or "n".

#ifndef ONDREL_REVERSAL_STREAMS_ANSWER_LINE_H_
#define ONDREL_REVERSAL_STREAMS_ANSWER_LINE_H_

#include <termios.h>

#include <string>

namespace ondrel {

class AnswerLine {
 public:
  // With the erase, kill and end-of-file keys of the user's `settings`.
  explicit AnswerLine(const termios& settings);

  // Takes one key typed; what to show on the terminal for it. Return (or
  // the end-of-file key) ends the line; the erase key takes back the last
  // character, the kill key the whole line; other control keys and the
  // sequences that keys such as the arrows send are ignored.
  std::string take(char key);
  // Whether the line has ended: no key is taken after that.
  bool finished() const { return finished_; }
  // What the tool gets: "y\n" where the line begins with "y" or "Y", as
  // ffmpeg reads its answer, otherwise "n\n".
  std::string answer() const;

 private:
  // A line is never longer than this; further characters are not taken.
  static constexpr size_t kLongest = 256;
  enum class Escape { kNone, kStarted, kInSequence };

  std::string take_back(size_t characters);

  cc_t erase_;
  cc_t kill_;
  cc_t end_of_file_;
  std::string line_;
  Escape escape_ = Escape::kNone;
  bool finished_ = false;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_ANSWER_LINE_H_
