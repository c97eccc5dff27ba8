// SPDX-License-Identifier: GPL-3.0-or-later
// run_process started from the states other programs leave us in: signals
// ignored or blocked, a terminal we are a background job of, and a parent
// that dies during the run.

#include "reversal/run/process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/new_copy.h"
#include "reversal/reverse_audio.h"
#include "reversal/run/child_start.h"
#include "reversal/run/run_limits.h"
#include "reversal/sandbox/confinement.h"
#include "testing/terminal_session.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using ::testing::HasSubstr;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The six arguments that make the tool read `source` and write (here: its
// report) to `copy`.
std::vector<std::string> command_writing(const std::string& copy,
                                         const std::string& source = "source.wav") {
  return {"ffmpeg", "-i", source, "-filter_complex", "areverse", copy};
}

// Runs `argv` as a reversal does, confined as far as `support` allows (the
// kernel's own by default): the copy, its last argument, is kept when the
// tool succeeds.
ProcessEnd run_keeping_copy(const std::vector<std::string>& argv,
                            const SandboxSupport& support = probe_sandbox_support()) {
  NewCopy copy(argv.back());
  const ProcessEnd end = run_process(argv, tool_files_for(argv[2], copy), support);
  if (end.kind == ProcessEnd::Kind::kExited && end.code == 0 && end.opens_served) {
    EXPECT_EQ(copy.keep(), 0);
  }
  return end;
}

// The probe first on PATH under the name "ffmpeg", doing `mode`, which its
// source() tells it.
class WithProbe {
 public:
  explicit WithProbe(const std::string& mode) {
    testing::write_file(source(), "ONDREL_PROBE=" + mode + "\n");
  }
  std::string source() const { return folder_ / "source.wav"; }

 private:
  TempDir folder_;
  testing::FirstOnPath stand_in_{CHILD_PROBE};
};

// A shell script first on PATH under the name "ffmpeg", running `body`.
class WithScript {
 public:
  explicit WithScript(const std::string& body) : stand_in_(write_script(body)) {}

 private:
  std::string write_script(const std::string& body) {
    testing::write_file(folder_ / "script", "#!/bin/sh\n" + body);
    chmod((folder_ / "script").c_str(), 0755);
    return folder_ / "script";
  }

  TempDir folder_;
  testing::FirstOnPath stand_in_;
};

// Waits for `pid` (or any child, for -1) to end; its wait status, or -1 if
// it never did.
int wait_for_end(pid_t pid) {
  int status = -1;
  const bool ended = testing::wait_until([&] {
    const pid_t which = waitpid(pid, &status, WNOHANG);
    return which == pid || (pid == -1 && which > 0);
  });
  return ended ? status : -1;
}

// A report that the child sent before we read the channel, as the tool in
// a root of its own sends its first one at once, carries its sender's
// process id all the same: without it we would not know the tool.
TEST(ReportChannel, AReportSentBeforeWeReadCarriesItsSender) {
  int ends[2];
  ASSERT_EQ(make_report_channel(ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    const char report[] = "started";
    _exit(send(ends[1], report, sizeof report, 0) == sizeof report ? 0 : 1);
  }
  close(ends[1]);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char report[16];
  iovec data{report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ASSERT_GT(recvmsg(ends[0], &header, 0), 0);
  close(ends[0]);
  const cmsghdr* part = CMSG_FIRSTHDR(&header);
  ASSERT_NE(part, nullptr);
  ASSERT_EQ(part->cmsg_type, SCM_CREDENTIALS);
  ucred sender;
  std::memcpy(&sender, CMSG_DATA(part), sizeof sender);
  EXPECT_EQ(sender.pid, child);
}

// Tries confinement.h's row: first to go when memory ends.
TEST(RunProcess, ChildStartsWithDefaultSignalsAndOnlyTheStreamsItInherits) {
  WithProbe probe("state");
  TempDir dir;
  // A descriptor that our launcher left open, on a file the tool may not
  // write: only the standard streams are passed on.
  const int leaked = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(leaked, 3);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe, old_child;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGCHLD, &ignore, &old_child);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old_mask);

  ProcessEnd end{};
  testing::capture_fd(1, [&] {
    testing::capture_fd(
        2, [&] { end = run_keeping_copy(command_writing(dir / "report", probe.source())); });
  });

  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGCHLD, &old_child, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  // With SIGCHLD ignored, a wait that is not guarded reports a failure.
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited) << describe(end);
  EXPECT_EQ(end.code, 0);
  const std::string report = read_file(dir / "report");
  // SIGPIPE and SIGXFSZ alone are ignored: a stream whose reader has gone
  // must not end it, nor a copy that reached its size limit.
  EXPECT_THAT(report, HasSubstr("SigIgn:\t0000000001001000\n"));
  EXPECT_THAT(report, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(report, HasSubstr("fds: 0 1 2\n"));
  close(leaked);
  // When memory runs out, the kernel ends the tool before anything else.
  EXPECT_THAT(report, HasSubstr("oom_score_adj: 1000\n"));
}

