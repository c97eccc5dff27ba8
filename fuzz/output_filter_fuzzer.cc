// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the filter of the tool's terminal output: whatever
// the tool writes, what reaches the terminal holds no control but newline,
// carriage return, tab, backspace and whole colour sequences, only
// well-formed UTF-8, and is the same however the writes were cut.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reversal/streams/output_filter.h"

namespace {

void check(bool property) {
  if (!property) std::abort();
}

// Every ESC begins "ESC [", digits, ";" and ":", and ends in "m".
void check_shown(const std::string& shown) {
  for (size_t at = 0; at < shown.size();) {
    const unsigned char byte = shown[at];
    if (byte == 0x1b) {
      check(at + 1 < shown.size() && shown[at + 1] == '[');
      size_t end = at + 2;
      while (end < shown.size() && (std::isdigit(static_cast<unsigned char>(shown[end])) ||
                                    shown[end] == ';' || shown[end] == ':')) {
        ++end;
      }
      check(end < shown.size() && shown[end] == 'm');
      at = end + 1;
    } else if (byte < 0x20 || byte == 0x7f) {
      check(byte == '\n' || byte == '\r' || byte == '\t' || byte == '\b');
      ++at;
    } else if (byte < 0x80) {
      ++at;
    } else {
      // A lead byte and its continuation bytes, never a C1 control.
      const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
      check(byte >= 0xc2 && byte <= 0xf4 && at + length <= shown.size());
      check(!(byte == 0xc2 && static_cast<unsigned char>(shown[at + 1]) <= 0x9f));
      for (size_t i = 1; i < length; ++i) {
        check((static_cast<unsigned char>(shown[at + i]) & 0xc0) == 0x80);
      }
      at += length;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the writes are cut.
  const size_t cut = data[0] % size;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  ondrel::OutputFilter whole;
  const std::string shown = whole.filter(output);
  check_shown(shown);
  ondrel::OutputFilter split;
  std::string pieces = split.filter(output.substr(0, cut));
  pieces += split.filter(output.substr(std::min(cut, output.size())));
  check(pieces == shown);
  ondrel::OutputFilter ascii(false);
  for (const char c : ascii.filter(output)) check(static_cast<unsigned char>(c) < 0x80);
  return 0;
}
