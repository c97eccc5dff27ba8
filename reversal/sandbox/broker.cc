// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/broker.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "reversal/sandbox/root_plan.h"
#include "reversal/sandbox/served_open.h"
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

void let_first_exec_through(int listener, int report_fd) {
  static const seccomp_notif_sizes sizes = notification_sizes();
  std::vector<uint64_t> request_space(
      (std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)) + 7) / 8);
  auto* request = reinterpret_cast<seccomp_notif*>(request_space.data());
  for (;;) {
    pollfd watched[] = {{listener, POLLIN, 0}, {report_fd, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((watched[0].revents & POLLIN) == 0) return;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    // Nothing but the child itself is filtered yet, and it runs our code
    // alone, one thread, with an argument vector of ours.
    if (request->data.nr == SYS_execve) {
      let_through(listener, request->id);
      return;
    }
    answer(listener, request->id, -ENOSYS);
  }
}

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
                                  : Opened{-EACCES, OpenRefusal::kWrite, false};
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
    case OpenRefusal::kWrite:
      return {Outcome::kForbidden};
    case OpenRefusal::kRead:
      return {Outcome::kReadRefused};
    case OpenRefusal::kNone:
      break;
  }
  return {Outcome::kNotOpened};
}

}  // namespace ondrel