// ffmpeg takes its standard input for the user's keys ("q" quits with
// success, "y" overwrites): only a terminal has the user behind it.
TEST(RunProcess, InputThatIsNotATerminalIsNotPassedOn) {
  WithProbe probe("state");
  TempDir dir;
  testing::write_file(dir / "keys", "q\n");
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  (void)!write(pipe_ends[1], "q\n", 2);
  int socket_ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
  const struct {
    const char* what;
    int fd;
  } inputs[] = {
      {"a file", open((dir / "keys").c_str(), O_RDONLY | O_CLOEXEC)},
      {"a pipe", pipe_ends[0]},
      {"a socket", socket_ends[0]},
  };
  const int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.what);
    dup2(input.fd, STDIN_FILENO);
    const ProcessEnd end = run_keeping_copy(command_writing(dir / "report", probe.source()));
    dup2(saved_input, STDIN_FILENO);
    EXPECT_EQ(end.code, 0);
    EXPECT_THAT(read_file(dir / "report"), HasSubstr("stdin: /dev/null\n"));
    std::filesystem::remove(dir / "report");
    close(input.fd);
  }
  close(saved_input);
  close(pipe_ends[1]);
  close(socket_ends[1]);
}

// A kernel that cannot confine, played on this one: nothing keeps the tool
// from starting processes of its own, in a session of their own, nor them
// from reading /proc.
SandboxSupport without_confinement() { return {0, ENOSYS, ENOSYS, ENOSYS, ENOSYS}; }

// Confined, the tool is one process (see the escape tests); where it is not,
// what it started is ended with the run, and does not keep it waiting.
TEST(RunProcess, WhatTheToolStartedEndsWithIt) {
  const WithScript script(
      "for copy in \"$@\"; do :; done\n"
      "setsid sleep 600 &\n"
      "echo $! > \"$copy\"\n"
      "sleep 600 &\n");
  TempDir dir;
  ProcessEnd end{};
  testing::capture_fd(
      2, [&] { end = run_keeping_copy(command_writing(dir / "report"), without_confinement()); });
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited);
  const pid_t left = std::stoi(read_file(dir / "report"));
  EXPECT_NE(kill(left, 0), 0) << "process " << left << " lives on";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The processes whose command line holds `word` as one of its arguments.
int processes_running(const std::string& word) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (arguments.find(std::string("\0") + word + '\0') != std::string::npos) ++count;
  }
  return count;
}

