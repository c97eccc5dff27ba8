// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/wait_for_end.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace ondrel {

Deadline::Deadline(rlim_t seconds)
    : unlimited_(seconds == RLIM_INFINITY),
      at_(std::chrono::steady_clock::now() +
          std::chrono::seconds(unlimited_ ? 0 : static_cast<int64_t>(seconds))) {}

WaitEnd wait_for_end(pid_t pid, pid_t tool, Broker* broker, TerminalRelay& relay,
                     const Deadline& deadline) {
  // Without a pidfd (out of descriptors), look at the child now and then.
  const int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto ended = [&] {
    siginfo_t info{};
    return waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const auto end_it = [&] {
    if (tool != pid) kill(tool, SIGKILL);
    kill(pid, SIGKILL);
  };
  bool killed = false;
  bool out_of_time = false;
  bool wrote_too_much = false;
  for (;;) {
    std::vector<pollfd> watched = {{child, POLLIN, 0}};
    if (broker != nullptr) {
      for (const pollfd& served : broker->watched()) watched.push_back(served);
    }
    for (const pollfd& relayed : relay.watched()) watched.push_back(relayed);
    // A shell brings a job that runs in the background to the foreground
    // without a signal (fg after bg): the relay looks now and then.
    int period = child >= 0 ? deadline.period() : 100;
    if (relay.waits_for_foreground() && (period < 0 || period > 250)) period = 250;
    if (poll(watched.data(), watched.size(), period) < 0) {
      if (errno == EINTR) continue;
      // Nobody could answer its requests any more: it would wait for good.
      end_it();
      killed = true;
      break;
    }
    for (size_t i = 1; i < watched.size(); ++i) {
      if (broker == nullptr || !broker->on_ready(watched[i])) relay.on_ready(watched[i]);
    }
    relay.pass_keys();
    if ((relay.interrupted() || relay.quit_typed()) && !killed) {
      // Nothing of a run the user stopped is kept: no need to let it finish.
      end_it();
      killed = true;
    }
    if (broker != nullptr && (broker->refused().too_many || broker->refused().too_many_opens) &&
        !killed) {
      // Looping on a refusal or an open: it would keep us answering for good.
      end_it();
      killed = true;
    }
    if (!killed && relay.wrote_too_much()) {
      // Its messages would fill the disk under the log they go to.
      end_it();
      killed = true;
      wrote_too_much = true;
    }
    if (!killed && deadline.passed()) {
      // Stopped, waiting for good, or sipping its time, with nobody to
      // stop it but us.
      end_it();
      killed = true;
      out_of_time = true;
    }
    if (child >= 0 ? (watched[0].revents & POLLIN) != 0 : ended()) break;
  }
  if (child >= 0) close(child);
  relay.drain();
  return {.killed = killed, .out_of_time = out_of_time, .wrote_too_much = wrote_too_much};
}

}  // namespace ondrel
