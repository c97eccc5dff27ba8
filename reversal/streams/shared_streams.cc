// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/shared_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace ondrel {

SharedStreams::SharedStreams() {
  // A stream that is closed leaves -1 in its slot.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) status_flags_[fd] = fcntl(fd, F_GETFL);
}

void SharedStreams::restore() const {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // A saved -1, passed to F_SETFL, would ask for every settable flag, O_NONBLOCK among them.
    if (status_flags_[fd] >= 0) fcntl(fd, F_SETFL, status_flags_[fd]);
  }
}

}  // namespace ondrel
