// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/broker.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "reversal/sandbox/readable_files.h"
#include "reversal/sandbox/root_plan.h"
#include "reversal/sandbox/syscall_filter.h"

namespace ondrel {
namespace {

// Only the first is shown; a few more are kept for whoever looks, and no
// more, whatever the tool asks for.
constexpr size_t kRefusalsKept = 16;

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (list.size() < kRefusalsKept && std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

// Newer than the system's headers (Linux 6.6): the tool, waiting on us,
// and we, answering it, are woken as one, on the same processor.
constexpr unsigned long kNotifSetFlags = SECCOMP_IOW(4, uint64_t);
constexpr uint64_t kSyncWakeUp = 1;

// An open as the tool asked for it.
struct OpenAsk {
  bool is_open;           // false for any other call
  int folder_fd;          // the folder a relative path counts from
  uint64_t path_address;  // in the tool's memory
  int flags;
  mode_t mode;
};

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

// The NUL-terminated text at `address` in the memory open on `memory`,
// read a page at a time so that a path near the end of a mapping can be
// read; false if it cannot be read or is longer than any path.
bool read_text(int memory, uint64_t address, std::string& text) {
  if (memory < 0 || address == 0) return false;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  char chunk[PATH_MAX];
  bool ended = false;
  while (!ended && text.size() < PATH_MAX) {
    const size_t wanted = std::min<uint64_t>(page - address % page, sizeof chunk);
    const ssize_t n = pread(memory, chunk, wanted, static_cast<off_t>(address));
    if (n <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', n));
    ended = end != nullptr;
    text.append(chunk, ended ? end - chunk : n);
    address += n;
  }
  return ended;
}

int open_memory(pid_t pid) {
  return open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
}

// The flags that we honour for an open of ours; -1 for an open that is not
// a plain file's.
int served_flags(int flags) {
  if (flags & (O_PATH | O_DIRECTORY | O_TMPFILE)) return -1;
  return flags & (O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_NONBLOCK | O_NOCTTY |
                  O_DSYNC | O_SYNC | O_NOFOLLOW | O_LARGEFILE);
}

// What we open for the tool: our descriptor, or -errno; whether the ask was
// one we refuse (to write, or to read), whether the descriptor stays with
// its owner, and whether it is a named pipe that the tool would wait on
// for a writer (opened without waiting here).
struct Opened {
  int fd;
  Broker::Refusal refusal;
  bool owned_elsewhere;
  bool waits_for_writer = false;
};

// The real path of what `fd` names; "" if it has none (a deleted file).
std::string real_path_of(int fd) {
  char path[PATH_MAX];
  const ssize_t n =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return "";
  const std::string real(path, n);
  return real.ends_with(" (deleted)") ? "" : real;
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

// Opens `path` for reading as the tool asked, if `readable` lets it read
// what the path names and the tool's own rights would. What is checked is
// what we opened, and handed on: a path that the tool changes meanwhile
// cannot lead elsewhere.
Opened open_to_read(const std::string& path, int asked_flags, const ReadableFiles& readable,
                    pid_t tool) {
  // O_TMPFILE holds O_DIRECTORY's bit: a folder opened as one is no
  // unnamed file.
  if ((asked_flags & O_PATH) != 0 || (asked_flags & O_TMPFILE) == O_TMPFILE) {
    return {-EACCES, Broker::Refusal::kRead, false};
  }
  const WithoutCapabilities as_the_tool;
  if (!as_the_tool.lowered()) return {-EACCES, Broker::Refusal::kRead, false};
  const int flags =
      O_RDONLY | O_CLOEXEC | (asked_flags & (O_NONBLOCK | O_NOCTTY | O_DIRECTORY | O_LARGEFILE));
  // Its own /proc entry, which it names as its "self", ours here.
  constexpr std::string_view kOwnEntry = "/proc/self/";
  if (path.starts_with(kOwnEntry)) {
    const std::string name = path.substr(kOwnEntry.size());
    const auto& own = readable.own_proc_files;
    if (std::find(own.begin(), own.end(), name) == own.end()) {
      return {-EACCES, Broker::Refusal::kRead, false};
    }
    const int fd = open(("/proc/" + std::to_string(tool) + "/" + name).c_str(), flags);
    return {fd >= 0 ? fd : -errno, Broker::Refusal::kNone, false};
  }
  const int found = open(path.c_str(), O_PATH | O_CLOEXEC | (asked_flags & O_NOFOLLOW));
  if (found < 0) return {-errno, Broker::Refusal::kNone, false};
  Opened opened{-EACCES, Broker::Refusal::kRead, false};
  if (readable.allows(real_path_of(found))) {
    // A named pipe's open waits for a writer, which would hold us, and the
    // window, for as long: opened at once, it is answered once it has one.
    const int fd = open(("/proc/self/fd/" + std::to_string(found)).c_str(), flags | O_NONBLOCK);
    opened = {fd >= 0 ? fd : -errno, Broker::Refusal::kNone, false};
    struct stat status;
    if (fd >= 0 && (flags & O_NONBLOCK) == 0) {
      opened.waits_for_writer = fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  close(found);
  return opened;
}

Opened open_for_tool(const OpenAsk& ask, const std::string& path, const ToolFiles& files,
                     const ReadableFiles* readable, pid_t tool) {
  const bool from_working_directory = path.starts_with('/') || ask.folder_fd == AT_FDCWD;
  const bool writes = (ask.flags & O_ACCMODE) != O_RDONLY || (ask.flags & (O_CREAT | O_TRUNC));
  if (!writes && readable != nullptr) {
    // A path from a folder it holds open counts from that folder, which its
    // descriptor's link names (what is opened is checked all the same).
    return open_to_read(from_working_directory ? path
                                               : "/proc/" + std::to_string(tool) + "/fd/" +
                                                     std::to_string(ask.folder_fd) + "/" + path,
                        ask.flags, *readable, tool);
  }
  const int flags = served_flags(ask.flags);
  if (flags < 0 || !from_working_directory) {
    return {-EACCES, writes ? Broker::Refusal::kWrite : Broker::Refusal::kRead, false};
  }
  if (path == files.copy_path) {
    return {files.open_copy(flags, ask.mode & 0777), Broker::Refusal::kNone, true};
  }
  if (path == "/dev/null") {
    const int fd = open("/dev/null", flags | O_CLOEXEC);
    return {fd >= 0 ? fd : -errno, Broker::Refusal::kNone, false};
  }
  return {-EACCES, writes ? Broker::Refusal::kWrite : Broker::Refusal::kRead, false};
}

seccomp_notif_sizes notification_sizes() {
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
    sizes = {sizeof(seccomp_notif), sizeof(seccomp_notif_resp), sizeof(seccomp_data)};
  }
  return sizes;
}

// Answers request `id` with `error` (-errno).
void answer(int listener, uint64_t id, int error) {
  seccomp_notif_resp response{};
  response.id = id;
  response.error = error;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

// Whether clone() with `flags` starts a thread of the caller's, the only
// kind the filter lets reach us.
bool starts_thread(uint64_t flags) {
  return (flags & (CLONE_THREAD | CLONE_VM | kEveryNamespace)) == (CLONE_THREAD | CLONE_VM);
}

// Lets the call go ahead as the tool made it.
void let_through(int listener, uint64_t id) {
  seccomp_notif_resp response{};
  response.id = id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace

int most_threads() {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  return 64 + 4 * static_cast<int>(std::max(processors, 1L));
}

Broker::Broker(int listener, pid_t pid, const ToolFiles& files, const ReadableFiles* readable)
    : listener_(listener), pid_(pid), files_(files), readable_(readable) {
  // An older kernel refuses it, and the answers only take longer.
  ioctl(listener_, kNotifSetFlags, kSyncWakeUp);
}

Broker::~Broker() {
  for (const WaitingOpen& open : waiting_) close(open.fd);
  if (memory_ >= 0) close(memory_);
  if (listener_ >= 0) close(listener_);
}

std::vector<pollfd> Broker::watched() const {
  std::vector<pollfd> fds;
  if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
  for (const WaitingOpen& open : waiting_) fds.push_back({open.fd, POLLIN, 0});
  return fds;
}

bool Broker::on_ready(const pollfd& ready) {
  if (ready.fd < 0) return false;
  if (ready.fd == listener_) {
    if (ready.revents & POLLIN) serve_one();
    return true;
  }
  const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const WaitingOpen& open) { return open.fd == ready.fd; });
  if (waiting == waiting_.end()) return false;
  // A writer wrote, or came and went: the tool's open would have returned.
  if (ready.revents != 0) {
    hand_over(waiting->id, waiting->fd, waiting->newfd_flags);
    close(waiting->fd);
    waiting_.erase(waiting);
  }
  return true;
}

bool Broker::hand_over(uint64_t id, int fd, uint32_t newfd_flags) {
  seccomp_notif_addfd handover{};
  handover.id = id;
  handover.flags = SECCOMP_ADDFD_FLAG_SEND;
  handover.srcfd = static_cast<uint32_t>(fd);
  handover.newfd_flags = newfd_flags;
  // When it cannot be handed over (the tool at its descriptor limit), the
  // open fails with that error; if the asking thread is gone, nobody waits
  // for an answer.
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &handover) >= 0) return true;
  if (errno != ENOENT) answer(listener_, id, -errno);
  return false;
}

void Broker::serve_one() {
  const Answered answered = answer_one();
  switch (answered.outcome) {
    case Outcome::kForbidden:
      refused_.other_file_written = true;
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Outcome::kReadRefused:
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Outcome::kCallRefused:
      add_once(refused_.calls, system_call_name(answered.call));
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Outcome::kBroken:
      // Closed, the listener answers whatever waits with ENOSYS.
      close(listener_);
      listener_ = -1;
      break;
    case Outcome::kNotOpened:
      // A real ffmpeg asks for its copy once, and the C library looks for
      // a few files that are not there; each answer costs us.
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Outcome::kOpened:
      refused_.too_many_opens = ++opens_served_ >= kMostOpensServed;
      break;
    case Outcome::kNone:
    case Outcome::kThreadStarted:
      break;
  }
}

bool Broker::read_path(pid_t asking, uint64_t address, std::string& path) {
  // Its threads share one memory, open once for the run; a program that
  // replaced itself by exec has another, opened anew.
  if (memory_ < 0) memory_ = open_memory(pid_);
  if (read_text(memory_, address, path)) return true;
  if (memory_ >= 0) close(memory_);
  memory_ = open_memory(asking);
  path.clear();
  return read_text(memory_, address, path);
}

Broker::Answered Broker::answer_one() {
  // The kernel may know larger structures than our headers do.
  static const seccomp_notif_sizes sizes = notification_sizes();
  std::vector<uint64_t> request_space(
      (std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)) + 7) / 8);
  auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());

