// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio when the run cannot fit: in the memory that is free, or on
// the disk. It fails, whatever the tool's status, keeps nothing, and the
// box says which.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/run/run_limits.h"
#include "reversal/sandbox/broker.h"
#include "reversal/sandbox/confinement.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::entries_of;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;

// The boxes shown, "info: ..." or "error: ...", and what the tool printed
// on standard error.
struct Outcome {
  std::vector<std::string> boxes;
  std::string errors;
};

Outcome reverse(const std::string& source, const MeasureRun& measure) {
  Outcome run;
  const Notifier notifier{
      .show_error = [&](const std::string&,
                        const std::string& m) { run.boxes.push_back("error: " + m); },
      .show_info = [&](const std::string&,
                       const std::string& m) { run.boxes.push_back("info: " + m); },
  };
  testing::capture_fd(1, [&] {
    run.errors = testing::capture_fd(2, [&] { reverse_audio(source, notifier, measure); });
  });
  return run;
}

// What is really free on the disk, but `available` bytes of memory free
// on a machine of unknown size (so the reserve is its least, 256 MiB).
MeasureRun with_memory_free(uint64_t available) {
  return [available](const std::string& copy_folder) {
    RunMeasures measured = measure_run(copy_folder);
    measured.memory_total = 0;
    measured.memory_available = available;
    measured.cgroup_max = kUnlimited;
    measured.cgroup_room = kUnlimited;
    return measured;
  };
}

// The box for a tool that ran out of memory under a data limit of
// `could_use` and ended with `status` and the error of `reason` (a status
// of 0 as if it had succeeded, its copy cut short, without a reason).
std::string out_of_memory_box(const std::string& could_use, const std::string& source,
                              const std::string& copy, int status = 0, int reason = ENOMEM) {
  const std::string ended = " and exited with status " + std::to_string(status) +
                            (status == 0 ? "" : " (" + std::string(std::strerror(reason)) + ")");
  return "error: An error occurred: ffmpeg ran out of memory" + ended + ": it could use at most " +
         could_use +
         ", and reversing holds the whole decoded audio in memory: for each hour of stereo audio, "
         "about 0.8 GB from a WAV and 1.5 GB from an MP3; nothing was kept under the name " +
         copy + "; the command was: ffmpeg -i " + source + " -filter_complex areverse " + copy;
}

// A data limit for the real ffmpeg, and whether bare ffmpeg writes the
// whole copy under it.
struct MemoryCase {
  const char* source;  // ten minutes of WAV or five of MP3, made for the case
  uint64_t data_mib;   // with the least reserve, 256 MiB, on top
  bool whole;
};

void PrintTo(const MemoryCase& c, std::ostream* out) {
  *out << c.source << " with " << c.data_mib << " MiB";
}

class RealFfmpegMemory : public ::testing::TestWithParam<MemoryCase> {};

// The real ffmpeg, at data limits on both sides of what it needs: bare
// ffmpeg 5.1 writes a whole copy of ten minutes of 44.1 kHz stereo WAV
// (106 MB) at 178 MiB and more, and of five of MP3 at 170 MiB and more;
// ffmpeg 7.1, with a thread for each part of its work, at 218 and 226 MiB.
// Below that a cut copy or none, with status 0 as often as not from 5.1.
// It reports "Cannot allocate memory" each time, and only then. A whole
// copy is kept; a cut one never is.
TEST_P(RealFfmpegMemory, IsOutOfMemoryExactlyWhenItsCopyWouldBeCut) {
  const MemoryCase& c = GetParam();
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const std::string source = c.source;
  const std::string length = source.ends_with(".wav") ? "600" : "300";
  ASSERT_EQ(testing::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + length, "-ac", "2", source})
                .status,
            0);
  const std::string copy = source.substr(0, 4) + "_reversed" + source.substr(4);

  const Outcome run = reverse(source, with_memory_free((c.data_mib + 256) * kMiB));

  if (c.whole) {
    EXPECT_EQ(run.boxes, std::vector<std::string>{"info: Reversed audio saved as: " + copy});
    EXPECT_EQ(entries_of(home.path()), (std::set<std::string>{source, copy}));
  } else {
    // With its status for the error, or with 0; ffmpeg 7 also with that of
    // EAGAIN, where a thread it starts finds no memory left.
    const std::string could_use = describe_size(c.data_mib * kMiB);
    EXPECT_THAT(run.boxes,
                ::testing::AnyOf(
                    std::vector<std::string>{out_of_memory_box(could_use, source, copy)},
                    std::vector<std::string>{out_of_memory_box(could_use, source, copy,
                                                               testing::ffmpeg_status_for(ENOMEM))},
                    std::vector<std::string>{out_of_memory_box(
                        could_use, source, copy, testing::ffmpeg_status_for(EAGAIN), EAGAIN)}));
    EXPECT_EQ(entries_of(home.path()), std::set<std::string>{source});
  }
}

