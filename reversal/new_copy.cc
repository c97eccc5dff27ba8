// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/new_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace ondrel {
namespace {

// A short fixed prefix and a random part: hidden in a listing, plainly
// ours when found after a crash, and short enough for any folder, whatever
// the length of the copy's own name.
std::string hidden_name() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[10] = {};
  (void)!getrandom(random, sizeof random, 0);
  std::string name = ".ondrel-";
  for (const unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name;
}

// Runs `make` on fresh hidden names until one is free; its result.
template <typename Make>
int with_free_hidden_name(std::string& chosen, Make make) {
  for (int tries = 0; tries < 100; ++tries) {
    chosen = hidden_name();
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

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names of the extended attributes at `path`; none where it has none
// or they cannot be listed.
std::vector<std::string> attribute_names(const std::string& path) {
  std::vector<char> list;
  for (int tries = 0; tries < 3; ++tries) {
    const ssize_t size = listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    list.resize(size);
    const ssize_t got = listxattr(path.c_str(), list.data(), list.size());
    if (got >= 0) {
      list.resize(got);
      break;
    }
    list.clear();
    if (errno != ERANGE) return {};
  }
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    names.emplace_back(list.data() + at);
    at += names.back().size() + 1;
  }
  return names;
}

// Copies the extended attribute `name` (an ACL included) from `from` onto
// `to`; false if it could not be read or set.
bool copy_attribute(const std::string& from, int to, const std::string& name) {
  std::vector<char> value;
  for (int tries = 0; tries < 3; ++tries) {
    const ssize_t size = getxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(size);
    const ssize_t got = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(got);
      return fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

}  // namespace

NewCopy::NewCopy(std::string path, CopyRules rules)
    : path_(std::move(path)), replacing_(rules.replacing), staging_(rules.staging) {
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    folder_ = ".";
    name_ = path_;
  } else {
    folder_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
  // "dir/" names the folder itself, which an open for writing refuses.
  if (name_.empty()) name_ = ".";
  // Not even read access is needed: the folder is only a place to work in.
  folder_fd_ = open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  folder_error_ = folder_fd_ < 0 ? errno : 0;
  existed_ =
      folder_fd_ >= 0 && fstatat(folder_fd_, name_.c_str(), &existing_, AT_SYMLINK_NOFOLLOW) == 0;
  if (!rules.source.empty()) {
    struct stat source;
    most_open_ = stat(rules.source.c_str(), &source) == 0 ? source.st_mode & 0666 : 0600;
  }
}

NewCopy::~NewCopy() {
  discard();
  if (folder_fd_ >= 0) close(folder_fd_);
}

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
  // Working relative to the folder would reach paths that the tool could not
  // name itself.
  if (path_.size() >= PATH_MAX) return ENAMETOOLONG;
  if (folder_error_ != 0) return folder_error_;
  struct stat status;
  const bool exists = fstatat(folder_fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  // A name that could not be made fails now, as an open of it would, not
  // after the work.
  if (!exists && errno != ENOENT) return errno;
  if (exists && (flags & O_EXCL)) return EEXIST;
  if (fstatat(folder_fd_, name_.c_str(), &status, 0) == 0) {
    if (S_ISDIR(status.st_mode)) return EISDIR;
    // A copy the user may not write stays as it is, as an open would leave it.
    if (faccessat(folder_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }
  // Without the user to answer, the tool's open of an existing copy is no
  // agreement to replace it, whatever it asked for.
  if (exists && replacing_ == Replacing::kRefused) return EEXIST;
  // Only a copy that was there before the run can be the one the user
  // agreed to overwrite; one that appeared since is another program's.
  replaces_ = exists && existed_;
  if (!exists && !(flags & O_CREAT)) return ENOENT;

  const int kept_flags = access | O_CLOEXEC | (flags & (O_APPEND | O_DSYNC | O_SYNC));
  // As cp does: a private recording gives a private copy.
  const mode_t create_mode = mode & 0666 & most_open_;
  int fd = -1;
  if (staging_ == Staging::kUnnamed) {
    fd = openat(folder_fd_, ".", O_TMPFILE | kept_flags, create_mode);
  }
  if (staging_ == Staging::kHiddenNameOnly || (fd < 0 && unnamed_files_refused(errno))) {
    fd = with_free_hidden_name(hidden_name_, [&](const std::string& candidate) {
      return openat(folder_fd_, candidate.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | kept_flags,
                    create_mode);
    });
    if (fd < 0) hidden_name_.clear();
  }
  if (fd < 0) return errno;
  fd_ = fd;
  return 0;
}

int NewCopy::keep() {
  if (fd_ < 0) return report_.keep_error = ENOENT;
  // The old copy gone meanwhile leaves a free name, which the new one takes
  // as a new copy would; another file in its place is left alone.
  const bool replacing = replaces_ && still_the_one_that_existed();
  if (replacing) take_on_what_the_old_copy_had();
  if (const int error = name_it(replacing); error != 0) {
    report_.keep_error = error;
    discard();
    return report_.keep_error;
  }
  hidden_name_.clear();
  close(fd_);
  fd_ = -1;
  return 0;
}

int NewCopy::name_it(bool replacing) {
  const char* name = name_.c_str();
  const auto error_of = [](int result) { return result == 0 ? 0 : errno; };
  if (hidden_name_.empty()) {
    const std::string unnamed = proc_path(fd_);
    // Fails with EEXIST if another file took the name meanwhile.
    if (!replacing) {
      return error_of(linkat(AT_FDCWD, unnamed.c_str(), folder_fd_, name, AT_SYMLINK_FOLLOW));
    }
    // A link cannot replace a file: a hidden name first, then a rename.
    std::string linked;
    if (with_free_hidden_name(linked, [&](const std::string& candidate) {
          return linkat(AT_FDCWD, unnamed.c_str(), folder_fd_, candidate.c_str(),
                        AT_SYMLINK_FOLLOW);
        }) != 0) {
      return errno;
    }
    if (renameat(folder_fd_, linked.c_str(), folder_fd_, name) == 0) return 0;
    const int error = errno;
    unlinkat(folder_fd_, linked.c_str(), 0);
    return error;
  }
  const char* hidden = hidden_name_.c_str();
  if (replacing) return error_of(renameat(folder_fd_, hidden, folder_fd_, name));
  if (renameat2(folder_fd_, hidden, folder_fd_, name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename without replacing: look first.
  struct stat status;
  if (fstatat(folder_fd_, name, &status, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return error_of(renameat(folder_fd_, hidden, folder_fd_, name));
}

bool NewCopy::still_the_one_that_existed() const {
  struct stat now;
  return fstatat(folder_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == existing_.st_dev && now.st_ino == existing_.st_ino &&
         now.st_ctim.tv_sec == existing_.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == existing_.st_ctim.tv_nsec;
}

void NewCopy::take_on_what_the_old_copy_had() const {
  // A link would have been written through, not replaced: its target's
  // attributes are not the link's to pass on.
  if (!S_ISREG(existing_.st_mode)) return;
  // O_PATH: the old copy may be one the user cannot read.
  const int old = openat(folder_fd_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (old < 0) return;
  struct stat status;
  if (fstat(old, &status) == 0 && status.st_dev == existing_.st_dev &&
      status.st_ino == existing_.st_ino) {
    // Each only where permitted, as an overwrite in place would keep them.
    // The group alone may be ours to give where the owner is not.
    if (fchown(fd_, status.st_uid, status.st_gid) != 0) (void)!fchown(fd_, -1, status.st_gid);
    // Writing to a file drops its set-user and set-group bits, so an
    // overwrite would not have kept them either.
    (void)!fchmod(fd_, status.st_mode & 0777);
    const std::string old_path = proc_path(old);
    for (const std::string& name : attribute_names(old_path)) {
      // Capabilities are cleared by a write too; they must not pass to new
      // content.
      if (name == "security.capability") continue;
      copy_attribute(old_path, fd_, name);
    }
  }
  close(old);
}

uint64_t NewCopy::size() const {
  struct stat status;
  if (fd_ < 0 || fstat(fd_, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

void NewCopy::discard() {
  if (!hidden_name_.empty()) unlinkat(folder_fd_, hidden_name_.c_str(), 0);
  hidden_name_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace ondrel
