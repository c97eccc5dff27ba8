// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/answer_line.h"

namespace ondrel {

AnswerLine::AnswerLine(const termios& settings)
    : erase_(settings.c_cc[VERASE]),
      kill_(settings.c_cc[VKILL]),
      end_of_file_(settings.c_cc[VEOF]) {}

std::string AnswerLine::take(char key) {
  const auto byte = static_cast<unsigned char>(key);
  if (finished_) return "";
  if (escape_ == Escape::kStarted) {
    // ESC [ and ESC O begin a sequence; ESC and one other key is all.
    escape_ = key == '[' || key == 'O' ? Escape::kInSequence : Escape::kNone;
    return "";
  }
  if (escape_ == Escape::kInSequence) {
    if (byte >= 0x40 && byte <= 0x7e) escape_ = Escape::kNone;  // its final byte
    return "";
  }
  if (key == '\r' || key == '\n' || (byte == end_of_file_ && byte != 0)) {
    finished_ = true;
    return "\n";
  }
  if ((byte == erase_ && byte != 0) || key == '\b' || byte == 0x7f) return take_back(1);
  if (byte == kill_ && byte != 0) return take_back(line_.size());
  if (key == '\x1b') {
    escape_ = Escape::kStarted;
    return "";
  }
  if (byte < 0x20 || line_.size() >= kLongest) return "";
  line_ += key;
  return std::string(1, key);
}

std::string AnswerLine::take_back(size_t characters) {
  std::string shown;
  for (size_t i = 0; i < characters && !line_.empty(); ++i) {
    // A character of UTF-8 is its lead byte and the continuation bytes
    // (10xxxxxx) after it.
    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xc0) == 0x80) {
      line_.pop_back();
    }
    if (!line_.empty()) line_.pop_back();
    shown += "\b \b";
  }
  return shown;
}

std::string AnswerLine::answer() const {
  return line_.starts_with('y') || line_.starts_with('Y') ? "y\n" : "n\n";
}

}  // namespace ondrel
