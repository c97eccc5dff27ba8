// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/namespace_settings.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace ondrel {
namespace {

// The first line of the setting at `path`, or "" where there is none.
std::string setting(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

NamespaceSettings read_namespace_settings() {
  NamespaceSettings settings{
      .max_user_namespaces = setting("/proc/sys/user/max_user_namespaces"),
      .unprivileged_userns_clone = setting("/proc/sys/kernel/unprivileged_userns_clone"),
      .apparmor_restricts = setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns"),
      .apparmor_label = setting("/proc/self/attr/apparmor/current"),
      .root = geteuid() == 0,
  };
  // Kernels before 5.8 show the one security module's label here.
  if (settings.apparmor_label.empty()) settings.apparmor_label = setting("/proc/self/attr/current");
  return settings;
}

NoOwnRoot why_no_own_root(const NamespaceSettings& settings, int error, bool made) {
  if (settings.max_user_namespaces == "0") return NoOwnRoot::kSwitchedOff;
  if (!settings.root && settings.unprivileged_userns_clone == "0") {
    return NoOwnRoot::kOrdinaryUsers;
  }
  // Unconfined programs are restricted; a profile of ours that grants
  // them shows as our label.
  if (!settings.root && settings.apparmor_restricts == "1" &&
      settings.apparmor_label == "unconfined") {
    return NoOwnRoot::kAppArmor;
  }
  if (error == 0) return NoOwnRoot::kNotRefused;
  if (made) return NoOwnRoot::kNoRights;
  switch (error) {
    case ENOSPC:
      return NoOwnRoot::kTooMany;
    case EINVAL:
    case ENOSYS:
      return NoOwnRoot::kNoKernelSupport;
    default:
      return NoOwnRoot::kPolicy;
  }
}

int error_for(NoOwnRoot why) {
  switch (why) {
    case NoOwnRoot::kNotRefused:
      return 0;
    case NoOwnRoot::kSwitchedOff:
    case NoOwnRoot::kTooMany:
      return ENOSPC;
    case NoOwnRoot::kNoKernelSupport:
      return ENOSYS;
    default:
      return EPERM;
  }
}

}  // namespace ondrel
