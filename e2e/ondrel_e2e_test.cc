// SPDX-License-Identifier: GPL-3.0-or-later
// The built program, driven as a user drives it: on a private X server,
// xdotool types a path and clicks Reverse Audio in the real `ondrel`,
// started as a desktop starts it and in the states other programs leave.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QLayout>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/terminal_session.h"
#include "testing/test_support.h"
#include "testing/wav.h"
#include "testing/x_close.h"
#include "ui/main_window.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;

// The id of the visible window titled exactly `title`, once there is one.
std::string wait_for_window(const std::string& title) {
  const auto found =
      run_command({"timeout", std::to_string(testing::kPatienceSeconds), "xdotool", "search",
                   "--sync", "--onlyvisible", "--name", "^" + title + "$"});
  EXPECT_EQ(found.status, 0) << "no window titled " << title;
  return found.output.substr(0, found.output.find('\n'));
}

// Starts `ondrel` (`program`) with its standard output going to `log`;
// `in_child` then runs in the child just before exec, to change what it
// inherits.
pid_t start_ondrel(
    const std::string& log, const std::function<void()>& in_child = [] {},
    const std::string& program = ONDREL_BINARY) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, STDOUT_FILENO);
    in_child();
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  EXPECT_GT(pid, 0);
  return pid;
}

// Ends the program, if it still runs, when a test stops early: a program
// left stopped or waiting would hold the test's output open.
struct EndedAtExit {
  ~EndedAtExit() {
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

// Waits for `pid` to end; its exit status, or -1 (also if it is stuck).
int wait_for_exit(pid_t pid) {
  int status;
  if (testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Where the Reverse Audio button is: the same window built here, on the
// same display, with the same fonts and style.
QPoint reverse_button_position() {
  MainWindow twin;
  twin.root.layout()->activate();
  return twin.reverse_button->geometry().center();
}

// Types `path` into the window's field and clicks Reverse Audio.
void type_and_click(const std::string& window, const std::string& path) {
  const QPoint button = reverse_button_position();
  // The path field has the keyboard focus once the window has it.
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);
  EXPECT_EQ(run_command({"xdotool", "type", "--delay", "5", path}).status, 0);
  EXPECT_EQ(run_command({"xdotool", "mousemove", "--window", window, std::to_string(button.x()),
                         std::to_string(button.y()), "click", "1"})
                .status,
            0);
}

// Dismisses the box titled `title` with `key` and waits until it is gone.
void dismiss(const std::string& box, const std::string& title, const std::string& key = "Return") {
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box, "key", key}).status, 0);
  const auto box_gone = [&] {
    return run_command({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"})
               .status != 0;
  };
  EXPECT_TRUE(testing::wait_until(box_gone));
}

void expect_reversed(const std::string& copy_path, const std::vector<testing::Frame>& frames) {
  const auto copy = testing::read_wav(copy_path);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), frames.size());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin()));
}

TEST(Ondrel, ReversesATypedPathAndExitsCleanlyWhenClosed) {
  TempDir dir;
  const std::string source = dir / "my tone.wav";
  const auto frames = testing::ramp(8000);
  testing::write_wav(source, frames);
  const std::string log = dir / "stdout";

  const pid_t ondrel = start_ondrel(log);
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  type_and_click(window, source);

  const std::string box = wait_for_window("Success");
  EXPECT_EQ(read_file(log), "Selected file: " + source + "\n" +
                                "Running FFmpeg command: ffmpeg -i " + source +
                                " -filter_complex areverse " + dir / "my tone_reversed.wav\n");
  dismiss(box, "Success");

  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
  expect_reversed(dir / "my tone_reversed.wav", frames);
}

// Sends `keys` (xdotool's names) to whatever has the keyboard focus.
void keys(const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"xdotool", "key", "--delay", "20"};
  argv.insert(argv.end(), names.begin(), names.end());
  EXPECT_EQ(run_command(argv).status, 0);
}

