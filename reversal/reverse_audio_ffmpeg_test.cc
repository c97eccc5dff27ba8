// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio with the real ffmpeg on a generated WAV, and on the same
// audio in every common format.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::TempDir;

// As a desktop starts us: the source in the home folder, which is also the
// working directory, named by a relative path; and by its absolute path.
TEST(ReverseAudioWithFfmpeg, WritesTheSourcesFramesInReverseOrder) {
  TempDir home;
  const auto frames = testing::ramp(30000);
  testing::write_wav(home / "ramp tone.wav", frames);
  const std::string source_bytes = read_file(home / "ramp tone.wav");
  const testing::ScopedEnv home_env("HOME", home.path());
  const testing::ScopedWorkingDirectory working_directory(home.path());

  for (const std::string& source : {std::string("ramp tone.wav"), home / "ramp tone.wav"}) {
    SCOPED_TRACE(source);
    std::filesystem::remove(home / "ramp tone_reversed.wav");
    std::string error;
    std::string info;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { error = m; },
        .show_info = [&](const std::string&, const std::string& m) { info = m; },
    };
    testing::capture_fd(2, [&] { reverse_audio(source, notifier); });

    ASSERT_EQ(error, "");
    const std::string copy_path =
        source.starts_with('/') ? home / "ramp tone_reversed.wav" : "ramp tone_reversed.wav";
    EXPECT_EQ(info, "Reversed audio saved as: " + copy_path);
    const auto copy = testing::read_wav(home / "ramp tone_reversed.wav");
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->size(), frames.size());
    EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin()));
    EXPECT_EQ(read_file(home / "ramp tone.wav"), source_bytes);
    EXPECT_EQ(testing::entries_of(home.path()),
              (std::set<std::string>{"ramp tone.wav", "ramp tone_reversed.wav"}));
  }
}

// What ffmpeg says of a file: "channels=2", "duration=1.000000", ...
std::string probe(const std::string& path) {
  return testing::run_command({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=channels:format=duration", "-of", "default=nw=1", path})
      .output;
}

double duration_of(const std::string& path) {
  const std::string report = probe(path);
  const size_t at = report.find("duration=");
  return at == std::string::npos ? -1 : std::stod(report.substr(at + 9));
}

// Each format the copy may take, reversed as Ondrel runs the tool (the
// copy handed over by us, named at the end): a lossless copy holds the
// source's frames in reverse order, a lossy one decodes to as long a clip
// with as many channels.
TEST(ReverseAudioWithFfmpeg, ReversesEveryCommonFormat) {
  TempDir dir;
  const auto frames = testing::ramp(44100);
  testing::write_wav(dir / "ramp.wav", frames);
  const struct {
    const char* extension;
    bool lossless;
  } formats[] = {
      {"wav", true},  {"flac", true}, {"aiff", true}, {"caf", true},  {"au", true},
      {"mp3", false}, {"m4a", false}, {"mp4", false}, {"ogg", false}, {"opus", false},
      {"mkv", false}, {"mka", false}, {"aac", false}, {"wma", false}, {"ac3", false},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.extension);
    const std::string source = dir / (std::string("source.") + format.extension);
    const std::string copy = dir / (std::string("source_reversed.") + format.extension);
    ASSERT_EQ(
        testing::run_command({"ffmpeg", "-v", "error", "-i", dir / "ramp.wav", source}).status, 0);
    std::string error;
    std::string info;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { error = m; },
        .show_info = [&](const std::string&, const std::string& m) { info = m; },
    };
    testing::capture_fd(1,
                        [&] { testing::capture_fd(2, [&] { reverse_audio(source, notifier); }); });
    ASSERT_EQ(error, "");
    EXPECT_EQ(info, "Reversed audio saved as: " + copy);
    if (format.lossless) {
      const std::string decoded = dir / (std::string("decoded-") + format.extension + ".wav");
      ASSERT_EQ(
          testing::run_command({"ffmpeg", "-v", "error", "-i", copy, "-c:a", "pcm_s16le", decoded})
              .status,
          0);
      const auto reversed = testing::read_wav(decoded);
      ASSERT_TRUE(reversed.has_value());
      ASSERT_EQ(reversed->size(), frames.size());
      EXPECT_TRUE(std::equal(reversed->begin(), reversed->end(), frames.rbegin()));
    } else {
      EXPECT_THAT(probe(copy), ::testing::HasSubstr("channels=2\n"));
      EXPECT_NEAR(duration_of(copy), duration_of(source), 0.15);
    }
  }
}

}  // namespace
}  // namespace ondrel
