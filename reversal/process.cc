// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "reversal/tool_requests.h"

extern char** environ;

namespace ondrel {
namespace {

// What the child tells the parent over a close-on-exec socket before it
// becomes the program: a part of the confinement it could not enter, the
// descriptor on which its opens arrive (passed along with the message), or
// why exec failed. A socket that closes with nothing more in it means exec
// worked.
struct ChildReport {
  enum class Kind {
    kLandlockFailed,
    kSeccompFailed,
    kListener,
    kNoListener,  // it cannot write its copy, so it stops here
    kExecFailed
  };
  Kind kind;
  int error;
};

struct ProgramLookup {
  std::string path;  // empty when not found
  int error;         // why not
};

// Where execvp() would find `name`: a name with a "/" is taken as it is;
// otherwise the first executable regular file of that name in a folder of
// PATH (an empty entry is the working directory). A match that may not be
// executed makes "Permission denied" the answer if nothing else matches.
ProgramLookup find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name, 0};
  std::string search_path;
  if (const char* path = std::getenv("PATH")) {
    search_path = path;
  } else {
    search_path = "/bin:/usr/bin";
  }
  int error = ENOENT;
  for (size_t start = 0;;) {
    const size_t end = search_path.find(':', start);
    const std::string folder = search_path.substr(start, end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return {candidate, 0};
      error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", error};
}

// A snap's commands are links to snap's own launcher, which confines the
// snap itself and needs privileges that our confinement would take away.
bool is_snap_launcher(const std::string& program) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(program.c_str(), nullptr),
                                                         &std::free);
  return real && std::string_view(real.get()).ends_with("/snap");
}

// A background job that sets up the terminal it reads is stopped by
// SIGTTOU (ffmpeg does that to standard input), and the window with it.
bool in_background_of_terminal() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

}  // namespace

// ffmpeg takes its standard input for the user's keys: "q" ends it early,
// with success, and "y" overwrites an existing copy. Only a terminal in
// whose foreground we run has the user behind it.
bool input_is_the_users_terminal() { return isatty(STDIN_FILENO) && !in_background_of_terminal(); }

namespace {

// struct sigaction as the kernel takes it (x86-64 and arm64 alike).
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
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

// Sets `signal_number`'s disposition to `handler`, straight to the kernel:
// the C library's sigaction() refuses the two signals it keeps for itself,
// which a launcher may still have ignored.
void set_disposition(int signal_number, void (*handler)(int)) {
  KernelSignalAction action{};
  action.handler = handler;
  syscall(SYS_rt_sigaction, signal_number, &action, nullptr, sizeof action.mask);
}

// Between fork and exec: system calls only, no allocation, no locks.
[[noreturn]] void become_program(const char* program, char* const argv[], Confinement& confinement,
                                 int stdin_replacement, pid_t parent, int report_fd) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // Fails for SIGKILL and SIGSTOP, which are always at their default.
    set_disposition(signal_number, SIG_DFL);
  }
  // ffmpeg ignores it too, but only once it is past its banner, which a
  // standard error whose reader has gone would not survive.
  set_disposition(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (stdin_replacement >= 0) {
    dup2(stdin_replacement, STDIN_FILENO);
    // Not given the terminal, it gets a session of its own, without a
    // controlling terminal: opening /dev/tty and touching a terminal from
    // our background group (SIGTTOU and SIGTTIN stop a whole group) would
    // stop us too. Given the terminal, it stays in our group, so that job
    // control (Ctrl+Z, fg) stops and starts us both.
    setsid();
  }

  // Only the standard streams are its to inherit: any other descriptor that
  // our launcher left open could name a file it may not write.
  if (syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // Dying with us: if we were already gone when this took effect, nobody
  // would send the signal, hence the check after it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);

  const Entered entered = enter_confinement(confinement, getpid());
  if (entered.failed.landlock_rules != 0) {
    report(report_fd, ChildReport::Kind::kLandlockFailed, entered.failed.landlock_rules);
  }
  if (entered.failed.seccomp != 0) {
    report(report_fd, ChildReport::Kind::kSeccompFailed, entered.failed.seccomp);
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
  execve(program, argv, environ);
  report(report_fd, ChildReport::Kind::kExecFailed, errno);
  _exit(127);
}

// Each process's parent, from /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> parents;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return parents;
  while (const dirent* entry = readdir(processes)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat_file, line);
    // "pid (name) state ppid ...": the name may hold anything, ")" too.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state;
    long parent_pid;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent_pid) == 2) {
      parents.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent_pid));
    }
  }
  closedir(processes);
  return parents;
}

