// SPDX-License-Identifier: GPL-3.0-or-later
// Watches what a program writes, cut anywhere between reads, for one
// phrase: ffmpeg's question on the terminal is when the user's next line
// is its to read.

#ifndef ONDREL_REVERSAL_STREAMS_PHRASE_WATCH_H_
#define ONDREL_REVERSAL_STREAMS_PHRASE_WATCH_H_

#include <string>
#include <string_view>

namespace ondrel {

// ffmpeg's question before it replaces a file that exists ("File 'x'
// already exists. Overwrite? [y/N] "), whose answer it reads on its
// standard input.
inline constexpr std::string_view kReplaceQuestion = "Overwrite? [y/N]";

class PhraseWatch {
 public:
  // Watches for `phrase`; an empty one is never seen.
  explicit PhraseWatch(std::string_view phrase) : phrase_(phrase) {}

  // Takes the next bytes written; holds no more than the phrase's length.
  void feed(std::string_view bytes) {
    if (seen_ || phrase_.empty()) return;
    std::string window = tail_;
    window.append(bytes);
    seen_ = window.find(phrase_) != std::string::npos;
    const size_t keep = std::min(window.size(), phrase_.size() - 1);
    tail_.assign(window, window.size() - keep, keep);
  }
  // Whether the phrase has been written.
  bool seen() const { return seen_; }

 private:
  std::string phrase_;
  std::string tail_;  // the last bytes, which may begin the phrase
  bool seen_ = false;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_PHRASE_WATCH_H_
