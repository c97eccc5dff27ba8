// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/terminal_relay.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ondrel {
namespace {

constexpr unsigned char kEscape = 0x1b;
constexpr unsigned char kBell = 0x07;
// Longer control sequences than any colour are dropped whole.
constexpr size_t kLongestSequence = 64;

// Where caught signals are written, for the one relay of a run.
int signal_pipe = -1;

void note_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  (void)!write(signal_pipe, &byte, 1);
  errno = saved;
}

constexpr int kCaughtSignals[] = {SIGINT, SIGTSTP, SIGWINCH};

void write_all(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that has gone: the text is dropped
    done += static_cast<size_t>(n);
  }
}

// A colour or style: CSI with parameters of digits, ";" and ":" only, ending
// in "m" (a private marker such as ">" makes it something else).
bool is_colour(const std::string& csi) {
  if (csi.size() < 3 || csi.back() != 'm') return false;
  for (size_t i = 2; i + 1 < csi.size(); ++i) {
    const char c = csi[i];
    if (!(c >= '0' && c <= '9') && c != ';' && c != ':') return false;
  }
  return true;
}

}  // namespace

std::string OutputFilter::filter(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (const char c : chunk) take(static_cast<unsigned char>(c), out);
  return out;
}

void OutputFilter::take(unsigned char byte, std::string& out) {
  switch (state_) {
    case State::kText:
      if (byte == kEscape) {
        state_ = State::kEscape;
      } else if (byte == '\n' || byte == '\r' || byte == '\t' || byte == '\b' ||
                 (byte >= 0x20 && byte < 0x7f)) {
        out += static_cast<char>(byte);
      } else if (byte >= 0xc2 && byte <= 0xf4) {
        pending_.assign(1, static_cast<char>(byte));
        utf8_left_ = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : 1;
        state_ = State::kUtf8;
      }
      // Other C0 controls, DEL, and bytes that begin no character: dropped.
      return;
    case State::kUtf8:
      if ((byte & 0xc0) != 0x80) {
        state_ = State::kText;  // cut short: dropped, and this byte read afresh
        take(byte, out);
        return;
      }
      pending_ += static_cast<char>(byte);
      if (--utf8_left_ > 0) return;
      state_ = State::kText;
      // U+0080 to U+009F are the C1 controls (CSI, OSC, ST... in one code).
      if (!(static_cast<unsigned char>(pending_[0]) == 0xc2 && byte <= 0x9f)) out += pending_;
      return;
    case State::kEscape:
      if (byte == '[') {
        pending_ = "\x1b[";
        state_ = State::kCsi;
      } else if (byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        state_ = State::kString;  // OSC, DCS, SOS, PM, APC: up to their end
      } else if (byte >= 0x20 && byte <= 0x2f) {
        // An intermediate: the sequence goes on to its final byte.
      } else {
        state_ = State::kText;  // ESC c, ESC 7... and the rest: dropped
      }
      return;
    case State::kCsi:
      pending_ += static_cast<char>(byte);
      if (byte >= 0x40 && byte <= 0x7e) {
        if (is_colour(pending_) && pending_.size() <= kLongestSequence) out += pending_;
        state_ = State::kText;
      } else if (byte < 0x20 || byte > 0x7e) {
        state_ = State::kText;  // not a sequence after all: dropped
        if (byte == kEscape) state_ = State::kEscape;
      }
      return;
    case State::kString:
      if (byte == kBell || byte == 0x18 || byte == 0x1a) {
        state_ = State::kText;
      } else if (byte == kEscape) {
        state_ = State::kStringEscape;
      }
      return;
    case State::kStringEscape:
      // ESC \ ends the string; any other escape ends it and begins anew.
      state_ = State::kText;
      if (byte != '\\') {
        state_ = State::kEscape;
        take(byte, out);
      }
      return;
  }
}

TerminalRelay::TerminalRelay(bool users_terminal) {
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
    if (slave < 0 || tcsetattr(slave, TCSANOW, &settings) != 0 ||
        pipe2(signals_, O_CLOEXEC | O_NONBLOCK) != 0) {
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
      signal_pipe = signals_[1];
      struct sigaction catching {};
      catching.sa_handler = note_signal;
      catching.sa_flags = SA_RESTART;
      sigemptyset(&catching.sa_mask);
      for (size_t i = 0; i < std::size(kCaughtSignals); ++i) {
        sigaction(kCaughtSignals[i], &catching, &previous_[i]);
      }
      return;
    }
  }
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    int ends[2];
    if (!isatty(fd) || pipe2(ends, O_CLOEXEC) != 0) continue;
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    output_pipes_[fd] = ends[0];
    child_[fd] = ends[1];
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
  if (master_ < 0 || keys_passed_ || !in_foreground()) return;
  if (tcgetattr(STDIN_FILENO, &users_settings_) != 0) return;
  termios passing = users_settings_;
  passing.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
  passing.c_cc[VMIN] = 1;
  passing.c_cc[VTIME] = 0;
  keys_passed_ = tcsetattr(STDIN_FILENO, TCSANOW, &passing) == 0;
}

void TerminalRelay::restore_users_terminal() {
  if (!keys_passed_) return;
  if (in_foreground()) tcsetattr(STDIN_FILENO, TCSANOW, &users_settings_);
  keys_passed_ = false;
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
  if (master_ >= 0) {
    fds.push_back({master_, POLLIN, 0});
    fds.push_back({signals_[0], POLLIN, 0});
    // Reading the terminal from its background would stop us.
    if (input_open_ && keys_passed_) fds.push_back({STDIN_FILENO, POLLIN, 0});
  }
  for (const int fd : output_pipes_) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  return fds;
}

void TerminalRelay::on_ready(const pollfd& ready) {
  if (ready.revents == 0) return;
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
    const std::string typed(keys, static_cast<size_t>(n));
    if (typed.find('q') != std::string::npos) quit_typed_ = true;
    write_all(master_, typed);
  } else if (ready.fd == master_) {
    relay_output(master_, output_);
  } else {
    for (int fd = 1; fd < 3; ++fd) {
      if (ready.fd == output_pipes_[fd]) relay_output(output_pipes_[fd], fd);
    }
  }
}

void TerminalRelay::relay_output(int from, int to) {
  OutputFilter& filter = filters_[from == master_ ? 0 : to];
  char text[4096];
  for (;;) {
    const ssize_t n = read(from, text, sizeof text);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The other end is closed (EIO for a pseudo-terminal): nothing more.
      if (n == 0 || errno != EAGAIN) {
        if (from == master_) {
          close(master_);
          master_ = -1;
        } else {
          for (int& fd : output_pipes_) {
            if (fd == from) {
              close(fd);
              fd = -1;
            }
          }
        }
      }
      return;
    }
    write_all(to, filter.filter(std::string_view(text, static_cast<size_t>(n))));
  }
}

void TerminalRelay::drain() {
  if (master_ >= 0) relay_output(master_, output_);
  for (int fd = 1; fd < 3; ++fd) {
    if (output_pipes_[fd] >= 0) relay_output(output_pipes_[fd], fd);
  }
}

void TerminalRelay::on_signal(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      interrupted_ = true;
      break;
    case SIGWINCH:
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
  }
}

}  // namespace ondrel