// No pointer at all: the field has the focus at start, Tab goes to Browse
// and then Reverse Audio, Space, Return or the keypad's Enter presses the
// focused button, Return or Escape dismisses a box, and Return in the field
// does nothing.
TEST(Ondrel, WorksWithTheKeyboardAlone) {
  TempDir dir;
  const std::string source = dir / "tone.wav";
  const auto frames = testing::ramp(4000);
  testing::write_wav(source, frames);
  const std::string log = dir / "stdout";
  const pid_t ondrel = start_ondrel(log);
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);

  EXPECT_EQ(run_command({"xdotool", "type", "--delay", "5", source}).status, 0);
  // Had Return in the field started a run, the log at the end would show
  // it: keys are handled in the order they come.
  keys({"Return", "KP_Enter"});

  keys({"Tab", "Tab", "space"});  // Browse, then Reverse Audio
  dismiss(wait_for_window("Success"), "Success", "Return");
  expect_reversed(dir / "tone_reversed.wav", frames);
  // A window manager hands the focus back to the window when a box goes;
  // there is none here. The window keeps its own focused control.
  const auto refocus = [&] {
    EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);
  };
  refocus();

  // Reverse Audio with the field emptied, pressed by each key in turn.
  keys({"shift+Tab", "shift+Tab", "ctrl+a", "BackSpace", "Tab", "Tab"});
  for (const char* key : {"space", "Return", "KP_Enter"}) {
    SCOPED_TRACE(key);
    keys({key});
    dismiss(wait_for_window("Error"), "Error", "Escape");
    refocus();
  }

  keys({"shift+Tab"});  // Browse
  for (const char* key : {"space", "Return", "KP_Enter"}) {
    SCOPED_TRACE(key);
    keys({key});
    dismiss(wait_for_window("Select an Audio File"), "Select an Audio File", "Escape");
    refocus();
  }

  EXPECT_EQ(read_file(log), "Selected file: " + source + "\n" +
                                "Running FFmpeg command: ffmpeg -i " + source +
                                " -filter_complex areverse " + dir / "tone_reversed.wav\n" +
                                "No file selected.\nNo file selected.\nNo file selected.\n");
  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
}

// What the window tells the window manager: Ondrel's own icon (the toolkit
// sets none of its own, so the manager would show a generic one), a class
// that ties it to ondrel.desktop, and no minimum or maximum size.
TEST(Ondrel, TellsTheWindowManagerItsIconClassAndNoSizeLimits) {
  TempDir dir;
  const pid_t ondrel = start_ondrel(dir / "stdout");
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const auto id = static_cast<xcb_window_t>(std::stoul(window));

  // _NET_WM_ICON: width, height and that many ARGB pixels, for each size.
  const std::vector<uint32_t> icons = testing::read_property(connection, id, "_NET_WM_ICON");
  std::set<int> sizes;
  for (size_t at = 0; at + 2 <= icons.size(); at += 2 + icons[at] * icons[at + 1]) {
    const int width = icons[at];
    const int height = icons[at + 1];
    sizes.insert(width);
    SCOPED_TRACE(width);
    ASSERT_EQ(width, height);
    ASSERT_LE(at + 2 + width * height, icons.size());
    const QString file = QString(ICON_DIR "/ondrel-%1.png").arg(width);
    ASSERT_TRUE(QFile::exists(file)) << "an icon size that Ondrel does not have";
    // The toolkit draws icons premultiplied, which rounds faint edges.
    const QImage image = QImage(file)
                             .convertToFormat(QImage::Format_ARGB32_Premultiplied)
                             .convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
      ASSERT_TRUE(std::equal(icons.begin() + at + 2 + y * width,
                             icons.begin() + at + 2 + (y + 1) * width,
                             reinterpret_cast<const uint32_t*>(image.constScanLine(y))))
          << "row " << y;
    }
  }
  EXPECT_THAT(sizes, ::testing::IsSupersetOf({16, 32, 48}));

  // WM_CLASS: instance and class, NUL-terminated; the class is what the
  // desktop entry's StartupWMClass names.
  const auto wm_class = run_command({"xprop", "-id", window, "WM_CLASS"});
  EXPECT_EQ(wm_class.output, "WM_CLASS(STRING) = \"ondrel\", \"ondrel\"\n");
  EXPECT_THAT(read_file(DESKTOP_ENTRY), ::testing::HasSubstr("\nStartupWMClass=ondrel\n"));

  // WM_NORMAL_HINTS: flags first; minimum size is bit 4, maximum bit 5.
  const std::vector<uint32_t> hints = testing::read_property(connection, id, "WM_NORMAL_HINTS");
  ASSERT_FALSE(hints.empty());
  EXPECT_EQ(hints[0] & (1u << 4), 0u) << "a minimum size";
  EXPECT_EQ(hints[0] & (1u << 5), 0u) << "a maximum size";
  xcb_disconnect(connection);

  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
}

