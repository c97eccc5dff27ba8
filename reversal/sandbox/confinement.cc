// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/confinement.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "reversal/sandbox/system_files.h"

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

// Every right of ABI 1 that changes the file system.
constexpr uint64_t kWriteRightsAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
// Reading, listing and running: every ABI knows them.
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadTree = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kProgramTree = kReadTree | LANDLOCK_ACCESS_FS_EXECUTE;

// The ruleset attribute as of ABI 6 (the system's header knows only the
// first field); the kernel is told how much of it to read.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// What each Landlock ABI lets us refuse, a row a version. A ruleset
// handles every right of the rows up to the running kernel's ABI, and
// whatever it handles that no rule allows is refused. A new ABI is a new
// row here, and a new row in confinement.h's table.
constexpr struct LandlockAbi {
  int version;
  uint64_t file_rights;  // over files: changing them; reading, listing, running
  uint64_t net_rights;   // over the network: no rule allows any
  uint64_t scopes;       // what may not reach beyond the tool's own domain
  size_t attr_size;      // how much of RulesetAttr it reads
} kLandlockAbis[] = {
    {1, kWriteRightsAbi1 | kProgramTree, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Linking and renaming into another folder.
    {2, kAccessFsRefer, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Truncating.
    {3, kAccessFsTruncate, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Binding and connecting TCP ports.
    {4, 0, kAccessNetBindTcp | kAccessNetConnectTcp, 0, offsetof(RulesetAttr, scoped)},
    // ioctl on devices: the filter already allows only the terminal's few.
    {5, 0, 0, 0, offsetof(RulesetAttr, scoped)},
    // Abstract Unix sockets and signals beyond its domain.
    {6, 0, 0, kScopeAbstractUnixSocket | kScopeSignal, sizeof(RulesetAttr)},
};

// What a kernel of Landlock ABI `abi` lets us refuse: its rows and those
// before, as one ruleset attribute and the size to give it.
struct Handled {
  RulesetAttr attr{};
  size_t attr_size = 0;
};
Handled handled_by(int abi) {
  Handled handled;
  for (const LandlockAbi& row : kLandlockAbis) {
    if (row.version > abi) break;
    handled.attr.handled_access_fs |= row.file_rights;
    handled.attr.handled_access_net |= row.net_rights;
    handled.attr.scoped |= row.scopes;
    handled.attr_size = row.attr_size;
  }
  return handled;
}

// The rights that change files, of those `abi` handles.
uint64_t write_rights(int abi) { return handled_by(abi).attr.handled_access_fs & ~kProgramTree; }

// Allows `rights` beneath `path` (or on it, for a file); 0 or errno. For
// the child too: system calls only.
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

// What the tool may do with `file`: run what lies in a folder of programs,
// read the rest.
uint64_t rights_of(const SystemFile& file) {
  if (file.kind == SystemFile::Kind::kPrograms) return kProgramTree;
  return file.folder ? kReadTree : kReadFile;
}

// Allows the system's files, as they are found from here: those this
// system lacks are no loss. 0 or errno. For the child too: system calls
// only.
int allow_system_files(int ruleset_fd) {
  for (const SystemFile& file : kSystemFiles) {
    if (const int error = allow(ruleset_fd, file.path, rights_of(file));
        error != 0 && error != ENOENT) {
      return error;
    }
  }
  return 0;
}

bool in_a_program_folder(const std::string& real) {
  return std::any_of(std::begin(kSystemFiles), std::end(kSystemFiles), [&](const SystemFile& file) {
    if (file.kind != SystemFile::Kind::kPrograms) return false;
    const std::string folder = real_path(file.path);
    return !folder.empty() && beneath(real, folder);
  });
}

}  // namespace

ProgramFiles program_files(const std::string& program, const std::string& source_path) {
  const std::string real = real_path(program);
  if (real.empty()) return {};
  const std::string folder = real.substr(0, std::max<size_t>(real.rfind('/'), 1));
  if (in_a_program_folder(folder)) return {};
  // A folder that holds the user's files gives the program alone: the root,
  // the home folder or one above it, or the source's folder (a build saved
  // among the downloads).
  const char* home = std::getenv("HOME");
  const std::string real_home = home != nullptr ? real_path(home) : "";
  const std::string source = source_path.empty() ? "" : real_path(source_path);
  if (folder == "/" || (!real_home.empty() && beneath(real_home, folder)) ||
      (!source.empty() && beneath(source, folder))) {
    return {real, ""};
  }
  return {real, folder};
}

namespace {

// The Landlock ruleset: reading only the system's files, the program's
// folder and the source; nothing in the file system may change but
// /dev/null (and, without serving of opens, what lies beneath the copy's
// folder); no TCP from ABI 4 on; no abstract Unix sockets and no signals
// beyond the child's own domain from ABI 6 on. -1 with `error` set when it
// cannot be had.
int make_ruleset(int abi, bool serves_opens, const ToolAccess& access, int& error) {
  const Handled handled = handled_by(abi);
  const int ruleset_fd = syscall(SYS_landlock_create_ruleset, &handled.attr, handled.attr_size, 0);
  if (ruleset_fd < 0) {
    error = errno;
    return -1;
  }
  error = allow_system_files(ruleset_fd);
  const uint64_t null_rights = (kReadFile | LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessFsTruncate) &
                               handled.attr.handled_access_fs;
  if (error == 0) error = allow(ruleset_fd, "/dev/null", null_rights);
  const ProgramFiles program = program_files(access.program, access.source_path);
  if (error == 0 && !program.file.empty()) {
    error = allow(ruleset_fd, program.file.c_str(), kReadFile | LANDLOCK_ACCESS_FS_EXECUTE);
  }
  if (error == 0 && !program.folder.empty()) {
    error = allow(ruleset_fd, program.folder.c_str(), kProgramTree);
  }
  // The source alone, not its folder: a rule on the file it names, so
  // that a link to it works and its siblings stay closed. A folder or a
  // missing file gets none, and ffmpeg is refused it as it would fail on it.
  struct stat source;
  if (error == 0 && !access.source_path.empty() && stat(access.source_path.c_str(), &source) == 0 &&
      !S_ISDIR(source.st_mode)) {
    error = allow(ruleset_fd, access.source_path.c_str(), kReadFile);
  }
  if (error == 0 && !serves_opens) {
    const std::string& folder = access.copy_folder;
    error = allow(ruleset_fd, folder.empty() ? "." : folder.c_str(), write_rights(abi));
  }
  if (error != 0) {
    close(ruleset_fd);
    return -1;
  }
  return ruleset_fd;
}

// What Landlock's rules would let it read, for us to open where nothing
// else decides it.
ReadableFiles readable_files(const ToolAccess& access) {
  ReadableFiles readable;
  const auto add = [](std::vector<std::string>& list, const std::string& path) {
    if (const std::string real = real_path(path); !real.empty()) list.push_back(real);
  };
  for (const SystemFile& file : kSystemFiles) {
    add(file.folder ? readable.folders : readable.files, file.path);
  }
  const ProgramFiles program = program_files(access.program, access.source_path);
  if (!program.file.empty()) add(readable.files, program.file);
  if (!program.folder.empty()) add(readable.folders, program.folder);
  struct stat source;
  if (!access.source_path.empty() && stat(access.source_path.c_str(), &source) == 0 &&
      !S_ISDIR(source.st_mode)) {
    add(readable.files, access.source_path);
  }
  constexpr std::string_view kOwnEntry = "/proc/self/";
  for (const std::string_view file : kOwnProcFiles) {
    readable.own_proc_files.emplace_back(file.substr(kOwnEntry.size()));
  }
  return readable;
}

using FilterContext = std::unique_ptr<void, decltype(&seccomp_release)>;

// What one run's filter allows beyond the list.
struct FilterPlan {
  bool serves_opens;
  bool serves_reads;  // opens for reading are sent to us too
  bool reads_terminal;
  int report_fd;
};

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
    "exit exit_group arch_prctl execve",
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

// Leaves nothing that exec could turn into a capability of the tool's:
// no new privileges from the file it runs, and no capability in any set.
// The bounding set can be emptied only by whoever holds CAP_SETPCAP (root,
// or the first process of its own namespaces); an ordinary user's stays
// full, and gives nothing to a program that cannot gain privileges. 0, or
// EPERM where one is left: the tool then does not run. System calls only.
int drop_privileges() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  syscall(SYS_capset, &header, none);

  // Checked, not assumed: a kernel or a launcher may have kept some.
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) != 0) return errno;
  for (const __user_cap_data_struct& sets : held) {
    if ((sets.effective | sets.permitted | sets.inheritable) != 0) return EPERM;
  }
  uid_t real;
  uid_t effective;
  uid_t saved;
  if (getresuid(&real, &effective, &saved) != 0) return errno;
  // Root gets its bounding set at exec.
  const bool root = real == 0 || effective == 0 || saved == 0;
  for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) > 0) return EPERM;
    if (root && prctl(PR_CAPBSET_READ, capability, 0, 0, 0) > 0) return EPERM;
  }
  return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0 : EPERM;
}

}  // namespace

