// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio against a stand-in ffmpeg: a script first on PATH that
// records its arguments and ends as each test asks.

#include "reversal/reverse_audio.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/sandbox/confinement.h"
#include "testing/test_support.h"

namespace ondrel {
namespace {

using testing::capture_fd;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

struct Box {
  std::string kind;
  std::string title;
  std::string message;
  bool operator==(const Box&) const = default;
};

void PrintTo(const Box& box, std::ostream* out) {
  *out << box.kind << " \"" << box.title << "\": \"" << box.message << "\"";
}

class ReverseAudioTest : public ::testing::Test {
 protected:
  ReverseAudioTest() : working_directory_(work_.path()) {}

  // Puts an `ffmpeg` first on PATH that records its arguments, prints a
  // line of its own, writes the copy (its last argument) as ffmpeg would,
  // then runs `ending`. The record goes to standard output, the one stream
  // the confined tool shares with us, between the marks \x02 and \x03,
  // each argument followed by a NUL.
  void install_stand_in(const std::string& ending) {
    const std::string script = bin_ / "ffmpeg";
    write_file(script,
               "#!/bin/sh\n"
               "printf '\\002'; for arg in \"$@\"; do printf '%s\\0' \"$arg\"; done; "
               "printf '\\003'\n"
               "echo 'stand-in ran'\n"
               "for copy in \"$@\"; do :; done; echo reversed > \"$copy\"\n" +
                   ending + "\n");
    chmod(script.c_str(), 0755);
  }

  bool stand_in_ran() const { return !record_.empty(); }

  // The arguments the stand-in got, argv[0] left out.
  std::vector<std::string> recorded_arguments() const {
    std::vector<std::string> arguments;
    for (size_t start = 0; start < record_.size();) {
      const size_t end = record_.find('\0', start);
      arguments.push_back(record_.substr(start, end - start));
      start = end + 1;
    }
    return arguments;
  }

  // Runs reverse_audio and returns what it printed on standard output, the
  // stand-in's record taken out.
  std::string reverse(const std::string& file_path) {
    const Notifier notifier{
        .show_error =
            [this](const std::string& title, const std::string& message) {
              boxes_.push_back({"error", title, message});
            },
        .show_info =
            [this](const std::string& title, const std::string& message) {
              boxes_.push_back({"info", title, message});
            },
    };
    std::string printed = capture_fd(1, [&] { reverse_audio(file_path, notifier); });
    record_.clear();
    const size_t begin = printed.find('\x02');
    const size_t end = printed.find('\x03', begin);
    if (begin != std::string::npos && end != std::string::npos) {
      record_ = printed.substr(begin + 1, end - begin - 1);
      printed.erase(begin, end - begin + 1);
    }
    return printed;
  }