// The processes whose parent is `parent`.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& [pid, its_parent] : process_parents()) {
    if (its_parent == parent) children.insert(pid);
  }
  return children;
}

// For as long as the tool runs, its orphans become our children instead of
// init's, so that whatever it started can be ended with it.
class AdoptingOrphans {
 public:
  AdoptingOrphans() : ours_before_(children_of(getpid())) {
    prctl(PR_GET_CHILD_SUBREAPER, &previous_);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, previous_); }
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;

  // Kills every process that the tool left behind, its whole tree at once
  // (a long chain must not take a scan per process), and reaps those that
  // come to us; repeated until none is left.
  void end_leftovers() const {
    for (;;) {
      std::map<pid_t, std::vector<pid_t>> children;
      for (const auto& [pid, parent] : process_parents()) children[parent].push_back(pid);
      std::vector<pid_t> ours;
      for (const pid_t pid : children[getpid()]) {
        if (!ours_before_.contains(pid)) ours.push_back(pid);
      }
      if (ours.empty()) return;
      std::vector<pid_t> tree = ours;
      for (size_t next = 0; next < tree.size(); ++next) {
        const auto found = children.find(tree[next]);
        if (found != children.end())
          tree.insert(tree.end(), found->second.begin(), found->second.end());
      }
      for (const pid_t pid : tree) kill(pid, SIGKILL);
      for (const pid_t pid : ours) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
  }

 private:
  std::set<pid_t> ours_before_;  // children of ours that are not the tool's
  int previous_ = 0;
};

// What the tool could leave changed in the terminal it reads and in the
// open files it shares with us (and with the shell that started us): the
// terminal's settings and its output flow, and the standard streams' file
// status flags (O_NONBLOCK on a shared terminal breaks the shell's next
// programs). ffmpeg puts the terminal back itself when it exits, but not
// when it is ended by a signal, and a hostile tool would not at all.
class SharedState {
 public:
  explicit SharedState(bool users_terminal)
      : terminal_saved_(users_terminal && tcgetattr(STDIN_FILENO, &terminal_) == 0) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) status_flags_[fd] = fcntl(fd, F_GETFL);
  }
  void restore() const {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (status_flags_[fd] >= 0) fcntl(fd, F_SETFL, status_flags_[fd]);
    }
    // Only from the terminal's foreground: from the background the change
    // would stop us.
    if (terminal_saved_ && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
      tcsetattr(STDIN_FILENO, TCSANOW, &terminal_);
      tcflow(STDIN_FILENO, TCOON);
    }
  }

 private:
  termios terminal_{};
  bool terminal_saved_;
  int status_flags_[3];
};

// A SIGCHLD that is ignored makes the kernel reap children itself, and then
// waiting for one fails; the default is restored for as long as we wait.
class ChildrenReapedByUs {
 public:
  ChildrenReapedByUs() {
    sigaction(SIGCHLD, nullptr, &previous_);
    if (previous_.sa_handler == SIG_IGN || (previous_.sa_flags & SA_NOCLDWAIT)) {
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      changed_ = sigaction(SIGCHLD, &default_action, nullptr) == 0;
    }
  }
  ~ChildrenReapedByUs() {
    if (changed_) sigaction(SIGCHLD, &previous_, nullptr);
  }
  ChildrenReapedByUs(const ChildrenReapedByUs&) = delete;
  ChildrenReapedByUs& operator=(const ChildrenReapedByUs&) = delete;

 private:
  struct sigaction previous_ {};
  bool changed_ = false;
};

// Answers the tool's opens until the child `pid` has ended (it is then
// left for waitpid to reap). Whatever the tool started may still ask; it
// is about to be ended. Whether any open was for a file it may not have.
bool serve_until_end(pid_t pid, int listener, NewCopy& copy) {
  bool forbidden = false;
  const WritableFiles files{
      .copy_path = copy.path(),
      .open_copy = [&copy](int flags, mode_t mode) { return copy.open_for_tool(flags, mode); },
  };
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
      // Nobody could answer its opens any more: it would wait for good.
      kill(pid, SIGKILL);
      break;
    }
    if (watched[0].revents & POLLIN) {
      forbidden |= serve_tool_request(listener, files) == Request::kForbidden;
    } else if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      watched[0].fd = -1;  // nobody left to ask
    }
    if (child >= 0 ? (watched[1].revents & POLLIN) != 0 : ended()) break;
  }
  if (child >= 0) close(child);
  return forbidden;
}

}  // namespace