std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? real.get() : "";
}

bool beneath(const std::string& path, const std::string& folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool ReadableFiles::allows(const std::string& real) const {
  return std::find(files.begin(), files.end(), real) != files.end() ||
         std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return beneath(real, folder); });
}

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
  support.no_own_root = why_no_own_root(read_namespace_settings());
  support.namespaces_error = error_for(support.no_own_root);
  return support;
}

Confinement::Confinement(Confinement&& other) noexcept
    : ruleset_fd(other.ruleset_fd),
      filter(std::move(other.filter)),
      serves_opens(other.serves_opens),
      served_reads(std::move(other.served_reads)),
      signal_filter(std::move(other.signal_filter)),
      signal_filter_pid_slot(other.signal_filter_pid_slot),
      drops_privileges(other.drops_privileges),
      missing(other.missing),
      own_root(std::move(other.own_root)) {
  other.ruleset_fd = -1;
}

Confinement::~Confinement() {
  if (ruleset_fd >= 0) close(ruleset_fd);
}

Confinement prepare_confinement(const ToolAccess& access, const SandboxSupport& support) {
  Confinement confinement;
  confinement.drops_privileges = true;
  Unconfined& missing = confinement.missing;
  missing.seccomp = support.seccomp_error;
  missing.user_notification =
      support.seccomp_error != 0 ? support.seccomp_error : support.user_notification_error;
  missing.landlock = support.landlock_abi <= 0
                         ? (support.landlock_error != 0 ? support.landlock_error : ENOSYS)
                         : 0;
  missing.namespaces = support.namespaces_error;
  missing.no_own_root = support.no_own_root;
  const bool opens_asked = missing.seccomp == 0 && missing.user_notification == 0;
  std::unique_ptr<OwnRootPlan> own_root;
  if (missing.namespaces == 0) {
    own_root = std::make_unique<OwnRootPlan>(plan_own_root(access, opens_asked));
  }
  // Neither Landlock nor a root of its own: we open what it reads.
  const bool serves_reads = missing.landlock != 0 && missing.namespaces != 0;
  if (missing.seccomp == 0) {
    const FilterPlan plan{missing.user_notification == 0,
                          serves_reads && missing.user_notification == 0, access.reads_terminal,
                          access.report_fd};
    confinement.filter = make_filter(plan, missing.seccomp);
    confinement.serves_opens = !confinement.filter.empty() && plan.serves_opens;
    if (confinement.serves_opens && plan.serves_reads) {
      confinement.served_reads = std::make_unique<ReadableFiles>(readable_files(access));
    }
    if (confinement.filter.empty()) missing.user_notification = missing.seccomp;
    // Where Landlock cannot keep its signals to its own domain, the
    // filter keeps them to itself.
    if (!confinement.filter.empty() &&
        (handled_by(support.landlock_abi).attr.scoped & kScopeSignal) == 0) {
      confinement.signal_filter = make_signal_filter(confinement.signal_filter_pid_slot);
    }
  }
  if (missing.landlock == 0) {
    confinement.ruleset_fd = make_ruleset(support.landlock_abi, confinement.serves_opens, access,
                                          missing.landlock_rules);
  }
  if (own_root && confinement.serves_opens != opens_asked) {
    // Nobody opens its copy for it: its folder is shown writable.
    *own_root = plan_own_root(access, confinement.serves_opens);
  }
  if (own_root && confinement.filter.empty()) {
    // The filter lists no socket: without it, only a network of its own
    // keeps it from the machine's (Landlock keeps TCP alone from it).
    own_root->namespaces |= kOwnNetwork;
  }
  if (own_root && (missing.landlock != 0 || missing.landlock_rules != 0)) {
    // Nothing keeps it to its own entries of /proc, whose mountinfo names
    // the folders its root shows, and the disk: it gets an empty /proc,
    // which neither ffmpeg nor the libraries it loads need.
    own_root->namespaces |= kOwnNetwork;
    std::erase_if(own_root->parts,
                  [](const RootPart& part) { return part.kind == RootPart::Kind::kProc; });
  }
  confinement.own_root = std::move(own_root);
  return confinement;
}

