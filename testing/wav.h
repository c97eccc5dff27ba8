// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and reading 16-bit PCM WAV files, enough to check ffmpeg's output
// sample for sample.

#ifndef ONDREL_TESTING_WAV_H_
#define ONDREL_TESTING_WAV_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A WAV source that never ends: a FIFO at `path` holding the header of an
// open-ended WAV and `frames` (at most about 260000, what a pipe may hold),
// its writer held open for as long as the object lives. A reader waits on
// it for more audio until then, with no file to make, however long a test
// needs. ffmpeg starts its work once it has read five seconds of audio
// (its stream analysis, -analyzeduration).
class EndlessWav {
 public:
  EndlessWav(const std::string& path, const std::vector<Frame>& frames);
  ~EndlessWav();
  EndlessWav(const EndlessWav&) = delete;
  EndlessWav& operator=(const EndlessWav&) = delete;

 private:
  int writer_ = -1;
};

// The frames of a stereo 16-bit PCM WAV file, skipping any chunk other than
// "fmt " and "data"; nullopt if the file is not such a WAV.
std::optional<std::vector<Frame>> read_wav(const std::string& path);

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_WAV_H_
