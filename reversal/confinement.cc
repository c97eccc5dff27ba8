// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/confinement.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ondrel {
namespace {

// The system's kernel headers may be older than the running kernel: the
// rights of later Landlock ABIs are defined here by value and only used when
// the kernel reports that ABI.
constexpr uint64_t kAccessFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kAccessFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Every right of ABI 1 that changes the file system. Reading, listing and
// executing are never handled, so they stay allowed everywhere.
constexpr uint64_t kWriteRightsAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The ruleset attribute as of ABI 6 (the system's header knows only the
// first field); the kernel is told how much of it to read.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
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

// The Landlock ruleset: nothing in the file system may change but /dev/null
// (and, without serving of opens, what lies beneath `copy_folder`); no TCP
// from ABI 4 on; no abstract Unix sockets and no signals beyond the child's
// own domain from ABI 6 on. -1 with `error` set when it cannot be had.
int make_ruleset(int abi, bool serves_opens, const std::string& copy_folder, int& error) {
  RulesetAttr attr{};
  attr.handled_access_fs = write_rights(abi);
  size_t attr_size = offsetof(RulesetAttr, handled_access_net);
  if (abi >= 4) {
    // No rule allows any port: TCP bind and connect are refused outright.
    attr.handled_access_net = kAccessNetBindTcp | kAccessNetConnectTcp;
    attr_size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attr_size = sizeof attr;
  }
  const int ruleset_fd = syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
  if (ruleset_fd < 0) {
    error = errno;
    return -1;
  }
  const uint64_t file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? kAccessFsTruncate : 0);
  error = allow(ruleset_fd, "/dev/null", file_rights);
  if (error == 0 && !serves_opens) {
    error = allow(ruleset_fd, copy_folder.empty() ? "." : copy_folder.c_str(), write_rights(abi));
  }
  if (error != 0) {
    close(ruleset_fd);
    return -1;
  }
  return ruleset_fd;
}

using FilterContext = std::unique_ptr<void, decltype(&seccomp_release)>;

// System calls newer than the system's libseccomp, by their number, which
// is the same on every architecture for calls added since Linux 5.1.
constexpr int kFchmodat2 = 452;
constexpr int kSetxattrat = 463;
constexpr int kRemovexattrat = 466;
constexpr int kFileSetattr = 469;

// The namespace flags of clone(); CLONE_NEWTIME shares its bit with the
// exit signal there and can only be had through clone3(), refused whole.
constexpr uint32_t kNamespaceFlags[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                        CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};

// The open flags that ask for more than reading.
constexpr uint32_t kWritingOpenFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC};

