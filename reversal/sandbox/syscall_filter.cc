// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/syscall_filter.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "reversal/sandbox/root_plan.h"

namespace ondrel {
namespace {

using FilterContext = std::unique_ptr<void, decltype(&seccomp_release)>;

// The system calls a decoder makes, as measured with strace over ffmpeg
// reversing WAV, MP3, M4A, FLAC, Ogg, Opus, Matroska and MP4, and answering
// its overwrite question on a terminal; with the calls that the C library
// of another system, or another version of ffmpeg, makes for the same
// things (open for openat, stat and statx for newfstatat, poll for ppoll,
// the vectored reads and writes...), and those a shell needs to run a
// script of builtins. Names this architecture lacks are left out.
constexpr std::string_view kAllowedCalls[] = {
    // memory
    "brk munmap mremap madvise mlock munlock msync mincore get_mempolicy set_mempolicy mbind",
    // threads and their synchronisation, and becoming the program
    "futex set_robust_list get_robust_list set_tid_address rseq sched_yield sched_getaffinity "
    "sched_getparam sched_getscheduler sched_get_priority_max sched_get_priority_min membarrier "
    "exit exit_group arch_prctl",
    // signals (their targets are checked apart: Landlock's scope or the signal filter)
    "rt_sigaction rt_sigprocmask rt_sigreturn rt_sigpending rt_sigsuspend rt_sigtimedwait "
    "sigaltstack kill tgkill restart_syscall",
    // time
    "clock_gettime clock_getres clock_nanosleep nanosleep gettimeofday time",
    // open descriptors
    "read write readv writev pread64 pwrite64 preadv pwritev preadv2 pwritev2 lseek close dup "
    "dup2 dup3 fsync fdatasync ftruncate fadvise64 poll ppoll select pselect6 "
    "getdents64",
    // looking up files
    "access faccessat faccessat2 stat lstat fstat newfstatat statx statfs fstatfs readlink "
    "readlinkat getcwd umask",
    // about itself
    "getpid getppid gettid getuid geteuid getgid getegid getresuid getresgid getgroups getpgrp "
    "getrusage getrandom uname sysinfo getpriority getrlimit",
};
// Newer than the system's libseccomp, by their number, which is the same on
// every architecture for calls added since Linux 5.1: the loader of newer C
// libraries seals its mappings and makes shadow stacks.
constexpr int kMapShadowStack = 453;
constexpr int kMseal = 462;

// ioctl requests a decoder's standard streams get: whether one is a
// terminal, its size and foreground, what waits in it, close-on-exec and
// non-blocking. Compared on the low 32 bits, which are all the kernel reads.
constexpr unsigned long kAllowedRequests[] = {TCGETS,   TCGETS2, TIOCGWINSZ, TIOCGPGRP,
                                              FIONREAD, FIOCLEX, FIONCLEX,   FIONBIO};
// Setting the modes of the terminal it reads, to read single keys: on
// standard input alone, and only when that is the user's terminal.
constexpr unsigned long kTerminalModeRequests[] = {TCSETS,   TCSETSW,  TCSETSF, TCSETS2,
                                                   TCSETSW2, TCSETSF2, TCFLSH};
// fcntl commands without an owner, a signal, a lease or a notification.
constexpr int kAllowedFcntl[] = {F_DUPFD,     F_DUPFD_CLOEXEC, F_GETFD,      F_SETFD,
                                 F_GETFL,     F_GETLK,         F_SETLK,      F_SETLKW,
                                 F_OFD_GETLK, F_OFD_SETLK,     F_OFD_SETLKW, F_GETPIPE_SZ};
// prctl options: naming its threads and mappings, reading its bounding set.
constexpr int kAllowedPrctl[] = {PR_SET_NAME, PR_GET_NAME, PR_CAPBSET_READ, PR_GET_DUMPABLE,
                                 0x53564d41 /* PR_SET_VMA */};

}  // namespace

// Builds the filter with libseccomp, which knows each architecture's
// numbers and compares arguments with masks; the program is exported so
// that the child only has to load it. Every call not listed is refused
// with ENOSYS (so that the C library falls back where it can); where opens
// are served, it is sent to us first, to be named in the error box. Calls
// of another architecture's table (a 32-bit one, or x32) end the process:
// they could reach the same kernel code under numbers the filter does not
// check.
std::vector<sock_filter> make_filter(const FilterPlan& plan, int& error) {
  const uint32_t refuse = plan.serves_opens ? SCMP_ACT_NOTIFY : SCMP_ACT_ERRNO(ENOSYS);
  const FilterContext context(seccomp_init(refuse), &seccomp_release);
  if (!context) {
    error = ENOMEM;
    return {};
  }
  scmp_filter_ctx ctx = context.get();
  int result = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  const auto rule = [&](uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    // Names this architecture lacks come back negative; a rule that says
    // what the default says is refused by libseccomp, and not needed.
    if (result == 0 && call >= 0 && action != refuse) {
      result = seccomp_rule_add_array(ctx, action, call, args.size(), std::data(args));
    }
  };
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    rule(SCMP_ACT_ALLOW, call, args);
  };
  // Where we open what it reads, the links of other processes' /proc
  // entries (their folders and open files) would still show.
  const auto refused_quietly = [&](std::string_view name) {
    return plan.serves_reads && (name == "readlink" || name == "readlinkat");
  };
  for (const std::string_view group : kAllowedCalls) {
    for (size_t start = 0; start < group.size();) {
      const size_t end = std::min(group.find(' ', start), group.size());
      const std::string name(group.substr(start, end - start));
      const int call = seccomp_syscall_resolve_name(name.c_str());
      if (refused_quietly(name)) {
        rule(SCMP_ACT_ERRNO(ENOSYS), call);
      } else {
        allow(call);
      }
      start = end + 1;
    }
  }
  allow(kMapShadowStack);
  allow(kMseal);
  // Becoming the program. Where its calls come to us, its one execve does
  // too, and we let that one through (let_first_exec_through(), broker.h)
  // and refuse any after it: a second program would run outside our
  // reach, and the kernel reads the file it executes without asking us.
  if (!plan.serves_opens) allow(SCMP_SYS(execve));

  // Opens for reading go ahead: Landlock decides what may be read. Every
  // open that asks to write, create or truncate is sent to us where we
  // serve them (broker.h), and we open the copy; otherwise Landlock
  // decides that too, but it cannot see truncation by an open for reading
  // before ABI 3.
  // Where nothing else decides what it reads, we do.
  constexpr uint32_t kReading = O_ACCMODE | O_CREAT | O_TRUNC;
  if (!plan.serves_reads) {
    allow(SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, kReading, O_RDONLY)});
    allow(SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, kReading, O_RDONLY)});
  }
  if (!plan.serves_opens) {
    allow(SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_WRONLY)});
    allow(SCMP_SYS(open), {SCMP_A1_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_RDWR)});
    allow(SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_WRONLY)});
    allow(SCMP_SYS(openat), {SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ACCMODE, O_RDWR)});
    allow(SCMP_SYS(creat));
  }
  // Their flags sit in memory, out of sight; the C library then uses the
  // plain calls. Refused as a kernel without them would, and not reported:
  // the C library tries them first every time.
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
  rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));

  // Threads only: a process it started could outlive us, and fork and
  // vfork are not listed. Where we serve its requests, every clone comes to
  // us, and we count its threads (broker.h).
  constexpr uint64_t kThread = CLONE_THREAD | CLONE_VM;
  if (!plan.serves_opens) {
    allow(SCMP_SYS(clone), {SCMP_A0_64(SCMP_CMP_MASKED_EQ, kThread | kEveryNamespace, kThread)});
  }
  // Writable and executable at once is what no loader needs.
  const scmp_arg_cmp not_executable = SCMP_A2_32(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0);
  const scmp_arg_cmp executable_only =
      SCMP_A2_32(SCMP_CMP_MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC);
  allow(SCMP_SYS(mprotect), {not_executable});
  allow(SCMP_SYS(mprotect), {executable_only});
  // Memory that its data limit counts: a file's pages, or private anonymous
  // memory, droppable too (the C library of Debian 13 keeps its random
  // numbers' state in such memory, which the kernel may free under
  // pressure; it is private, and counted as any other). Shared anonymous
  // memory and stacks that grow down escape the limit; no decoder asks for
  // them.
  constexpr uint32_t kMapType = 0x0f;       // MAP_SHARED, MAP_PRIVATE, MAP_SHARED_VALIDATE, ...
  constexpr uint32_t kMapDroppable = 0x08;  // Linux 6.11; not in every system's headers
  const scmp_arg_cmp of_a_file = SCMP_A3_32(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS | MAP_GROWSDOWN, 0);
  const auto anonymous = [](uint32_t type) {
    return SCMP_A3_32(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS | MAP_GROWSDOWN | kMapType,
                      MAP_ANONYMOUS | type);
  };
  for (const scmp_arg_cmp& protection : {not_executable, executable_only}) {
    allow(SCMP_SYS(mmap), {protection, of_a_file});
    allow(SCMP_SYS(mmap), {protection, anonymous(MAP_PRIVATE)});
    allow(SCMP_SYS(mmap), {protection, anonymous(kMapDroppable)});
  }
  constexpr uint64_t kLow32 = 0xffffffff;
  for (const unsigned long request : kAllowedRequests) {
    allow(SCMP_SYS(ioctl), {SCMP_A1_64(SCMP_CMP_MASKED_EQ, kLow32, request)});
  }
  if (plan.reads_terminal) {
    for (const unsigned long request : kTerminalModeRequests) {
      allow(SCMP_SYS(ioctl), {SCMP_A0_32(SCMP_CMP_EQ, STDIN_FILENO),
                              SCMP_A1_64(SCMP_CMP_MASKED_EQ, kLow32, request)});
    }
  }
  for (const int command : kAllowedFcntl) {
    allow(SCMP_SYS(fcntl), {SCMP_A1_32(SCMP_CMP_EQ, static_cast<uint32_t>(command))});
  }
  // Its flags, but never O_ASYNC, which signals the descriptor's owner.
  allow(SCMP_SYS(fcntl),
        {SCMP_A1_32(SCMP_CMP_EQ, F_SETFL), SCMP_A2_32(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
  for (const int option : kAllowedPrctl) {
    allow(SCMP_SYS(prctl), {SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(option))});
  }
  // Its own limits, priority and processors (process id 0): another's
  // CPU time limit set by it would end that process.
  allow(SCMP_SYS(prlimit64), {SCMP_A0_32(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(setpriority), {SCMP_A0_32(SCMP_CMP_EQ, PRIO_PROCESS), SCMP_A1_32(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(sched_setaffinity), {SCMP_A0_32(SCMP_CMP_EQ, 0)});
  // The child hands us the listener before it becomes the program.
  allow(SCMP_SYS(sendmsg), {SCMP_A0_32(SCMP_CMP_EQ, static_cast<uint32_t>(plan.report_fd))});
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

int seccomp_error() {
  // The signal filter is written for these two only.
  if (seccomp_arch_native() != SCMP_ARCH_X86_64 && seccomp_arch_native() != SCMP_ARCH_AARCH64) {
    return ENOTSUP;
  }
  uint32_t action = SECCOMP_RET_ERRNO;
  return syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0 ? 0 : errno;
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

int load_filter(const std::vector<sock_filter>& program, int* listener) {
  const sock_fprog header{static_cast<unsigned short>(program.size()),
                          const_cast<sock_filter*>(program.data())};
  const long result = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                              listener != nullptr ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &header);
  if (result < 0) return errno;
  if (listener != nullptr) *listener = static_cast<int>(result);
  return 0;
}

std::string system_call_name(int number) {
  const std::unique_ptr<char, decltype(&std::free)> name(
      seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number), &std::free);
  return name ? name.get() : std::to_string(number);
}

}  // namespace ondrel
