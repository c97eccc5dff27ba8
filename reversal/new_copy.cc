// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/new_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ondrel {
namespace {

// "." and the copy's name and a random suffix, in `folder`: hidden in a
// listing, and plainly the copy's when found after a crash.
std::string hidden_name(const std::string& folder, const std::string& name) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  (void)!getrandom(random, sizeof random, 0);
  std::string suffix;
  for (const unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return (folder == "/" ? "/" : folder + "/") + "." + name + "." + suffix;
}

// Runs `make` on fresh hidden names until one is free; its result.
template <typename Make>
int with_free_hidden_name(const std::string& folder, const std::string& name, std::string& chosen,
                          Make make) {
  for (int tries = 0; tries < 100; ++tries) {
    chosen = hidden_name(folder, name);
    const int result = make(chosen);
    if (result >= 0 || errno != EEXIST) return result;
  }
  errno = EEXIST;
  return -1;
}

// Where the file system has no unnamed files, or the kernel none at all.
bool unnamed_files_refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

NewCopy::NewCopy(std::string path, Staging staging) : path_(std::move(path)), staging_(staging) {
  existed_ = lstat(path_.c_str(), &existing_) == 0;
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    folder_ = ".";
    name_ = path_;
  } else {
    folder_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
}

NewCopy::~NewCopy() { discard(); }

int NewCopy::open_for_tool(int flags, mode_t mode) {
  report_.asked = true;
  const int error = make_for_tool(flags, mode);
  if (error != 0) {
    report_.open_error = error;
    return -error;
  }
  return fd_;
}

int NewCopy::make_for_tool(int flags, mode_t mode) {
  // The tool opens its output once; a second writer would share the file.
  if (fd_ >= 0) return EBUSY;
  const int access = flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) return EACCES;
  struct stat status;
  const bool exists = lstat(path_.c_str(), &status) == 0;
  // A path that could not be named (too long, a folder missing or not
  // searchable) fails now, as an open of it would, not after the work.
  if (!exists && errno != ENOENT) return errno;
  if (exists && (flags & O_EXCL)) return EEXIST;
  // Only a copy that was there before the run can be the one the user
  // agreed to overwrite; one that appeared since is another program's.
  replaces_ = exists && existed_;
  if (stat(path_.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return EISDIR;
    // A copy the user may not write stays as it is, as an open would leave it.
    if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  if (!exists && !(flags & O_CREAT)) return ENOENT;

  const int kept_flags = access | O_CLOEXEC | (flags & (O_APPEND | O_DSYNC | O_SYNC));
  int fd = -1;
  if (staging_ == Staging::kUnnamed) {
    fd = open(folder_.c_str(), O_TMPFILE | kept_flags, mode & 0666);
  }
  if (staging_ == Staging::kHiddenNameOnly || (fd < 0 && unnamed_files_refused(errno))) {
    fd = with_free_hidden_name(folder_, name_, hidden_path_, [&](const std::string& candidate) {
      return open(candidate.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | kept_flags, mode & 0666);
    });
    if (fd < 0) hidden_path_.clear();
  }
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int NewCopy::keep() {
  if (fd_ < 0) return report_.keep_error = ENOENT;
  int result = 0;
  if (hidden_path_.empty()) {
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_);
    if (!replaces_) {
      // Fails with EEXIST if another file took the name meanwhile.
      result = linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    } else if (!still_the_one_that_existed()) {
      errno = EEXIST;
      result = -1;
    } else {
      std::string linked;
      result = with_free_hidden_name(folder_, name_, linked, [&](const std::string& candidate) {
        return linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
      });
      if (result == 0 && rename(linked.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        unlink(linked.c_str());
        errno = error;
        result = -1;
      }
    }
  } else if (replaces_ && !still_the_one_that_existed()) {
    errno = EEXIST;
    result = -1;
  } else if (replaces_) {
    result = rename(hidden_path_.c_str(), path_.c_str());
  } else {
    result = renameat2(AT_FDCWD, hidden_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot rename without replacing: look first.
      struct stat status;
      if (lstat(path_.c_str(), &status) == 0) {
        errno = EEXIST;
      } else {
        result = rename(hidden_path_.c_str(), path_.c_str());
      }
    }
  }
  if (result != 0) {
    report_.keep_error = errno;
    discard();
    return report_.keep_error;
  }
  hidden_path_.clear();
  close(fd_);
  fd_ = -1;
  return 0;
}

bool NewCopy::still_the_one_that_existed() const {
  struct stat now;
  return lstat(path_.c_str(), &now) == 0 && now.st_dev == existing_.st_dev &&
         now.st_ino == existing_.st_ino && now.st_ctim.tv_sec == existing_.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == existing_.st_ctim.tv_nsec;
}

void NewCopy::discard() {
  if (!hidden_path_.empty()) unlink(hidden_path_.c_str());
  hidden_path_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace ondrel