// Builds the main filter with libseccomp, which knows each architecture's
// numbers and compares arguments with masks; the program is exported so
// that the child only has to load it. Calls of another architecture's
// table (a 32-bit one, or x32) end the process: they could reach the same
// kernel code under numbers the filter does not check.
std::vector<sock_filter> make_filter(bool serves_opens, int& error) {
  const FilterContext context(seccomp_init(SCMP_ACT_ALLOW), &seccomp_release);
  if (!context) {
    error = ENOMEM;
    return {};
  }
  scmp_filter_ctx ctx = context.get();
  int result = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto rule = [&](uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (result == 0) {
      result = seccomp_rule_add_array(ctx, action, call, args.size(), std::data(args));
    }
  };
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  const uint32_t deny = SCMP_ACT_ERRNO(EACCES);

  if (serves_opens) {
    for (const uint32_t flag : kWritingOpenFlags) {
      rule(SCMP_ACT_NOTIFY, SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, flag, flag)});
      rule(SCMP_ACT_NOTIFY, SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, flag, flag)});
    }
    rule(SCMP_ACT_NOTIFY, SCMP_SYS(creat));
  } else {
    // Landlock before ABI 3 cannot see truncation by an open for reading.
    constexpr uint32_t kMask = O_ACCMODE | O_TRUNC;
    rule(deny, SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kMask, O_RDONLY | O_TRUNC)});
    rule(deny, SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kMask, O_RDONLY | O_TRUNC)});
  }
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
  rule(deny, SCMP_SYS(truncate));

  rule(deny, SCMP_SYS(socket));
  for (const int call :
       {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    rule(deny, call);
  }
  // Input pushed into a terminal; the terminal's foreground taken (which
  // would stop us), its size set (which signals its foreground), its output
  // suspended (our next line would wait for good), its line discipline
  // swapped, or its opening by others refused; and file attributes changed
  // through a descriptor opened for reading. The kernel reads only the low
  // 32 bits of an ioctl's request: a filter that compared all 64 would let
  // them through with a high bit set.
  constexpr unsigned long kRefusedRequests[] = {
      TIOCSTI,           TIOCLINUX,         TIOCSPGRP,         TIOCSWINSZ,         TCXONC,
      TIOCSETD,          TIOCEXCL,          TIOCCONS,          TIOCSCTTY,          FS_IOC_SETFLAGS,
      FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR, FS_IOC_SETVERSION, FS_IOC32_SETVERSION};
  for (const unsigned long request : kRefusedRequests) {
    rule(refuse, SCMP_SYS(ioctl), {SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xffffffff, request)});
  }
  // A terminal's modes may be set, and its input flushed, through standard
  // input alone: the terminal it reads when it was given one. Any other
  // descriptor could be another terminal of the user's, opened by its path.
  constexpr unsigned long kStandardInputOnlyRequests[] = {
      TCSETS, TCSETSW, TCSETSF, TCSETA, TCSETAW, TCSETAF, TCSETS2, TCSETSW2, TCSETSF2, TCFLSH};
  for (const unsigned long request : kStandardInputOnlyRequests) {
    rule(refuse, SCMP_SYS(ioctl),
         {SCMP_A0_64(SCMP_CMP_NE, STDIN_FILENO),
          SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xffffffff, request)});
  }

  for (const int call : {SCMP_SYS(chmod),
                         SCMP_SYS(fchmod),
                         SCMP_SYS(fchmodat),
                         kFchmodat2,
                         SCMP_SYS(chown),
                         SCMP_SYS(fchown),
                         SCMP_SYS(lchown),
                         SCMP_SYS(fchownat),
                         SCMP_SYS(utime),
                         SCMP_SYS(utimes),
                         SCMP_SYS(futimesat),
                         SCMP_SYS(utimensat),
                         SCMP_SYS(setxattr),
                         SCMP_SYS(lsetxattr),
                         SCMP_SYS(fsetxattr),
                         SCMP_SYS(removexattr),
                         SCMP_SYS(lremovexattr),
                         SCMP_SYS(fremovexattr),
                         kSetxattrat,
                         kRemovexattrat,
                         kFileSetattr}) {
    // Names this architecture lacks (chmod on arm64) come back negative.
    if (call >= 0) rule(refuse, call);
  }
  for (const int call :
       {SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(unshare),
        SCMP_SYS(setns), SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd),
        SCMP_SYS(bpf), SCMP_SYS(userfaultfd), SCMP_SYS(perf_event_open)}) {
    rule(refuse, call);
  }
  // Limits, priorities and scheduling of other processes: a CPU time limit
  // set on us would end us, an idle policy starve us. The tool's own stay
  // its to set (process id 0).
  constexpr int kIoprioWhoProcess = 1;
  rule(refuse, SCMP_SYS(prlimit64), {SCMP_A0_64(SCMP_CMP_NE, 0)});
  rule(refuse, SCMP_SYS(setpriority), {SCMP_A0_64(SCMP_CMP_NE, PRIO_PROCESS)});
  rule(refuse, SCMP_SYS(setpriority), {SCMP_A1_64(SCMP_CMP_NE, 0)});
  rule(refuse, SCMP_SYS(ioprio_set), {SCMP_A0_64(SCMP_CMP_NE, kIoprioWhoProcess)});
  rule(refuse, SCMP_SYS(ioprio_set), {SCMP_A1_64(SCMP_CMP_NE, 0)});
  for (const int call : {SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                         SCMP_SYS(sched_setattr), SCMP_SYS(sched_setaffinity)}) {
    rule(refuse, call, {SCMP_A0_64(SCMP_CMP_NE, 0)});
  }
  // A lease on a file makes others' opens of it wait.
  rule(refuse, SCMP_SYS(fcntl), {SCMP_A1_64(SCMP_CMP_MASKED_EQ, 0xffffffff, F_SETLEASE)});
  // System V shared memory, queues and semaphores, and POSIX message
  // queues, reach into other processes of the user.
  for (const int call :
       {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl), SCMP_SYS(msgget), SCMP_SYS(msgsnd),
        SCMP_SYS(msgrcv), SCMP_SYS(msgctl), SCMP_SYS(semget), SCMP_SYS(semop), SCMP_SYS(semtimedop),
        SCMP_SYS(semctl), SCMP_SYS(mq_open), SCMP_SYS(mq_unlink), SCMP_SYS(mq_timedsend),
        SCMP_SYS(mq_timedreceive), SCMP_SYS(mq_notify), SCMP_SYS(mq_getsetattr)}) {
    if (call >= 0) rule(refuse, call);
  }
  for (const uint32_t flag : kNamespaceFlags) {
    rule(refuse, SCMP_SYS(clone), {SCMP_A0_32(SCMP_CMP_MASKED_EQ, flag, flag)});
  }
  // Its flags sit in memory, out of sight; the C library then uses clone().
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  if (result != 0) {
    error = -result;
    return {};
  }

  const int memory = memfd_create("ondrel-filter", MFD_CLOEXEC);
  if (memory < 0) {
    error = errno;
    return {};
  }
  std::vector<sock_filter> program;
  result = seccomp_export_bpf(ctx, memory);
  const off_t size = lseek(memory, 0, SEEK_END);
  if (result == 0 && size > 0 && size % sizeof(sock_filter) == 0) {
    program.resize(size / sizeof(sock_filter));
    if (pread(memory, program.data(), size, 0) != size) program.clear();
  }
  close(memory);
  if (program.empty()) error = result != 0 ? -result : EIO;
  return program;
}

