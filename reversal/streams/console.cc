// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>

namespace ondrel {
namespace {

// A stream buffer that hands each flushed text to a pipe or a socket
// without waiting: a pipe takes up to PIPE_BUF bytes without blocking once
// poll says it has room; a socket is asked not to wait. We may not set the
// descriptor non-blocking, which would change it for every program that
// shares it.
class DroppingBuffer : public std::streambuf {
 public:
  DroppingBuffer(int fd, bool socket) : fd_(fd), socket_(socket) {}

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
    if (c == '\n' || pending_.size() >= kFlushAt) sync();
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize n) override {
    pending_.append(text, static_cast<size_t>(n));
    if (pending_.size() >= kFlushAt) sync();
    return n;
  }
  int sync() override {
    size_t done = 0;
    while (done < pending_.size()) {
      const size_t part = std::min<size_t>(pending_.size() - done, PIPE_BUF);
      ssize_t n;
      if (socket_) {
        n = send(fd_, pending_.data() + done, part, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        pollfd room{fd_, POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) break;
        n = write(fd_, pending_.data() + done, part);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // What found no room now is dropped, not kept for later: a reader that
    // does not read would make it grow for good.
    pending_.clear();
    return 0;
  }

 private:
  static constexpr size_t kFlushAt = 4096;
  int fd_;
  bool socket_;
  std::string pending_;
};

void never_wait_for(std::ostream& stream, int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) return;
  stream.flush();
  // Lives as long as the program: the stream may be used until its end.
  stream.rdbuf(new DroppingBuffer(fd, S_ISSOCK(status.st_mode)));
}

}  // namespace

void never_wait_for_the_console() {
  never_wait_for(std::cout, STDOUT_FILENO);
  never_wait_for(std::cerr, STDERR_FILENO);
}

}  // namespace ondrel
