// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

extern char** environ;

namespace ondrel {
namespace {

// What the child tells the parent through a close-on-exec pipe before it
// becomes the program: a part of the confinement it could not enter, or
// why exec failed. A pipe that closes with nothing in it means exec worked.
struct ChildReport {
  enum class Kind { kFilesUnconfined, kNetworkUnconfined, kExecFailed };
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
  if (!isatty(STDIN_FILENO)) return false;
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground > 0 && foreground != getpgrp();
}

// struct sigaction as the kernel takes it (x86-64 and arm64 alike).
struct KernelSignalAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

void report(int fd, ChildReport::Kind kind, int error) {
  const ChildReport message{kind, error};
  (void)!write(fd, &message, sizeof message);
}

// Between fork and exec: system calls only, no allocation, no locks.
[[noreturn]] void become_program(const char* program, char* const argv[],
                                 const Confinement& confinement, int stdin_replacement,
                                 pid_t parent, int report_fd) {
  // Straight to the kernel: the C library's sigaction() refuses the two
  // signals it keeps for itself, which a launcher may still have ignored.
  const KernelSignalAction default_action{};  // SIG_DFL, no flags
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // Fails for SIGKILL and SIGSTOP, which are always at their default.
    syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof default_action.mask);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (stdin_replacement >= 0) dup2(stdin_replacement, STDIN_FILENO);

  // Dying with us: if we were already gone when this took effect, nobody
  // would send the signal, hence the check after it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);

  const ConfinementErrors errors = enter_confinement(confinement);
  if (errors.files != 0 && confinement.files_error == 0) {
    report(report_fd, ChildReport::Kind::kFilesUnconfined, errors.files);
  }
  if (errors.network != 0 && confinement.network_error == 0) {
    report(report_fd, ChildReport::Kind::kNetworkUnconfined, errors.network);
  }
  execve(program, argv, environ);
  report(report_fd, ChildReport::Kind::kExecFailed, errno);
  _exit(127);
}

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

ProcessEnd run_process(const std::vector<std::string>& argv, const std::string& writable_folder) {
  return run_process(argv, writable_folder, probe_sandbox_support());
}

ProcessEnd run_process(const std::vector<std::string>& argv, const std::string& writable_folder,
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

  const Confinement confinement = is_snap_launcher(program.path)
                                      ? Confinement{}
                                      : prepare_confinement(writable_folder, support);
  if (const std::string line =
          describe_unconfined(argv[0], confinement.files_error, confinement.network_error);
      !line.empty()) {
    std::cerr << line << std::endl;
  }

  const int stdin_replacement =
      in_background_of_terminal() ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    if (stdin_replacement >= 0) close(stdin_replacement);
    return {ProcessEnd::Kind::kNotStarted, error};
  }

  const ChildrenReapedByUs reaped_by_us;
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_mask);  // the toolkit has threads of its own
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    become_program(program.path.c_str(), raw_argv.data(), confinement, stdin_replacement, parent,
                   report_pipe[1]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  close(report_pipe[1]);
  if (stdin_replacement >= 0) close(stdin_replacement);
  if (pid < 0) {
    close(report_pipe[0]);
    return {ProcessEnd::Kind::kNotStarted, fork_error};
  }

  int exec_error = 0;
  int files_error = 0;
  int network_error = 0;
  ChildReport message;
  for (ssize_t n; (n = read(report_pipe[0], &message, sizeof message)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof message) break;
    switch (message.kind) {
      case ChildReport::Kind::kFilesUnconfined:
        files_error = message.error;
        break;
      case ChildReport::Kind::kNetworkUnconfined:
        network_error = message.error;
        break;
      case ChildReport::Kind::kExecFailed:
        exec_error = message.error;
        break;
    }
  }
  close(report_pipe[0]);
  if (const std::string line = describe_unconfined(argv[0], files_error, network_error);
      !line.empty() && exec_error == 0) {
    std::cerr << line << std::endl;
  }

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // The GUI toolkit installs signal handlers; a signal caught while we
    // wait interrupts the wait but does not end the child.
    if (errno != EINTR) return {ProcessEnd::Kind::kNotWaited, errno};
  }
  if (exec_error != 0) return {ProcessEnd::Kind::kNotStarted, exec_error};
  if (WIFSIGNALED(status)) return {ProcessEnd::Kind::kSignaled, WTERMSIG(status)};
  return {ProcessEnd::Kind::kExited, WEXITSTATUS(status)};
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
