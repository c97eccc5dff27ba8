// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio with the real ffmpeg on a generated WAV.

#include <algorithm>
#include <string>

#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::TempDir;

TEST(ReverseAudioWithFfmpeg, WritesTheSourcesFramesInReverseOrder) {
  TempDir dir;
  const std::string source = dir / "ramp tone.wav";
  const auto frames = testing::ramp(30000);
  testing::write_wav(source, frames);
  const std::string source_bytes = read_file(source);

  std::string error;
  std::string info;
  const Notifier notifier{
      .show_error = [&](const std::string&, const std::string& m) { error = m; },
      .show_info = [&](const std::string&, const std::string& m) { info = m; },
  };
  testing::capture_fd(2, [&] { reverse_audio(source, notifier); });

  ASSERT_EQ(error, "");
  EXPECT_EQ(info, "Reversed audio saved as: " + (dir / "ramp tone_reversed.wav"));
  const auto copy = testing::read_wav(dir / "ramp tone_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), frames.size());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin()));
  EXPECT_EQ(read_file(source), source_bytes);
}

}  // namespace
}  // namespace ondrel
