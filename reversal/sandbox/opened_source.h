// SPDX-License-Identifier: GPL-3.0-or-later
// The source as it was opened once, before the run. Every layer that lets
// the tool read it (a Landlock rule, the bind in its own root, the reads
// we open for it) names it by this descriptor and never by its name again:
// a name that is changed or swapped meanwhile leads nowhere new.

#ifndef ONDREL_REVERSAL_SANDBOX_OPENED_SOURCE_H_
#define ONDREL_REVERSAL_SANDBOX_OPENED_SOURCE_H_

#include <sys/stat.h>

#include <memory>
#include <string>

namespace ondrel {

class OpenedSource {
 public:
  // Takes `fd`, a descriptor (O_PATH will do) of the file, and closes it
  // when it goes; `status` is what fstat() said of it.
  OpenedSource(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  ~OpenedSource();
  OpenedSource(const OpenedSource&) = delete;
  OpenedSource& operator=(const OpenedSource&) = delete;

  int fd() const { return fd_; }
  // What fstat() said of it when it was opened.
  const struct stat& status() const { return status_; }
  bool is_folder() const { return S_ISDIR(status_.st_mode); }
  // Whether `other` (from fstat) is this very file: its device and inode.
  bool is(const struct stat& other) const {
    return other.st_dev == status_.st_dev && other.st_ino == status_.st_ino;
  }
  // A new open of it for reading (its own offset), close-on-exec, with
  // `extra_flags` (O_NONBLOCK, O_NOCTTY); a descriptor, or -errno.
  [[nodiscard]] int open_to_read(int extra_flags = 0) const;

 private:
  int fd_;
  struct stat status_;
};

// What `path` leads to now, following links, opened as it is with no
// question asked of it; null where it leads nowhere.
std::shared_ptr<const OpenedSource> open_as_named(const std::string& path);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_OPENED_SOURCE_H_