Entered enter_confinement(Confinement& confinement, pid_t self) {
  Entered entered;
  if (confinement.drops_privileges) {
    entered.capabilities_kept = drop_privileges();
    if (entered.capabilities_kept != 0) return entered;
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
  if (confinement.ruleset_fd >= 0) {
    // What the C library and ffmpeg read of its own /proc entry, known only
    // here (the rest of it shows the whole machine's network and mounts).
    // The ruleset is this run's alone, so the rules reach no other child.
    for (const char* file : kOwnProcFiles) allow(confinement.ruleset_fd, file, kReadFile);
    allow(confinement.ruleset_fd, "/proc/self/fd", LANDLOCK_ACCESS_FS_READ_DIR);
    if (confinement.own_root) {
      // The system's files as they are in its own root, where /etc and
      // /proc are folders of its own: a rule is on what a path names.
      allow_system_files(confinement.ruleset_fd);
    }
    if (syscall(SYS_landlock_restrict_self, confinement.ruleset_fd, 0) != 0) {
      entered.failed.landlock_rules = errno;
    }
  }
  // The signal filter first: once the main filter is in, every call but
  // handing over its listener and exec goes to a listener nobody serves yet.
  if (!confinement.signal_filter.empty()) {
    confinement.signal_filter[confinement.signal_filter_pid_slot].k = static_cast<uint32_t>(self);
    if (load_filter(confinement.signal_filter, 0) != 0) entered.failed.seccomp = errno;
  }
  if (filtered) {
    const long result = load_filter(
        confinement.filter, confinement.serves_opens ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0);
    if (result < 0) {
      if (confinement.serves_opens) {
        entered.listener_error = errno;
      } else {
        entered.failed.seccomp = errno;
      }
      return entered;
    }
    if (confinement.serves_opens) entered.listener = static_cast<int>(result);
  }
  return entered;
}

namespace {

std::string why_no_landlock(int error) {
  switch (error) {
    case ENOSYS:
      return "this kernel has none (Linux 5.13 and later have it)";
    case EOPNOTSUPP:
      return "it is turned off (the kernel's lsm= boot setting leaves it out)";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

std::string why_no_filter(int error) {
  switch (error) {
    case ENOSYS:
    case EINVAL:
      return "this kernel has none";
    case ENOTSUP:
      return "its filter is written for x86-64 and arm64 alone";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

std::string why_no_served_opens(int error) {
  switch (error) {
    case ENOSYS:
      return "this kernel cannot hand it a file (Linux 5.14 and later can)";
    case EBUSY:
      return "a filter above Ondrel's, such as a container's, takes its requests";
    default:
      return std::string("the kernel refused it: ") + std::strerror(error);
  }
}

// Why it has no root of its own, and what the user can do about it ("" for
// nothing).
struct Cause {
  std::string why;
  std::string remedy;
};
Cause no_own_root_cause(const Unconfined& missing) {
  // Where only the kernel's answer is known, that decides.
  const NoOwnRoot why = missing.no_own_root != NoOwnRoot::kNotRefused
                            ? missing.no_own_root
                            : why_no_own_root(NamespaceSettings{}, missing.namespaces);
  switch (why) {
    case NoOwnRoot::kSwitchedOff:
      return {"user namespaces are switched off (user.max_user_namespaces is 0)",
              "An administrator can allow them by setting it above 0, such as 10000, in "
              "/etc/sysctl.d"};
    case NoOwnRoot::kTooMany:
      return {
          "as many user namespaces as the system allows are in use "
          "(user.max_user_namespaces)",
          ""};
    case NoOwnRoot::kOrdinaryUsers:
      return {
          "the system refuses user namespaces to ordinary users "
          "(kernel.unprivileged_userns_clone is 0)",
          "An administrator can allow them by setting it to 1 in /etc/sysctl.d"};
    case NoOwnRoot::kAppArmor:
      return {
          "AppArmor refuses user namespaces to programs without a profile that grants them "
          "(kernel.apparmor_restrict_unprivileged_userns is 1)",
          "Ondrel's package brings such a profile for /usr/bin/ondrel: reinstall the "
          "package, or load the profile with "
          "\"sudo apparmor_parser -r /etc/apparmor.d/ondrel\""};
    case NoOwnRoot::kNoRights:
      return {
          "the system let it make user namespaces but refused it the rights to make a root "
          "in them (a security module's policy, such as AppArmor's for programs without a "
          "profile)",
          ""};
    case NoOwnRoot::kNoKernelSupport:
      return {"this kernel has no user namespaces", ""};
    case NoOwnRoot::kPolicy:
    case NoOwnRoot::kNotRefused:
      break;
  }
  return {"the system refused it user namespaces, as a container's system-call profile does (" +
              std::string(std::strerror(missing.namespaces)) + ")",
          ""};
}

}  // namespace

std::string describe_unconfined(const std::string& program, const Unconfined& missing) {
  std::vector<std::string> parts;
  const bool opens_served = missing.seccomp == 0 && missing.user_notification == 0;
  const bool own_root = missing.namespaces == 0;
  // What is left of the limits on its files without Landlock.
  const auto file_access = [&](bool reads_served) -> std::string {
    if (own_root)
      return "its own root alone keeps what it reads to its source and the system's files";
    if (reads_served) {
      return "Ondrel opens each file it reads, but it may change files in other ways than "
             "opening them";
    }
    if (opens_served) {
      return "it may read every file you may read and change files in other ways than opening "
             "them";
    }
    return "it may read every file you may read and write anywhere you may";
  };
  if (missing.landlock != 0) {
    parts.push_back("no Landlock, since " + why_no_landlock(missing.landlock) + ": " +
                    file_access(opens_served));
  } else if (missing.landlock_rules != 0) {
    parts.push_back(std::string("Landlock refused its rules (") +
                    std::strerror(missing.landlock_rules) + "): " + file_access(false));
  }
  // Without us to open its copy, it writes it itself, where Landlock (or
  // its root) lets it.
  constexpr std::string_view kCopysFolder =
      "it may write anywhere beneath the copy's folder, and learn what is there";
  if (missing.seccomp != 0) {
    // The filter lists no socket; a root of its own has a network of its
    // own.
    parts.push_back("no system call filter, since " + why_no_filter(missing.seccomp) +
                    (own_root ? ": it may make any system call and start processes"
                              : ": it may make any system call, start processes and reach the "
                                "network") +
                    "; and Ondrel cannot open its copy for it: " + std::string(kCopysFolder));
  } else if (missing.user_notification != 0) {
    parts.push_back("Ondrel cannot open its copy for it, since " +
                    why_no_served_opens(missing.user_notification) + ": " +
                    std::string(kCopysFolder));
  }
  if (missing.namespaces != 0) {
    const Cause cause = no_own_root_cause(missing);
    parts.push_back("no root of its own, since " + cause.why +
                    ": it can learn the machine's name, which processes run and whose they are, "
                    "and which of your files exist" +
                    (cause.remedy.empty() ? "" : ". " + cause.remedy));
  }
  std::string line;
  for (const std::string& part : parts) {
    line += (line.empty() ? program + " runs with part of its confinement missing: " : "; ") + part;
  }
  return line;
}

std::vector<std::string> tool_environment(const char* const* environment) {
  constexpr std::string_view kNames[] = {
      // Not FFREPORT: the log it names could only be written where the
      // copy may be, and is refused.
      "PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TZDIR", "TERM", "LD_LIBRARY_PATH",
      "FFMPEG_DATADIR", "AV_LOG_FORCE_NOCOLOR", "AV_LOG_FORCE_COLOR", "AV_LOG_FORCE_256COLOR",
      // the locale's, by name: other LC_ variables carry anything
      "LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES",
      "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};
  std::vector<std::string> kept;
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (name.size() == variable.size()) continue;
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) {
      kept.emplace_back(variable);
    }
  }
  return kept;
}

std::string system_call_name(int number) {
  const std::unique_ptr<char, decltype(&std::free)> name(
      seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, number), &std::free);
  return name ? name.get() : std::to_string(number);
}

}  // namespace ondrel