  TempDir bin_;
  TempDir work_;  // the working directory while the test runs
  ScopedEnv path_{"PATH", bin_.path() + ":" + std::getenv("PATH")};
  ScopedWorkingDirectory working_directory_;
  std::vector<Box> boxes_;
  std::string record_;  // the stand-in's arguments, from the last run
};

TEST_F(ReverseAudioTest, RejectsPathsThatNameNothingWithoutRunningTheTool) {
  install_stand_in("exit 0");
  write_file(work_ / "song.wav", "");
  symlink((work_ / "gone.wav").c_str(), (work_ / "dangling.wav").c_str());
  const struct {
    std::string file_path;
    std::string message;
  } cases[] = {
      {"", "Please select an audio file first!"},
      {"   ", "Selected file does not exist!"},
      {"missing.wav", "Selected file does not exist!"},
      {work_ / "missing.wav", "Selected file does not exist!"},
      {"dangling.wav", "Selected file does not exist!"},
      {" song.wav", "Selected file does not exist!"},  // never trimmed
      // The system would stop reading at the NUL and find "song.wav".
      {std::string("song.wav\0.mp3", 13), "Selected file does not exist!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    boxes_.clear();
    EXPECT_THAT(reverse(c.file_path), IsEmpty());
    EXPECT_THAT(boxes_, ElementsAre(Box{"error", "Error", c.message}));
    EXPECT_FALSE(stand_in_ran());
  }
}

TEST_F(ReverseAudioTest, HandsEachPathOverAsOneFileArgument) {
  install_stand_in("exit 0");
  std::filesystem::create_directories(work_ / "sub:dir");
  std::filesystem::create_directories(work_ / "folder");
  const struct {
    std::string file_path;
    std::string source_argument;
    std::string copy_argument;
    std::string copy_shown;
  } cases[] = {
      {"song.wav", "song.wav", "song_reversed.wav", "song_reversed.wav"},
      {"my $HOME *;'\"`x`.wav", "my $HOME *;'\"`x`.wav", "my $HOME *;'\"`x`_reversed.wav",
       "my $HOME *;'\"`x`_reversed.wav"},
      {"line\nbreak.wav", "line\nbreak.wav", "line\nbreak_reversed.wav",
       "line\nbreak_reversed.wav"},
      {"folder", "folder", "folder_reversed", "folder_reversed"},
      // ffmpeg would read these as options or as URLs.
      {"-x.wav", "./-x.wav", "./-x_reversed.wav", "-x_reversed.wav"},
      {"-", "./-", "./-_reversed", "-_reversed"},
      {"a:b.wav", "./a:b.wav", "./a:b_reversed.wav", "a:b_reversed.wav"},
      {"pipe:0", "./pipe:0", "./pipe:0_reversed", "pipe:0_reversed"},
      {"sub:dir/x.wav", "./sub:dir/x.wav", "./sub:dir/x_reversed.wav", "sub:dir/x_reversed.wav"},
      {"folder/-x:y.wav", "folder/-x:y.wav", "folder/-x:y_reversed.wav",
       "folder/-x:y_reversed.wav"},
      {work_ / "-x.wav", work_ / "-x.wav", work_ / "-x_reversed.wav", work_ / "-x_reversed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    if (c.file_path != "folder") write_file(c.file_path, "not audio");
    // The stand-in does not ask before overwriting: a copy left by an
    // earlier case would be refused to it.
    std::filesystem::remove(c.copy_shown);
    boxes_.clear();
    reverse(c.file_path);
    EXPECT_THAT(recorded_arguments(),
                ElementsAreArray({"-i", c.source_argument.c_str(), "-filter_complex", "areverse",
                                  c.copy_argument.c_str()}));
    EXPECT_THAT(boxes_,
                ElementsAre(Box{"info", "Success", "Reversed audio saved as: " + c.copy_shown}));
  }
}

TEST_F(ReverseAudioTest, PrintsBothLinesInOrderBeforeTheToolsOutput) {
  install_stand_in("exit 0");
  write_file(work_ / "my song.wav", "");
  EXPECT_EQ(reverse("my song.wav"),
            "Selected file: my song.wav\n"
            "Running FFmpeg command: ffmpeg -i my song.wav -filter_complex "
            "areverse my song_reversed.wav\n"
            "stand-in ran\n");
  EXPECT_EQ(reverse("-x.wav"), "");  // fails its check: nothing printed
  write_file(work_ / "-x.wav", "");
  EXPECT_THAT(reverse("-x.wav"), HasSubstr("Selected file: -x.wav\n"
                                           "Running FFmpeg command: ffmpeg -i ./-x.wav "
                                           "-filter_complex areverse ./-x_reversed.wav\n"));
}

TEST_F(ReverseAudioTest, ReportsHowTheToolEnded) {
  write_file(work_ / "song.wav", "");
  const std::string command =
      "the command was: ffmpeg -i song.wav -filter_complex areverse "
      "song_reversed.wav";
  const struct {
    std::string ending;
    std::string kind;
    std::string title;
    std::vector<std::string> message_parts;
    bool needs_listener = false;  // only a kernel that sends us refused calls names them
  } cases[] = {
      {"exit 0", "info", "Success", {"Reversed audio saved as: song_reversed.wav"}},
      // Running another program needs a process of its own: the shell
      // asks for one with vfork, and gives up with status 2.
      {"ls > /dev/null; exit 1",
       "error",
       "Error",
       {"An error occurred: ffmpeg exited with status 2 after it was refused the system call "
        "vfork, which Ondrel does not allow ffmpeg to make; " +
        command},
       true},
      {"exit 3", "error", "Error", {"An error occurred: ffmpeg exited with status 3", command}},
      {"exit 255", "error", "Error", {"status 255", command}},
      {"kill -TERM $$",
       "error",
       "Error",
       {"An error occurred: ffmpeg was ended by signal 15 (Terminated)", command}},
      {"kill -SEGV $$", "error", "Error", {"signal 11", command}},
      {"kill -KILL $$", "error", "Error", {"signal 9 (Killed)", command}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    if (c.needs_listener && probe_sandbox_support().user_notification_error != 0) continue;
    install_stand_in(c.ending);
    std::filesystem::remove(work_ / "song_reversed.wav");  // the stand-in would be refused it
    boxes_.clear();
    reverse("song.wav");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, c.kind);
    EXPECT_EQ(boxes_[0].title, c.title);
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(boxes_[0].message, HasSubstr(part));
    }
  }
}

// The command in the box is quoted as a shell needs it: pasted into one, it
// runs ffmpeg with exactly the arguments we gave it, whatever the names.
TEST_F(ReverseAudioTest, TheCommandInTheBoxCanBePastedIntoAShell) {
  install_stand_in("exit 3");
  for (const std::string name :
       {"plain.wav", "my song.wav", "it's \"here\" $HOME `id` \\ caf\xc3\xa9.wav", "two\nlines.wav",
        "-dash.wav"}) {
    SCOPED_TRACE(name);
    write_file(work_ / name, "");
    boxes_.clear();
    reverse(name);
    ASSERT_EQ(boxes_.size(), 1u);
    const std::string mark = "the command was: ";
    const size_t at = boxes_[0].message.find(mark);
    ASSERT_NE(at, std::string::npos) << boxes_[0].message;
    const std::string command = boxes_[0].message.substr(at + mark.size());
    ASSERT_TRUE(command.starts_with("ffmpeg ")) << command;
    const auto pasted =
        testing::run_command({"sh", "-c", "ffmpeg() { printf '%s\\0' \"$@\"; }; " + command});
    ASSERT_EQ(pasted.status, 0) << command;
    std::vector<std::string> arguments;
    for (size_t start = 0; start < pasted.output.size();) {
      const size_t end = pasted.output.find('\0', start);
      arguments.push_back(pasted.output.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(arguments, recorded_arguments()) << command;
    std::filesystem::remove(work_ / name);
  }
}

TEST_F(ReverseAudioTest, ToolThatCannotStartIsReportedInABoxAndOnStandardError) {
  write_file(work_ / "song.wav", "");
  const std::string empty_bin = bin_ / "empty";
  std::filesystem::create_directory(empty_bin);
  const std::string not_executable_bin = bin_ / "not-executable";
  std::filesystem::create_directory(not_executable_bin);
  write_file(not_executable_bin + "/ffmpeg", "#!/bin/sh\nexit 0\n");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {empty_bin,
       "No such file or directory: there is no program named ffmpeg on PATH; install ffmpeg "
       "(the package ffmpeg) and try again"},
      {not_executable_bin, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv path("PATH", c.path);
    boxes_.clear();
    std::string printed;
    const std::string errors = capture_fd(2, [&] { printed = reverse("song.wav"); });
    const std::string failure = "ffmpeg could not be started: " + c.reason +
                                "; the command was: ffmpeg -i song.wav -filter_complex areverse "
                                "song_reversed.wav";
    EXPECT_THAT(boxes_, ElementsAre(Box{"error", "Error", "An error occurred: " + failure}));
    EXPECT_EQ(errors, failure + "\n");
    EXPECT_THAT(printed, HasSubstr("Running FFmpeg command: "));
  }
}

// glibc keeps up to 7 freed chunks of each small size for the thread (its
// tcache), which mallinfo counts as in use, and fills it only as sizes come
// up: a few hundred runs in. Filled up front, it stays full, and what the
// heap grows by is what the runs hold.
void fill_the_allocators_cache() {
  constexpr int kChunksEachSize = 7;
  constexpr size_t kLargestCached = 1032;
  std::vector<void*> chunks;
  chunks.reserve(kChunksEachSize * (kLargestCached / 16 + 1));
  for (size_t size = 8; size <= kLargestCached; size += 16) {
    for (int i = 0; i < kChunksEachSize; ++i) chunks.push_back(std::malloc(size));
  }
  for (void* chunk : chunks) std::free(chunk);
}

int open_descriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

// A long session: many reversals in one process, the tool succeeding,
// failing and crashing in turn, must not leave descriptors open or memory
// held behind.
TEST_F(ReverseAudioTest, ManyRunsInARowHoldNothingBack) {
  install_stand_in(
      "case \"$2\" in *segv*) kill -SEGV $$;; *killed*) kill -KILL $$;; "
      "*fails*) exit 1;; esac");
  const struct {
    std::string file_path;
    std::string box_start;
  } rounds[] = {
      {"ok.wav", "Reversed audio saved as: "},
      {"segv.wav", "An error occurred: ffmpeg was ended by signal 11"},
      {"killed.wav", "An error occurred: ffmpeg was ended by signal 9"},
      {"fails.wav", "An error occurred: ffmpeg exited with status 1"},
      {"missing.wav", "Selected file does not exist!"},
  };
  for (const auto& round : rounds) {
    if (round.file_path != "missing.wav") write_file(work_ / round.file_path, "");
  }
  const auto run_rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto& round = rounds[i % std::size(rounds)];
      // The stand-in would be refused the copy of an earlier round.
      std::filesystem::remove(std::filesystem::path(round.file_path).stem().string() +
                              "_reversed.wav");
      boxes_.clear();
      reverse(round.file_path);
      ASSERT_EQ(boxes_.size(), 1u);
      ASSERT_TRUE(boxes_[0].message.starts_with(round.box_start))
          << round.file_path << ": " << boxes_[0].message;
    }
  };
  run_rounds(10);  // the first runs may fill caches that stay
  const int descriptors = open_descriptors();
  fill_the_allocators_cache();
  const size_t heap = mallinfo2().uordblks;
  run_rounds(50);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
}

}  // namespace
}  // namespace ondrel
