// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio with the real ffmpeg on a generated WAV, and on the same
// audio in every common format.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/run/process.h"
#include "reversal/streams/error_report.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::TempDir;

// As a desktop starts us: the source in the home folder, which is also the
// working directory, named by a relative path; by its absolute path; and
// through a symbolic link to a file in another folder, which the copy goes
// beside (the link's folder), as ffmpeg reads the file the link names.
TEST(ReverseAudioWithRealFfmpeg, WritesTheSourcesFramesInReverseOrder) {
  TempDir home;
  TempDir elsewhere;
  const auto frames = testing::ramp(30000);
  testing::write_wav(home / "ramp tone.wav", frames);
  testing::write_wav(elsewhere / "kept.wav", frames);
  std::filesystem::create_symlink(elsewhere / "kept.wav", home / "linked tone.wav");
  const std::string source_bytes = read_file(home / "ramp tone.wav");
  const testing::ScopedEnv home_env("HOME", home.path());
  const testing::ScopedWorkingDirectory working_directory(home.path());

  const struct {
    std::string source;
    std::string copy_path;  // as the box says it
    std::string copy_name;  // in the home folder
  } cases[] = {
      {"ramp tone.wav", "ramp tone_reversed.wav", "ramp tone_reversed.wav"},
      {home / "ramp tone.wav", home / "ramp tone_reversed.wav", "ramp tone_reversed.wav"},
      {"linked tone.wav", "linked tone_reversed.wav", "linked tone_reversed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::filesystem::remove(home / c.copy_name);
    std::string error;
    std::string info;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { error = m; },
        .show_info = [&](const std::string&, const std::string& m) { info = m; },
    };
    testing::capture_fd(2, [&] { reverse_audio(c.source, notifier); });

    ASSERT_EQ(error, "");
    EXPECT_EQ(info, "Reversed audio saved as: " + c.copy_path);
    const auto copy = testing::read_wav(home / c.copy_name);
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->size(), frames.size());
    EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin()));
    EXPECT_EQ(read_file(home / "ramp tone.wav"), source_bytes);
    std::filesystem::remove(home / c.copy_name);
    EXPECT_EQ(testing::entries_of(home.path()),
              (std::set<std::string>{"ramp tone.wav", "linked tone.wav"}));
  }
}

// ffmpeg prints the source's tags and name as they are: the text of an
// error in them ("Cannot allocate memory", also after a colon, as its own
// reports end) is no report of its own, and the good copy is kept.
TEST(ReverseAudioWithRealFfmpeg, ErrorTextsInTheSourcesTagsOrNameAreNoReport) {
  TempDir dir;
  const testing::ScopedWorkingDirectory working_directory(dir.path());
  const struct {
    const char* source;
    std::vector<std::string> tags;  // for ffmpeg's -metadata
  } cases[] = {
      {"tagged.wav", {"title=Cannot allocate memory", "artist=Error: Cannot allocate memory"}},
      {"Cannot allocate memory.wav", {}},
      // A line of its own in what ffmpeg prints, of ffmpeg's form.
      {"Voice memo\nre: Cannot allocate memory\n.wav", {}},
      // So is a tag's key, which ffmpeg prints as it is.
      {"keys.mp3", {"k\nx: Cannot allocate memory\n=v", "j\ny: No space left on device\n=w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> make = {"ffmpeg", "-v", "error",          "-f",
                                     "lavfi",  "-i", "sine=duration=1"};
    for (const std::string& tag : c.tags) {
      make.push_back("-metadata");
      make.push_back(tag);
    }
    make.push_back(c.source);
    ASSERT_EQ(testing::run_command(make).status, 0);
    std::string boxes;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { boxes += "error: " + m; },
        .show_info = [&](const std::string&, const std::string& m) { boxes += "info: " + m; },
    };
    const std::string output = testing::capture_fd(
        2, [&] { testing::capture_fd(1, [&] { reverse_audio(c.source, notifier); }); });
    const std::string copy =
        std::string(c.source).insert(std::string(c.source).size() - 4, "_reversed");
    EXPECT_EQ(boxes, "info: Reversed audio saved as: " + copy);
    EXPECT_GT(std::filesystem::file_size(copy), 44u);
    // ffmpeg printed the text, which shows that the case tries something.
    EXPECT_THAT(output, ::testing::HasSubstr("Cannot allocate memory"));
  }
}

