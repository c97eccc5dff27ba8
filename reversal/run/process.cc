// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reversal/run/child_start.h"
#include "reversal/run/leftovers.h"
#include "reversal/run/program_lookup.h"
#include "reversal/run/run_limits.h"
#include "reversal/sandbox/broker.h"
#include "reversal/sandbox/own_root.h"
#include "reversal/sandbox/system_files.h"
#include "reversal/streams/shared_streams.h"
#include "reversal/streams/terminal_relay.h"

extern char** environ;

namespace ondrel {
namespace {

// Whether we run in the foreground of the terminal that standard input
// is: not as a background job (which setting up the terminal it reads
// would stop, by SIGTTOU, and the window with it), and not from another
// session (setsid), whose keys we could never read.
bool in_foreground_of_terminal() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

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

// ffmpeg takes its standard input for the user's keys: "q" ends it early,
// with success, and "y" overwrites an existing copy. Only a terminal in
// whose foreground we run has the user behind it, and only where ffmpeg's
// question reaches it too: it asks on its standard error, which may go to
// a log ("ondrel 2>log"), where nobody would read it and nobody answer.
bool input_is_the_users_terminal() {
  return isatty(STDIN_FILENO) && isatty(STDERR_FILENO) && in_foreground_of_terminal();
}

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

ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files) {
  return run_process(argv, files, probe_sandbox_support());
}

namespace {

// When a run that nobody can stop is ended: after `seconds`, never for
// RLIM_INFINITY.
class Deadline {
 public:
  explicit Deadline(rlim_t seconds)
      : unlimited_(seconds == RLIM_INFINITY),
        at_(std::chrono::steady_clock::now() +
            std::chrono::seconds(unlimited_ ? 0 : static_cast<int64_t>(seconds))) {}

  // How long a wait may last before the next look, in milliseconds.
  int period() const { return unlimited_ ? -1 : 1000; }
  bool passed() const { return !unlimited_ && std::chrono::steady_clock::now() >= at_; }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point at_;
};

// How the wait for a child ended, where it was not by itself.
struct WaitEnd {
  bool killed = false;          // we ended it
  bool out_of_time = false;     // at its deadline
  bool wrote_too_much = false;  // for writing more than kMostOutput
};

// Serves `broker` (when there is one) and `relay` until the child `pid` has
// ended; it is then left for waitpid to reap. Ctrl+C on the terminal ends
// it, and so does a loop on a refusal, output past kMostOutput, and its
// deadline.
// `tool` is the tool's own process, where `pid` runs it in a root of its
// own (own_root.h): both are ended at once.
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

// What stopped a start before the tool ran, which another start without
// that part of the confinement gets past.
struct Refused {
  int listener_error = 0;        // the kernel refused the child a listener
  int namespaces_error = 0;      // its own root could not be had
  bool namespaces_made = false;  // at its root, in the namespaces the kernel gave
};

// Whether every folder in the list `variable` holds ("NAME=a:b") is
// beneath the system's folders, which its own root shows.
bool names_system_folders_only(const std::string& variable) {
  const std::string_view list = std::string_view(variable).substr(variable.find('=') + 1);
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(':', start), list.size());
    const std::string_view folder = list.substr(start, end - start);
    const bool shown =
        std::any_of(std::begin(kSystemFiles), std::end(kSystemFiles), [&](const SystemFile& file) {
          return file.kind == SystemFile::Kind::kPrograms &&
                 beneath(std::string(folder), file.path);
        });
    if (!shown) return false;
    start = end + 1;
  }
  return true;
}

