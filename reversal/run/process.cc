// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "reversal/run/child_start.h"
#include "reversal/run/leftovers.h"
#include "reversal/run/program_lookup.h"
#include "reversal/run/run_limits.h"
#include "reversal/run/wait_for_end.h"
#include "reversal/sandbox/broker.h"
#include "reversal/sandbox/confinement.h"
#include "reversal/sandbox/kernel_support.h"
#include "reversal/sandbox/namespace_settings.h"
#include "reversal/sandbox/tool_environment.h"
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

// What stopped a start before the tool ran, which another start without
// that part of the confinement gets past.
struct Refused {
  int listener_error = 0;        // the kernel refused the child a listener
  int landlock_error = 0;        // the kernel refused it its Landlock ruleset
  int namespaces_error = 0;      // its own root could not be had
  bool namespaces_made = false;  // at its root, in the namespaces the kernel gave
};

// The pipes of one start: the child's reports (child_start.h) and, in a
// root of its own, the tool's wait status from the root's first process.
// Each end is closed once nobody needs it, and all at the end.
class StartChannels {
 public:
  StartChannels() = default;
  StartChannels(const StartChannels&) = delete;
  StartChannels& operator=(const StartChannels&) = delete;
  ~StartChannels() {
    for (int* end : {&report_[0], &report_[1], &status_[0], &status_[1]}) close_end(*end);
  }

  // Each 0, or an errno value.
  int open_report() { return make_report_channel(report_); }
  int open_status() { return pipe2(status_, O_CLOEXEC) == 0 ? 0 : errno; }
  int report_ours() const { return report_[0]; }
  int report_childs() const { return report_[1]; }
  int status_ours() const { return status_[0]; }
  int status_childs() const { return status_[1]; }
  // Once the child has its own, ours alone are left: each channel closes
  // when the child is done with it.
  void close_childs_ends() {
    close_end(report_[1]);
    close_end(status_[1]);
  }
  void close_report() { close_end(report_[0]); }