void settle_inherited_state() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as the lower ones are open.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
}

ProcessEnd run_process(const std::vector<std::string>& argv, NewCopy& copy) {
  return run_process(argv, copy, probe_sandbox_support());
}

ProcessEnd run_process(const std::vector<std::string>& argv, NewCopy& copy,
                       const SandboxSupport& support) {
  std::vector<char*> raw_argv;
  raw_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    raw_argv.push_back(const_cast<char*>(arg.c_str()));
  }
  raw_argv.push_back(nullptr);

  // Both the iostream and the stdio buffers may hold lines the user should
  // see before anything the child writes to the same stream.
  std::cout.flush();
  std::fflush(stdout);

  const ProgramLookup program = find_program(argv[0]);
  if (program.path.empty()) return {ProcessEnd::Kind::kNotStarted, program.error};

  Confinement confinement =
      is_snap_launcher(program.path) ? Confinement{} : prepare_confinement(copy.folder(), support);
  if (const std::string line = describe_unconfined(argv[0], confinement.missing); !line.empty()) {
    std::cerr << line << std::endl;
  }

  const bool users_terminal = input_is_the_users_terminal();
  const int stdin_replacement = users_terminal ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    const int error = errno;
    if (stdin_replacement >= 0) close(stdin_replacement);
    return {ProcessEnd::Kind::kNotStarted, error};
  }

  const SharedState shared_state(users_terminal);
  const ChildrenReapedByUs reaped_by_us;
  const AdoptingOrphans adopting_orphans;
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_mask);  // the toolkit has threads of its own
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    become_program(program.path.c_str(), raw_argv.data(), confinement, stdin_replacement, parent,
                   channel[1]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  close(channel[1]);
  if (stdin_replacement >= 0) close(stdin_replacement);
  if (pid < 0) {
    close(channel[0]);
    return {ProcessEnd::Kind::kNotStarted, fork_error};
  }

  int exec_error = 0;
  int listener = -1;
  Unconfined failed;
  for (;;) {
    ChildReport message;
    iovec data{&message, sizeof message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(channel[0], &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof message) break;
    switch (message.kind) {
      case ChildReport::Kind::kLandlockFailed:
        failed.landlock_rules = message.error;
        break;
      case ChildReport::Kind::kSeccompFailed:
        failed.seccomp = message.error;
        break;
      case ChildReport::Kind::kListener:
        if (const cmsghdr* passed = CMSG_FIRSTHDR(&header);
            passed != nullptr && passed->cmsg_type == SCM_RIGHTS) {
          std::memcpy(&listener, CMSG_DATA(passed), sizeof listener);
        }
        break;
      case ChildReport::Kind::kNoListener:
      case ChildReport::Kind::kExecFailed:
        exec_error = message.error;
        break;
    }
  }
  close(channel[0]);
  if (const std::string line = describe_unconfined(argv[0], failed);
      !line.empty() && exec_error == 0) {
    std::cerr << line << std::endl;
  }

  bool other_file_refused = false;
  if (listener >= 0) {
    other_file_refused = serve_until_end(pid, listener, copy);
    close(listener);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // The GUI toolkit installs signal handlers; a signal caught while we
    // wait interrupts the wait but does not end the child.
    if (errno != EINTR) {
      const int error = errno;
      adopting_orphans.end_leftovers();
      return {ProcessEnd::Kind::kNotWaited, error};
    }
  }
  adopting_orphans.end_leftovers();
  if (exec_error != 0) return {ProcessEnd::Kind::kNotStarted, exec_error};
  const bool served = listener >= 0;
  const ProcessEnd end{
      WIFSIGNALED(status) ? ProcessEnd::Kind::kSignaled : ProcessEnd::Kind::kExited,
      WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), served, other_file_refused};
  shared_state.restore();
  return end;
}

std::string describe(const ProcessEnd& end) {
  switch (end.kind) {
    case ProcessEnd::Kind::kExited:
      return "exited with status " + std::to_string(end.code);
    case ProcessEnd::Kind::kSignaled:
      return "was ended by signal " + std::to_string(end.code) + " (" + strsignal(end.code) + ")";
    case ProcessEnd::Kind::kNotStarted:
      return std::string("could not be started: ") + std::strerror(end.code);
    case ProcessEnd::Kind::kNotWaited:
      return std::string("could not be waited for: ") + std::strerror(end.code);
  }
  return {};
}

}  // namespace ondrel