// Qt's file dialog keeps its history and last folder in the user's
// QtProject.conf, and would read them back next time; Ondrel keeps nothing.
TEST(Ondrel, BrowseLeavesNoSettingsBehind) {
  TempDir dir;
  const std::string config = dir / "config";
  std::filesystem::create_directory(config);
  const std::string log = dir / "stdout";
  const pid_t ondrel = start_ondrel(log, [&] { setenv("XDG_CONFIG_HOME", config.c_str(), 1); });
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  // From the field, Tab reaches Browse.
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window, "key", "Tab", "space"}).status,
            0);
  const std::string dialog = wait_for_window("Select an Audio File");
  dismiss(dialog, "Select an Audio File", "Escape");
  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
  EXPECT_EQ(read_file(log), "No file selected.\n");
  EXPECT_TRUE(std::filesystem::is_empty(config));
}

// The states that shells, scripts, service managers and other programs
// start a program in, each set up in the child before exec.
struct StartState {
  const char* name;
  std::function<void()> in_child;
  bool console_kept;  // whether the console lines still reach the log
};

void PrintTo(const StartState& state, std::ostream* out) { *out << state.name; }

// A shell's "ondrel &" on a terminal: the child leads a session with the
// terminal as its controlling terminal, in the foreground, and runs
// Ondrel as a job in a process group of its own, passing on its exit status.
void become_background_job() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(120);
  const std::string terminal = ptsname(master);
  setsid();
  const int tty = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
  if (tty < 0) _exit(121);
  dup2(tty, STDIN_FILENO);
  close(tty);
  const pid_t job = fork();
  if (job == 0) {
    close(master);
    setpgid(0, 0);
    return;  // on to exec
  }
  setpgid(job, job);
  int status;
  while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 122);
}

// Sends each of `fds` into one pipe whose reader has gone.
void send_to_a_pipe_nobody_reads(std::initializer_list<int> fds) {
  int ends[2];
  if (pipe(ends) != 0) _exit(123);
  for (const int fd : fds) dup2(ends[1], fd);
  close(ends[1]);
  close(ends[0]);
}

