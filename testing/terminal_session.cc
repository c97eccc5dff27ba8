// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ondrel::testing {

// Plays the user at the master end of a new 24 by 80 pseudo-terminal while a forked child runs the
// body at the other end. The parent loops: it checks whether the child has ended, waits up to 50
// ms for output, adds it to `end.screen` and lets `type` send the keys of steps whose prompt has
// shown. Once the child is reaped or the deadline passes, it drains the remaining output. If the
// terminal cannot be set up, nothing is forked and the status stays -1.
SessionEnd run_in_terminal(const std::function<int()>& body, const Session& session) {
  SessionEnd end{-1, "", {}, {}, false};
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return end;
  const std::string terminal = ptsname(master);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ioctl(master, TIOCSWINSZ, &size);
  tcgetattr(master, &end.before);
  const pid_t child = fork();
  if (child == 0) {
    // A new session has no controlling terminal yet, which lets the open below, made without
    // O_NOCTTY, claim this one.
    setsid();
    const int tty = open(terminal.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(120);
    for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
    close(tty);
    if (!session.background) _exit(body());
    const pid_t job = fork();
    if (job == 0) {
      // Set on both sides of the fork, so the group exists whichever process runs first.
      setpgid(0, 0);
      _exit(body());
    }
    setpgid(job, job);
    int status;
    while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 121);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(session.seconds);
  std::vector<Step> steps = {{session.prompt, session.keys}};
  steps.insert(steps.end(), session.then.begin(), session.then.end());
  size_t next_step = 0;
  size_t seen_before = 0;  // where the next step's prompt is looked for
  const auto type = [&] {
    while (next_step < steps.size() &&
           end.screen.find(steps[next_step].prompt, seen_before) != std::string::npos) {
      if (next_step == 0) std::this_thread::sleep_for(std::chrono::milliseconds(session.pause_ms));
      const std::string& keys = steps[next_step].keys;
      if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return;
      // The next prompt has to appear in output read after this point; the same text shown earlier
      // does not count.
      seen_before = end.screen.size();
      ++next_step;
    }
    end.typed = next_step == steps.size();
  };
  type();
  for (;;) {
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      end.status = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A stopped job: ending its session leader orphans its group, which
      // the kernel then hangs up.
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      break;
    }
    pollfd screen{master, POLLIN, 0};
    if (poll(&screen, 1, 50) == 1 && (screen.revents & POLLIN)) {
      char text[4096];
      const ssize_t n = read(master, text, sizeof text);
      if (n > 0) {
        end.screen.append(text, n);
        // The whole screen is searched, so a query split between two reads is still found;
        // replacing it keeps it from being answered again.
        if (end.screen.find("\x1b[6n") != std::string::npos) {
          (void)!write(master, "\x1b[24;1R", 7);
          end.screen.replace(end.screen.find("\x1b[6n"), 4, "<asked for the cursor>");
        }
        type();
      }
    }
  }
  // What was written last, once the child has gone.
  for (char text[4096]; fcntl(master, F_SETFL, O_NONBLOCK) == 0;) {
    // Non-blocking, because a process that outlived the child may still hold the terminal open,
    // and a plain read would then wait for it.
    const ssize_t n = read(master, text, sizeof text);
    if (n <= 0) break;
    end.screen.append(text, n);
  }
  tcgetattr(master, &end.after);
  close(master);
  return end;
}

}  // namespace ondrel::testing