// Started from a folder that was removed since (a terminal left in a
// deleted build folder), an absolute path is reversed as bare ffmpeg
// reverses it there: in a root of its own, and where namespaces are
// refused. A path from that folder is refused before any run.
TEST(ReverseAudioWithRealFfmpeg, AnAbsolutePathFromARemovedFolderIsReversed) {
  TempDir dir;
  const auto frames = testing::ramp(8000);
  testing::write_wav(dir / "song.wav", frames);
  for (const bool namespaces : {true, false}) {
    SCOPED_TRACE(namespaces ? "with namespaces" : "namespaces refused");
    std::filesystem::remove(dir / "song_reversed.wav");
    const std::string result = testing::in_child(
        [&]() -> std::string {
          std::filesystem::create_directory(dir / "gone");
          const testing::ScopedWorkingDirectory working_directory(dir / "gone");
          std::filesystem::remove(dir / "gone");
          std::string boxes;
          const Notifier notifier{
              .show_error = [&](const std::string&, const std::string& m) { boxes += m; },
              .show_info = [&](const std::string&, const std::string& m) { boxes += m; },
          };
          testing::capture_fd(2, [&] {
            testing::capture_fd(1, [&] {
              reverse_audio(dir / "song.wav", notifier);
              boxes += "\n";
              reverse_audio("song.wav", notifier);
            });
          });
          return boxes;
        },
        /*ordinary_user=*/false, {.user_namespaces = !namespaces});
    EXPECT_EQ(result, "Reversed audio saved as: " + (dir / "song_reversed.wav") +
                          "\nSelected file does not exist!");
    const auto copy = testing::read_wav(dir / "song_reversed.wav");
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
  }
}

// What no decoder can read, as a user may pick it: the box names how the
// real ffmpeg ended, its status and the reason it printed, whichever
// ffmpeg it is (5 exits with 1 for any error, 7 with the error's code),
// and neither a signal nor a refused call, which did not happen.
TEST(ReverseAudioWithRealFfmpeg, AFailureIsNamedByFfmpegsStatusAndReason) {
  TempDir dir;
  const testing::ScopedWorkingDirectory working_directory(dir.path());
  testing::write_file("notes.wav", "plain text, not audio\n");
  std::string random(3000, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  testing::write_file("random.wav", random);
  // An MP3 frame header and nothing a decoder can use after it.
  testing::write_file("broken.mp3", "\xff\xfb\x90\x00" + std::string(5000, '\0'));
  testing::write_file("empty.wav", "");
  const std::string invalid_data =
      " (Invalid data found when processing input) before it began the copy ";
  // ffmpeg 5 reports a damaged MP3 as an invalid argument; 7 as invalid data.
  const std::string broken_mp3 = testing::ffmpeg_exits_with_its_error()
                                     ? invalid_data
                                     : " (Invalid argument) before it began the copy ";
  const auto status = [](int code) { return std::to_string(testing::ffmpeg_status_for(code)); };
  const struct {
    const char* source;
    std::string box;
  } cases[] = {
      {"notes.wav", "ffmpeg exited with status " + status(kInvalidDataError) + invalid_data +
                        "notes_reversed.wav; the command was"},
      {"random.wav", "ffmpeg exited with status " + status(kInvalidDataError) + invalid_data +
                         "random_reversed.wav; the command was"},
      {"broken.mp3", "ffmpeg exited with status " + status(kInvalidDataError) + broken_mp3 +
                         "broken_reversed.mp3; the command was"},
      {"empty.wav", "ffmpeg exited with status " + status(kInvalidDataError) +
                        " before it began the copy empty_reversed.wav: the source is empty (0 "
                        "bytes); the command was"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string error;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { error = m; },
        .show_info = [&](const std::string&, const std::string&) {},
    };
    testing::capture_fd(
        1, [&] { testing::capture_fd(2, [&] { reverse_audio(c.source, notifier); }); });
    EXPECT_THAT(error, ::testing::HasSubstr(c.box));
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("signal")));
    EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("refused")));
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

struct Format {
  const char* extension;
  bool lossless;
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.extension; }

class ReverseAudioWithFfmpeg : public ::testing::TestWithParam<Format> {};

// Each format the copy may take, reversed as Ondrel runs the tool (the
// copy handed over by us, named at the end): ffmpeg is refused no file to
// write and no system call, a lossless copy holds the source's frames in reverse
// order, a lossy one decodes to as long a clip with as many channels. One
// test each, so that the slow encoders run side by side.
TEST_P(ReverseAudioWithFfmpeg, ReversesEveryCommonFormat) {
  const Format& format = GetParam();
  TempDir dir;
  const auto frames = testing::ramp(44100);
  testing::write_wav(dir / "ramp.wav", frames);
  const std::string source = dir / (std::string("source.") + format.extension);
  const std::string copy = dir / (std::string("source_reversed.") + format.extension);
  ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-i", dir / "ramp.wav", source}).status,
            0);
  NewCopy new_copy(copy);
  ProcessEnd end{};
  const std::string report = testing::capture_fd(2, [&] {
    end = run_process(make_reverse_command(source, copy), tool_files_for(source, new_copy));
  });
  ASSERT_EQ(end.kind, ProcessEnd::Kind::kExited) << report;
  ASSERT_EQ(end.code, 0) << report;
  EXPECT_EQ(end.refused.calls, std::vector<std::string>{});
  EXPECT_FALSE(end.refused.other_file_written);
  ASSERT_EQ(new_copy.keep(), 0);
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

constexpr Format kFormats[] = {
    {"wav", true},  {"flac", true}, {"aiff", true}, {"caf", true},   {"au", true},   {"mp3", false},
    {"m4a", false}, {"mp4", false}, {"ogg", false}, {"opus", false}, {"mkv", false}, {"mka", false},
    {"aac", false}, {"wma", false}, {"ac3", false}, {"oga", false},
};
INSTANTIATE_TEST_SUITE_P(EachFormat, ReverseAudioWithFfmpeg, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
}  // namespace ondrel
