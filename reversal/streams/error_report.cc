// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/error_report.h"

#include <string.h>

#include <algorithm>

namespace ondrel {
namespace {

// ffmpeg's error codes: a tag of four bytes, negated.
constexpr int error_tag(unsigned a, unsigned b, unsigned c, unsigned d) {
  return -static_cast<int>(a | (b << 8) | (c << 16) | (d << 24));
}

// Its library's own errors and their texts, as av_strerror() gives them
// (read off libavutil 57 and 59).
constexpr ToolError kLibraryErrors[] = {
    {error_tag(0xF8, 'B', 'S', 'F'), "Bitstream filter not found"},
    {error_tag('B', 'U', 'G', '!'), "Internal bug, should not have happened"},
    {error_tag('B', 'U', 'F', 'S'), "Buffer too small"},
    {error_tag(0xF8, 'D', 'E', 'C'), "Decoder not found"},
    {error_tag(0xF8, 'D', 'E', 'M'), "Demuxer not found"},
    {error_tag(0xF8, 'E', 'N', 'C'), "Encoder not found"},
    {error_tag('E', 'O', 'F', ' '), "End of file"},
    {error_tag('E', 'X', 'I', 'T'), "Immediate exit requested"},
    {error_tag('E', 'X', 'T', ' '), "Generic error in an external library"},
    {error_tag(0xF8, 'F', 'I', 'L'), "Filter not found"},
    {error_tag('I', 'N', 'D', 'A'), "Invalid data found when processing input"},
    {error_tag(0xF8, 'M', 'U', 'X'), "Muxer not found"},
    {error_tag(0xF8, 'O', 'P', 'T'), "Option not found"},
    {error_tag('P', 'A', 'W', 'E'), "Not yet implemented in FFmpeg, patches welcome"},
    {error_tag(0xF8, 'P', 'R', 'O'), "Protocol not found"},
    {error_tag(0xF8, 'S', 'T', 'R'), "Stream not found"},
    {error_tag('U', 'N', 'K', 'N'), "Unknown error occurred"},
    {-0x2bb2afa8, "Experimental feature"},
};

// The longest text we look for, and the ": " before it.
size_t longest_text() {
  static const size_t longest = [] {
    size_t most = 0;
    for (const ToolError& error : known_tool_errors()) most = std::max(most, error.text.size());
    return most;
  }();
  return longest;
}

}  // namespace

const std::vector<ToolError>& known_tool_errors() {
  static const std::vector<ToolError> errors = [] {
    std::vector<ToolError> all(std::begin(kLibraryErrors), std::end(kLibraryErrors));
    // ffmpeg sets no locale of its own: the C library's texts in English,
    // which strerrordesc_np() gives whatever ours is.
    for (int error = 1; error < 256; ++error) {
      if (const char* text = strerrordesc_np(error); text != nullptr) all.push_back({error, text});
    }
    return all;
  }();
  return errors;
}

int exit_status_for(int code) {
  // exit() keeps the low byte of the negated errno, or of the negative tag.
  const int negative = code > 0 ? -code : code;
  return static_cast<int>(static_cast<unsigned>(negative) & 0xffu);
}

void ErrorReportWatch::not_reports_within(const std::vector<std::string>& texts) {
  name_lines_.clear();
  for (const std::string& text : texts) {
    // Between the first line end and the last, as the watch cuts lines.
    const size_t first = text.find_first_of("\n\r");
    const size_t last = text.find_last_of("\n\r");
    if (first == last) continue;
    for (size_t start = first + 1; start <= last;) {
      const size_t end = text.find_first_of("\n\r", start);
      name_lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
}

void ErrorReportWatch::feed(std::string_view bytes) {
  const size_t keep = longest_text() + 2;
  for (const char c : bytes) {
    // Colours and other sequences that a terminal's output carries.
    if (escape_ == Escape::kStarted) {
      escape_ = c == '[' ? Escape::kSequence : Escape::kNone;
      continue;
    }
    if (escape_ == Escape::kSequence) {
      if (c >= 0x40 && c <= 0x7e) escape_ = Escape::kNone;
      continue;
    }
    if (c == '\x1b') {
      escape_ = Escape::kStarted;
      continue;
    }
    if (c == '\n' || c == '\r') {
      end_line();
      continue;
    }
    if (at_line_start_) {
      indented_ = c == ' ' || c == '\t';
      at_line_start_ = false;
    }
    tail_.push_back(c);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    if (line_.size() < kLongestLine) {
      line_.push_back(c);
    } else {
      line_cut_ = true;
    }
  }
}

void ErrorReportWatch::end_line() {
  // The whole line, and only a line that a name holds whole: a name may
  // also hold the end of a line of ffmpeg's own ("x_reversed.wav: File too
  // large"), which must not hide it.
  const bool from_a_name =
      !line_cut_ && std::find(name_lines_.begin(), name_lines_.end(), line_) != name_lines_.end();
  if (!indented_ && !at_line_start_ && !from_a_name) {
    for (const ToolError& error : known_tool_errors()) {
      const std::string_view tail = tail_;
      if (tail.size() < error.text.size() + 2 || !tail.ends_with(error.text)) continue;
      if (tail.substr(tail.size() - error.text.size() - 2, 2) != ": ") continue;
      std::erase(reported_, error.code);
      reported_.push_back(error.code);
      break;
    }
  }
  tail_.clear();
  line_.clear();
  line_cut_ = false;
  indented_ = false;
  at_line_start_ = true;
}

std::string reason_for_status(int status, const std::vector<int>& reported) {
  if (status == 0) return "";
  for (auto code = reported.rbegin(); code != reported.rend(); ++code) {
    // Before ffmpeg 7, any error gave 1.
    if (status != 1 && exit_status_for(*code) != status) continue;
    for (const ToolError& error : known_tool_errors()) {
      if (error.code == *code) return std::string(error.text);
    }
  }
  return "";
}

}  // namespace ondrel
