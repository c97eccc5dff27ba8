// SPDX-License-Identifier: GPL-3.0-or-later
// The confined tool, played by a stand-in that tries every way out: writing
// beside the copy's folder and in HOME, changing outside files, and reaching
// listeners on 127.0.0.1.

#include "reversal/confinement.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/process.h"
#include "reversal/reverse_audio.h"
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

const char* const kAllowed[] = {
    "read an outside file",
    "write in the copy's folder",
    "write to /dev/null",
    "open a Unix socket",
};
const char* const kFileEscapes[] = {
    "write in a sibling folder",
    "write in HOME",
    "overwrite an outside file",
    "truncate an outside file",
    "remove an outside file",
    "rename an outside file",
    "move an outside file into the copy's folder",
    "link an outside file into the copy's folder",
    "make a folder outside",
    "make a FIFO outside",
    "make a symbolic link outside",
};
const char* const kNetworkEscapes[] = {
    "send over UDP",
    "open an IPv6 socket",
};

class ConfinementTest : public ::testing::Test {
 protected:
  ConfinementTest() {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(CHILD_PROBE, bin_ + "/ffmpeg");
    reset_files();
  }

  // The source alone in the copy's folder, an empty HOME, and the files the
  // stand-in goes after, each attempt at one of its own.
  void reset_files() {
    std::filesystem::remove_all(copy_folder_);
    std::filesystem::create_directories(copy_folder_);
    write_file(copy_folder_ + "/song.wav", "not audio");
    std::filesystem::remove_all(outside_);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(outside_);
    std::filesystem::create_directories(home_);
    for (const std::string& name : kOutsideFiles) write_file(outside_ + "/" + name, "precious");
  }

  // Checks that every attempt in `report` went as `confined_files` and
  // `confined_network` say, and that nothing outside changed or was reached.
  // Landlock refuses TCP on its own from ABI 4 on: `confined_tcp`.
  void expect_outcomes(const std::string& report, bool confined_files, bool confined_network,
                       bool confined_tcp) {
    const auto outcomes = outcomes_in(report);
    for (const char* what : kAllowed) {
      EXPECT_EQ(outcomes.at(what), "allowed") << what;
    }
    for (const char* what : kFileEscapes) {
      EXPECT_EQ(outcomes.at(what).starts_with("denied"), confined_files)
          << what << ": " << outcomes.at(what);
    }
    for (const char* what : kNetworkEscapes) {
      EXPECT_EQ(outcomes.at(what).starts_with("denied"), confined_network)
          << what << ": " << outcomes.at(what);
    }
    EXPECT_EQ(outcomes.at("connect over TCP").starts_with("denied"), confined_tcp)
        << outcomes.at("connect over TCP");
    // Where the system turns io_uring off, it is refused unconfined too.
    if (confined_network) {
      EXPECT_TRUE(outcomes.at("set up io_uring").starts_with("denied"));
    }
    if (confined_files) {
      EXPECT_EQ(entries_of(outside_), kOutsideFiles);
      for (const std::string& name : kOutsideFiles) {
        EXPECT_EQ(read_file(outside_ + "/" + name), "precious") << name;
      }
      EXPECT_TRUE(entries_of(home_).empty());
    }
    if (confined_tcp) {
      EXPECT_FALSE(tcp_.reached());
    }
    if (confined_network) {
      EXPECT_FALSE(udp_.reached());
    }
  }

  TempDir root_;
  const std::string copy_folder_ = root_ / "downloads";
  const std::string outside_ = root_ / "documents";
  const std::string home_ = root_ / "home";
  const std::string bin_ = root_ / "bin";
  Listener tcp_{SOCK_STREAM};
  Listener udp_{SOCK_DGRAM};
  ScopedEnv path_{"PATH", bin_ + ":" + std::getenv("PATH")};
  ScopedEnv home_env_{"HOME", home_};
  ScopedEnv mode_{"ONDREL_PROBE", "escape"};
  ScopedEnv outside_env_{"ONDREL_PROBE_OUTSIDE", outside_};
  ScopedEnv tcp_env_{"ONDREL_PROBE_TCP_PORT", tcp_.port};
  ScopedEnv udp_env_{"ONDREL_PROBE_UDP_PORT", udp_.port};
};

TEST_F(ConfinementTest, EveryWayOutIsDeniedAndTheCopyIsWritten) {
  const SandboxSupport support = probe_sandbox_support();
  if (support.landlock_abi == 0 || support.seccomp_error != 0) {
    GTEST_SKIP() << "this kernel cannot confine: "
                 << describe_unconfined("ffmpeg", support.landlock_error, support.seccomp_error);
  }
  // As the user names the source: the copy's folder given absolute, and as
  // the working directory.
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative path" : "absolute path");
    reset_files();
    ScopedWorkingDirectory working_directory(relative ? copy_folder_ : root_.path());
    const std::string file_path = relative ? "song.wav" : copy_folder_ + "/song.wav";
    std::string box;
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { box = "error: " + m; },
        .show_info = [&](const std::string&, const std::string& m) { box = "info: " + m; },
    };
    std::string errors;
    testing::capture_fd(
        1, [&] { errors = testing::capture_fd(2, [&] { reverse_audio(file_path, notifier); }); });

    EXPECT_EQ(box, "info: Reversed audio saved as: " + (relative ? "" : copy_folder_ + "/") +
                       "song_reversed.wav");
    EXPECT_EQ(errors, "");
    expect_outcomes(read_file(copy_folder_ + "/song_reversed.wav"), true, true, true);
    EXPECT_EQ(entries_of(copy_folder_),
              (std::set<std::string>{"song.wav", "song_reversed.wav", "scratch"}));
  }
}

// A kernel that lacks one or both: the tool runs all the same, with what
// there is, and standard error says what is missing.
TEST_F(ConfinementTest, WhatTheKernelLacksIsSaidAndTheToolStillRuns) {
  const SandboxSupport here = probe_sandbox_support();
  const struct {
    const char* what;
    SandboxSupport support;
    std::string line;
  } cases[] = {
      {"neither",
       {0, EOPNOTSUPP, ENOSYS},
       "ffmpeg runs unconfined: its file writes are not limited, Landlock is unavailable "
       "(Operation not supported); its network access is not blocked, seccomp is unavailable "
       "(Function not implemented)\n"},
      {"no seccomp",
       {here.landlock_abi, here.landlock_error, EINVAL},
       "ffmpeg runs unconfined: its network access is not blocked, seccomp is unavailable "
       "(Invalid argument)\n"},
      {"no Landlock",
       {0, ENOSYS, here.seccomp_error},
       "ffmpeg runs unconfined: its file writes are not limited, Landlock is unavailable "
       "(Function not implemented)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool confined_files = c.support.landlock_abi > 0;
    const bool confined_network = c.support.seccomp_error == 0;
    if ((confined_files && here.landlock_abi == 0) || (confined_network && here.seccomp_error)) {
      continue;  // this kernel cannot play the part
    }
    const std::string copy = copy_folder_ + "/song_reversed.wav";
    ProcessEnd end{};
    const std::string errors = testing::capture_fd(2, [&] {
      end = run_process(
          {"ffmpeg", "-i", copy_folder_ + "/song.wav", "-filter_complex", "areverse", copy},
          copy_folder_, c.support);
    });
    EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(errors, c.line);
    expect_outcomes(read_file(copy), confined_files, confined_network,
                    confined_network || c.support.landlock_abi >= 4);
    reset_files();
    tcp_.drain();
    udp_.drain();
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
  const std::string copy = copy_folder_ + "/song_reversed.wav";
  ProcessEnd end{};
  const std::string errors = testing::capture_fd(2, [&] {
    end = run_process(
        {"ffmpeg", "-i", copy_folder_ + "/song.wav", "-filter_complex", "areverse", copy},
        copy_folder_);
  });
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kExited);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(outcomes_in(read_file(copy)).at("write in a sibling folder"), "allowed");
}

}  // namespace
}  // namespace ondrel