// A chain of processes, each the child of the one before, is ended whole:
// its leftovers are found as one tree, not one generation per look.
TEST(RunProcess, AChainOfProcessesTheToolStartedEndsWithIt) {
  const WithScript script(
      "chain() { [ \"$1\" -gt 0 ] && chain $(($1 - 1)) & exec sleep 6001; }\n"
      "chain 200 &\n"
      "for copy in \"$@\"; do :; done\n"
      "echo started > \"$copy\"\n"
      "while [ \"$(pgrep -c -f 'sleep 6001')\" -lt 200 ]; do sleep 0.1; done\n");
  TempDir dir;
  ProcessEnd end{};
  testing::capture_fd(
      2, [&] { end = run_keeping_copy(command_writing(dir / "report"), without_confinement()); });
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited);
  EXPECT_EQ(processes_running("6001"), 0);
}

TEST(RunProcess, ATerminalsBackgroundJobGivesTheToolDevNullToRead) {
  WithProbe probe("state");
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "foreground");
    TempDir dir;
    const int status = testing::run_in_terminal(
                           [&] {
                             const ProcessEnd end =
                                 run_keeping_copy(command_writing(dir / "report", probe.source()));
                             return end.kind == ProcessEnd::Kind::kExited ? end.code : 122;
                           },
                           {.seconds = 30, .background = background})
                           .status;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string report = read_file(dir / "report");
    // Without the terminal it has none to touch: what it did to it could
    // stop our whole process group.
    if (background) {
      EXPECT_THAT(report, HasSubstr("stdin: /dev/null\n"));
      EXPECT_THAT(report, HasSubstr("controlling terminal: none\n"));
    } else {
      EXPECT_THAT(report, HasSubstr("stdin: /dev/pts/"));
      EXPECT_THAT(report, HasSubstr("controlling terminal: yes\n"));
    }
  }
}

// ffmpeg sets up a terminal it reads; as a background job that stops it,
// and us with it, for good.
TEST(RunProcess, ATerminalsBackgroundJobReversesWithTheRealTool) {
  TempDir dir;
  const auto frames = testing::ramp(44100);
  testing::write_wav(dir / "tone.wav", frames);
  const int status =
      testing::run_in_terminal(
          [&] {
            int result = 1;
            const Notifier notifier{
                .show_error = [&](const std::string&, const std::string&) { result = 2; },
                .show_info = [&](const std::string&, const std::string&) { result = 0; },
            };
            testing::capture_fd(1, [&] {
              testing::capture_fd(2, [&] { reverse_audio(dir / "tone.wav", notifier); });
            });
            return result;
          },
          {.seconds = 30, .background = true})
          .status;
  ASSERT_NE(status, -1) << "the run did not end: stopped by the terminal";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto copy = testing::read_wav(dir / "tone_reversed.wav");
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
}

// ffmpeg sets the terminal it reads to raw mode, without echo, and puts it
// back when it exits; ended by a signal it cannot. The user's terminal is
// as it was all the same: ours passed keys meanwhile, and is put back.
TEST(RunProcess, TheTerminalIsPutBackWhenTheToolIsKilled) {
  const WithProbe probe("raw-and-die");
  TempDir dir;
  const int status = testing::run_in_terminal(
                         [&] {
                           termios before;
                           tcgetattr(STDIN_FILENO, &before);
                           const ProcessEnd end =
                               run_keeping_copy(command_writing(dir / "report", probe.source()));
                           termios after;
                           tcgetattr(STDIN_FILENO, &after);
                           if (end.kind != ProcessEnd::Kind::kSignaled) return 3;
                           return before.c_lflag == after.c_lflag &&
                                          before.c_iflag == after.c_iflag &&
                                          before.c_oflag == after.c_oflag
                                      ? 0
                                      : 4;
                         },
                         {.seconds = 30})
                         .status;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not killed; 4: the terminal was left changed";
}

