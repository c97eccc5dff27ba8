// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/opened_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ondrel {

OpenedSource::~OpenedSource() {
  if (fd_ >= 0) close(fd_);
}

int OpenedSource::open_to_read(int extra_flags) const {
  // Through our own descriptor's link: the file itself, whatever its name
  // leads to now.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
  const int fd = open(by_descriptor.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  return fd >= 0 ? fd : -errno;
}

std::shared_ptr<const OpenedSource> open_as_named(const std::string& path) {
  if (path.empty()) return nullptr;
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  struct stat status;
  if (fd < 0) return nullptr;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<const OpenedSource>(fd, status);
}

}  // namespace ondrel
