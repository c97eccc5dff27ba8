// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and reading 16-bit PCM WAV files, enough to check ffmpeg's output
// sample for sample.

#ifndef ONDREL_TESTING_WAV_H_
#define ONDREL_TESTING_WAV_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace ondrel::testing {

struct Frame {
  int16_t left;
  int16_t right;
  bool operator==(const Frame&) const = default;
};

// `frame_count` stereo frames that all differ from one another (a ramp on
// the left, a stride through every value on the right); at most 65536.
std::vector<Frame> ramp(int frame_count);

// `frame_count` stereo frames of pseudo-random noise, the same for the same
// count: long enough for minutes of audio, where a ramp would repeat.
std::vector<Frame> noise(int frame_count);

// Writes a 44.1 kHz stereo 16-bit PCM WAV file.
void write_wav(const std::string& path, const std::vector<Frame>& frames);

// A WAV source read only so far: `path` is a link to a file of `frames`
// in a folder served through FUSE (MirroredFolder), whose reads past its
// first `held_frames` wait until let_go(). It is a file, as a source must
// be, and a reader waits on it for the rest for as long as a test needs.
// ffmpeg starts its work once it has read five seconds of audio (its
// stream analysis, -analyzeduration).
class HeldWav {
 public:
  HeldWav(const std::string& path, const std::vector<Frame>& frames, size_t held_frames);
  bool ready() const { return folder_.mounted(); }
  // Why it could not be made, for GTEST_SKIP.
  const std::string& why_not() const { return folder_.why_not(); }
  // Whether a read has waited for the rest.
  bool reached() const { return folder_.reached(kName); }
  void let_go() { folder_.let_go(kName); }

 private:
  static constexpr const char* kName = "held.wav";
  MirroredFolder folder_;
};

// The frames of a stereo 16-bit PCM WAV file, skipping any chunk other than
// "fmt " and "data"; nullopt if the file is not such a WAV.
std::optional<std::vector<Frame>> read_wav(const std::string& path);

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_WAV_H_
