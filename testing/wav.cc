// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace ondrel::testing {
namespace {

// Builds repeatable stereo test signals, stores them as WAV files and parses such files back into
// frames. The put and get helpers handle bytes in little-endian order by shifting, so the host's
// own byte order does not matter. write_wav puts a fixed 44-byte header before the samples, and
// HeldWav relies on that length to place its hold. read_wav walks the chunks instead of assuming
// that layout.
constexpr int kSampleRate = 44100;

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put_u16(std::string& out, uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

// The caller makes sure that four bytes lie at `at`. The cast to uint8_t keeps a byte such as 0xff
// from being sign-extended over the higher bits.
uint32_t get_u32(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[at + i]);
  return value;
}

uint16_t get_u16(const std::string& in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) |
                               (static_cast<uint8_t>(in[at + 1]) << 8));
}

}  // namespace

// 7919 is odd, so its multiples modulo 65536 take each value once before repeating. Frame 9 is
// {-32759, -27033}: 9 * 7919 = 71271, which leaves 5735.
std::vector<Frame> ramp(int frame_count) {
  std::vector<Frame> frames;
  frames.reserve(frame_count);
  for (int i = 0; i < frame_count; ++i) {
    frames.push_back(
        {static_cast<int16_t>(i - 32768), static_cast<int16_t>((i * 7919) % 65536 - 32768)});
  }
  return frames;
}

std::vector<Frame> noise(int frame_count) {
  std::vector<Frame> frames;
  frames.reserve(frame_count);
  uint32_t state = 12345;
  const auto next = [&] {
    state = state * 1664525u + 1013904223u;  // a linear congruential generator
    return static_cast<int16_t>(state >> 16);
  };
  // Braces evaluate from left to right, so the left sample is drawn first.
  for (int i = 0; i < frame_count; ++i) frames.push_back({next(), next()});
  return frames;
}

namespace {

// A WAV file's bytes.
std::string wav_bytes(const std::vector<Frame>& frames) {
  const uint32_t data_size = static_cast<uint32_t>(frames.size() * 4);
  std::string out = "RIFF";
  // Counts what follows this field: two frames give a data_size of 8 and 44 here, in a file of 52
  // bytes.
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 2);  // channels
  put_u32(out, kSampleRate);
  put_u32(out, kSampleRate * 4);  // bytes per second
  put_u16(out, 4);                // bytes per frame
  put_u16(out, 16);               // bits per sample
  out += "data";
  put_u32(out, data_size);
  for (const Frame& frame : frames) {
    put_u16(out, static_cast<uint16_t>(frame.left));
    put_u16(out, static_cast<uint16_t>(frame.right));
  }
  return out;
}

}  // namespace

void write_wav(const std::string& path, const std::vector<Frame>& frames) {
  write_file(path, wav_bytes(frames));
}

HeldWav::HeldWav(const std::string& path, const std::vector<Frame>& frames, size_t held_frames) {
  if (!folder_.mounted()) return;
  write_wav(folder_ / kName, frames);
  // Set before the link exists, so a reader coming through `path` meets the hold: 10 held frames
  // put it at byte 84.
  folder_.hold(kName, 44 + held_frames * 4);
  std::filesystem::create_symlink(folder_ / kName, path);
}

std::optional<std::vector<Frame>> read_wav(const std::string& path) {
  const std::string in = read_file(path);
  if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  bool stereo_pcm16 = false;
  for (size_t at = 12; at + 8 <= in.size();) {
    const std::string id = in.substr(at, 4);
    const size_t size = get_u32(in, at + 4);
    const size_t body = at + 8;
    // A chunk that claims more than the file holds ends the parse, which also keeps the reads
    // below in bounds.
    if (body + size > in.size()) return std::nullopt;
    if (id == "fmt ") {
      stereo_pcm16 = size >= 16 && get_u16(in, body) == 1 && get_u16(in, body + 2) == 2 &&
                     get_u16(in, body + 14) == 16;
    } else if (id == "data") {
      // The flag is still false if no suitable "fmt " chunk came first.
      if (!stereo_pcm16 || size % 4 != 0) return std::nullopt;
      std::vector<Frame> frames(size / 4);
      for (size_t i = 0; i < frames.size(); ++i) {
        frames[i] = {static_cast<int16_t>(get_u16(in, body + 4 * i)),
                     static_cast<int16_t>(get_u16(in, body + 4 * i + 2))};
      }
      return frames;
    }
    at = body + size + (size % 2);  // chunks are padded to even sizes
  }
  return std::nullopt;
}

}  // namespace ondrel::testing