// Sends standard output and error into a pipe whose reader goes once it
// has read that ffmpeg is starting, as "ondrel 2>&1 | head" would.
void send_to_a_reader_that_goes_mid_run() {
  int ends[2];
  if (pipe(ends) != 0) _exit(123);
  if (fork() == 0) {
    close(ends[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, n);
      if (seen.find("Running FFmpeg command") != std::string::npos) _exit(0);
    }
    _exit(0);
  }
  dup2(ends[1], STDOUT_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  close(ends[0]);
}

const StartState kStartStates[] = {
    {"StandardInputClosed", [] { close(STDIN_FILENO); }, true},
    {"StandardOutputClosed", [] { close(STDOUT_FILENO); }, false},
    // Without XDG_RUNTIME_DIR, as some service managers start programs, the
    // toolkit warns on standard error as it starts.
    {"StandardErrorClosed",
     [] {
       unsetenv("XDG_RUNTIME_DIR");
       close(STDERR_FILENO);
     },
     true},
    {"StandardOutputAPipeNobodyReads",
     [] {
       int ends[2];
       if (pipe(ends) != 0) _exit(123);
       dup2(ends[1], STDOUT_FILENO);
       close(ends[1]);
       close(ends[0]);
     },
     false},
    // ffmpeg writes its banner to standard error before it ignores SIGPIPE.
    {"StandardErrorAPipeNobodyReads", [] { send_to_a_pipe_nobody_reads({STDERR_FILENO}); }, true},
    {"BothOutputsAPipeNobodyReads",
     [] {
       send_to_a_pipe_nobody_reads({STDOUT_FILENO, STDERR_FILENO});
     },
     false},
    {"BothOutputsAPipeWhoseReaderGoesDuringTheRun", send_to_a_reader_that_goes_mid_run, false},
    // ffmpeg reads its standard input as the user's keys: "q" would end it
    // at once, with success and a copy without audio.
    {"StandardInputAPipeHoldingQ",
     [] {
       int ends[2];
       if (pipe(ends) != 0 || write(ends[1], "q\n", 2) != 2) _exit(123);
       dup2(ends[0], STDIN_FILENO);
       close(ends[0]);
     },
     true},
    {"ChildSignalIgnored", [] { signal(SIGCHLD, SIG_IGN); }, true},
    {"BrokenPipeSignalIgnored", [] { signal(SIGPIPE, SIG_IGN); }, true},
    {"BackgroundJobOfATerminal", become_background_job, true},
};

class OndrelStartedIn : public ::testing::TestWithParam<StartState> {};

// A minute of audio: long enough that a tool reading "keys" from the
// source instead of the terminal visibly corrupts the copy.
TEST_P(OndrelStartedIn, ReversesExactlyAndKeepsRunning) {
  TempDir dir;
  const std::string source = dir / "minute.wav";
  const auto frames = testing::noise(60 * 44100);
  testing::write_wav(source, frames);
  const std::string log = dir / "stdout";

  const pid_t ondrel = start_ondrel(log, GetParam().in_child);
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  type_and_click(window, source);

  const std::string box = wait_for_window("Success");
  ASSERT_FALSE(box.empty()) << "no Success box";
  if (GetParam().console_kept) {
    EXPECT_THAT(read_file(log), ::testing::StartsWith("Selected file: " + source + "\n"));
  }
  dismiss(box, "Success");
  EXPECT_EQ(waitpid(ondrel, nullptr, WNOHANG), 0) << "ondrel is gone";

  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
  expect_reversed(dir / "minute_reversed.wav", frames);
}

// Input that is not a terminal does not answer ffmpeg's question: an
// existing copy stays as it was, and the box says the run failed.
TEST(Ondrel, InputHoldingYDoesNotOverwriteAnExistingCopy) {
  TempDir dir;
  const std::string source = dir / "tone.wav";
  testing::write_wav(source, testing::ramp(4000));
  testing::write_file(dir / "tone_reversed.wav", "precious");
  testing::write_file(dir / "keys", "y\n");
  const std::string keys_file = dir / "keys";
  const pid_t ondrel = start_ondrel(dir / "stdout", [&] {
    const int keys = open(keys_file.c_str(), O_RDONLY);
    dup2(keys, STDIN_FILENO);
  });
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  type_and_click(window, source);
  dismiss(wait_for_window("Error"), "Error");
  EXPECT_EQ(read_file(dir / "tone_reversed.wav"), "precious");
  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
}

// Run as an ordinary user, so that the rule and not a permission decides:
// the user "nobody" gets the folder, and its environment points nowhere
// that only root may write.
void become_ordinary_user_in_child() {
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
  if (!testing::become_ordinary_user()) _exit(124);
}

// A folder that the user "nobody" may use, with a source and an old copy
// of it that is theirs and private.
struct SharedFolder {
  SharedFolder() {
    chmod(dir.path().c_str(), 0777);
    testing::write_wav(source, frames);
    testing::write_file(copy, "precious");
    chmod(copy.c_str(), 0600);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    }
  }
  TempDir dir;
  std::string source = dir / "tone.wav";
  std::string copy = dir / "tone_reversed.wav";
  std::vector<testing::Frame> frames = testing::ramp(4000);
};

