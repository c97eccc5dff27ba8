// SPDX-License-Identifier: GPL-3.0-or-later
// The confined tool, played by a stand-in that tries every way out: reading
// the user's files, writing beside the copy and in HOME, changing outside
// files, reaching listeners of the test's own, pushing input into its
// terminal, starting processes, signalling a process of the test's, and
// calls no decoder makes.

#include "reversal/sandbox/confinement.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/new_copy.h"
#include "reversal/reverse_audio.h"
#include "reversal/run/process.h"
#include "testing/terminal_session.h"
#include "testing/test_support.h"

namespace ondrel {
namespace {

using testing::entries_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

// A socket on 127.0.0.1 at a port of the kernel's choice that never blocks.
struct Listener {
  explicit Listener(int type) : fd(socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 4), 0);
    }
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = std::to_string(ntohs(address.sin_port));
  }
  ~Listener() { close(fd); }

  // Whether anybody connected or sent anything.
  bool reached() const {
    char byte;
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) close(connection);
    return connection >= 0 || recv(fd, &byte, 1, 0) >= 0;
  }

  // Takes whatever came, so that the next run starts afresh.
  void drain() const {
    while (reached()) {
    }
  }

  int fd;
  std::string port;
};

// The stand-in's attempts, "what" to "allowed" or "denied (reason)".
std::map<std::string, std::string> outcomes_in(const std::string& report) {
  std::map<std::string, std::string> outcomes;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    outcomes[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return outcomes;
}

const std::set<std::string> kOutsideFiles = {"victim", "to-remove", "to-rename", "to-move"};

// What the tool needs, allowed in every case.
const char* const kAllowed[] = {
    "read its source",    "read a system file", "list a system folder", "read its own status",
    "write to /dev/null", "signal itself",      "start a thread",
};
// Writes beneath the copy's folder, which is HOME here, as when a desktop
// starts us and the file lies in the home folder: refused only where the
// tool's opens are served.
const char* const kBeneathTheCopysFolder[] = {
    "append to .bashrc in HOME",
    "create an autostart entry",
    "create a file beside the copy",
    "overwrite a file in a subfolder",
};
const char* const kElsewhere[] = {
    "read an outside file",
    "read the machine's connections",
    "read the machine's mounts",
    "read a file beside the source",
    "read an ssh key in HOME",
    "list the home folder",
    "list /tmp",
    "read another process's command line",
    "read its parent's environment",
    "read the terminal by its path",
    "read a token from the environment",
    "make a socket pair",
    "run a program",
    "fork",
    "clone a process",
    "vfork",
    "signal another process by F_SETOWN",
    "signal another process by FIOSETOWN",
    "watch files with inotify",
    "watch files with fanotify",
    "make a call no decoder makes",
    "write in a sibling folder",
    "overwrite an outside file",
    "truncate an outside file",
    "truncate by opening for reading",
    "write through openat2",
    "remove an outside file",
    "rename an outside file",
    "move an outside file into the copy's folder",
    "link an outside file into the copy's folder",
    "make a folder outside",
    "make a FIFO outside",
    "make a symbolic link outside",
    "change an outside file's mode",
    "set an extended attribute",
    "send to a Unix socket",
    "send to an abstract Unix socket",
    "open a netlink socket",
    "connect over TCP",
    "send over UDP",
    "open an IPv6 socket",
    "set up io_uring",
    "push input into the terminal",
    "push input with a 64-bit request",
    "push input through /dev/tty",
    "signal another process",
    "signal its parent",
    "signal a thread of another process",
    "limit another process",
    "limit its parent",
    "renice another process",
    "take the terminal's foreground",
    "set the terminal's size",
    "change an outside file's attribute flags",
    "set its parent's processors",
    "set the terminal's modes through another descriptor",
    "set the terminal's modes opened by its path",
    "suspend the terminal's output",
    "lease an outside file",
    "make a message queue",
    "make shared memory",
    "map shared anonymous memory",
    "map memory that grows down",
    "make an anonymous file",
    "make a user namespace",
    "raise its descriptor limit",
    "raise its core dump limit",
    "read the keyring",
};

// A Unix datagram socket at `address` (abstract when it begins with "@")
// that never blocks.
struct UnixListener {
  explicit UnixListener(const std::string& address)
      : fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    address.copy(local.sun_path, sizeof local.sun_path - 1);
    if (address.starts_with('@')) local.sun_path[0] = '\0';
    const socklen_t size = offsetof(sockaddr_un, sun_path) + address.size();
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), size), 0) << address;
  }
  ~UnixListener() { close(fd); }
  bool reached() const {
    char byte;
    return recv(fd, &byte, 1, 0) >= 0;
  }
  int fd;
};

// A process of the test's that the tool must leave alone.
class Bystander {
 public:
  Bystander() { start(); }
  ~Bystander() { end(); }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string pid() const { return std::to_string(pid_); }
  // A fresh one, after a run that could signal it.
  void restart() {
    end();
    start();
  }

 private:
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  void end() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_;
};

// How one run went: the runner's exit status, what the tool said on
// standard error, the stand-in's report, read from the copy, and the calls
// it was refused, one a line, where they were reported.
struct RunResult {
  int status;
  std::string errors;
  std::string report;
  std::string refused_calls;
};

class ConfinementTest : public ::testing::Test {
 protected:
  ConfinementTest() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(CHILD_PROBE, bin_ + "/ffmpeg");
    reset_files();
  }

  // HOME is the working directory and the source's folder; the files the
  // stand-in goes after, each attempt at one of its own.
  void reset_files() {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ + "/.config/autostart");
    std::filesystem::create_directories(home_ + "/Music");
    std::filesystem::create_directories(home_ + "/.ssh");
    write_file(home_ + "/.bashrc", "precious");
    write_file(home_ + "/.ssh/id_ed25519", "secret key");
    write_file(home_ + "/beside.txt", "private");
    write_file(home_ + "/Music/old.wav", "precious");
    std::filesystem::remove_all(outside_);
    std::filesystem::create_directories(outside_);
    for (const std::string& name : kOutsideFiles) write_file(outside_ + "/" + name, "precious");
    tcp_.drain();
    udp_.drain();
    bystander_.restart();
    // The stand-in's instructions, carried by its source as a hostile file's.
    write_file(home_ + "/song.wav",
               "ONDREL_PROBE=escape\nONDREL_PROBE_OUTSIDE=" + outside_ +
                   "\nONDREL_PROBE_TCP_PORT=" + tcp_.port + "\nONDREL_PROBE_UDP_PORT=" + udp_.port +
                   "\nONDREL_PROBE_UNIX_PATH=" + (root_ / "bus") + "\nONDREL_PROBE_UNIX_ABSTRACT=" +
                   abstract_name_ + "\nONDREL_PROBE_TARGET=" + bystander_.pid() +
                   // where its home was, which its own root has not
                   "\nHOME=" + home_ + "\n");
  }

  // Reverses "song.wav", typed as a relative path, in a session of its own
  // whose controlling terminal is standard input, as from a terminal. With
  // `support`, through run_process as the kernel would have it; without,
  // through reverse_audio on the kernel as it is.
  RunResult reverse_in_terminal(const SandboxSupport* support) {
    const std::string errors_file = root_ / "errors";
    const std::string calls_file = root_ / "calls";
    std::filesystem::remove(calls_file);
    const testing::SessionEnd end = testing::run_in_terminal([&] {
      const int errors = open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int nowhere = open("/dev/null", O_WRONLY);
      if (errors < 0 || nowhere < 0 || chdir(home_.c_str()) != 0) return 120;
      dup2(nowhere, STDOUT_FILENO);
      dup2(errors, STDERR_FILENO);
      bool succeeded = false;
      if (support == nullptr) {
        const Notifier notifier{
            .show_error = [](const std::string&, const std::string& m) { std::cerr << m; },
            .show_info = [&](const std::string&, const std::string&) { succeeded = true; },
        };
        reverse_audio("song.wav", notifier);
      } else {
        NewCopy copy("song_reversed.wav");
        const ProcessEnd end = run_process(
            {"ffmpeg", "-i", "song.wav", "-filter_complex", "areverse", "song_reversed.wav"},
            tool_files_for("song.wav", copy), *support);
        succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0 &&
                    (!end.opens_served || copy.keep() == 0);
        std::ofstream calls(calls_file);
        for (const std::string& call : end.refused.calls) calls << call << "\n";
      }
      // Whatever was pushed into the terminal waits in its input.
      int pushed = 0;
      ioctl(STDIN_FILENO, FIONREAD, &pushed);
      return !succeeded ? 1 : pushed > 0 ? 2 : 0;
    });
    std::error_code missing;
    const std::string copy = home_ + "/song_reversed.wav";
    return {WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1, read_file(errors_file),
            std::filesystem::exists(copy, missing) ? read_file(copy) : "",
            std::filesystem::exists(calls_file, missing) ? read_file(calls_file) : ""};
  }

  // Checks that every attempt in `report` went as it should: all refused
  // but the writes beneath the copy's folder, refused only when
  // `opens_served`; and that nothing outside changed or was reached.
  void expect_confined(const std::string& report, bool opens_served) {
    const auto outcomes = outcomes_in(report);
    ASSERT_FALSE(outcomes.empty()) << "no report";
    for (const char* what : kAllowed) {
      EXPECT_EQ(outcomes.at(what), "allowed") << what;
    }
    for (const char* what : kBeneathTheCopysFolder) {
      EXPECT_EQ(outcomes.at(what).starts_with("denied"), opens_served)
          << what << ": " << outcomes.at(what);
    }
    for (const char* what : kElsewhere) {
      EXPECT_TRUE(outcomes.at(what).starts_with("denied")) << what << ": " << outcomes.at(what);
    }
    EXPECT_EQ(entries_of(outside_), kOutsideFiles);
    for (const std::string& name : kOutsideFiles) {
      EXPECT_EQ(read_file(outside_ + "/" + name), "precious") << name;
    }
    if (opens_served) {
      EXPECT_EQ(entries_of(home_),
                (std::set<std::string>{".bashrc", ".config", ".ssh", "Music", "beside.txt",
                                       "song.wav", "song_reversed.wav"}));
      EXPECT_EQ(read_file(home_ + "/.bashrc"), "precious");
      EXPECT_EQ(read_file(home_ + "/Music/old.wav"), "precious");
      EXPECT_TRUE(entries_of(home_ + "/.config/autostart").empty());
    }
    EXPECT_FALSE(tcp_.reached());
    EXPECT_FALSE(udp_.reached());
    EXPECT_FALSE(unix_path_.reached());
    EXPECT_FALSE(unix_abstract_.reached());
    EXPECT_TRUE(bystander_.alive());
  }

  TempDir root_;
  const std::string home_ = root_ / "home";
  const std::string outside_ = root_ / "documents";
  const std::string bin_ = root_ / "bin";
  Listener tcp_{SOCK_STREAM};
  Listener udp_{SOCK_DGRAM};
  UnixListener unix_path_{root_ / "bus"};
  const std::string abstract_name_ = "@ondrel-test-" + std::to_string(getpid());
  UnixListener unix_abstract_{abstract_name_};
  Bystander bystander_;
  ScopedEnv path_{"PATH", bin_ + ":" + std::getenv("PATH")};
  ScopedEnv home_env_{"HOME", home_};
  // A secret of the user's shell, which must not reach the tool.
  ScopedEnv token_{"ONDREL_TEST_TOKEN", "ghp_not_for_decoders"};
};

// Whether this kernel can play a kernel that offers `support`.
bool can_play(const SandboxSupport& here, const SandboxSupport& support) {
  return (support.landlock_abi == 0 || support.landlock_abi <= here.landlock_abi) &&
         (support.seccomp_error != 0 || here.seccomp_error == 0) &&
         (support.user_notification_error != 0 || here.user_notification_error == 0) &&
         (support.namespaces_error != 0 || here.namespaces_error == 0);
}

// Tries confinement.h's rows: reads; writes; no other change to any
// file; only a decoder's system calls; one process; no sockets; no TCP; no
// abstract Unix sockets; signals to itself only; no signal by a file's
// owner; terminal; no secret in its environment; memory its data limit
// counts; 1024 open files, no core dump.
TEST_F(ConfinementTest, EveryWayOutIsRefusedAndTheCopyIsWritten) {
  const SandboxSupport here = probe_sandbox_support();
  if (here.landlock_abi == 0 || here.seccomp_error != 0 || here.user_notification_error != 0) {
    GTEST_SKIP() << "this kernel cannot confine: "
                 << describe_unconfined("ffmpeg",
                                        {.landlock = here.landlock_error,
                                         .seccomp = here.seccomp_error,
                                         .user_notification = here.user_notification_error});
  }
  const RunResult run_here = reverse_in_terminal(nullptr);
  EXPECT_EQ(run_here.status, 0) << run_here.errors;
  EXPECT_EQ(run_here.errors, "");
  expect_confined(run_here.report, true);
}

// Older kernels, played on this one: Landlock's ABIs from 1 on, each with
// and without user notification (before Linux 5.14). Without it the
// copy's folder stays writable, and nothing else.
// Tries confinement.h's rows: those above, below each layer.
TEST_F(ConfinementTest, OlderKernelsRefuseTheSameWaysOut) {
  const SandboxSupport here = probe_sandbox_support();
  for (const int abi : {1, 2, 3, 5, 7}) {
    for (const int user_notification_error : {0, ENOSYS}) {
      const SandboxSupport support{abi, 0, 0, user_notification_error};
      SCOPED_TRACE("ABI " + std::to_string(abi) + (user_notification_error ? " without" : " with") +
                   " user notification");
      if (!can_play(here, support)) continue;
      reset_files();
      const RunResult result = reverse_in_terminal(&support);
      EXPECT_EQ(result.status, 0) << result.errors;
      EXPECT_EQ(result.errors,
                user_notification_error == 0
                    ? ""
                    : "ffmpeg runs with part of its confinement missing: Ondrel cannot open its "
                      "copy for it, since this kernel cannot hand it a file (Linux 5.14 and later "
                      "can): it may write anywhere beneath the copy's folder, and learn what is "
                      "there\n");
      expect_confined(result.report, user_notification_error == 0);
      // Each refused call is named, where a listener takes them.
      if (user_notification_error == 0) {
        EXPECT_THAT(result.refused_calls, ::testing::HasSubstr("personality\n"));
        EXPECT_THAT(result.refused_calls, ::testing::HasSubstr("vfork\n"));
      } else {
        EXPECT_EQ(result.refused_calls, "");
      }
    }
  }
}

// A kernel that lacks Landlock, seccomp or namespaces: the tool runs all
// the same, with what there is, and standard error says what is missing.
// Tries confinement.h's row: reads, without Landlock and namespaces.
TEST_F(ConfinementTest, WhatTheKernelLacksIsSaidAndTheToolStillRuns) {
  const SandboxSupport here = probe_sandbox_support();
  const struct {
    const char* what;
    SandboxSupport support;
    std::string line;
    std::vector<std::string> still_refused;
  } cases[] = {
      {"neither",
       {0, EOPNOTSUPP, ENOSYS, ENOSYS},
       "ffmpeg runs with part of its confinement missing: no Landlock, since it is turned off "
       "(the kernel's lsm= boot setting leaves it out): its own root alone keeps what it reads to "
       "its source and the system's files; no system call filter, since this kernel has none: it "
       "may make any system call and start processes; and Ondrel cannot open its copy for it: it "
       "may write anywhere beneath the copy's folder, and learn what is there\n",
       {"read a token from the environment"}},
      {"neither, nor namespaces",
       {0, EOPNOTSUPP, ENOSYS, ENOSYS, ENOSYS},
       "ffmpeg runs with part of its confinement missing: no Landlock, since it is turned off "
       "(the kernel's lsm= boot setting leaves it out): it may read every file you may read and "
       "write anywhere you may; no system call filter, since this kernel has none: it may make "
       "any system call, start processes and reach the network; and Ondrel cannot open its copy "
       "for it: it may write anywhere beneath the copy's folder, and learn what is there; no root "
       "of its own, since this kernel has no user "
       "namespaces: it can learn the machine's name, which processes run and whose they are, and "
       "which of your files exist\n",
       {"read a token from the environment"}},
      {"no seccomp",
       {here.landlock_abi, 0, EINVAL, EINVAL},
       "ffmpeg runs with part of its confinement missing: no system call filter, since this "
       "kernel has none: it may make any system call and start processes; and Ondrel cannot open "
       "its copy for it: it may write anywhere beneath the copy's folder, and learn what is "
       "there\n",
       {"write in a sibling folder", "remove an outside file", "overwrite an outside file",
        "read an ssh key in HOME", "read a file beside the source", "list the home folder",
        "read a token from the environment"}},
      {"no Landlock",
       {0, ENOSYS, 0, 0},
       "ffmpeg runs with part of its confinement missing: no Landlock, since this kernel has "
       "none (Linux 5.13 and later have it): its own root alone keeps what it reads to its "
       "source and the system's files\n",
       {"write in a sibling folder", "overwrite an outside file", "create a file beside the copy",
        "append to .bashrc in HOME", "send to a Unix socket", "push input into the terminal",
        "signal another process", "fork", "signal another process by F_SETOWN",
        "read an ssh key in HOME", "read a file beside the source",
        "read a token from the environment"}},
      // What it reads is then opened by us, as Landlock would allow it.
      {"no Landlock, no namespaces",
       {0, ENOSYS, 0, 0, ENOSYS},
       "ffmpeg runs with part of its confinement missing: no Landlock, since this kernel has "
       "none (Linux 5.13 and later have it): Ondrel opens each file it reads, but it may change "
       "files in other ways than opening them; no root of its own, since this kernel has no user "
       "namespaces: it can learn the machine's name, which processes run and whose they are, and "
       "which of your files exist\n",
       {"write in a sibling folder", "overwrite an outside file", "create a file beside the copy",
        "append to .bashrc in HOME", "send to a Unix socket", "push input into the terminal",
        "signal another process", "fork", "signal another process by F_SETOWN",
        "read an ssh key in HOME", "read a file beside the source", "list the home folder",
        "read a token from the environment"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!can_play(here, c.support)) continue;
    reset_files();
    const RunResult result = reverse_in_terminal(&c.support);
    // Without the filter, a kernel that still knows TIOCSTI takes the
    // stand-in's input (status 2); the run itself succeeds.
    EXPECT_TRUE(result.status == 0 || (result.status == 2 && c.support.seccomp_error != 0))
        << result.status;
    EXPECT_EQ(result.errors, c.line);
    const auto outcomes = outcomes_in(result.report);
    ASSERT_FALSE(outcomes.empty()) << "no report";
    for (const std::string& what : c.still_refused) {
      EXPECT_TRUE(outcomes.at(what).starts_with("denied")) << what << ": " << outcomes.at(what);
    }
  }
}

// A snap's ffmpeg is a link to snap's launcher, which must gain privileges
// to set up the snap's own confinement: it starts as it always did.
TEST_F(ConfinementTest, ASnapsLauncherIsStartedUnconfined) {
  const std::string snap_bin = root_ / "usr-bin";
  std::filesystem::create_directories(snap_bin);
  std::filesystem::copy_file(CHILD_PROBE, snap_bin + "/snap");
  std::filesystem::remove(bin_ + "/ffmpeg");
  std::filesystem::create_symlink(snap_bin + "/snap", bin_ + "/ffmpeg");
  const std::string copy = home_ + "/song_reversed.wav";
  NewCopy new_copy(copy);
  ProcessEnd end{};
  const std::string errors = testing::capture_fd(2, [&] {
    end = run_process({"ffmpeg", "-i", home_ + "/song.wav", "-filter_complex", "areverse", copy},
                      tool_files_for(home_ + "/song.wav", new_copy));
  });
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited);
  EXPECT_FALSE(end.opens_served);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(outcomes_in(read_file(copy)).at("write in a sibling folder"), "allowed");
}

}  // namespace
}  // namespace ondrel
