// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/served_open.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string_view>

#include "reversal/sandbox/paths.h"

namespace ondrel {
namespace {

// The flags that we honour for an open of ours; -1 for an open that is not
// a plain file's.
int served_flags(int flags) {
  if (flags & (O_PATH | O_DIRECTORY | O_TMPFILE)) return -1;
  return flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_NOCTTY |
                  O_DSYNC | O_SYNC | O_NOFOLLOW | O_LARGEFILE);
}

// For as long as it lives, this thread has no effective capability, so
// that what we open for the tool we open with the tool's rights, which has
// none, not with those that root gives us. Capabilities are each thread's
// own: the rest of Ondrel keeps its.
class WithoutCapabilities {
 public:
  WithoutCapabilities() {
    __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header_, held_) != 0) return;
    bool any = false;
    for (size_t i = 0; i < std::size(held_); ++i) {
      lowered[i] = held_[i];
      lowered[i].effective = 0;
      any = any || held_[i].effective != 0;
    }
    if (!any) {
      lowered_ = true;
      return;
    }
    restore_ = lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutCapabilities() {
    if (restore_) syscall(SYS_capset, &header_, held_);
  }
  WithoutCapabilities(const WithoutCapabilities&) = delete;
  WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;

  // False where they could not be lowered: then nothing may be opened.
  bool lowered() const { return lowered_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};  // this thread
  __user_cap_data_struct held_[_LINUX_CAPABILITY_U32S_3] = {};
  bool lowered_ = false;
  bool restore_ = false;
};

// Finds `path` from `folder` (a descriptor, or AT_FDCWD) as an O_PATH
// descriptor, following ordinary links but no magic one (/proc's links to
// a process's descriptors, root or files, and so /dev/stdin and the
// like): those would lead to whatever we hold. Where the kernel cannot
// refuse them (before Linux 5.6), what was found is checked by its real
// path all the same. A descriptor, or -errno.
int find_without_magic_links(int folder, const std::string& path, int asked_flags) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | static_cast<uint64_t>(asked_flags & O_NOFOLLOW);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    fd = openat(folder, path.c_str(), O_PATH | O_CLOEXEC | (asked_flags & O_NOFOLLOW));
  }
  return fd >= 0 ? fd : -errno;
}

// Opens `path` (from `folder`) for reading as the tool asked: the source
// that was opened for it, where that is what the path finds, or what
// `readable` lets it read, as the tool's own rights would. What is checked
// is what we opened, and handed on: a path that the tool changes meanwhile
// cannot lead elsewhere.
Opened open_to_read(int folder, const std::string& path, int asked_flags,
                    const ReadableFiles& readable, const OpenedSource* source, pid_t tool) {
  // O_TMPFILE holds O_DIRECTORY's bit: a folder opened as one is no
  // unnamed file.
  if ((asked_flags & O_PATH) != 0 || (asked_flags & O_TMPFILE) == O_TMPFILE) {
    return {-EACCES, OpenRefusal::kRead, false};
  }
  const WithoutCapabilities as_the_tool;
  if (!as_the_tool.lowered()) return {-EACCES, OpenRefusal::kRead, false};
  const int flags =
      O_RDONLY | O_CLOEXEC | (asked_flags & (O_NONBLOCK | O_NOCTTY | O_DIRECTORY | O_LARGEFILE));
  // Its own /proc entry, which it names as its "self", ours here.
  constexpr std::string_view kOwnEntry = "/proc/self/";
  if (path.starts_with(kOwnEntry)) {
    const std::string name = path.substr(kOwnEntry.size());
    const auto& own = readable.own_proc_files;
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      return {-EACCES, OpenRefusal::kRead, false};
    }
    const int fd = open(("/proc/" + std::to_string(tool) + "/" + name).c_str(), flags);
    return {fd >= 0 ? fd : -errno, OpenRefusal::kNone, false};
  }
  const int found = find_without_magic_links(folder, path, asked_flags);
  if (found < 0) return {found, OpenRefusal::kNone, false};
  Opened opened{-EACCES, OpenRefusal::kRead, false};
  struct stat found_status;
  const bool is_source =
      source != nullptr && fstat(found, &found_status) == 0 && source->is(found_status);
  if (is_source || readable.allows(real_path_of(found))) {
    // A named pipe's open waits for a writer, which would hold us, and the
    // window, for as long: opened at once, it is answered once it has one.
    // The source is what was found then: the same file.
    const int fd = open(("/proc/self/fd/" + std::to_string(found)).c_str(), flags | O_NONBLOCK);
    opened = {fd >= 0 ? fd : -errno, OpenRefusal::kNone, false};
    struct stat status;
    if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
      opened.waits_for_writer = fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  close(found);
  return opened;
}

}  // namespace

OpenAsk ask_of(const seccomp_data& call) {
  const auto arg = [&](int n) { return call.args[n]; };
  // The flags, the mode and the folder are ints: the low 32 bits count.
  const auto low = [&](int n) { return static_cast<int>(static_cast<uint32_t>(arg(n))); };
  switch (call.nr) {
    case SYS_openat:
      return {true, low(0), arg(1), low(2), static_cast<mode_t>(low(3))};
#ifdef SYS_open
    case SYS_open:
      return {true, AT_FDCWD, arg(0), low(1), static_cast<mode_t>(low(2))};
#endif
#ifdef SYS_creat
    case SYS_creat:
      return {true, AT_FDCWD, arg(0), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(low(1))};
#endif
  }
  return {false, AT_FDCWD, 0, 0, 0};
}

Opened open_for_tool(const OpenAsk& ask, const std::string& path, const ToolFiles& files,
                     const ReadableFiles* readable, pid_t tool) {
  const bool from_working_directory = path.starts_with('/') || ask.folder_fd == AT_FDCWD;
  const bool writes = (ask.flags & O_ACCMODE) != O_RDONLY || (ask.flags & (O_CREAT | O_TRUNC));
  if (!writes && readable != nullptr) {
    if (from_working_directory) {
      return open_to_read(AT_FDCWD, path, ask.flags, *readable, files.source.get(), tool);
    }
    // A path from a folder it holds open counts from that folder, which we
    // find through its descriptor's link (what is opened from there is
    // checked all the same).
    const int folder =
        open(("/proc/" + std::to_string(tool) + "/fd/" + std::to_string(ask.folder_fd)).c_str(),
             O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return {-errno, OpenRefusal::kNone, false};
    const Opened opened =
        open_to_read(folder, path, ask.flags, *readable, files.source.get(), tool);
    close(folder);
    return opened;
  }
  const int flags = served_flags(ask.flags);
  if (flags < 0 || !from_working_directory) {
    return {-EACCES, writes ? OpenRefusal::kWrite : OpenRefusal::kRead, false};
  }
  if (path == files.copy_path) {
    return {files.open_copy(flags, ask.mode & 0777), OpenRefusal::kNone, true};
  }
  if (path == "/dev/null") {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    return {fd >= 0 ? fd : -errno, OpenRefusal::kNone, false};
  }
  return {-EACCES, writes ? OpenRefusal::kWrite : OpenRefusal::kRead, false};
}

}  // namespace ondrel
