// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "reversal/sandbox/broker.h"
#include "reversal/sandbox/own_root.h"

namespace ondrel {
namespace {

// What the child tells the parent over a close-on-exec socket before it
// becomes the program: a part of the confinement it could not enter, the
// descriptor on which its requests arrive (passed along with the message),
// or why it stopped. A socket that closes with nothing more in it means
// exec worked.
struct ChildReport {
  enum class Kind {
    kLandlockFailed,
    kSeccompFailed,
    kListener,
    kNoListener,  // it cannot write its copy, so it stops here
    kExecFailed,
    kOwnRootFailed,  // its own root could not be made: it stops here
    kToolStarted,    // in its own root: the tool's process, below the first
  };
  Kind kind;
  int error;
};

void report(int fd, ChildReport::Kind kind, int error, int passed_fd = -1) {
  ChildReport message{kind, error};
  iovec data{&message, sizeof message};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passed_fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* passed = CMSG_FIRSTHDR(&header);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &passed_fd, sizeof passed_fd);
  }
  (void)!sendmsg(fd, &header, MSG_NOSIGNAL);
}

// struct sigaction as the kernel takes it (x86-64 and arm64 alike).
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Sets `signal_number`'s disposition to `handler`, straight to the kernel:
// the C library's sigaction() refuses the two signals it keeps for itself,
// which a launcher may still have ignored.
void set_disposition(int signal_number, void (*handler)(int)) {
  KernelSignalAction action{};
  action.handler = handler;
  syscall(SYS_rt_sigaction, signal_number, &action, nullptr, sizeof action.mask);
}

// The most files the tool may hold open at once.
constexpr rlim_t kMostFiles = 1024;

// Soft and hard alike, so that the tool cannot raise it again.
void set_limit(int resource, rlim_t value) {
  if (value == RLIM_INFINITY) return;
  const rlimit limit{value, value};
  setrlimit(resource, &limit);
}

// Whether the parent that started us is still there. In a process-id
// namespace of our own it has no id that we can see, and the channel it
// holds the other end of tells instead.
bool parent_is_there(const ChildPlan& plan) {
  const pid_t parent = getppid();
  if (parent != 0) return parent == plan.parent;
  pollfd channel{plan.report_fd, 0, 0};
  return poll(&channel, 1, 0) == 0;
}

// Like fork(), without the C library's handlers, which a child cloned
// straight from the kernel must not run.
pid_t clone_plainly() {
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// In its own namespaces (own_root.h): makes the root, then stays as
// process 1 of them, which ignores the signals it does not handle that
// come from inside, its own included, as the tool must not. The tool is
// its child, which returns here; it waits for it, writes its wait status
// as it is to the parent, and ends, so that the tool's processor time is
// counted in what the parent learns of this process. An exit status is
// passed on as one, whatever its number (ffmpeg 7 exits with up to 255),
// and a signal as a signal.
void become_first_of_own_root(const ChildPlan& plan) {
  if (const RootFailure failure = make_own_root(*plan.confinement->own_root); failure.error != 0) {
    // Without the user's files shown, the tool cannot run; without the
    // system's or the kernel's part, it runs as where namespaces are
    // refused.
    report(plan.report_fd,
           failure.users ? ChildReport::Kind::kExecFailed : ChildReport::Kind::kOwnRootFailed,
           failure.error);
    _exit(127);
  }
  const pid_t tool = clone_plainly();
  if (tool < 0) {
    report(plan.report_fd, ChildReport::Kind::kOwnRootFailed, errno);
    _exit(127);
  }
  if (tool == 0) {
    // Its id, as the parent sees it, comes with this. Its capabilities in
    // its namespaces go as it enters its confinement.
    report(plan.report_fd, ChildReport::Kind::kToolStarted, 0);
    return;
  }
  // Nothing of the tool's is held here: its streams and channel close
  // when it ends. The status channel alone stays.
  const int status_fd = plan.status_fd;
  if (status_fd > 0) syscall(SYS_close_range, 0, status_fd - 1, 0);
  syscall(SYS_close_range, status_fd + 1, ~0U, 0);
  for (;;) {
    int status;
    const pid_t ended = wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) _exit(127);
    if (ended != tool) continue;
    ssize_t written;
    do {
      written = write(status_fd, &status, sizeof status);
    } while (written < 0 && errno == EINTR);
    _exit(written == sizeof status ? 0 : 127);
  }
}

}  // namespace

