// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/shared_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace ondrel {

// Snapshots the terminal settings and the flags of descriptors 0 to 2 for restore(), which skips
// whatever could not be read here.
SharedStreams::SharedStreams(bool users_terminal)
    : terminal_saved_(users_terminal && tcgetattr(STDIN_FILENO, &terminal_) == 0) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) status_flags_[fd] = fcntl(fd, F_GETFL);
}

void SharedStreams::restore() const {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (status_flags_[fd] >= 0) fcntl(fd, F_SETFL, status_flags_[fd]);
  }
  if (terminal_saved_ && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &terminal_);
    // Suspended output is no part of the termios settings, so putting those back would not restart
    // it.
    tcflow(STDIN_FILENO, TCOON);
  }
}

}  // namespace ondrel