// Signals only to the process itself, for kernels whose Landlock has no
// signal scope: kill() and the queueing calls name their target in the
// first argument (a pid_t: the low 32 bits), which must be the child's own
// process id, filled in by the child at `pid_slot`; tkill() and
// pidfd_send_signal() name threads or other processes and are refused. The
// main filter has already ended calls of other architectures.
std::vector<sock_filter> make_signal_filter(size_t& pid_slot) {
  constexpr uint32_t kFirstArgLow =
      offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kill, 6, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigqueueinfo, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_tgsigqueueinfo, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tkill, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0 /* the child's pid */, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  pid_slot = 9;
  return program;
}

// Seccomp user notification that answers with a descriptor in one step
// came with Linux 5.14; earlier kernels cannot tell us so any other way.
int user_notification_error() {
  uint32_t action = SECCOMP_RET_USER_NOTIF;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) return errno;
  utsname names;
  int major = 0;
  int minor = 0;
  if (uname(&names) != 0 || std::sscanf(names.release, "%d.%d", &major, &minor) != 2) {
    return ENOSYS;
  }
  return major > 5 || (major == 5 && minor >= 14) ? 0 : ENOSYS;
}

// Loads `program` as a seccomp filter with `flags`; what the kernel answers.
long load_filter(const std::vector<sock_filter>& program, unsigned flags) {
  const sock_fprog header{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &header);
}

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
  uint32_t action = SECCOMP_RET_ERRNO;
  if (seccomp_arch_native() != SCMP_ARCH_X86_64 && seccomp_arch_native() != SCMP_ARCH_AARCH64) {
    // The signal filter is written for these two only.
    support.seccomp_error = ENOTSUP;
  } else if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    support.seccomp_error = errno;
  }
  support.user_notification_error =
      support.seccomp_error != 0 ? support.seccomp_error : user_notification_error();
  return support;
}

Confinement::Confinement(Confinement&& other) noexcept
    : ruleset_fd(other.ruleset_fd),
      filter(std::move(other.filter)),
      serves_opens(other.serves_opens),
      signal_filter(std::move(other.signal_filter)),
      signal_filter_pid_slot(other.signal_filter_pid_slot),
      missing(other.missing) {
  other.ruleset_fd = -1;
}