void become_program(const ChildPlan& plan) {
  // Held here too, the parent's end would keep ours from ever telling
  // that the parent has gone (parent_is_there).
  if (plan.parents_end >= 0) close(plan.parents_end);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // Fails for SIGKILL and SIGSTOP, which are always at their default.
    set_disposition(signal_number, SIG_DFL);
  }
  // ffmpeg ignores it too, but only once it is past its banner, which a
  // standard error whose reader has gone would not survive.
  set_disposition(SIGPIPE, SIG_IGN);
  // A copy that reaches its size limit then fails to write (EFBIG) and the
  // tool ends its own way, instead of being killed mid-write.
  set_disposition(SIGXFSZ, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (plan.streams[fd] >= 0) dup2(plan.streams[fd], fd);
  }
  // Not given the user's terminal, it gets a session of its own: opening
  // /dev/tty and touching a terminal from our background group (SIGTTOU and
  // SIGTTIN stop a whole group) would stop us too. Given our
  // pseudo-terminal, that is its controlling terminal there. Given the
  // user's terminal itself, it stays in our group, so that job control
  // (Ctrl+Z, fg) stops and starts us both.
  if (plan.own_session) {
    setsid();
    if (plan.takes_terminal) ioctl(STDIN_FILENO, TIOCSCTTY, 0);
  }

  // Only the standard streams are its to inherit: any other descriptor that
  // our launcher left open could name a file it may not write.
  if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // Dying with us: if we were already gone when this took effect, nobody
  // would send the signal, hence the check after it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || !parent_is_there(plan)) _exit(127);

  // When memory runs out, the kernel ends the tool rather than the user's
  // other programs. Written here, while the host's /proc is seen and
  // nothing refuses the write; the tool inherits it.
  if (const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!write(fd, "1000", 4);
    close(fd);
  }

  Confinement& confinement = *plan.confinement;
  if (confinement.own_root) become_first_of_own_root(plan);

  set_limit(RLIMIT_DATA, plan.limits.data);
  set_limit(RLIMIT_AS, plan.limits.address_space);
  set_limit(RLIMIT_FSIZE, plan.limits.file_size);
  // At its hard limit the kernel ends it with SIGKILL, which it cannot
  // catch; at a lower soft one it would get SIGXCPU, which it could.
  set_limit(RLIMIT_CPU, plan.limits.cpu_seconds);
  // Each open file costs the kernel memory that no limit of its counts
  // (about 4 kB for a /proc file); ffmpeg holds a dozen. And a crash writes
  // no core: as large as all it maps, on the disk or to the system's
  // collector of them.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    set_limit(RLIMIT_NOFILE, std::min<rlim_t>(files.rlim_cur, kMostFiles));
  }
  set_limit(RLIMIT_CORE, 0);
  // Its stack as it is, for good: a stack it could raise and grow would
  // be memory that the data limit does not count.
  rlimit stack;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    set_limit(RLIMIT_STACK, stack.rlim_cur);
  }

  const int report_fd = plan.report_fd;
  const Entered entered = enter_confinement(confinement, getpid());
  if (entered.capabilities_kept != 0) {
    // Root, or a launcher's gift, with a capability it could not shed.
    report(report_fd, ChildReport::Kind::kExecFailed, entered.capabilities_kept);
    _exit(127);
  }
  // A layer that was meant to hold and does not: the tool does not run
  // without it (the parent starts it again as the kernel then allows).
  if (entered.failed.landlock_rules != 0) {
    report(report_fd, ChildReport::Kind::kLandlockFailed, entered.failed.landlock_rules);
    _exit(127);
  }
  if (entered.failed.seccomp != 0) {
    report(report_fd, ChildReport::Kind::kSeccompFailed, entered.failed.seccomp);
    _exit(127);
  }
  if (confinement.serves_opens) {
    if (entered.listener < 0) {
      report(report_fd, ChildReport::Kind::kNoListener, entered.listener_error);
      _exit(127);
    }
    // Never ours past exec: whoever held it could open files for the tool.
    report(report_fd, ChildReport::Kind::kListener, 0, entered.listener);
    close(entered.listener);
  }
  execve(plan.program, plan.argv, plan.envp);
  report(report_fd, ChildReport::Kind::kExecFailed, errno);
  _exit(127);
}

int read_tool_status(int fd) {
  int status;
  ssize_t n;
  do {
    n = read(fd, &status, sizeof status);
  } while (n < 0 && errno == EINTR);
  return n == sizeof status ? status : -1;
}

int make_report_channel(int (&ends)[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return errno;
  // Before any report is sent: one queued without it carries no sender.
  const int on = 1;
  if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    return error;
  }
  return 0;
}

ChildReports receive_child_reports(int fd) {
  ChildReports reports;
  for (;;) {
    ChildReport message;
    iovec data{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(ucred))] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof message) break;
    int passed_fd = -1;
    pid_t sender = -1;
    for (const cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr;
         part = CMSG_NXTHDR(&header, const_cast<cmsghdr*>(part))) {
      if (part->cmsg_level != SOL_SOCKET) continue;
      if (part->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&passed_fd, CMSG_DATA(part), sizeof passed_fd);
      } else if (part->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
        sender = credentials.pid;
      }
    }
    if (passed_fd >= 0 && message.kind != ChildReport::Kind::kListener) close(passed_fd);
    switch (message.kind) {
      case ChildReport::Kind::kLandlockFailed:
        reports.failed.landlock_rules = message.error;
        break;
      case ChildReport::Kind::kSeccompFailed:
        reports.failed.seccomp = message.error;
        break;
      case ChildReport::Kind::kListener:
        reports.listener = passed_fd;
        if (sender > 0) reports.tool = sender;
        // Its execve, next, comes to us.
        if (passed_fd >= 0) let_first_exec_through(passed_fd, fd);
        break;
      case ChildReport::Kind::kNoListener:
        reports.listener_error = message.error;
        break;
      case ChildReport::Kind::kExecFailed:
        reports.exec_error = message.error;
        break;
      case ChildReport::Kind::kOwnRootFailed:
        reports.own_root_error = message.error;
        break;
      case ChildReport::Kind::kToolStarted:
        if (sender > 0) reports.tool = sender;
        break;
    }
  }
  return reports;
}

}  // namespace ondrel
