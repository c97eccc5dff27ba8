// SPDX-License-Identifier: GPL-3.0-or-later
// Started from a terminal, the tool reaches it only as text: the filter of
// its output on its own, then reversals on a terminal that plays the
// user's, with a stand-in that tries to take it over and with the real
// ffmpeg answered and stopped from the keyboard.

#include "reversal/streams/terminal_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/streams/answer_line.h"
#include "testing/terminal_session.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;

TEST(OutputFilter, KeepsTextAndColoursAndDropsEveryOtherControl) {
  const struct {
    const char* what;
    std::string output;
    std::string shown;
  } cases[] = {
      {"text, newlines, returns, tabs", "size= 10kB\rsize= 20kB\n\tdone\n",
       "size= 10kB\rsize= 20kB\n\tdone\n"},
      {"letters of any script", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xb5"},
      {"colours", "\x1b[0;33mwarning\x1b[0m \x1b[38;5;208mx\x1b[m \x1b[38:2::1:2:3my",
       "\x1b[0;33mwarning\x1b[0m \x1b[38;5;208mx\x1b[m \x1b[38:2::1:2:3my"},
      {"the clipboard (OSC 52), ended by BEL", "a\x1b]52;c;ZWNobyBwd25lZA==\x07z", "az"},
      {"the title, ended by ST", "a\x1b]0;owned\x1b\\z", "az"},
      {"DCS, SOS, PM, APC", "a\x1bPq#0\x1b\\b\x1bXs\x1b\\c\x1b^p\x1b\\d\x1b_g\x1b\\e", "abcde"},
      {"other CSI: clear, move, query, modes", "a\x1b[2J\x1b[H\x1b[6n\x1b[?1049h\x1b[>4;2mz", "az"},
      {"a CSI that is cut by a control", "a\x1b[31\x07z", "az"},
      {"other escapes: reset, save, charset",
       "a\x1b"
       "c\x1b"
       "7\x1b(0z",
       "az"},
      {"other C0 controls and DEL",
       "a\x05\x07\x0e\x0f\x7f"
       "z",
       "az"},
      {"C1 controls in UTF-8 and raw",
       "a\xc2\x9b"
       "2J\xc2\x9d"
       "0;t\x9b"
       "z",
       "a2J0;tz"},
      {"bytes that begin no character", "a\xff\xc0\x80z\xe6\x97", "az"},
      {"a string never ended swallows the rest", "a\x1b]0;owned forever", "a"},
      {"overlong forms, surrogates, past U+10FFFF",
       "a\xe0\x82\x9b"
       "2J\xed\xa0\x80\xf4\x90\x80\x80\xf0\x80\x80\x80z",
       "a2Jz"},
      {"characters that reorder text",
       "a\xe2\x80\xae"
       "cba\xe2\x81\xa6z",
       "acbaz"},
      {"an endless CSI is dropped whole", "a\x1b[" + std::string(100, '1') + "mz", "az"},
      {"an escape that begins nothing keeps the line", "line1\x1b\nline2\n", "line1\nline2\n"},
      {"a CSI cut by a newline keeps it", "a\x1b[31\nb", "a\nb"},
      {"a string cut by a newline keeps it",
       "a\x1b]0;title\nb\x07"
       "c",
       "a\nbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OutputFilter whole(true);
    EXPECT_EQ(whole.filter(c.output), c.shown);
    // Cut anywhere between two reads, it shows the same.
    for (size_t cut = 1; cut < c.output.size(); ++cut) {
      OutputFilter split(true);
      std::string shown = split.filter(c.output.substr(0, cut));
      shown += split.filter(c.output.substr(cut));
      EXPECT_EQ(shown, c.shown) << "cut at " << cut;
    }
  }
}

// What the tool writes cannot make the filter hold more than a sequence's
// bound, and a string that never ends gives the text back after its own.
TEST(OutputFilter, HoldsABoundedSequenceAndGivesTextBackAfterAnEndlessString) {
  OutputFilter filter;
  std::string shown = filter.filter("a\x1b[");
  const std::string digits(1 << 16, '1');
  for (int i = 0; i < 64; ++i) {  // 4 MiB of one sequence
    shown += filter.filter(digits);
    ASSERT_LE(filter.held(), OutputFilter::kLongestSequence);
  }
  shown += filter.filter("mz");
  EXPECT_EQ(shown, "az");

  // "0;" and the bound's worth are the string; the rest is text again.
  const std::string prompt = "File 'x' already exists. Overwrite? [y/N] ";
  shown = filter.filter("\x1b]0;" + std::string(OutputFilter::kLongestString + 10, 'x') + prompt);
  EXPECT_EQ(shown, std::string(11, 'x') + prompt);
}

// A terminal that does not read UTF-8 could take a letter's second byte for
// a C1 control (0x9b is CSI): it gets ASCII alone.
TEST(OutputFilter, GivesATerminalWithoutUtf8AsciiAlone) {
  OutputFilter ascii(false);
  EXPECT_EQ(ascii.filter("caf\xc3\xa9 \xc3\x9b"
                         "2J \x1b[1mok\x1b[0m\n"),
            "caf 2J \x1b[1mok\x1b[0m\n");
}

// Our own lines name files, whose names are theirs to choose: on a
// terminal, control characters are shown; elsewhere the text is as it is.
TEST(ForTerminal, ShowsControlCharactersOnATerminalOnly) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const std::string name =
      "/x/\x1b]52;c;eA==\x07"
      "caf\xc3\xa9\xe2\x80\xae\xff.wav";
  EXPECT_EQ(for_terminal(name, terminal),
            "/x/\\x1b]52;c;eA==\\x07caf\xc3\xa9\\xe2\\x80\\xae\\xff.wav");
  EXPECT_EQ(for_terminal(name, file), name);
  close(file);
  close(terminal);
  close(master);
}

// A notifier that puts each box on the screen, after "BOX: error: " or
// "BOX: info: ".
Notifier boxes_on_screen() {
  const auto show = [](const std::string& kind, const std::string& message) {
    const std::string line = "BOX: " + kind + ": " + message + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
  };
  return {.show_error = [=](const std::string&, const std::string& m) { show("error", m); },
          .show_info = [=](const std::string&, const std::string& m) { show("info", m); }};
}

// Runs reverse_audio on `file_path` in a terminal session that goes as
// `session` says, after `before` in the session's process; the box goes to
// the screen after "BOX: ".
testing::SessionEnd reverse_in_terminal(const std::string& file_path,
                                        const testing::Session& session = {},
                                        const std::function<void()>& before = {}) {
  return testing::run_in_terminal(
      [&] {
        if (before) before();
        reverse_audio(file_path, boxes_on_screen());
        return 0;
      },
      session);
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// A decoder taken over by its file writes control sequences to the
// terminal, changes its interrupt key and asks for the cursor's position,
// whose answer would then interrupt us: none of it reaches the user's
// terminal, which keeps its settings, and we carry on to our box.
TEST(TerminalRelay, TheToolsControlSequencesNeverReachTheUsersTerminal) {
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  TempDir dir;
  testing::write_file(dir / "song.wav", "ONDREL_PROBE=terminal-attack\n");

  const testing::SessionEnd end = reverse_in_terminal(dir / "song.wav");
  ASSERT_NE(end.status, -1) << "the run did not end: " << end.screen;
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
      << "we did not survive: " << end.status;
  EXPECT_THAT(end.screen, HasSubstr("BOX: info: Reversed audio saved as: "));
  EXPECT_THAT(end.screen, HasSubstr("[sudo] password for you: "));  // text is text
  EXPECT_THAT(end.screen, HasSubstr("\x1b[31mred\x1b[0m"));         // and colours are kept
  // A style left on is ended with the tool's output, and so is its line.
  EXPECT_THAT(end.screen, HasSubstr("\x1b[8mhidden\x1b[0m\r\n"));
  for (const char* control : {"\x1b]", "\x1b[2J", "\x1b[H", "\x9b", "\x07"}) {
    EXPECT_THAT(end.screen, Not(HasSubstr(control))) << ::testing::PrintToString(control);
  }
  EXPECT_THAT(end.screen, Not(HasSubstr("<asked for the cursor>")));
  EXPECT_TRUE(same_settings(end.before, end.after)) << "the terminal's settings changed";
  EXPECT_EQ(end.after.c_cc[VINTR], end.before.c_cc[VINTR]);
}

// The real ffmpeg asks before it overwrites a copy, on our pseudo-terminal:
// the user's answer reaches it, and the box after a "no" says that it was
// the user's choice, not that they should have been asked.
TEST(TerminalRelay, TheRealToolsQuestionIsAnswered) {
  TempDir dir;
  const auto frames = testing::ramp(4410);
  const struct {
    const char* answer;
    bool replaced;
  } cases[] = {{"y\r", true}, {"n\r", false}, {"yes\r", true}, {"n\x7fy\r", true}, {"\r", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::write_wav(dir / "song.wav", frames);
    testing::write_file(dir / "song_reversed.wav", "precious");
    const testing::SessionEnd end =
        reverse_in_terminal(dir / "song.wav", {.prompt = "Overwrite? [y/N] ", .keys = c.answer});
    ASSERT_TRUE(end.typed) << end.screen;
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.screen;
    EXPECT_TRUE(same_settings(end.before, end.after));
    if (c.replaced) {
      EXPECT_THAT(end.screen, HasSubstr("BOX: info: Reversed audio saved as: "));
      const auto copy = testing::read_wav(dir / "song_reversed.wav");
      ASSERT_TRUE(copy.has_value());
      EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
    } else {
      EXPECT_THAT(end.screen, HasSubstr("BOX: error: "));
      EXPECT_THAT(end.screen, HasSubstr("it exists already, and you chose not to replace it"));
      EXPECT_THAT(end.screen, Not(HasSubstr("to be asked")));
      EXPECT_EQ(read_file(dir / "song_reversed.wav"), "precious");
    }
  }
}

// The question reaches the user only where the tool's standard error is
// the terminal. Sent to a log ("ondrel 2>log"), it would wait there for an
// answer nobody reads: the run ends at once as from the desktop, and a "y"
// typed meanwhile replaces nothing.
TEST(TerminalRelay, WithErrorsSentToALogNobodyIsAskedAndNothingReplaced) {
  TempDir dir;
  testing::write_wav(dir / "song.wav", testing::ramp(4410));
  testing::write_file(dir / "song_reversed.wav", "precious");
  const std::string log = dir / "ondrel.log";
  const testing::SessionEnd end = reverse_in_terminal(dir / "song.wav", {.keys = "y\r"}, [&] {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
  });
  ASSERT_NE(end.status, -1) << "the run waited for an answer: " << end.screen;
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.screen;
  EXPECT_THAT(end.screen, HasSubstr("BOX: error: "));
  EXPECT_THAT(end.screen, HasSubstr("it exists already and was not replaced"));
  EXPECT_EQ(read_file(dir / "song_reversed.wav"), "precious");
}

// Started from another session (setsid), standard input is a terminal
// whose keys we could never read: nobody is asked, and the run ends at
// once as from the desktop.
TEST(TerminalRelay, FromAnotherSessionOfTheTerminalNobodyIsAsked) {
  TempDir dir;
  testing::write_wav(dir / "song.wav", testing::ramp(4410));
  testing::write_file(dir / "song_reversed.wav", "precious");
  const std::string source = dir / "song.wav";
  const testing::SessionEnd end = testing::run_in_terminal(
      [&] {
        const pid_t detached = fork();
        if (detached == 0) {
          setsid();
          reverse_audio(source, boxes_on_screen());
          _exit(0);
        }
        int status;
        waitpid(detached, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      },
      {.keys = "y\r"});
  ASSERT_NE(end.status, -1) << "the run waited for an answer: " << end.screen;
  EXPECT_THAT(end.screen, HasSubstr("it exists already and was not replaced"));
  EXPECT_EQ(read_file(dir / "song_reversed.wav"), "precious");
}

// Ctrl+Z, then bg, then fg, as bash does it: once in the foreground
// again, with or without a signal, the keys are read again, and the answer
// to the question still replaces the copy.
TEST(TerminalRelay, AfterBgAndFgTheQuestionIsStillAnswered) {
  TempDir dir;
  const auto frames = testing::ramp(4410);
  testing::write_wav(dir / "song.wav", frames);
  testing::write_file(dir / "song_reversed.wav", "precious");
  const std::string source = dir / "song.wav";
  const testing::SessionEnd end = testing::run_in_terminal(
      [&] {
        // This process plays the shell; the reversal is its job.
        signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
          // Both sides give the job the terminal, as bash does: whichever
          // runs first, the job is in the foreground before it looks.
          setpgid(0, 0);
          tcsetpgrp(STDIN_FILENO, getpgrp());
          reverse_audio(source, boxes_on_screen());
          _exit(0);
        }
        setpgid(job, job);
        tcsetpgrp(STDIN_FILENO, job);
        int status;
        waitpid(job, &status, WUNTRACED);  // stopped by Ctrl+Z
        if (!WIFSTOPPED(status)) return 2;
        tcsetpgrp(STDIN_FILENO, getpgrp());
        kill(-job, SIGCONT);  // bg
        (void)!write(STDOUT_FILENO, "[1]+ bg\n", 8);
        // Until it waits again, in the background: as long as a user takes
        // to type fg.
        testing::wait_until([&] {
          const std::string stat = read_file("/proc/" + std::to_string(job) + "/stat");
          const size_t after_name = stat.rfind(") ");
          return after_name != std::string::npos && stat[after_name + 2] == 'S';
        });
        // fg: a job that runs already gets no signal from bash, only the
        // terminal.
        tcsetpgrp(STDIN_FILENO, job);
        (void)!write(STDOUT_FILENO, "[1]+ fg\n", 8);
        waitpid(job, &status, 0);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      },
      {.prompt = "Overwrite? [y/N] ", .keys = "\x1a", .then = {{"[1]+ fg", "y\r"}}});
  ASSERT_TRUE(end.typed) << end.screen;
  ASSERT_NE(end.status, -1) << "the answer was never read: " << end.screen;
  EXPECT_THAT(end.screen, HasSubstr("BOX: info: Reversed audio saved as: "));
  const auto copy = testing::read_wav(dir / "song_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
}

// Where the user could be asked, a tool that writes over the existing copy
// without asking, as a hostile one would, replaces nothing: only a "y" that
// we read lets it.
TEST(TerminalRelay, AToolThatDoesNotAskReplacesNothingOnATerminal) {
  TempDir bin;
  testing::write_file(bin / "ffmpeg",
                      "#!/bin/sh\nfor copy in \"$@\"; do :; done\necho replaced > \"$copy\"\n");
  chmod((bin / "ffmpeg").c_str(), 0755);
  const testing::ScopedEnv path("PATH", bin.path() + ":" + std::getenv("PATH"));
  TempDir dir;
  testing::write_file(dir / "song.wav", "audio");
  testing::write_file(dir / "song_reversed.wav", "precious");
  const testing::SessionEnd end = reverse_in_terminal(dir / "song.wav");
  ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.screen;
  EXPECT_THAT(end.screen, HasSubstr("BOX: error: "));
  EXPECT_EQ(read_file(dir / "song_reversed.wav"), "precious");
}

// Whatever the user types during a run, the tool gets one bit of it: its
// answer to its own question, "y" or "n". A password typed at a prompt the
// tool made up is read by us as that answer, and shown as typed.
TEST(TerminalRelay, TheToolGetsOneBitOfWhatIsTyped) {
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const struct {
    const char* typed;
    const char* read;
  } cases[] = {{"hunter2\r", "read: n\n"}, {"yes, hunter2\r", "read: y\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    TempDir dir;
    testing::write_file(dir / "song.wav", "ONDREL_PROBE=keylog\n");
    const testing::SessionEnd end =
        reverse_in_terminal(dir / "song.wav", {.prompt = "Overwrite? [y/N] ", .keys = c.typed});
    ASSERT_TRUE(end.typed) << end.screen;
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.screen;
    EXPECT_THAT(end.screen, HasSubstr("BOX: info: Reversed audio saved as: "));
    EXPECT_EQ(read_file(dir / "song_reversed.wav"), c.read);
    EXPECT_THAT(end.screen, HasSubstr(std::string("Overwrite? [y/N] ") +
                                      std::string(c.typed, std::strlen(c.typed) - 1)))
        << "the line is shown as typed";
  }
}

// The line is read as a shell reads one: the erase and kill keys take back
// what was typed, keys that send sequences (the arrows) are ignored, and
// ffmpeg's rule decides the answer: a line that begins with "y" or "Y".
TEST(AnswerLine, ReadsALineAsAShellDoesAndGivesOneBit) {
  termios settings{};
  settings.c_cc[VERASE] = 0x7f;
  settings.c_cc[VKILL] = 0x15;
  settings.c_cc[VEOF] = 0x04;
  const struct {
    const char* typed;
    const char* shown;
    const char* answer;
  } cases[] = {
      {"y\r", "y\n", "y\n"},
      {"Yes\n", "Yes\n", "y\n"},
      {"\r", "\n", "n\n"},
      {"no\r", "no\n", "n\n"},
      {"n\x7fy\r", "n\b \by\n", "y\n"},
      {"no\x15y\r", "no\b \b\b \by\n", "y\n"},
      {"\xc3\xa9\x7fy\r", "\xc3\xa9\b \by\n", "y\n"},
      {"\x1b[Ay\r", "y\n", "y\n"},
      {"\x1bOPn\x04", "n\n", "n\n"},
      {"\x07\x01y\r", "y\n", "y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.typed)));
    AnswerLine line(settings);
    std::string shown;
    for (const char* key = c.typed; *key != '\0'; ++key) shown += line.take(*key);
    EXPECT_TRUE(line.finished());
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(line.answer(), c.answer);
  }
}

// "q" makes ffmpeg end early as if it had finished, and Ctrl+C would end
// us: on the terminal both stop the run, which is never a success, keeps
// nothing, and leaves us running to say so.
TEST(TerminalRelay, QOrCtrlCStopsTheRunAndKeepsNothing) {
  TempDir dir;
  for (const char* key : {"q", "\x03"}) {
    SCOPED_TRACE(key[0] == 'q' ? "q" : "Ctrl+C");
    // ffmpeg starts, then waits for the rest of the source for as long as
    // the test takes.
    const testing::HeldWav source(dir / "long.wav", testing::noise(6 * 44100), 5 * 44100);
    if (!source.ready()) GTEST_SKIP() << source.why_not();
    const testing::SessionEnd end =
        reverse_in_terminal(dir / "long.wav", {.prompt = "Press [q] to stop", .keys = key});
    ASSERT_TRUE(end.typed) << end.screen;
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
        << "we did not survive: " << end.status;
    // And how it ended: by its own status, or by the signal with which
    // Ondrel ends it then.
    EXPECT_THAT(end.screen,
                ::testing::ContainsRegex(
                    "BOX: error: An error occurred: ffmpeg was stopped on the terminal before it "
                    "finished \\(q or Ctrl\\+C\\); (it exited with status [0-9]+|Ondrel then "
                    "ended it with signal 9 \\(Killed\\));"));
    EXPECT_THAT(end.screen,
                HasSubstr("; nothing was kept under the name " + dir / "long_reversed.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir / "long_reversed.wav"));
    EXPECT_EQ(testing::entries_of(dir.path()), std::set<std::string>{"long.wav"});
    EXPECT_TRUE(same_settings(end.before, end.after));
    std::filesystem::remove(dir / "long.wav");
  }
}

// A tool that closes the terminal it was given still cannot keep the user
// from stopping the run.
TEST(TerminalRelay, ATerminalLetGoOfStillStopsTheRun) {
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  TempDir dir;
  testing::write_file(dir / "song.wav", "ONDREL_PROBE=let-go\n");
  for (const char* key : {"q", "\x03"}) {
    SCOPED_TRACE(key[0] == 'q' ? "q" : "Ctrl+C");
    const testing::SessionEnd end = reverse_in_terminal(
        dir / "song.wav", {.prompt = "letting go", .pause_ms = 500, .keys = key, .seconds = 15});
    ASSERT_TRUE(end.typed) << end.screen;
    ASSERT_NE(end.status, -1) << "the run went on: " << end.screen;
    EXPECT_THAT(end.screen, HasSubstr("BOX: error: An error occurred: ffmpeg was stopped"))
        << end.screen;
    EXPECT_FALSE(std::filesystem::exists(dir / "song_reversed.wav"));
    EXPECT_TRUE(same_settings(end.before, end.after));
  }
}

}  // namespace
}  // namespace ondrel
