// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/own_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace ondrel {
namespace {

// Where the child makes the root before it turns it into its root: a
// tmpfs mounted there in its own mount namespace hides nothing of anybody
// else's.
constexpr const char* kRootMadeIn = "/tmp";

// "/proc/self/fd/N": a descriptor's magic link, which a bind mount follows
// to what it names. System calls only: no formatting of the C library.
void descriptor_path(int fd, char (&path)[32]) {
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(path, kPrefix, sizeof kPrefix);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  size_t at = sizeof kPrefix - 1;
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
}

int write_whole(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  close(fd);
  return error;
}

int set_attributes(const char* path, uint64_t attributes, bool whole_tree) {
  mount_attr attr{};
  attr.attr_set = attributes;
  return syscall(SYS_mount_setattr, AT_FDCWD, path, whole_tree ? AT_RECURSIVE : 0, &attr,
                 sizeof attr) == 0
             ? 0
             : errno;
}

// Mounts what `fd` names at `part.target`, made first as a file or folder
// as it is; read-only and without set-user-ID programs but for a writable
// part, and without devices but for a device.
int mount_at(const RootPart& part, int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) {
    if (mkdir(part.target.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  } else {
    const int made = open(part.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) return errno;
    close(made);
  }
  char from[32];
  descriptor_path(fd, from);
  if (mount(from, part.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  switch (part.kind) {
    case RootPart::Kind::kShown:
      return set_attributes(part.target.c_str(),
                            MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true);
    case RootPart::Kind::kWritable:
      return set_attributes(part.target.c_str(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true);
    case RootPart::Kind::kDevice:
      return set_attributes(part.target.c_str(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, false);
    default:
      return 0;
  }
}

}  // namespace

RootFailure make_own_root(const OwnRootPlan& plan) {
  const auto failed = [](int error, bool users = false) { return RootFailure{error, users}; };
  // Its /proc files are its own user's, to write its maps in, as they
  // are for any program that did not change user (the tool is so again
  // once it executes).
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return failed(errno);
  // Its own id, and no other: the groups it is in outside cannot be
  // dropped to reach what they are refused.
  if (const int error = write_whole("/proc/self/setgroups", "deny\n"); error != 0) {
    return failed(error);
  }
  if (const int error = write_whole("/proc/self/uid_map", plan.uid_map); error != 0) {
    return failed(error);
  }
  if (const int error = write_whole("/proc/self/gid_map", plan.gid_map); error != 0) {
    return failed(error);
  }
  // Nothing mounted here is seen outside, nor anything mounted outside here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(errno);

  // What it is given is found as the host names it, before the root is
  // made over kRootMadeIn, which may hold some of it.
  int from[kMostShown];
  size_t count = 0;
  RootFailure failure;
  for (const RootPart& part : plan.parts) {
    if (part.from.empty() || part.kind == RootPart::Kind::kLink) continue;
    if (count == kMostShown) return failed(E2BIG, true);
    from[count] = open(part.from.c_str(), O_PATH | O_CLOEXEC);
    if (from[count] < 0 && !(part.optional && errno == ENOENT) && failure.error == 0) {
      failure = failed(errno, part.users);
    }
    // The source that was checked, or nothing: its name may lead elsewhere
    // by now.
    struct stat status;
    if (from[count] >= 0 && part.same_as != nullptr &&
        (fstat(from[count], &status) != 0 || !part.same_as->is(status)) && failure.error == 0) {
      failure = failed(ESTALE, part.users);
    }
    ++count;
  }
  if (failure.error == 0 &&
      (mount("tmpfs", kRootMadeIn, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
       chdir(kRootMadeIn) != 0)) {
    failure = failed(errno);
  }
  size_t shown = 0;
  for (const RootPart& part : plan.parts) {
    if (failure.error != 0) break;
    const char* target = part.target.c_str();
    int error = 0;
    switch (part.kind) {
      case RootPart::Kind::kFolder:
        if (mkdir(target, 0755) != 0 && errno != EEXIST) error = errno;
        break;
      case RootPart::Kind::kPlaceholder:
        if (const int made = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); made >= 0) {
          close(made);
        } else {
          error = errno;
        }
        break;
      case RootPart::Kind::kLink:
        if (symlink(part.from.c_str(), target) != 0) error = errno;
        break;
      case RootPart::Kind::kProc:
        // Its own processes only, and none of the kernel's other files
        // where the kernel can leave them out (Linux 5.8); made while the
        // host's /proc is still seen whole, as the kernel requires.
        if (mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0 &&
            mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          error = errno;
        }
        break;
      default:
        if (from[shown] >= 0) error = mount_at(part, from[shown]);
        ++shown;
        break;
    }
    if (error != 0) failure = failed(error, part.users);
  }
  for (size_t i = 0; i < count; ++i) {
    if (from[i] >= 0) close(from[i]);
  }
  if (failure.error != 0) return failure;

  // A host name that names no machine.
  if (sethostname("localhost", 9) != 0 || setdomainname("(none)", 6) != 0) return failed(errno);
  // Nothing can be made in the root itself.
  if (const int error = set_attributes(".", MOUNT_ATTR_RDONLY, false); error != 0) {
    return failed(error);
  }
  // The new root on top of the old, which is then let go of: nothing of it
  // is reachable any more.
  if (syscall(SYS_pivot_root, ".", ".") != 0) return failed(errno);
  if (umount2(".", MNT_DETACH) != 0) return failed(errno);
  if (chdir(plan.working_directory.c_str()) != 0) return failed(errno, true);
  return {};
}

}  // namespace ondrel
