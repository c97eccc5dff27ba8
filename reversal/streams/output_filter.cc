// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/output_filter.h"

#include <unistd.h>

#include <cstdio>

namespace ondrel {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kBell = 0x07;

// The bytes a well-formed UTF-8 character of lead byte `lead` may have
// second: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_second(unsigned char lead, unsigned char second) {
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  return second >= low && second <= high;
}

// The code point of the well-formed character `bytes`.
char32_t decode(const std::string& bytes) {
  const unsigned char lead = bytes[0];
  char32_t point = bytes.size() == 2 ? lead & 0x1f : bytes.size() == 3 ? lead & 0x0f : lead & 0x07;
  for (size_t i = 1; i < bytes.size(); ++i) point = (point << 6) | (bytes[i] & 0x3f);
  return point;
}

// Characters that act on the terminal or on how text reads rather than
// being read: the C1 controls, and those that reorder text.
bool acts(char32_t point) {
  return (point >= 0x80 && point <= 0x9f) || (point >= 0x202a && point <= 0x202e) ||
         (point >= 0x2066 && point <= 0x2069);
}

// The length of the well-formed character at `text[at]` that is safe to
// show, or 0.
size_t safe_character(std::string_view text, size_t at) {
  const unsigned char lead = text[at];
  if (lead >= 0x20 && lead < 0x7f) return 1;
  if (lead < 0xc2 || lead > 0xf4) return 0;
  const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (at + length > text.size() || !valid_second(lead, text[at + 1])) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
  }
  return acts(decode(std::string(text.substr(at, length)))) ? 0 : length;
}

// A colour or style: CSI with parameters of digits, ";" and ":" only, ending
// in "m" (a private marker such as ">" makes it something else).
bool is_colour(const std::string& csi) {
  if (csi.size() < 3 || csi.back() != 'm') return false;
  for (size_t i = 2; i + 1 < csi.size(); ++i) {
    const char c = csi[i];
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
  }
  return true;
}

}  // namespace

std::string OutputFilter::filter(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (const char c : chunk) take(static_cast<unsigned char>(c), out);
  return out;
}

void OutputFilter::take(unsigned char byte, std::string& out) {
  switch (state_) {
    case State::kText:
      if (byte == kEscape) {
        state_ = State::kEscape;
      } else if (byte == '\n' || byte == '\r' || byte == '\t' || byte == '\b' ||
                 (byte >= 0x20 && byte < 0x7f)) {
        out += static_cast<char>(byte);
      } else if (utf8_ && byte >= 0xc2 && byte <= 0xf4) {
        pending_.assign(1, static_cast<char>(byte));
        utf8_left_ = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : 1;
        state_ = State::kUtf8;
      }
      // Other C0 controls, DEL, and bytes that begin no character: dropped.
      return;
    case State::kUtf8: {
      const bool second = pending_.size() == 1;
      if ((byte & 0xc0) != 0x80 ||
          (second && !valid_second(static_cast<unsigned char>(pending_[0]), byte))) {
        pending_.clear();
        state_ = State::kText;  // not well-formed: dropped, and this byte read afresh
        take(byte, out);
        return;
      }
      pending_ += static_cast<char>(byte);
      if (--utf8_left_ > 0) return;
      state_ = State::kText;
      if (!acts(decode(pending_))) out += pending_;
      pending_.clear();
      return;
    }
    case State::kEscape:
      if (byte == '[') {
        pending_ = "\x1b[";
        pending_cut_ = false;
        state_ = State::kCsi;
      } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        string_length_ = 0;
        state_ = State::kString;  // OSC, DCS, SOS, PM, APC: up to their end
      } else if (byte >= 0x20 && byte <= 0x2f) {
        // An intermediate: the sequence goes on to its final byte.
      } else if (byte < 0x20 || byte > 0x7e) {
        state_ = State::kText;  // no sequence: the escape is dropped, the byte read afresh
        take(byte, out);
      } else {
        state_ = State::kText;  // ESC c, ESC 7... and the rest: dropped
      }
      return;
    case State::kCsi:
      if (byte >= 0x40 && byte <= 0x7e) {
        pending_ += static_cast<char>(byte);
        if (!pending_cut_ && is_colour(pending_)) {
          out += pending_;
          styled_ = true;
        }
        pending_.clear();
        state_ = State::kText;
      } else if (byte < 0x20 || byte > 0x7e) {
        // Not a sequence after all: dropped, and the byte read afresh.
        pending_.clear();
        state_ = State::kText;
        take(byte, out);
      } else if (pending_.size() + 1 < kLongestSequence) {
        pending_ += static_cast<char>(byte);
      } else {
        pending_cut_ = true;  // too long to keep: dropped up to its end
      }
      return;
    case State::kString:
      if (byte == kBell || byte == 0x18 || byte == 0x1a) {
        state_ = State::kText;
      } else if (byte == kEscape) {
        state_ = State::kStringEscape;
      } else if (byte == '\n' || ++string_length_ > kLongestString) {
        // Never ended: what follows is text again.
        state_ = State::kText;
        if (byte == '\n') out += '\n';
      }
      return;
    case State::kStringEscape:
      // ESC \ ends the string; any other escape ends it and begins anew.
      state_ = State::kText;
      if (byte != '\\') {
        state_ = State::kEscape;
        take(byte, out);
      }
      return;
  }
}

std::string for_terminal(std::string_view text, int fd) {
  if (!isatty(fd)) return std::string(text);
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    if (const size_t length = safe_character(text, at); length > 0) {
      shown += text.substr(at, length);
      at += length;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
      shown += escaped;
      ++at;
    }
  }
  return shown;
}

}  // namespace ondrel