// Started from the desktop, nobody can answer a question: a tool that opens
// the existing copy for writing without asking, as a hostile one would, is
// refused, and the copy stays exactly as it was.
TEST(Ondrel, FromTheDesktopAToolThatDoesNotAskReplacesNothing) {
  SharedFolder folder;
  const std::string bin = folder.dir / "bin";
  std::filesystem::create_directory(bin);
  chmod(bin.c_str(), 0755);
  testing::write_file(bin + "/ffmpeg",
                      "#!/bin/sh\nfor copy in \"$@\"; do :; done\necho replaced > \"$copy\"\n");
  chmod((bin + "/ffmpeg").c_str(), 0755);
  const std::string path = bin + ":" + std::getenv("PATH");
  const testing::ReachableProgram program(ONDREL_BINARY);
  const pid_t ondrel = start_ondrel(
      folder.dir / "stdout",
      [&] {
        // As a desktop starts it: a session of its own, input from nowhere.
        setsid();
        const int nowhere = open("/dev/null", O_RDONLY);
        dup2(nowhere, STDIN_FILENO);
        setenv("PATH", path.c_str(), 1);
        become_ordinary_user_in_child();
      },
      program.path());
  const EndedAtExit ended{ondrel};
  const std::string window = wait_for_window("Ondrel 1.0");
  type_and_click(window, folder.source);
  dismiss(wait_for_window("Error"), "Error");
  EXPECT_EQ(read_file(folder.copy), "precious");
  EXPECT_EQ(testing::entries_of(folder.dir.path()),
            (std::set<std::string>{"bin", "stdout", "tone.wav", "tone_reversed.wav"}));
  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);
}

// Started from a terminal, the user answers ffmpeg's question there: "y"
// replaces the old copy with the whole new one, which keeps the old one's
// mode, as an overwrite in place would. The answer is typed once the
// question is on the screen, as a user would.
TEST(Ondrel, YOnTheTerminalReplacesTheCopyKeepingItsMode) {
  SharedFolder folder;
  const std::string log = folder.dir / "stdout";
  const testing::ReachableProgram program(ONDREL_BINARY);
  testing::SessionEnd end{};
  // As a shell runs it in the foreground: the terminal is its controlling
  // one and its standard streams, its output to a file.
  std::thread terminal([&] {
    end = testing::run_in_terminal(
        [&] {
          const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          dup2(out, STDOUT_FILENO);
          become_ordinary_user_in_child();
          execl(program.path().c_str(), program.path().c_str(), nullptr);
          return 127;
        },
        {.prompt = "Overwrite? [y/N] ", .keys = "y\r", .seconds = 4 * testing::kPatienceSeconds});
  });
  const std::string window = wait_for_window("Ondrel 1.0");
  type_and_click(window, folder.source);
  dismiss(wait_for_window("Success"), "Success");
  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  terminal.join();

  ASSERT_TRUE(end.typed) << end.screen;
  EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.screen;
  expect_reversed(folder.copy, folder.frames);
  struct stat after;
  ASSERT_EQ(stat(folder.copy.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::entries_of(folder.dir.path()),
            (std::set<std::string>{"stdout", "tone.wav", "tone_reversed.wav"}));
}

INSTANTIATE_TEST_SUITE_P(AnyState, OndrelStartedIn, ::testing::ValuesIn(kStartStates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel
