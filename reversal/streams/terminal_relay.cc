// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/terminal_relay.h"

#include <fcntl.h>
#include <langinfo.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

namespace ondrel {
namespace {

// Where caught signals are written, for the one relay of a run.
int signal_pipe = -1;

void note_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  (void)!write(signal_pipe, &byte, 1);
  errno = saved;
}

// Ctrl+C and Ctrl+\ stop the run, Ctrl+Z stops us both, a continue (fg,
// after bg too) takes the keys again, a new size goes to the tool's
// terminal, and an end asked of us puts the user's terminal back.
constexpr int kCaughtSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH, SIGTERM, SIGHUP};

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that has gone: the text is dropped
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TerminalRelay::TerminalRelay(bool users_terminal) {
  static_assert(std::size(kCaughtSignals) == sizeof previous_ / sizeof previous_[0]);
  // A terminal that does not read UTF-8 would take some of its bytes for
  // C1 controls: it gets ASCII alone.
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  for (OutputFilter& filter : filters_) filter = OutputFilter(utf8);
  // Saved whether or not we relay: without a pseudo-terminal, the tool
  // gets the user's terminal itself, and may leave it changed.
  settings_saved_ = users_terminal && tcgetattr(STDIN_FILENO, &users_settings_) == 0;
  if (users_terminal) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[PATH_MAX];
    int slave = -1;
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 &&
        ptsname_r(master_, name, sizeof name) == 0) {
      slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    termios settings;
    // Output is turned into the terminal's own (newlines into CR LF) once,
    // by the user's terminal, which gets it.
    if (slave >= 0 && tcgetattr(STDIN_FILENO, &settings) == 0) settings.c_oflag &= ~ONLCR;
    if (slave < 0 || tcsetattr(slave, TCSANOW, &settings) != 0) {
      if (slave >= 0) close(slave);
      if (master_ >= 0) close(master_);
      master_ = -1;
    } else {
      fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
      copy_size();
      child_[STDIN_FILENO] = slave;
      // Output that goes to a file or a pipe stays the tool's to write.
      for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(fd)) child_[fd] = slave;
      }
      output_ = isatty(STDERR_FILENO) ? STDERR_FILENO : STDOUT_FILENO;
    }
  }
  if (master_ < 0) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      int ends[2];
      if (!isatty(fd) || pipe2(ends, O_CLOEXEC) != 0) continue;
      fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
      output_pipes_[fd] = ends[0];
      child_[fd] = ends[1];
    }
  }
  // Every other output of ours reaches the tool through a pipe of ours too:
  // it never holds the file behind it (the desktop's log, say).
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (child_[fd] < 0 && !isatty(fd)) child_[fd] = passed_[fd].start(fd);
  }
  const bool relaying = master_ >= 0 || output_pipes_[1] >= 0 || output_pipes_[2] >= 0;
  if (relaying && pipe2(signals_, O_CLOEXEC | O_NONBLOCK) == 0) {
    signal_pipe = signals_[1];
    struct sigaction catching {};
    catching.sa_handler = note_signal;
    catching.sa_flags = SA_RESTART;
    sigemptyset(&catching.sa_mask);
    for (size_t i = 0; i < std::size(kCaughtSignals); ++i) {
      sigaction(kCaughtSignals[i], &catching, &previous_[i]);
    }
  }
}

TerminalRelay::~TerminalRelay() {
  close_child_ends();
  restore_users_terminal();
  if (signals_[0] >= 0) {
    for (size_t i = 0; i < std::size(kCaughtSignals); ++i) {
      sigaction(kCaughtSignals[i], &previous_[i], nullptr);
    }
    signal_pipe = -1;
    close(signals_[0]);
    close(signals_[1]);
  }
  if (master_ >= 0) close(master_);
  for (const int fd : output_pipes_) {
    if (fd >= 0) close(fd);
  }
}

void TerminalRelay::close_child_ends() {
  for (int fd = 0; fd < 3; ++fd) {
    if (child_[fd] < 0) continue;
    // The pseudo-terminal's end may stand for several streams.
    const int end = child_[fd];
    for (int& other : child_) {
      if (other == end) other = -1;
    }
    close(end);
  }
}

bool TerminalRelay::in_foreground() const { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void TerminalRelay::pass_keys() {
  if (master_ < 0 || !settings_saved_ || keys_passed_ || !in_foreground()) return;
  termios passing = users_settings_;
  passing.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  passing.c_cc[VMIN] = 1;
  passing.c_cc[VTIME] = 0;
  keys_passed_ = tcsetattr(STDIN_FILENO, TCSANOW, &passing) == 0;
}

void TerminalRelay::restore_users_terminal() {
  keys_passed_ = false;
  if (!settings_saved_ || !in_foreground()) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &users_settings_);
  tcflow(STDIN_FILENO, TCOON);  // output the tool stopped (Ctrl+S) flows again
}

void TerminalRelay::copy_size() const {
  winsize size{};
  if (master_ >= 0 && (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 ||
                       ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)) {
    ioctl(master_, TIOCSWINSZ, &size);
  }
}

std::vector<pollfd> TerminalRelay::watched() const {
  std::vector<pollfd> fds;
  if (signals_[0] >= 0) fds.push_back({signals_[0], POLLIN, 0});
  // Keys are read, for q at least, for as long as the user's terminal
  // passes them; from its background, reading it would stop us.
  if (input_open_ && keys_passed_) fds.push_back({STDIN_FILENO, POLLIN, 0});
  if (master_ >= 0) fds.push_back({master_, POLLIN, 0});
  for (const int fd : output_pipes_) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  for (const PassedStream& passed : passed_) passed.add_watched(fds);
  return fds;
}

void TerminalRelay::on_ready(const pollfd& ready) {
  if (ready.revents == 0) return;
  on_output_or_keys(ready);
  // What comes after the bound, until the tool has gone, is not passed on.
  if (!passing_stopped_ && wrote_too_much()) {
    passing_stopped_ = true;
    for (PassedStream& passed : passed_) passed.stop_passing();
  }
}

void TerminalRelay::on_output_or_keys(const pollfd& ready) {
  for (PassedStream& passed : passed_) {
    if (passed.on_ready(ready)) return;
  }
  if (ready.fd == signals_[0]) {
    unsigned char caught[16];
    const ssize_t n = read(signals_[0], caught, sizeof caught);
    for (ssize_t i = 0; i < n; ++i) on_signal(caught[i]);
  } else if (ready.fd == STDIN_FILENO) {
    char keys[256];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_open_ = false;
      return;
    }
    on_keys(std::string(keys, static_cast<size_t>(n)));
  } else if (ready.fd == master_) {
    // One read a round, so that a flood to a slow terminal cannot keep us
    // from Ctrl+C.
    relay_output(master_, output_, filters_[0]);
  } else {
    for (int fd = 1; fd < 3; ++fd) {
      if (ready.fd == output_pipes_[fd]) relay_output(output_pipes_[fd], fd, filters_[fd]);
    }
  }
}

bool TerminalRelay::relay_output(int from, int to, OutputFilter& filter) {
  char text[4096];
  ssize_t n;
  do {
    n = read(from, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    relayed_ += static_cast<size_t>(n);
    errors_.feed(std::string_view(text, static_cast<size_t>(n)));
    if (from == master_) question_.feed(std::string_view(text, static_cast<size_t>(n)));
    if (passing_stopped_) return true;
    const std::string shown = filter.filter(std::string_view(text, static_cast<size_t>(n)));
    write_all(to, shown);
    if (!shown.empty()) ended_line_[to] = shown.back() == '\n';
    return true;
  }
  if (n < 0 && errno == EAGAIN) return false;
  // The other end is closed (EIO for a pseudo-terminal): nothing more.
  if (from == master_) {
    close(master_);
    master_ = -1;
  }
  for (int& fd : output_pipes_) {
    if (fd == from) {
      close(fd);
      fd = -1;
    }
  }
  return false;
}

// What the tool left on: a colour, or a line not ended, which would run
// into what comes next.
void TerminalRelay::finish_output(int to, OutputFilter& filter) {
  if (filter.styled()) write_all(to, "\x1b[0m");
  filter.reset_style();
  if (!ended_line_[to]) write_all(to, "\n");
  ended_line_[to] = true;
}

void TerminalRelay::not_reports_within(const std::vector<std::string>& arguments) {
  errors_.not_reports_within(arguments);
  for (PassedStream& passed : passed_) passed.not_reports_within(arguments);
}

std::vector<int> TerminalRelay::reported_errors() const {
  // ffmpeg reports on one stream, its standard error, whichever way that
  // reaches us.
  std::vector<int> errors = errors_.reported();
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    for (const int code : passed_[fd].reported_errors()) {
      std::erase(errors, code);
      errors.push_back(code);
    }
  }
  return errors;
}

bool TerminalRelay::wrote_too_much() const {
  return relayed_ + passed_[STDOUT_FILENO].written() + passed_[STDERR_FILENO].written() >
         kMostOutput;
}

void TerminalRelay::drain() {
  // A reader that takes more than a second in all for what the tool left
  // would hold the window: the rest is dropped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (PassedStream& passed : passed_) passed.drain(until);
  if (master_ >= 0) {
    while (relay_output(master_, output_, filters_[0])) {
    }
  }
  if (output_ >= 0) finish_output(output_, filters_[0]);
  for (int fd = 1; fd < 3; ++fd) {
    if (output_pipes_[fd] >= 0) {
      while (relay_output(output_pipes_[fd], fd, filters_[fd])) {
      }
      finish_output(fd, filters_[fd]);
    }
  }
}

void TerminalRelay::on_keys(const std::string& typed) {
  for (const char key : typed) {
    if (key == 'q') {
      quit_typed_ = true;
      continue;
    }
    // Before its question and after its answer, a key is nobody's: what the
    // user types during a run (a password for a prompt the tool made up)
    // never reaches the tool.
    if (!question_.seen() || answer_ != 0 || master_ < 0) continue;
    if (!answer_line_) answer_line_.emplace(users_settings_);
    write_all(output_, answer_line_->take(key));
    if (!answer_line_->finished()) continue;
    ended_line_[output_] = true;
    const std::string answer = answer_line_->answer();
    answer_ = answer[0];
    // The user saw the line as typed; the tool's terminal shows nothing more.
    termios tools_settings;
    if (tcgetattr(master_, &tools_settings) == 0) {
      tools_settings.c_lflag &= ~(ECHO | ECHONL);
      tcsetattr(master_, TCSANOW, &tools_settings);
    }
    write_all(master_, answer);
  }
}

void TerminalRelay::on_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT:
    case SIGQUIT:
      interrupted_ = true;
      break;
    case SIGWINCH:
      copy_size();
      break;
    case SIGCONT:
      // Continued by fg after bg, or brought to the foreground: from its
      // foreground only, the keys are ours again.
      pass_keys();
      copy_size();
      break;
    case SIGTSTP:
      // Job control stops and continues us both: the tool, in a session of
      // its own, is not in our process group.
      if (child_pid_ > 0) kill(child_pid_, SIGSTOP);
      restore_users_terminal();
      raise(SIGSTOP);
      // Continued, by fg or bg.
      pass_keys();
      copy_size();
      if (child_pid_ > 0) kill(child_pid_, SIGCONT);
      break;
    case SIGTERM:
    case SIGHUP:
      // Asked to end: the user's terminal first, then as we would have.
      if (child_pid_ > 0) kill(child_pid_, SIGKILL);
      restore_users_terminal();
      for (size_t i = 0; i < std::size(kCaughtSignals); ++i) {
        if (kCaughtSignals[i] == signal_number) sigaction(signal_number, &previous_[i], nullptr);
      }
      raise(signal_number);
      break;
  }
}

}  // namespace ondrel