// Orphans come to this process while it lives, so the tool's end can be
// seen.
class AdoptingOrphans {
 public:
  AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST(RunProcess, TheToolDiesWithUs) {
  const AdoptingOrphans adopting;
  std::optional<testing::HeldWav> held;
  const struct {
    const char* what;
    const char* probe_mode;  // the stand-in's, or null for the real ffmpeg
    // Runs the tool in a child of ours, which then blocks in its wait.
    std::function<void(const TempDir&)> start;
    // True once the tool is running.
    std::function<bool(const TempDir&)> running;
  } cases[] = {
      {"a stand-in that sleeps", "sleep",
       [](const TempDir& dir) {
         // It says its process id on standard output once it runs.
         const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         dup2(out, STDOUT_FILENO);
         run_keeping_copy(command_writing(dir / "report", dir / "source.wav"));
       },
       [](const TempDir& dir) {
         std::error_code error;
         const auto size = std::filesystem::file_size(dir / "stdout", error);
         return !error && size > 0;
       }},
      // ffmpeg waits for the rest of its source, which never comes, and
      // does not heed SIGTERM while it does.
      {"the real ffmpeg waiting for its source", nullptr,
       [](const TempDir& dir) {
         const Notifier notifier{.show_error = [](const std::string&, const std::string&) {},
                                 .show_info = [](const std::string&, const std::string&) {}};
         reverse_audio(dir / "stream.wav", notifier);
       },
       [&](const TempDir&) { return held->reached(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    held.emplace(dir / "stream.wav", testing::noise(6 * 44100), 5 * 44100);
    if (!c.probe_mode && !held->ready()) {
      ADD_FAILURE() << "no source to keep ffmpeg waiting: " << held->why_not();
      continue;
    }
    std::optional<WithProbe> probe;
    if (c.probe_mode) {
      probe.emplace(c.probe_mode);
      std::filesystem::copy_file(probe->source(), dir / "source.wav");
    }
    const pid_t runner = fork();
    if (runner == 0) {
      setpgid(0, 0);  // with the tool, so that a tool left over can be ended
      c.start(dir);
      _exit(0);
    }
    EXPECT_TRUE(testing::wait_until([&] { return c.running(dir); }));

    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
    const int status = wait_for_end(-1);
    held->let_go();
    if (status == -1) {
      kill(-runner, SIGKILL);
      wait_for_end(-1);
    }
    ASSERT_NE(status, -1) << "the tool lives on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

// A parent that dies before the child has asked to die with it sends no
// signal: the child looks for it after asking. In namespaces of its own
// the parent has no id there, and the report channel tells instead: the
// child, cloned into them, starts only once its parent is gone, and never
// runs the program.
TEST(RunProcess, AChildWhoseParentDiedBeforeItAskedToDieWithItEndsInItsNamespaces) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const pid_t test = fork();
  if (test == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // the orphaned child comes to us
    int child_id[2];
    if (pipe(child_id) != 0) _exit(2);
    const pid_t parent = fork();
    if (parent == 0) {
      int channel[2];
      int parent_gone[2];
      if (make_report_channel(channel) != 0 || pipe(parent_gone) != 0) _exit(2);
      const pid_t child = static_cast<pid_t>(syscall(
          SYS_clone, CLONE_NEWUSER | CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
      if (child == 0) {
        close(parent_gone[1]);
        char byte;
        while (read(parent_gone[0], &byte, 1) != 0) {
        }
        const char* argv[] = {"sh", "-c", "echo ran > \"$0\"", marker.c_str(), nullptr};
        const char* envp[] = {nullptr};
        Confinement none;
        const ChildPlan plan{
            .program = "/bin/sh",
            .argv = const_cast<char* const*>(argv),
            .envp = const_cast<char* const*>(envp),
            .confinement = &none,
            .streams = {-1, -1, -1},
            .own_session = true,
            .takes_terminal = false,
            .parent = getppid(),
            .report_fd = channel[1],
            .parents_end = channel[0],
            .status_fd = -1,
            .limits = {},
        };
        become_program(plan);
      }
      // Namespaces refused here: nothing to try.
      const pid_t sent = child > 0 ? child : 0;
      (void)!write(child_id[1], &sent, sizeof sent);
      _exit(0);  // and the child, no longer waiting, goes on
    }
    close(child_id[1]);
    pid_t child = 0;
    if (read(child_id[0], &child, sizeof child) != sizeof child || child == 0) _exit(3);
    waitpid(parent, nullptr, 0);
    int status;
    if (waitpid(child, &status, 0) != child) _exit(2);
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no namespaces of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child went on without its parent";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the program ran";
}

// Where nobody can stop it (input that is not the user's terminal, as from
// the desktop), a tool that stops itself, waits for good, or sips its
// processor time is ended at its time limit.
TEST(RunProcess, ARunThatNobodyCanStopIsEndedAtItsTimeLimit) {
  const int saved_input = dup(STDIN_FILENO);
  const int nowhere = open("/dev/null", O_RDONLY | O_CLOEXEC);
  dup2(nowhere, STDIN_FILENO);
  close(nowhere);
  for (const char* mode : {"stop", "futex-wait", "sip"}) {
    SCOPED_TRACE(mode);
    const WithProbe probe(mode);
    TempDir dir;
    NewCopy copy(dir / "copy.wav");
    RunLimits limits;
    limits.seconds = 1;
    const ProcessEnd end =
        run_process(command_writing(copy.path(), probe.source()),
                    tool_files_for(probe.source(), copy), probe_sandbox_support(), limits);
    EXPECT_TRUE(end.out_of_time);
    EXPECT_EQ(end.kind, ProcessEnd::Kind::kSignaled);
    EXPECT_EQ(end.code, SIGKILL);
  }
  dup2(saved_input, STDIN_FILENO);
  close(saved_input);
}

// A tool at its descriptor limit cannot take the copy we open for it: the
// open fails with EMFILE, as its own open would, instead of waiting for an
// answer that never comes.
TEST(RunProcess, ACopyThatCannotBeHandedOverFailsTheOpen) {
  if (probe_sandbox_support().user_notification_error != 0) {
    GTEST_SKIP() << "this kernel cannot hand the tool its copy";
  }
  const WithProbe probe("fd-limit");
  TempDir dir;
  const ProcessEnd end = run_keeping_copy(command_writing(dir / "report", probe.source()));
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited) << describe(end);
  EXPECT_EQ(end.code, EMFILE);
  EXPECT_FALSE(std::filesystem::exists(dir / "report"));
}

// Under a supervisor that holds a listener already (as some container
// runtimes do), the kernel refuses the tool one of ours: it runs as on a
// kernel without user notification, and says so.
TEST(RunProcess, ASupervisorsListenerLeavesTheCopysFolderWritable) {
  if (probe_sandbox_support().user_notification_error != 0) {
    GTEST_SKIP() << "this kernel has no user notification";
  }
  const WithProbe probe("state");
  TempDir dir;
  const std::string errors_file = dir / "errors";
  const pid_t runner = fork();
  if (runner == 0) {
    // A supervisor's filter: it sends us nothing, but it holds a listener.
    sock_filter allow_all = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow_all};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) <
            0) {
      _exit(120);
    }
    const int errors = open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(errors, STDERR_FILENO);
    const ProcessEnd end = run_keeping_copy(command_writing(dir / "report", probe.source()));
    _exit(end.kind == ProcessEnd::Kind::kExited && end.code == 0 && !end.opens_served ? 0 : 1);
  }
  const int status = wait_for_end(runner);
  if (status == -1) {
    kill(runner, SIGKILL);
    waitpid(runner, nullptr, 0);
  }
  ASSERT_NE(status, -1) << "the run hangs";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_NE(WEXITSTATUS(status), 120) << "could not play the supervisor";
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(errors_file);
  EXPECT_EQ(read_file(errors_file),
            "ffmpeg runs with part of its confinement missing: Ondrel cannot open its copy for "
            "it, since a filter above Ondrel's, such as a container's, takes its requests: it may "
            "write anywhere beneath the copy's folder, and learn what is there\n");
  EXPECT_THAT(read_file(dir / "report"), HasSubstr("fds: 0 1 2\n"));
}

}  // namespace
}  // namespace ondrel