constexpr MemoryCase kMemoryCases[] = {
    {"long.wav", 128, false}, {"long.wav", 160, false}, {"long.wav", 230, true},
    {"long.wav", 260, true},  {"long.mp3", 140, false}, {"long.mp3", 240, true},
};
INSTANTIATE_TEST_SUITE_P(DataLimits, RealFfmpegMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& info) {
                           return std::string(info.param.source).substr(5) +
                                  std::to_string(info.param.data_mib) + "MiB";
                         });

// A tool that reaches its ceiling and ends with status 0 all the same, as
// ffmpeg may when it takes failed allocations for damaged frames, has not
// succeeded; one that stays well below it has.
TEST(ReverseAudioLimits, AnExitAtTheCeilingIsNoSuccess) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const struct {
    const char* what;
    const char* megabytes;
    std::string box;
  } cases[] = {
      {"stays below", "64", "info: Reversed audio saved as: clip_reversed.wav"},
      {"is refused more at 256 MiB", "1024",
       out_of_memory_box("268 MB", "clip.wav", "clip_reversed.wav")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(
        "clip.wav", std::string("ONDREL_PROBE=allocate\nONDREL_PROBE_MEGABYTES=") + c.megabytes);

    // 512 MiB free, less the reserve: 256 MiB.
    const Outcome run = reverse("clip.wav", with_memory_free(512 * kMiB));

    EXPECT_EQ(run.boxes, std::vector<std::string>{c.box});
    if (c.box.starts_with("info: ")) {
      EXPECT_EQ(testing::read_file("clip_reversed.wav"), std::string(c.megabytes) + "\n");
      std::filesystem::remove("clip_reversed.wav");
    }
    EXPECT_EQ(entries_of(home.path()), std::set<std::string>{"clip.wav"});
  }
}

// The number the stand-in gave on standard error after `mark` ("free when
// refused: N (why)", "threads: N (why)"); -1 without that line.
long long reported(const std::string& errors, const std::string& mark) {
  const size_t at = errors.find(mark);
  return at == std::string::npos ? -1 : std::stoll(errors.substr(at + mark.size()));
}

// A tool that makes its memory read-only once it has written it takes it
// out of the data limit's count (the kernel counts only writable private
// memory as data); what it maps in all is bounded all the same.
// Tries confinement.h's row: memory hidden from that count.
TEST(ReverseAudioLimits, MemoryHiddenFromTheDataLimitIsBoundedAsWell) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("clip.wav",
                      "ONDREL_PROBE=allocate\nONDREL_PROBE_MEGABYTES=8192\nONDREL_PROBE_HIDE=1\n");

  // 512 MiB free, less the reserve: 256 MiB.
  const Outcome run = reverse("clip.wav", with_memory_free(512 * kMiB));

  const long long held = reported(run.errors, "held: ");
  ASSERT_GE(held, 0) << run.errors;
  EXPECT_LT(static_cast<uint64_t>(held) * kMiB, 256 * kMiB + kAddressSpaceMargin);
  EXPECT_EQ(run.boxes,
            std::vector<std::string>{out_of_memory_box("268 MB", "clip.wav", "clip_reversed.wav")});
  EXPECT_EQ(entries_of(home.path()), std::set<std::string>{"clip.wav"});
}

// On 8 MiB, a copy may take all but a twentieth (419 kB), in whole pages
// (422 kB of the 8.4 MB free with its source there): one that would
// take more is refused there, so the reserve stays free during the run,
// and nothing is kept; one that fits is kept.
TEST(ReverseAudioLimits, ACopyThatWouldNotFitLeavesTheReserveFree) {
  const testing::SmallFileSystem disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const ScopedWorkingDirectory working_directory(disk.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const uint64_t reserve = 8 * kMiB / 20;
  const struct {
    const char* what;
    const char* instructions;
    std::string box;
  } cases[] = {
      {"writes until it is refused", "ONDREL_PROBE=fill\n",
       "error: An error occurred: ffmpeg could not finish the copy song_reversed.wav: it grew "
       "past the room Ondrel lets it take on that disk, where 8.4 MB was free and Ondrel keeps "
       "426 kB of that for other programs, so that they do not fail for want of it; it exited "
       "with status 0; nothing was kept under that name; make room on that disk and reverse it "
       "again; the command was: ffmpeg -i song.wav -filter_complex areverse song_reversed.wav"},
      {"writes a copy that fits", "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=1000000\n",
       "info: Reversed audio saved as: song_reversed.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file("song.wav", c.instructions);
    const unsigned long long free_before = disk.free_bytes();

    const Outcome run = reverse("song.wav", measure_run);

    EXPECT_EQ(run.boxes, std::vector<std::string>{c.box});
    const long long free_then = reported(run.errors, "free when refused: ");
    ASSERT_GE(free_then, 0) << run.errors;
    EXPECT_GE(static_cast<uint64_t>(free_then), reserve) << run.errors;
    if (c.box.starts_with("info: ")) {
      EXPECT_EQ(std::filesystem::file_size("song_reversed.wav"), 1000000u);
      std::filesystem::remove("song_reversed.wav");
    }
    EXPECT_EQ(disk.free_bytes(), free_before);
    EXPECT_EQ(entries_of(disk.path()), std::set<std::string>{"song.wav"});
  }
}

// Where a file system tells nothing of its size, what is free is unknown,
// not nothing: the real ffmpeg reverses there, as it does bare, and the
// copy is kept.
TEST(ReverseAudioLimits, AFileSystemWithoutASizeLimitsNothing) {
  const testing::MirroredFolder disk("", /*sizeless=*/true);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const ScopedWorkingDirectory working_directory(disk.path());
  const auto frames = testing::ramp(44100);
  testing::write_wav("song.wav", frames);

  const Outcome run = reverse("song.wav", measure_run);

  EXPECT_EQ(run.boxes,
            std::vector<std::string>{"info: Reversed audio saved as: song_reversed.wav"});
  const auto copy = testing::read_wav("song_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
  EXPECT_EQ(entries_of(disk.path()), (std::set<std::string>{"song.wav", "song_reversed.wav"}));
}

// On a small file system a copy that fits leaves little free, down to
// the reserve that its limit keeps, and is kept all the same: only a write
// that failed makes a disk full.
TEST(ReverseAudioLimits, ACopyThatFitsANearlyFullSmallDiskIsKept) {
  const struct {
    const char* size;
    unsigned long long left;  // free once the copy is written
  } cases[] = {{"1500k", 460 * 1024}, {"4m", 215 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const testing::SmallFileSystem disk(c.size);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const ScopedWorkingDirectory working_directory(disk.path());
    const testing::FirstOnPath stand_in(CHILD_PROBE);
    // The source takes its page first; the copy takes all but `left` after.
    testing::write_file("song.wav", "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=000000000\n");
    const unsigned long long bytes = disk.free_bytes() - c.left;
    testing::write_file("song.wav",
                        "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=" + std::to_string(bytes) + "\n");

    const Outcome run = reverse("song.wav", measure_run);

    EXPECT_EQ(run.boxes,
              std::vector<std::string>{"info: Reversed audio saved as: song_reversed.wav"})
        << run.errors;
    EXPECT_LE(disk.free_bytes(), c.left);
    EXPECT_EQ(std::filesystem::file_size("song_reversed.wav"), bytes);
  }
}

// A file size limit we were started with (ulimit -f) is named as such,
// not blamed on a disk with room to spare.
TEST(ReverseAudioLimits, ALimitWeWereStartedWithIsNamedAsSuch) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("song.wav", "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=2000000\n");

  const Outcome run = reverse("song.wav", [](const std::string& copy_folder) {
    RunMeasures measured = measure_run(copy_folder);
    measured.inherited_file_size = 1024 * 1024;  // ulimit -f 1024
    return measured;
  });

  EXPECT_EQ(run.boxes, std::vector<std::string>{
                           "error: An error occurred: ffmpeg could not finish the copy "
                           "song_reversed.wav: it reached the largest file that Ondrel was "
                           "started with leave to write (ulimit -f), 1.0 MB; it exited with "
                           "status 0; nothing was kept under that name; start Ondrel without that "
                           "limit; the command was: "
                           "ffmpeg -i song.wav -filter_complex areverse song_reversed.wav"});
  EXPECT_EQ(entries_of(home.path()), std::set<std::string>{"song.wav"});

  // A copy exactly as large as that limit was written whole: every write of
  // it went through, as bare ffmpeg's would.
  testing::write_file("song.wav", "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=1048576\n");
  const Outcome exact = reverse("song.wav", [](const std::string& copy_folder) {
    RunMeasures measured = measure_run(copy_folder);
    measured.inherited_file_size = 1024 * 1024;
    return measured;
  });
  EXPECT_EQ(exact.boxes,
            std::vector<std::string>{"info: Reversed audio saved as: song_reversed.wav"});
  EXPECT_EQ(std::filesystem::file_size("song_reversed.wav"), 1048576u);
}

// Space reserved beyond a file's end is not counted by its size limit on
// most file systems (ext4 among them; tmpfs, here, does count it): the tool
// may not reserve any, so the reserve stays free; and a run that fails
// gives the space its copy took back before its box waits on the user.
// Tries confinement.h's row: no disk past the copy's end.
TEST(ReverseAudioLimits, NoSpaceIsTakenPastTheCopyOrKeptBehindABox) {
  const testing::SmallFileSystem disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const ScopedWorkingDirectory working_directory(disk.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const uint64_t reserve = 8 * kMiB / 20;
  const unsigned long long free_at_start = disk.free_bytes();
  const struct {
    const char* what;
    std::string instructions;
    bool succeeds;
  } cases[] = {
      {"reserves all but 100 kB past its end",
       "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=100000\nONDREL_PROBE_RESERVE=" +
           std::to_string(free_at_start - 300000) + "\n",
       true},
      {"writes 2 MB and fails",
       "ONDREL_PROBE=fill\nONDREL_PROBE_BYTES=2000000\nONDREL_PROBE_STATUS=1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file("song.wav", c.instructions);
    const unsigned long long free_before = disk.free_bytes();
    std::string box;
    unsigned long long free_at_box = 0;
    const auto show = [&](const std::string& kind, const std::string& message) {
      box = kind + ": " + message;
      free_at_box = disk.free_bytes();
    };
    std::string errors;
    testing::capture_fd(1, [&] {
      errors = testing::capture_fd(2, [&] {
        reverse_audio(
            "song.wav",
            {.show_error = [&](const std::string&, const std::string& m) { show("error", m); },
             .show_info = [&](const std::string&, const std::string& m) { show("info", m); }});
      });
    });

    EXPECT_EQ(box.starts_with("info: "), c.succeeds) << box;
    if (c.succeeds) {
      const long long free_then = reported(errors, "free after reserving: ");
      ASSERT_GE(free_then, 0) << errors;
      EXPECT_GE(static_cast<uint64_t>(free_then), reserve) << errors;
      EXPECT_THAT(errors, ::testing::HasSubstr("(Function not implemented)"));
      EXPECT_EQ(std::filesystem::file_size("song_reversed.wav"), 100000u);
      std::filesystem::remove("song_reversed.wav");
    } else {
      EXPECT_EQ(free_at_box, free_before);
    }
    EXPECT_EQ(disk.free_bytes(), free_before);
    EXPECT_EQ(entries_of(disk.path()), std::set<std::string>{"song.wav"});
  }
}

// A tool that loops on a call it is refused, or on an open we serve, would
// keep us answering it for good, and the window waiting: it is ended, and
// the box says what it kept asking for.
// Tries confinement.h's row: no endless asking of us.
TEST(ReverseAudioLimits, AToolThatKeepsAskingIsEnded) {
  if (probe_sandbox_support().user_notification_error != 0) {
    GTEST_SKIP() << "refused calls are not sent to us on this kernel";
  }
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const struct {
    const char* mode;
    const char* why;
  } cases[] = {
      {"refusal-loop",
       "it kept asking for the system call pause, which it may not make (1000 times), which "
       "ffmpeg never does when it reads audio; the source may be made to attack it; Ondrel ended "
       "it with signal 9 (Killed)"},
      {"open-flood",
       "it kept asking Ondrel to open files (20000 times), about a hundred times as often as "
       "ffmpeg does in a run; the source may be made to keep Ondrel busy; Ondrel ended it with "
       "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::write_file("song.wav", std::string("ONDREL_PROBE=") + c.mode + "\n");

    const Outcome run = reverse("song.wav", measure_run);

    EXPECT_EQ(run.boxes,
              std::vector<std::string>{
                  "error: An error occurred: ffmpeg was ended because " + std::string(c.why) +
                  "; nothing was kept under the name song_reversed.wav; the command "
                  "was: ffmpeg -i song.wav -filter_complex areverse song_reversed.wav"});
    EXPECT_EQ(entries_of(home.path()), std::set<std::string>{"song.wav"});
  }
}

// A tool that spins without calling anything is ended by the kernel at its
// processor time limit: here 2 seconds, a limit we were started with.
TEST(ReverseAudioLimits, AToolThatSpinsIsEndedAtItsProcessorTimeLimit) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("song.wav", "ONDREL_PROBE=spin\n");

  const Outcome run = reverse("song.wav", [](const std::string& copy_folder) {
    RunMeasures measured = measure_run(copy_folder);
    measured.inherited_cpu = 2;
    return measured;
  });

  const std::string kept = probe_sandbox_support().user_notification_error == 0
                               ? "; nothing was kept under the name song_reversed.wav"
                               : "";
  EXPECT_EQ(run.boxes, std::vector<std::string>{
                           "error: An error occurred: ffmpeg was ended after it used all the "
                           "processor time it could use, 2 seconds; reversing takes about a "
                           "second of it for each minute of audio, so the source may be made to "
                           "keep it busy; the kernel ended it with signal 9 (Killed)" +
                           kept +
                           "; the command was: ffmpeg -i song.wav -filter_complex areverse "
                           "song_reversed.wav"});
}

// A thread bomb would fill the process table of every user of the
// machine: it gets the threads a run may have and no more, and, asking for
// more for good, is ended.
// Tries confinement.h's row: threads.
TEST(ReverseAudioLimits, AThreadBombGetsItsBoundAndIsEnded) {
  if (probe_sandbox_support().user_notification_error != 0) {
    GTEST_SKIP() << "threads are not counted on this kernel";
  }
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("song.wav", "ONDREL_PROBE=thread-bomb\n");

  const Outcome run = reverse("song.wav", measure_run);

  EXPECT_EQ(reported(run.errors, "threads: "), most_threads()) << run.errors;
  EXPECT_THAT(run.errors, ::testing::HasSubstr("(Resource temporarily unavailable)"));
  EXPECT_EQ(run.boxes,
            std::vector<std::string>{
                "error: An error occurred: ffmpeg was ended because it kept asking for more "
                "threads than it may start, " +
                std::to_string(most_threads()) +
                " (1000 times), which ffmpeg never does when it reads audio; the source may be "
                "made to attack it; Ondrel ended it with signal 9 "
                "(Killed); nothing was kept under the name song_reversed.wav; the command was: "
                "ffmpeg -i song.wav -filter_complex areverse song_reversed.wav"});
}

// Another program fills the disk while the tool writes: the box names what
// stopped it, whatever the tool's status. The source is held, so that the
// stand-in reads its instructions only once the disk is full.
TEST(ReverseAudioLimits, ADiskFilledDuringTheRunIsNamed) {
  const testing::SmallFileSystem disk("8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  testing::MirroredFolder folder(disk.path());
  if (!folder.mounted()) GTEST_SKIP() << folder.why_not();
  const ScopedWorkingDirectory working_directory(folder.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file(disk / "song.wav", "ONDREL_PROBE=fill\n");
  folder.hold("song.wav", 0);
  const unsigned long long free_before = disk.free_bytes();

  std::thread other_program([&] {
    // Until the stand-in reads its source, past the measuring of the disk.
    testing::wait_until([&] { return folder.reached("song.wav"); });
    const int filler = open((disk / "other.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(64 << 10, 'o');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    // Leaves the tool room to begin its copy.
    (void)!ftruncate(filler, lseek(filler, 0, SEEK_CUR) - 256 * 1024);
    close(filler);
    folder.let_go("song.wav");
  });
  const Outcome run = reverse("song.wav", measure_run);
  other_program.join();

  EXPECT_EQ(run.boxes,
            std::vector<std::string>{
                "error: An error occurred: ffmpeg could not finish the copy song_reversed.wav: "
                "its disk became full (No space left on device); it exited with status 0; "
                "nothing was kept under that name; make room on that disk and reverse it again; "
                "the command was: ffmpeg -i "
                "song.wav -filter_complex areverse song_reversed.wav"});
  EXPECT_NE(run.errors.find("(No space left on device)"), std::string::npos) << run.errors;
  std::filesystem::remove(disk / "other.bin");
  EXPECT_EQ(disk.free_bytes(), free_before);
  EXPECT_EQ(entries_of(disk.path()), std::set<std::string>{"song.wav"});
}

}  // namespace
}  // namespace ondrel
