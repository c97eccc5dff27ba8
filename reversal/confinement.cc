// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ondrel {
namespace {

// The system's kernel headers may be older than the running kernel: the
// rights of later Landlock ABIs are defined here by value and only used when
// the kernel reports that ABI.
constexpr uint64_t kAccessFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kAccessFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;

// Every right of ABI 1 that changes the file system. Reading, listing and
// executing are never handled, so they stay allowed everywhere.
constexpr uint64_t kWriteRightsAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The ruleset attribute as of ABI 4 (the system's header knows only the
// first field); the kernel is told how much of it to read.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
};

uint64_t write_rights(int abi) {
  uint64_t rights = kWriteRightsAbi1;
  if (abi >= 2) rights |= kAccessFsRefer;
  if (abi >= 3) rights |= kAccessFsTruncate;
  return rights;
}

// Allows `rights` beneath `path` (or on it, for a file).
int allow(int ruleset_fd, const char* path, uint64_t rights) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  int error = 0;
  if (syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    error = errno;
  }
  close(fd);
  return error;
}

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
// x32 system calls share the architecture value and carry this bit.
constexpr uint32_t kForeignCallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kForeignCallBit = 0;
#else
#define ONDREL_NO_NETWORK_FILTER 1
#endif

#ifndef ONDREL_NO_NETWORK_FILTER
// socket()'s first argument is an int: the low half of the 64-bit slot.
constexpr uint32_t kFirstArgLow =
    offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);

// Refuses internet sockets and io_uring with EACCES. A call of another
// architecture's table (a 32-bit one made from this 64-bit process) could
// reach socketcall() unchecked, so it kills the process.
const sock_filter kNetworkFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kForeignCallBit, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 6, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_enter, 5, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_register, 4, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
#endif

}  // namespace

SandboxSupport probe_sandbox_support() {
  SandboxSupport support{};
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) {
    support.landlock_abi = static_cast<int>(abi);
  } else {
    support.landlock_error = abi == 0 ? ENOSYS : errno;
  }
#ifdef ONDREL_NO_NETWORK_FILTER
  support.seccomp_error = ENOTSUP;
#else
  uint32_t action = SECCOMP_RET_ERRNO;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    support.seccomp_error = errno;
  }
#endif
  return support;
}

Confinement::Confinement(Confinement&& other) noexcept
    : ruleset_fd(other.ruleset_fd),
      filter_network(other.filter_network),
      files_error(other.files_error),
      network_error(other.network_error) {
  other.ruleset_fd = -1;
}

Confinement::~Confinement() {
  if (ruleset_fd >= 0) close(ruleset_fd);
}

Confinement prepare_confinement(const std::string& writable_folder, const SandboxSupport& support) {
  Confinement confinement;
  confinement.filter_network = support.seccomp_error == 0;
  confinement.network_error = support.seccomp_error;
  if (support.landlock_abi <= 0) {
    confinement.files_error = support.landlock_error != 0 ? support.landlock_error : ENOSYS;
    return confinement;
  }

  const int abi = support.landlock_abi;
  RulesetAttr attr{};
  attr.handled_access_fs = write_rights(abi);
  size_t attr_size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    // No rule allows any port: TCP bind and connect are refused outright.
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
    attr_size = sizeof attr;
  }
  const int ruleset_fd = syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (ruleset_fd < 0) {
    confinement.files_error = errno;
    return confinement;
  }
  const uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kAccessFsTruncate : 0);
  const std::string folder = writable_folder.empty() ? "." : writable_folder;
  int error = allow(ruleset_fd, folder.c_str(), write_rights(abi));
  if (error == 0) error = allow(ruleset_fd, "/dev/null", file_rights);
  if (error != 0) {
    close(ruleset_fd);
    confinement.files_error = error;
    return confinement;
  }
  confinement.ruleset_fd = ruleset_fd;
  return confinement;
}

ConfinementErrors enter_confinement(const Confinement& confinement) {
  ConfinementErrors errors{confinement.files_error, confinement.network_error};
  if (confinement.ruleset_fd < 0 && !confinement.filter_network) return errors;
  // Both need it, and it keeps a set-user-ID program from shedding them.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    const int error = errno;
    if (confinement.ruleset_fd >= 0) errors.files = error;
    if (confinement.filter_network) errors.network = error;
    return errors;
  }
  if (confinement.ruleset_fd >= 0 &&
      syscall(SYS_landlock_restrict_self, confinement.ruleset_fd, 0) != 0) {
    errors.files = errno;
  }
#ifndef ONDREL_NO_NETWORK_FILTER
  if (confinement.filter_network) {
    const sock_fprog program{static_cast<unsigned short>(std::size(kNetworkFilter)),
                             const_cast<sock_filter*>(kNetworkFilter)};
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) errors.network = errno;
  }
#endif
  return errors;
}

std::string describe_unconfined(const std::string& program, int files_error, int network_error) {
  std::string reasons;
  if (files_error != 0) {
    reasons += std::string("its file writes are not limited, Landlock is unavailable (") +
               std::strerror(files_error) + ")";
  }
  if (network_error != 0) {
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string("its network access is not blocked, seccomp is unavailable (") +
               std::strerror(network_error) + ")";
  }
  return reasons.empty() ? reasons : program + " runs unconfined: " + reasons;
}

}  // namespace ondrel