  while (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
    if (errno == ENOENT) return {};  // the asking thread was ended meanwhile
    if (errno != EINTR) return {Outcome::kBroken};
  }
  if (request->data.nr == SYS_clone && starts_thread(request->data.args[0])) {
    // Its flags are a value, not memory the tool could change after our
    // look: letting the call go ahead is safe.
    if (threads_started_ < most_threads()) {
      ++threads_started_;
      let_through(listener_, request->id);
      return {Outcome::kThreadStarted};
    }
    answer(listener_, request->id, -EAGAIN);
    refused_.threads_past_bound = true;
    return {Outcome::kCallRefused, request->data.nr};
  }
  const OpenAsk ask = ask_of(request->data);
  if (!ask.is_open) {
    // Not on its list: refused as a kernel without the call would.
    answer(listener_, request->id, -ENOSYS);
    return {Outcome::kCallRefused, request->data.nr};
  }
  std::string path;
  const bool path_read = read_path(static_cast<pid_t>(request->pid), ask.path_address, path);
  // The process might have been replaced by another with the same id
  // while we read its memory: only a request still waiting is answered.
  if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request->id) != 0) return {};

  const Opened opened = path_read ? open_for_tool(ask, path, files_, readable_, pid_)
                                  : Opened{-EACCES, Refusal::kWrite, false};
  const uint32_t newfd_flags = ask.flags & O_CLOEXEC;
  if (opened.waits_for_writer) {
    waiting_.push_back({request->id, opened.fd, newfd_flags});
    return {Outcome::kOpened};
  }
  if (opened.fd >= 0) {
    hand_over(request->id, opened.fd, newfd_flags);
    if (!opened.owned_elsewhere) close(opened.fd);
    return {Outcome::kOpened};
  }
  answer(listener_, request->id, opened.fd);
  switch (opened.refusal) {
    case Refusal::kWrite:
      return {Outcome::kForbidden};
    case Refusal::kRead:
      return {Outcome::kReadRefused};
    case Refusal::kNone:
      break;
  }
  return {Outcome::kNotOpened};
}

}  // namespace ondrel
