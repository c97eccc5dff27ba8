// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/broker.h"

#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "reversal/confinement.h"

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

}  // namespace

Broker::Broker(int listener, pid_t pid, const ToolFiles& files)
    : listener_(listener), requests_(listener, pid, files) {
  // An older kernel refuses it, and the answers only take longer.
  ioctl(listener_, kNotifSetFlags, kSyncWakeUp);
}

Broker::~Broker() {
  if (listener_ >= 0) close(listener_);
}

void Broker::serve_one() {
  const Request request = requests_.serve_one();
  switch (request.kind) {
    case Request::Kind::kForbidden:
      refused_.other_file_written = true;
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Request::Kind::kCallRefused:
      add_once(refused_.calls, system_call_name(request.call));
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Request::Kind::kBroken:
      // Closed, the listener answers whatever waits with ENOSYS.
      close(listener_);
      listener_ = -1;
      break;
    case Request::Kind::kAnswered:
      // A real ffmpeg asks for its copy once; each answer costs us.
      refused_.too_many = ++refusal_count_ >= kMostRefusals;
      break;
    case Request::Kind::kNone:
    case Request::Kind::kThreadStarted:
      break;
  }
}

}  // namespace ondrel