Confinement::~Confinement() {
  if (ruleset_fd >= 0) close(ruleset_fd);
}

Confinement prepare_confinement(const std::string& copy_folder, const SandboxSupport& support) {
  Confinement confinement;
  Unconfined& missing = confinement.missing;
  missing.seccomp = support.seccomp_error;
  missing.user_notification =
      support.seccomp_error != 0 ? support.seccomp_error : support.user_notification_error;
  if (missing.seccomp == 0) {
    confinement.filter = make_filter(missing.user_notification == 0, missing.seccomp);
    confinement.serves_opens = !confinement.filter.empty() && missing.user_notification == 0;
    if (confinement.filter.empty()) missing.user_notification = missing.seccomp;
    if (!confinement.filter.empty() && support.landlock_abi < 6) {
      confinement.signal_filter = make_signal_filter(confinement.signal_filter_pid_slot);
    }
  }
  if (support.landlock_abi <= 0) {
    missing.landlock = support.landlock_error != 0 ? support.landlock_error : ENOSYS;
  } else {
    confinement.ruleset_fd = make_ruleset(support.landlock_abi, confinement.serves_opens,
                                          copy_folder, missing.landlock_rules);
  }
  return confinement;
}

Entered enter_confinement(Confinement& confinement, pid_t self) {
  Entered entered;
  // Before Landlock, which would refuse the write: when memory runs out,
  // the kernel ends the tool rather than the user's other programs.
  if (const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!write(fd, "1000", 4);
    close(fd);
  }
  const bool filtered = !confinement.filter.empty();
  if (confinement.ruleset_fd < 0 && !filtered) return entered;
  // Both need it, and it keeps a set-user-ID program from shedding them.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    const int error = errno;
    if (confinement.ruleset_fd >= 0) entered.failed.landlock_rules = error;
    if (filtered) entered.failed.seccomp = error;
    if (confinement.serves_opens) entered.listener_error = error;
    return entered;
  }
  if (confinement.ruleset_fd >= 0 &&
      syscall(SYS_landlock_restrict_self, confinement.ruleset_fd, 0) != 0) {
    entered.failed.landlock_rules = errno;
  }
  if (filtered) {
    const long result = load_filter(
        confinement.filter, confinement.serves_opens ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0);
    if (result < 0) {
      entered.failed.seccomp = errno;
      if (confinement.serves_opens) entered.listener_error = errno;
      return entered;
    }
    if (confinement.serves_opens) entered.listener = static_cast<int>(result);
  }
  if (!confinement.signal_filter.empty()) {
    confinement.signal_filter[confinement.signal_filter_pid_slot].k = static_cast<uint32_t>(self);
    if (load_filter(confinement.signal_filter, 0) != 0) entered.failed.seccomp = errno;
  }
  return entered;
}

std::string describe_unconfined(const std::string& program, const Unconfined& missing) {
  std::string reasons;
  const auto add = [&](const std::string& what, int error) {
    if (!reasons.empty()) reasons += "; ";
    reasons += what + " (" + std::strerror(error) + ")";
  };
  const bool opens_served = missing.seccomp == 0 && missing.user_notification == 0;
  const std::string file_changes = opens_served
                                       ? "it may change files in other ways than opening them, "
                                       : "its file writes are not limited, ";
  if (missing.landlock != 0) {
    add(file_changes + "Landlock is unavailable", missing.landlock);
  } else if (missing.landlock_rules != 0) {
    add(file_changes + "Landlock refused its rules", missing.landlock_rules);
  }
  if (missing.seccomp != 0) {
    add("its sockets, opens for writing, terminal input and signals are not limited, seccomp is "
        "unavailable",
        missing.seccomp);
  } else if (missing.user_notification != 0) {
    add("it may write anywhere beneath the copy's folder, seccomp user notification is "
        "unavailable",
        missing.user_notification);
  }
  return reasons.empty() ? reasons : program + " runs unconfined: " + reasons;
}

}  // namespace ondrel
