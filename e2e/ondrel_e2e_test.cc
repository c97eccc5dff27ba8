// The built program, driven as a user drives it: on a private X server,
// xdotool types a path and clicks Reverse Audio in the real `ondrel`.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLayout>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testing/test_support.h"
#include "testing/wav.h"
#include "ui/main_window.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;

// The id of the visible window titled exactly `title`, waiting up to 20 s.
std::string wait_for_window(const std::string& title) {
  const auto found = run_command({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible",
                                  "--name", "^" + title + "$"});
  EXPECT_EQ(found.status, 0) << "no window titled " << title;
  return found.output.substr(0, found.output.find('\n'));
}

// Starts `ondrel` with its standard output going to `log`.
pid_t start_ondrel(const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(ONDREL_BINARY), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, ONDREL_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to 20 s for `pid`; its exit status, or -1.
int wait_for_exit(pid_t pid) {
  for (int tries = 0; tries < 400; ++tries) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Ondrel, ReversesATypedPathAndExitsCleanlyWhenClosed) {
  TempDir dir;
  const std::string source = dir / "my tone.wav";
  const auto frames = testing::ramp(8000);
  testing::write_wav(source, frames);
  const std::string log = dir / "stdout";

  // Where the button is: the same window built here, on the same display,
  // with the same fonts and style.
  MainWindow twin;
  twin.root.layout()->activate();
  const QPoint button = twin.reverse_button->geometry().center();

  const pid_t ondrel = start_ondrel(log);
  const std::string window = wait_for_window("Ondrel 1.0");
  // The path field has the keyboard focus once the window has it.
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", window}).status, 0);
  EXPECT_EQ(run_command({"xdotool", "type", "--delay", "5", source}).status, 0);
  EXPECT_EQ(run_command({"xdotool", "mousemove", "--window", window, std::to_string(button.x()),
                         std::to_string(button.y()), "click", "1"})
                .status,
            0);

  const std::string box = wait_for_window("Success");
  EXPECT_EQ(read_file(log), "Selected file: " + source + "\n" +
                                "Running FFmpeg command: ffmpeg -i " + source +
                                " -filter_complex areverse " + dir / "my tone_reversed.wav\n");
  EXPECT_EQ(run_command({"xdotool", "windowfocus", "--sync", box, "key", "Return"}).status, 0);
  const auto box_gone = [&] {
    return run_command({"xdotool", "search", "--onlyvisible", "--name", "^Success$"}).status != 0;
  };
  for (int tries = 0; tries < 100 && !box_gone(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(box_gone());

  EXPECT_EQ(run_command({CLOSE_WINDOW_TOOL, window}).status, 0);
  EXPECT_EQ(wait_for_exit(ondrel), 0);

  const auto copy = testing::read_wav(dir / "my tone_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size(), frames.size());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin()));
}

}  // namespace
}  // namespace ondrel
