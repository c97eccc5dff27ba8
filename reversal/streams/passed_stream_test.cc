// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's output on our streams that are no terminal: through pipes of
// ours, so that it cannot reach the file behind them, passed on whole to a
// reader that reads, and never holding up a run whose reader does not.

#include "reversal/streams/passed_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/sandbox/confinement.h"
#include "reversal/streams/console.h"
#include "reversal/streams/phrase_watch.h"
#include "reversal/streams/terminal_relay.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedWorkingDirectory;
using testing::TempDir;

// The boxes that reverse_audio showed, as "info: ..." or "error: ...".
std::vector<std::string> reverse(const std::string& source) {
  std::vector<std::string> boxes;
  reverse_audio(source,
                {.show_error = [&](const std::string&,
                                   const std::string& m) { boxes.push_back("error: " + m); },
                 .show_info = [&](const std::string&,
                                  const std::string& m) { boxes.push_back("info: " + m); }});
  return boxes;
}

// ffmpeg's question is found however its output was cut between reads,
// and nothing else is taken for it.
TEST(PhraseWatch, FindsThePhraseCutAnywhere) {
  const struct {
    const char* what;
    std::string output;
    bool seen;
  } cases[] = {
      {"ffmpeg's question", "File 'song_reversed.wav' already exists. Overwrite? [y/N] ", true},
      {"alone", "Overwrite? [y/N]", true},
      {"a part of it", "Overwrite? [y/\n", false},
      {"another question", "Overwrite? [Y/n] ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      for (size_t second = cut; second <= c.output.size(); ++second) {
        PhraseWatch watch(kReplaceQuestion);
        watch.feed(c.output.substr(0, cut));
        watch.feed(c.output.substr(cut, second - cut));
        watch.feed(c.output.substr(second));
        ASSERT_EQ(watch.seen(), c.seen) << "cut at " << cut << " and " << second;
      }
    }
  }
}

// From the desktop, our standard error is the session's log file: the tool
// gets a pipe, and can neither truncate the log nor reserve its disk; what
// it writes is added after what was there, as before.
// Tries confinement.h's row: no file behind our outputs.
TEST(PassedStream, TheToolCannotTruncateOrGrowTheLogBehindOurStreams) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("song.wav", "ONDREL_PROBE=log-attack\n");
  std::vector<std::string> boxes;
  std::string log;
  testing::capture_fd(1, [&] {
    log = testing::capture_fd(2, [&] {
      (void)!write(STDERR_FILENO, "earlier line\n", 13);
      boxes = reverse("song.wav");
    });
  });
  // Its try to reserve the log's disk was refused, and the box says so
  // where refused calls are sent to us, with their names.
  const bool named = probe_sandbox_support().user_notification_error == 0;
  EXPECT_EQ(boxes,
            std::vector<std::string>{
                "info: Reversed audio saved as: song_reversed.wav" +
                std::string(named ? "\n\nDuring the run ffmpeg was refused the system call "
                                    "fallocate, which Ondrel does not allow it; ffmpeg does not "
                                    "ask for that when it reads audio, so the source may be made "
                                    "to attack it."
                                  : "")});
  EXPECT_TRUE(log.starts_with("earlier line\nstream 1: a pipe\nstream 2: a pipe\n")) << log;
  EXPECT_THAT(log, HasSubstr("truncate: Invalid argument\n"));
  EXPECT_THAT(log, Not(HasSubstr("reserve: done")));
  EXPECT_THAT(log, HasSubstr("Ondrel: Reversed audio saved as: elsewhere.wav\n"));
}

// Our standard output a pipe; `read` says whether its reader reads.
struct OutputPipe {
  explicit OutputPipe(bool read) {
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    if (read) {
      reader = std::thread([this] {
        char chunk[4096];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
      });
    }
  }
  // Gives standard output back, and everything the reader read.
  std::string end() {
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (reader.joinable()) reader.join();
    close(ends[0]);
    return text;
  }
  int ends[2];
  int saved;
  std::thread reader;
  std::string text;
};

TEST(PassedStream, AReaderThatReadsGetsEveryByteAndOneThatDoesNotHoldsNothingUp) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  constexpr size_t kBytes = 3 << 20;  // far more than a pipe and our queue hold
  testing::write_file("song.wav",
                      "ONDREL_PROBE=chatter\nONDREL_PROBE_BYTES=" + std::to_string(kBytes) + "\n");
  std::string pattern;
  for (size_t i = 0; i < kBytes; ++i) pattern += static_cast<char>('a' + i % 26);
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a reader that reads" : "nobody reads");
    std::filesystem::remove("song_reversed.wav");
    OutputPipe out(reads);
    std::vector<std::string> boxes;
    testing::capture_fd(2, [&] { boxes = reverse("song.wav"); });
    const std::string text = out.end();
    EXPECT_EQ(boxes, std::vector<std::string>{"info: Reversed audio saved as: song_reversed.wav"});
    if (reads) {
      const std::string lines =
          "Selected file: song.wav\nRunning FFmpeg command: ffmpeg -i song.wav "
          "-filter_complex areverse song_reversed.wav\n";
      EXPECT_EQ(text.size(), lines.size() + kBytes);
      EXPECT_TRUE(text == lines + pattern) << "the text differs";
    }
  }
}

// A tool that never stops writing messages is ended once it has written
// far more than ffmpeg ever does: the desktop's log they go to (here a
// file) grows by that much at most, and the box says why.
// Tries confinement.h's row: 64 MB of messages in a run.
TEST(PassedStream, AToolThatNeverStopsWritingIsEnded) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  testing::write_file("song.wav", "ONDREL_PROBE=flood\n");
  const int log = open("session.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(log, STDERR_FILENO);
  close(log);
  const std::vector<std::string> boxes = reverse("song.wav");
  dup2(saved, STDERR_FILENO);
  close(saved);

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0], ::testing::HasSubstr("ffmpeg was ended after it wrote more than 67 MB of "
                                             "messages"));
  const auto logged = std::filesystem::file_size("session.log");
  EXPECT_GT(logged, kMostOutput);
  EXPECT_LT(logged, kMostOutput + (64 << 10));
}

// Standard output a full pipe that nobody reads, as "ondrel | reader" whose
// reader stopped: our own lines are dropped rather than wait, and run
// after run ends with its box.
TEST(PassedStream, OurOwnLinesNeverWaitForAReaderThatStoppedReading) {
  TempDir home;
  const ScopedWorkingDirectory working_directory(home.path());
  testing::write_wav("song.wav", testing::ramp(4410));
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  int boxes[2];
  ASSERT_EQ(pipe2(boxes, O_CLOEXEC), 0);
  const pid_t ondrel = fork();
  if (ondrel == 0) {
    dup2(out[1], STDOUT_FILENO);
    // Full: not a byte more fits.
    fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(STDOUT_FILENO, block.data(), block.size()) > 0 ||
           write(STDOUT_FILENO, "x", 1) > 0) {
    }
    fcntl(STDOUT_FILENO, F_SETFL, 0);
    never_wait_for_the_console();
    for (int run = 0; run < 2; ++run) {
      std::filesystem::remove("song_reversed.wav");
      for (const std::string& box : reverse("song.wav")) {
        (void)!write(boxes[1], (box + "\n").data(), box.size() + 1);
      }
    }
    _exit(0);
  }
  close(boxes[1]);
  int status = -1;
  EXPECT_TRUE(testing::wait_until([&] { return waitpid(ondrel, &status, WNOHANG) == ondrel; }))
      << "a console line waits for a reader that does not read";
  if (status == -1) {
    kill(ondrel, SIGKILL);
    waitpid(ondrel, &status, 0);
  }
  std::string shown;
  char text[4096];
  for (ssize_t n; (n = read(boxes[0], text, sizeof text)) > 0;) shown.append(text, n);
  EXPECT_EQ(shown,
            "info: Reversed audio saved as: song_reversed.wav\n"
            "info: Reversed audio saved as: song_reversed.wav\n");
  close(boxes[0]);
  close(out[0]);
  close(out[1]);
}

// Once the tool has ended, a reader that reads slowly has until the
// drain's end to take what waits for it, not that long for each chunk:
// the rest is dropped, so a slow reader cannot hold the window.
TEST(PassedStream, ASlowReaderHasOneDeadlineForAllThatWaits) {
  int ours[2];
  ASSERT_EQ(pipe2(ours, O_CLOEXEC), 0);
  PassedStream passed;
  const int tool_end = passed.start(ours[1]);
  ASSERT_GE(tool_end, 0);
  // What the tool leaves: more than our pipe holds, so most of it waits.
  const std::string left(256 << 10, 'x');
  std::thread tool([&] {
    EXPECT_EQ(write(tool_end, left.data(), left.size()), static_cast<ssize_t>(left.size()));
    close(tool_end);
  });
  for (;;) {
    std::vector<pollfd> fds;
    passed.add_watched(fds);
    if (std::none_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.events & POLLIN; }))
      break;
    ASSERT_GT(poll(fds.data(), fds.size(), -1), 0);
    for (const pollfd& ready : fds) passed.on_ready(ready);
  }
  tool.join();
  ASSERT_GT(passed.queued(), 0u);
  // Takes a pipe's atomic write every 50 ms: 80 kB a second at most.
  std::atomic<bool> drained = false;
  size_t read_in_all = 0;
  std::thread reader([&] {
    char chunk[PIPE_BUF];
    while (!drained) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const ssize_t n = read(ours[0], chunk, sizeof chunk);
      if (n > 0) read_in_all += static_cast<size_t>(n);
    }
  });
  passed.drain(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  drained = true;
  reader.join();
  EXPECT_GT(passed.dropped(), 0u) << "the drain waited for the slow reader to take it all";
  EXPECT_EQ(passed.queued(), 0u);
  EXPECT_LT(read_in_all, left.size());
  close(ours[0]);
  close(ours[1]);
}

// What the tool can make us hold, writing fast to a stream nobody reads,
// is bounded; the rest is dropped, and counted.
TEST(PassedStream, HoldsAtMostItsBoundForAStreamNobodyReads) {
  int ours[2];
  ASSERT_EQ(pipe2(ours, O_CLOEXEC | O_NONBLOCK), 0);
  PassedStream passed;
  const int tool_end = passed.start(ours[1]);
  ASSERT_GE(tool_end, 0);
  constexpr size_t kWritten = 3 * PassedStream::kMostQueued;
  std::thread tool([&] {
    const std::string chunk(1 << 16, 'x');
    for (size_t done = 0; done < kWritten; done += chunk.size()) {
      EXPECT_EQ(write(tool_end, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    close(tool_end);
  });
  for (;;) {
    std::vector<pollfd> fds;
    passed.add_watched(fds);
    const bool tool_writes =
        std::any_of(fds.begin(), fds.end(), [](const pollfd& fd) { return fd.events & POLLIN; });
    if (!tool_writes) break;
    ASSERT_GT(poll(fds.data(), fds.size(), -1), 0);
    for (const pollfd& ready : fds) passed.on_ready(ready);
    ASSERT_LE(passed.queued(), PassedStream::kMostQueued);
  }
  tool.join();
  size_t in_our_pipe = 0;
  char chunk[4096];
  for (ssize_t n; (n = read(ours[0], chunk, sizeof chunk)) > 0;) in_our_pipe += n;
  EXPECT_EQ(passed.queued(), PassedStream::kMostQueued);
  EXPECT_EQ(in_our_pipe + passed.queued() + passed.dropped(), kWritten);
  close(ours[0]);
  close(ours[1]);
}

}  // namespace
}  // namespace ondrel