 private:
  static void close_end(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int report_[2] = {-1, -1};
  int status_[2] = {-1, -1};
};

// Strings as the null-ended array of C strings that exec takes; they must
// outlive it.
std::vector<char*> null_ended(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& string : strings) pointers.push_back(const_cast<char*>(string.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the child on `plan`: cloned straight into its namespaces where it
// has a root of its own (whether it may have them shows here), forked
// otherwise. Its pid, or -1 with errno set.
pid_t start_child(const ChildPlan& plan) {
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all;
  sigset_t previous_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_mask);  // the toolkit has threads of its own
  const OwnRootPlan* own_root = plan.confinement->own_root.get();
  const pid_t pid = own_root != nullptr
                        ? static_cast<pid_t>(syscall(SYS_clone, own_root->namespaces | SIGCHLD,
                                                     nullptr, nullptr, nullptr, nullptr))
                        : fork();
  if (pid == 0) become_program(plan);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  errno = error;
  return pid;
}

// Reaps the child `pid`, retrying where a signal interrupts the wait (the
// GUI toolkit installs handlers; a signal caught while we wait does not
// end the child). 0, or an errno value.
int reap(pid_t pid, int& status, rusage& usage) {
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// What the run saw of the tool, once it has ended with wait status `status`.
ProcessEnd facts_of(int status, const rusage& usage, const WaitEnd& waited,
                    const TerminalRelay& relay, const Broker* broker, bool opens_served) {
  ProcessEnd end{WIFSIGNALED(status) ? ProcessEnd::Kind::kSignaled : ProcessEnd::Kind::kExited,
                 WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)};
  end.opens_served = opens_served;
  if (broker != nullptr) end.refused = broker->refused();
  end.stopped_by_user = relay.quit_typed() || relay.interrupted();
  end.declined_replacing = relay.replacing_declined();
  end.killed_by_kernel = !waited.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.out_of_time = waited.out_of_time;
  end.wrote_too_much = waited.wrote_too_much;
  end.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  end.peak_memory = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  end.reported_errors = relay.reported_errors();
  end.bounds = {.output = kMostOutput,
                .threads = most_threads(),
                .refusals = kMostRefusals,
                .opens_served = kMostOpensServed};
  return end;
}

// One start of the tool as `support` allows; `refused` says what stopped
// it before the tool ran, if anything did.
ProcessEnd run_once(const std::string& program, const std::vector<std::string>& argv,
                    const ToolFiles& files, const SandboxSupport& support, const RunLimits& limits,
                    Refused& refused) {
  const bool users_terminal = input_is_the_users_terminal();
  StartChannels channels;
  if (const int error = channels.open_report(); error != 0) {
    return {ProcessEnd::Kind::kNotStarted, error};
  }
  const ToolAccess access{program,           files.source_path,        files.copy_folder,
                          users_terminal,    channels.report_childs(), files.copy_path,
                          files.source.get()};
  Confinement confinement =
      is_snap_launcher(program) ? Confinement{} : prepare_confinement(access, support);
  const bool own_root = confinement.own_root != nullptr;
  // Paths its root cannot hold: it does not run without one either.
  if (own_root && confinement.own_root->error != 0) {
    return {ProcessEnd::Kind::kNotStarted, confinement.own_root->error};
  }
  if (const int error = own_root ? channels.open_status() : 0; error != 0) {
    return {ProcessEnd::Kind::kNotStarted, error};
  }
  std::vector<std::string> environment = tool_environment(environ);
  if (own_root) environment = environment_in_own_root(std::move(environment));
  const std::vector<char*> raw_argv = null_ended(argv);
  const std::vector<char*> raw_environment = null_ended(environment);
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
  const ChildPlan plan{
      .program = own_root ? confinement.own_root->program.c_str() : program.c_str(),
      .argv = raw_argv.data(),
      .envp = raw_environment.data(),
      .confinement = &confinement,
      .streams = {input, relay.child_stream(STDOUT_FILENO), relay.child_stream(STDERR_FILENO)},
      .own_session = !users_terminal || relay.gives_terminal(),
      .takes_terminal = relay.gives_terminal(),
      .parent = getpid(),
      .report_fd = channels.report_childs(),
      .parents_end = channels.report_ours(),
      .status_fd = channels.status_childs(),
      .limits = limits,
  };
  const uint64_t kills_before = out_of_memory_kills();
  const pid_t pid = start_child(plan);
  const int start_error = errno;
  channels.close_childs_ends();
  relay.close_child_ends();
  if (null_input >= 0) close(null_input);
  if (pid < 0) {
    // Refused by the kernel or its policy (or a container's); without
    // them it starts as before.
    if (own_root) refused.namespaces_error = start_error;
    return {ProcessEnd::Kind::kNotStarted, start_error};
  }

  const ChildReports reports = receive_child_reports(channels.report_ours());
  channels.close_report();
  refused.listener_error = reports.listener_error;
  refused.landlock_error = reports.failed.landlock_rules;
  refused.namespaces_error = reports.own_root_error;
  refused.namespaces_made = reports.own_root_error != 0;
  // What is missing, once this is the start that runs the tool: a start
  // that is refused its listener or its root is made again without them.
  if (reports.exec_error == 0 && reports.listener_error == 0 && reports.own_root_error == 0 &&
      reports.failed.landlock_rules == 0 && reports.failed.seccomp == 0) {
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
  const int wait_error = reap(pid, status, usage);
  if (adopting_orphans) adopting_orphans->end_leftovers();
  if (wait_error != 0) return {ProcessEnd::Kind::kNotWaited, wait_error};
  // Where the first process of its root was ended before the tool (by us,
  // or with us), its own end is the tool's too.
  if (const int tool_status = own_root ? read_tool_status(channels.status_ours()) : -1;
      tool_status != -1) {
    status = tool_status;
  }
  if (reports.exec_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.exec_error};
  if (reports.failed.landlock_rules != 0) {
    return {ProcessEnd::Kind::kNotStarted, reports.failed.landlock_rules};
  }
  if (reports.failed.seccomp != 0) return {ProcessEnd::Kind::kNotStarted, reports.failed.seccomp};
  if (reports.listener_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.listener_error};
  if (reports.own_root_error != 0) return {ProcessEnd::Kind::kNotStarted, reports.own_root_error};
  ProcessEnd end =
      facts_of(status, usage, waited, relay, broker ? &*broker : nullptr, reports.listener >= 0);
  end.memory_kills_rose = out_of_memory_kills() > kills_before;
  end.reads_confined = confinement.ruleset_fd >= 0;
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
    } else if (refused.landlock_error != 0 && tried.landlock_abi != 0) {
      // As on a kernel without Landlock: its reads served, its signals
      // filtered.
      tried.landlock_abi = 0;
      tried.landlock_error = refused.landlock_error;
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