// One start of the tool as `support` allows; `refused` says what stopped
// it before the tool ran, if anything did.
ProcessEnd run_once(const std::string& program, const std::vector<std::string>& argv,
                    const ToolFiles& files, const SandboxSupport& support, const RunLimits& limits,
                    Refused& refused) {
  std::vector<char*> raw_argv;
  for (const std::string& arg : argv) raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);
  const bool users_terminal = input_is_the_users_terminal();
  int channel[2];
  if (const int error = make_report_channel(channel); error != 0) {
    return {ProcessEnd::Kind::kNotStarted, error};
  }
  const ToolAccess access{program,        files.source_path, files.copy_folder,
                          users_terminal, channel[1],        files.copy_path};
  Confinement confinement =
      is_snap_launcher(program) ? Confinement{} : prepare_confinement(access, support);
  if (confinement.own_root && confinement.own_root->error != 0) {
    // Paths its root cannot hold: it does not run without one either.
    close(channel[0]);
    close(channel[1]);
    return {ProcessEnd::Kind::kNotStarted, confinement.own_root->error};
  }
  // How the tool ended, from the first process of its own root.
  int status_channel[2] = {-1, -1};
  if (confinement.own_root && pipe2(status_channel, O_CLOEXEC) != 0) {
    const int error = errno;
    close(channel[0]);
    close(channel[1]);
    return {ProcessEnd::Kind::kNotStarted, error};
  }
  const auto close_status_channel = [&] {
    for (int& fd : status_channel) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  };
  std::vector<std::string> environment = tool_environment(environ);
  if (confinement.own_root) {
    // Nothing there names the user: no home folder, where programs are the
    // system's, and no folder of the user's that is not there anyway.
    std::erase_if(environment, [](const std::string& variable) {
      for (const std::string_view name : {"HOME=", "PATH=", "FFMPEG_DATADIR=", "TZDIR="}) {
        if (variable.starts_with(name)) return true;
      }
      return variable.starts_with("LD_LIBRARY_PATH=") && !names_system_folders_only(variable);
    });
    environment.emplace_back("PATH=/usr/bin:/bin");
  }
  std::vector<char*> raw_environment;
  for (const std::string& variable : environment) {
    raw_environment.push_back(const_cast<char*>(variable.c_str()));
  }
  raw_environment.push_back(nullptr);
  TerminalRelay relay(users_terminal);
  relay.not_reports_within(argv);
  const int null_input = users_terminal ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int input =
      relay.child_stream(STDIN_FILENO) >= 0 ? relay.child_stream(STDIN_FILENO) : null_input;

  const SharedStreams shared_streams;
  const ChildrenReapedByUs reaped_by_us;
  // Only a tool without the filter can start processes of its own.
  std::optional<AdoptingOrphans> adopting_orphans;
  if (confinement.filter.empty()) adopting_orphans.emplace();
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_mask);  // the toolkit has threads of its own
  const ChildPlan plan{
      .program = confinement.own_root ? confinement.own_root->program.c_str() : program.c_str(),
      .argv = raw_argv.data(),
      .envp = raw_environment.data(),
      .confinement = &confinement,
      .streams = {input, relay.child_stream(STDOUT_FILENO), relay.child_stream(STDERR_FILENO)},
      .own_session = !users_terminal || relay.gives_terminal(),
      .takes_terminal = relay.gives_terminal(),
      .parent = getpid(),
      .report_fd = channel[1],
      .parents_end = channel[0],
      .status_fd = status_channel[1],
      .limits = limits,
  };
  const uint64_t kills_before = out_of_memory_kills();
  // In a root of its own, cloned into its namespaces straight from the
  // kernel: whether it may have them shows here.
  const bool own_root = confinement.own_root != nullptr;
  const pid_t pid =
      own_root ? static_cast<pid_t>(syscall(SYS_clone, confinement.own_root->namespaces | SIGCHLD,
                                            nullptr, nullptr, nullptr, nullptr))
               : fork();
  if (pid == 0) become_program(plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  close(channel[1]);
  if (status_channel[1] >= 0) close(status_channel[1]);
  status_channel[1] = -1;
  relay.close_child_ends();
  if (null_input >= 0) close(null_input);
  if (pid < 0) {
    close(channel[0]);
    close_status_channel();
    // Refused by the kernel or its policy (or a container's); without
    // them it starts as before.
    if (own_root) refused.namespaces_error = fork_error;
    return {ProcessEnd::Kind::kNotStarted, fork_error};
  }

  const ChildReports reports = receive_child_reports(channel[0]);
  close(channel[0]);
  refused.listener_error = reports.listener_error;
  refused.namespaces_error = reports.own_root_error;
  refused.namespaces_made = reports.own_root_error != 0;
  // What is missing, once this is the start that runs the tool: a start
  // that is refused its listener or its root is made again without them.
  if (reports.exec_error == 0 && reports.listener_error == 0 && reports.own_root_error == 0) {
    for (const Unconfined& missing : {confinement.missing, reports.failed}) {
      if (const std::string line = describe_unconfined(argv[0], missing); !line.empty()) {
        std::cerr << line << std::endl;
      }
    }
  }

  // In a root of its own, the tool is a grandchild of ours.
  const pid_t tool = reports.tool > 0 ? reports.tool : pid;
  // An existing copy is replaced only once the user has answered "y" to the
  // tool's question, as we read it: a tool that writes without asking, or
  // reads its answer from a terminal of the user's we do not relay,
  // replaces nothing.
  ToolFiles asked_files = files;
  asked_files.open_copy = [&relay, open_copy = files.open_copy](int flags, mode_t mode) {
    return open_copy(relay.replacing_agreed() ? flags : flags | O_EXCL, mode);
  };
  std::optional<Broker> broker;
  if (reports.listener >= 0) {
    broker.emplace(reports.listener, tool, asked_files, confinement.served_reads.get());
  }
  relay.set_child(tool);
  relay.pass_keys();
  // On the user's terminal, the user can stop it (q, Ctrl+C), and it may
  // wait for the user to answer its question.
  const Deadline deadline(users_terminal ? RLIM_INFINITY : limits.seconds);
  const WaitEnd waited = wait_for_end(pid, tool, broker ? &*broker : nullptr, relay, deadline);
  relay.restore_users_terminal();
  int status;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    // The GUI toolkit installs signal handlers; a signal caught while we
    // wait interrupts the wait but does not end the child.
    if (errno != EINTR) {
      const int error = errno;
      if (adopting_orphans) adopting_orphans->end_leftovers();
      close_status_channel();
      return {ProcessEnd::Kind::kNotWaited, error};
    }
  }
  if (adopting_orphans) adopting_orphans->end_leftovers();
  if (own_root) {
    // Where the first process was ended before the tool (by us, or with
    // us), its own end is the tool's too.
    if (const int tool_status = read_tool_status(status_channel[0]); tool_status != -1) {
      status = tool_status;
    }
  }
  close_status_channel();
  if (reports.exec_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.exec_error};
  if (reports.listener_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.listener_error};
  if (reports.own_root_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.own_root_error};
  ProcessEnd end{WIFSIGNALED(status) ? ProcessEnd::Kind::kSignaled : ProcessEnd::Kind::kExited,
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)};
  end.opens_served = reports.listener >= 0;
  if (broker) end.refused = broker->refused();
  end.stopped_by_user = relay.quit_typed() || relay.interrupted();
  end.declined_replacing = relay.replacing_declined();
  end.killed_by_kernel = !waited.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.out_of_time = waited.out_of_time;
  end.wrote_too_much = waited.wrote_too_much;
  end.memory_kills_rose = out_of_memory_kills() > kills_before;
  end.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  end.peak_memory = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  end.reported_errors = relay.reported_errors();
  end.reads_confined = confinement.ruleset_fd >= 0 && reports.failed.landlock_rules == 0;
  shared_streams.restore();
  return end;
}

}  // namespace

ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files,
                       const SandboxSupport& support) {
  return run_process(argv, files, support, limits_for(measure_run(files.copy_folder)));
}

ProcessEnd run_process(const std::vector<std::string>& argv, const ToolFiles& files,
                       const SandboxSupport& support, const RunLimits& limits) {
  // Both the iostream and the stdio buffers may hold lines the user should
  // see before anything the child writes to the same stream.
  std::cout.flush();
  std::fflush(stdout);

  const ProgramLookup program = find_program(argv[0]);
  if (program.path.empty()) return {ProcessEnd::Kind::kNotStarted, program.error};
  // The kernel may refuse a listener (one is already held above us, as by
  // some container runtimes), or the namespaces of its own root (a policy
  // that forbids them): the child stopped before the tool ran, and starts
  // again without that part.
  SandboxSupport tried = support;
  for (;;) {
    Refused refused;
    const ProcessEnd end = run_once(program.path, argv, files, tried, limits, refused);
    if (refused.listener_error != 0 && tried.user_notification_error == 0) {
      tried.user_notification_error = refused.listener_error;
    } else if (refused.namespaces_error != 0 && tried.namespaces_error == 0) {
      tried.namespaces_error = refused.namespaces_error;
      tried.no_own_root = why_no_own_root(read_namespace_settings(), refused.namespaces_error,
                                          refused.namespaces_made);
    } else {
      return end;
    }
  }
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
