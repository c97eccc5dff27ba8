// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/broker.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "reversal/confinement.h"

namespace ondrel {
namespace {

void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

Refusals serve_until_end(pid_t pid, int listener, const std::string& program,
                         const ToolFiles& files) {
  Refusals refusals;
  ToolRequests requests(listener, pid, program, files);
  // Without a pidfd (out of descriptors), look at the child now and then.
  const int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  pollfd watched[] = {{listener, POLLIN, 0}, {child, POLLIN, 0}};
  for (;;) {
    if (poll(watched, std::size(watched), child >= 0 ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      // Nobody could answer its requests any more: it would wait for good.
      kill(pid, SIGKILL);
      break;
    }
    if (watched[0].revents & POLLIN) {
      const Request request = requests.serve_one();
      switch (request.kind) {
        case Request::Kind::kForbidden:
          refusals.other_file_written = true;
          break;
        case Request::Kind::kReadRefused:
          add_once(refusals.reads, request.path);
          break;
        case Request::Kind::kCallRefused:
          add_once(refusals.calls, system_call_name(request.call));
          break;
        case Request::Kind::kBroken:
          // Closed, the listener answers whatever waits with ENOSYS.
          close(listener);
          listener = watched[0].fd = -1;
          break;
        case Request::Kind::kNone:
        case Request::Kind::kAnswered:
          break;
      }
    } else if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      watched[0].fd = -1;  // nobody left to ask
    }
    if (child >= 0 ? (watched[1].revents & POLLIN) != 0 : ended()) break;
  }
  if (child >= 0) close(child);
  if (listener >= 0) close(listener);
  return refusals;
}

}  // namespace ondrel
