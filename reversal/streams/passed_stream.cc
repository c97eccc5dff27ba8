// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/passed_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace ondrel {

// Carries what the tool writes into a pipe on to our descriptor, with queue_ holding what that
// cannot take yet. start() comes first; then a poll loop alternates add_watched() and on_ready(),
// which reads through take() and writes through flush(); drain() finishes once the tool has ended.
// After gone_ or stopped_ is set, take() still reads but keeps nothing, so the tool is not blocked
// by a full pipe. The destructor closes only the read end; fd_ stays the caller's.
PassedStream::~PassedStream() {
  if (read_end_ >= 0) close(read_end_);
}

int PassedStream::start(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Only the read end is non-blocking, so take() can read until EAGAIN; the tool's end still
  // blocks as usual.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  fd_ = fd;
  read_end_ = ends[0];
  kind_ = S_ISFIFO(status.st_mode)   ? Kind::kPipe
          : S_ISSOCK(status.st_mode) ? Kind::kSocket
                                     : Kind::kFile;
  return ends[1];
}

void PassedStream::add_watched(std::vector<pollfd>& fds) const {
  if (read_end_ >= 0) fds.push_back({read_end_, POLLIN, 0});
  if (!queue_.empty() && !gone_ && waits_for_room()) fds.push_back({fd_, POLLOUT, 0});
}

bool PassedStream::on_ready(const pollfd& ready) {
  if (ready.fd == read_end_ && read_end_ >= 0) {
    if (ready.revents != 0) take(true);
    return true;
  }
  if (ready.fd == fd_ && fd_ >= 0 && (ready.events & POLLOUT)) {
    if (ready.revents & (POLLERR | POLLHUP)) {
      gone_ = true;
      queue_.clear();
    } else if (ready.revents & POLLOUT) {
      writable_ = true;
      flush();
    }
    return true;
  }
  return false;
}

bool PassedStream::take(bool drop_past_room) {
  char text[4096];
  const bool dropping = gone_ || stopped_;
  const size_t room = dropping ? 0 : kMostQueued - queue_.size();
  // on_ready() reads a full chunk even without room for it; drain() reads no more than fits and
  // leaves the rest in the pipe.
  const size_t wanted = drop_past_room || dropping ? sizeof text : std::min(room, sizeof text);
  if (wanted == 0) return false;
  ssize_t n;
  do {
    n = read(read_end_, text, wanted);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    written_ += static_cast<size_t>(n);
    errors_.feed(std::string_view(text, static_cast<size_t>(n)));
    const size_t kept = std::min(room, static_cast<size_t>(n));
    queue_.append(text, kept);
    // With room for 1000 bytes and 4096 read, 1000 are queued and 3096 counted here.
    dropped_ += static_cast<size_t>(n) - kept;
    flush();
    return true;
  }
  if (n < 0 && errno == EAGAIN) return false;
  close(read_end_);  // the tool's end is closed: nothing more
  read_end_ = -1;
  return false;
}

void PassedStream::stop_passing() {
  stopped_ = true;
  dropped_ += queue_.size();
  queue_.clear();
}

void PassedStream::flush() {
  while (!queue_.empty() && !gone_) {
    ssize_t n = -1;
    switch (kind_) {
      case Kind::kFile:
        n = write(fd_, queue_.data(), queue_.size());
        break;
      case Kind::kSocket:
        n = send(fd_, queue_.data(), queue_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::kPipe:
        // A pipe with room takes up to PIPE_BUF bytes without blocking; we
        // may not set our stream non-blocking, which would change it for
        // every program that shares it.
        if (!writable_) return;
        // One POLLOUT vouches for one write of at most PIPE_BUF bytes, so the next needs a new
        // poll: with 4096, 10000 queued bytes take three.
        writable_ = false;
        n = write(fd_, queue_.data(), std::min<size_t>(queue_.size(), PIPE_BUF));
        break;
    }
    if (n > 0) {
      queue_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      gone_ = true;  // a reader that has gone, or a stream that fails
      queue_.clear();
    }
  }
}

void PassedStream::drain(std::chrono::steady_clock::time_point until) {
  using std::chrono::milliseconds;
  for (;;) {
    while (read_end_ >= 0 && take(false)) {
    }
    // The tool has ended: what its pipe does not hold now, nobody writes.
    if (queue_.empty()) return;
    pollfd room{fd_, POLLOUT, 0};
    int ready = 0;
    while (!gone_) {
      // Recomputed from the fixed deadline each time, so interruptions do not extend it. Rounded
      // up, 0.4 ms left waits 1 ms; a past deadline gives 0, since a negative timeout would wait
      // forever.
      const auto left = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
      ready = poll(&room, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0 || (room.revents & (POLLERR | POLLHUP))) {
      // Nobody reads it: the rest is dropped rather than keep the user
      // waiting.
      gone_ = true;
      dropped_ += queue_.size();
      queue_.clear();
      while (read_end_ >= 0 && take(true)) {
      }
      return;
    }
    // flush() writes to a pipe only with this set, and on_ready() is not called here to set it.
    writable_ = true;
    flush();
  }
}

}  // namespace ondrel
