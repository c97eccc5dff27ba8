// SPDX-License-Identifier: GPL-3.0-or-later
// The tool in a root of its own: a stand-in that tries to learn who the
// user is, which machine it runs on and which of the user's files exist
// learns none of it, on this kernel and with Landlock played away; and the
// real ffmpeg still reverses what it is given, however it is named.

#include "reversal/sandbox/own_root.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/new_copy.h"
#include "reversal/reverse_audio.h"
#include "reversal/run/process.h"
#include "reversal/sandbox/confinement.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 0 when this kernel lets an ordinary user have namespaces of their own.
int namespaces_error() {
  const pid_t pid = static_cast<pid_t>(syscall(
      SYS_clone, kOwnRootNamespaces | kOwnNetwork | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid < 0) return errno;
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}

// "what: value" lines, by what.
std::map<std::string, std::string> lines_of(const std::string& report) {
  std::map<std::string, std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

// A file of another user's, readable by nobody else, among the system's
// files, where the test can make one.
constexpr const char* kAnothersFile = "/usr/local/ondrel-test-secret";

// What the leak stand-in learnt, and the lines Ondrel wrote on standard
// error.
struct Learnt {
  std::string report;
  std::string errors;
};

// With the leak stand-in first on PATH, as an ordinary user or as we are,
// where the system refuses what `refuses` names: a home folder with a key,
// a song and a folder of keys, the working directory, and "song.wav" in it
// (or in its `folder`), carrying the stand-in's instructions, reversed
// through reverse_audio. What the stand-in learnt, or "failed: " and why
// there is nothing.
Learnt learnt_by_stand_in(const testing::SystemRefuses& refuses, bool as_ordinary_user,
                          const std::string& folder = ".") {
  const testing::ReachableProgram probe(CHILD_PROBE);
  const std::function<std::string()> learn = [&]() -> std::string {
    TempDir root;
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/.ssh");
    std::filesystem::create_directories(home + "/Music");
    std::filesystem::create_directories(home + "/.gnupg");
    write_file(home + "/.ssh/id_ed25519", std::string(105, 'k'));
    write_file(home + "/Music/private.mp3", "private");
    // Two processes that are surely there: this one, which runs the tool,
    // and the test's.
    std::filesystem::create_directories(home + "/" + folder);
    const std::string source = folder + "/song.wav";
    // Where a datagram of its would arrive.
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return std::string("\nfailed: no socket to listen on");
    }
    write_file(home + "/" + source,
               "ONDREL_PROBE=leak\nONDREL_PROBE_HOME=" + home +
                   "\nONDREL_PROBE_PIDS=" + std::to_string(getpid()) + " " +
                   std::to_string(getppid()) + "\nONDREL_PROBE_SECRET=" + kAnothersFile +
                   "\nONDREL_PROBE_UDP_PORT=" + std::to_string(ntohs(address.sin_port)) + "\n");
    const testing::FirstOnPath stand_in(probe.path());
    const testing::ScopedEnv home_env("HOME", home);
    const testing::ScopedWorkingDirectory working_directory(home);
    std::string boxes;
    const std::string errors = testing::capture_fd(2, [&] {
      const Notifier notifier{
          .show_error = [&](const std::string&, const std::string& m) { boxes += m; },
          .show_info = [](const std::string&, const std::string&) {},
      };
      testing::capture_fd(1, [&] { reverse_audio(source, notifier); });
    });
    // Standard error first, on one line, then the report.
    std::string line = errors;
    std::replace(line.begin(), line.end(), '\n', ' ');
    char datagram[16];
    const bool arrived = recv(listener, datagram, sizeof datagram, MSG_DONTWAIT) > 0;
    close(listener);
    if (!boxes.empty()) return line + "\nfailed: " + boxes;
    return line + "\n" + read_file(home + "/" + folder + "/song_reversed.wav") +
           "udp arrived: " + (arrived ? "yes" : "no") + "\n";
  };
  const std::string result = testing::in_child(learn, as_ordinary_user, refuses, [] {
    // Another user's file among the system's, in a mount namespace of the
    // child's own, where root can make one.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") != 0) {
      return;
    }
    const std::string file = kAnothersFile;
    if (std::ofstream(file) << "another user's secret") {
      chown(file.c_str(), 12345, 12345);
      chmod(file.c_str(), 0600);
    }
  });
  const size_t end_of_errors = result.find('\n');
  if (end_of_errors == std::string::npos) return {"failed: " + result, ""};
  return {result.substr(end_of_errors + 1), result.substr(0, end_of_errors)};
}

// Whatever the system refuses of what confines the tool, and whoever runs
// it, the stand-in learns none of the files of /etc that name the user or
// the machine, or that only root may read; it holds no capability and
// cannot raise its priority; and its copy is made. With a root of its own
// it learns nothing else of the user or the machine either. Without one it
// learns what the line on standard error says it still can, which also
// shows that it looks where the secrets are.
// Tries confinement.h's rows: no user, host or machine name; not which of
// the user's files exist; no other process.
TEST(OwnRoot, TheToolLearnsNothingOfTheUserOrTheMachine) {
  if (const int error = namespaces_error(); error != 0) {
    GTEST_SKIP() << "no namespaces of its own here: " << std::strerror(error);
  }
  const SandboxSupport here = probe_sandbox_support();
  if (here.landlock_abi == 0 || here.user_notification_error != 0) {
    GTEST_SKIP() << "no Landlock or no serving of opens here";
  }
  // More folders than a root has parts of its own, as an archive may hold.
  std::string deep = "Downloads";
  for (int i = 0; i < 300; ++i) deep += "/d";
  const struct {
    const char* what;
    testing::SystemRefuses refuses;
    const char* line;  // what standard error says of it, or "" for nothing
    std::string folder = ".";
  } systems[] = {
      {"this kernel", {}, ""},
      {"a source 300 folders deep", {}, "", deep},
      {"no Landlock", {.landlock = true}, "no Landlock, since this kernel has none"},
      // A container's system-call profile.
      {"namespaces refused",
       {.user_namespaces = true},
       "no root of its own, since the system refused it user namespaces"},
      // Ubuntu's AppArmor, for a program without a profile that grants them.
      {"namespaces without the rights to make a root",
       {.mounts = true},
       "no root of its own, since the system let it make user namespaces but refused it the "
       "rights to make a root"},
      // Then we open what it reads.
      {"neither Landlock nor namespaces",
       {.user_namespaces = true, .landlock = true},
       "no root of its own"},
      // Then its own network keeps it from the machine's.
      {"no system call filter",
       {.seccomp = true},
       "it may write anywhere beneath the copy's folder, and learn what is there"},
      {"neither the filter nor namespaces",
       {.user_namespaces = true, .seccomp = true},
       "it may make any system call, start processes and reach the network"},
  };

  std::vector<std::string> passwd_lines;
  {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
      if (!line.empty()) passwd_lines.push_back(line);
    }
  }
  utsname names{};
  uname(&names);
  const std::string host_name = names.nodename;
  constexpr const char* kNone = "0000000000000000";
  for (const auto& system : systems) {
    for (const bool as_ordinary_user : {true, false}) {
      if (system.folder != "." && !as_ordinary_user) continue;
      SCOPED_TRACE(std::string(system.what) +
                   (as_ordinary_user ? ", as an ordinary user" : ", as we run"));
      const Learnt learnt_by = learnt_by_stand_in(system.refuses, as_ordinary_user, system.folder);
      const std::string& report = learnt_by.report;
      ASSERT_FALSE(report.starts_with("failed: ")) << report << learnt_by.errors;
      const auto learnt = lines_of(report);
      ASSERT_TRUE(learnt.contains("processes listed")) << report;
      // Where we could make it (as root), it is there, and refused.
      if (geteuid() == 0) {
        EXPECT_EQ(learnt.at("another user's file"), "nothing (Permission denied)");
      }
      // What it may read, it reads: a folder of the system's, as a folder.
      EXPECT_EQ(learnt.at("system folder"), "opened");
      EXPECT_EQ(learnt.at("read from a folder"), "opened");
      const bool own_root = !system.refuses.user_namespaces && !system.refuses.mounts;
      // The filter lists no socket; without it, only a network of its own
      // keeps it from the machine's, which the line says.
      const bool reaches_network = system.refuses.seccomp && !own_root;
      EXPECT_EQ(learnt.at("udp arrived"), reaches_network ? "yes" : "no") << learnt.at("udp");
      if (*system.line == '\0') {
        EXPECT_EQ(learnt_by.errors, "");
      } else {
        // Once, for the start that ran it: not for one that was refused
        // its namespaces first.
        EXPECT_THAT(learnt_by.errors, ::testing::HasSubstr(system.line));
        const std::string heading = "runs with part of its confinement missing";
        const size_t first = learnt_by.errors.find(heading);
        EXPECT_EQ(learnt_by.errors.find(heading, first + 1), std::string::npos) << learnt_by.errors;
      }

      // Whatever the layers, none of these: the users, their passwords,
      // the machine's name and identity in /etc, where other processes
      // run, the boot's identity, the kernel's command line, and the
      // machine's sockets (in its own network, only the heading).
      for (const std::string& line : passwd_lines) {
        EXPECT_EQ(report.find(line), std::string::npos) << line;
      }
      for (const auto& [what, value] : learnt) {
        if (what == "passwd" || what == "shadow" || what == "hostname file" ||
            what == "another user's file" || what == "mountinfo" || what == "machine id" ||
            what == "dbus machine id" || what.starts_with("folder of process ") ||
            what == "boot id" || what == "kernel command line" || what == "raise its priority") {
          EXPECT_TRUE(value.starts_with("nothing")) << what << ": " << value;
        }
      }
      EXPECT_TRUE(learnt.at("unix sockets").starts_with("nothing") ||
                  learnt.at("unix sockets").find('|') + 1 == learnt.at("unix sockets").size())
          << learnt.at("unix sockets");
      // No capability to change what it sees, read what only root may, or
      // raise a limit: none at all in its own namespaces, or as root; an
      // ordinary user's bounding set stays, with nothing that can fill
      // the others.
      // In its own root without Landlock, its /proc is empty: it cannot
      // read them there, and raising its priority below shows them gone.
      const bool empty_proc = own_root && system.refuses.landlock;
      for (const char* set : {"effective", "permitted", "inheritable", "ambient"}) {
        const std::string& value = learnt.at(set + std::string(" capabilities"));
        EXPECT_TRUE(value == kNone || (empty_proc && value.starts_with("nothing"))) << set << value;
      }
      if (own_root || (!as_ordinary_user && geteuid() == 0)) {
        const std::string& value = learnt.at("bounding capabilities");
        EXPECT_TRUE(value == kNone || (empty_proc && value.starts_with("nothing"))) << value;
      }

      std::vector<std::string> other_processes;
      for (const auto& [what, value] : learnt) {
        if (what.starts_with("process ")) other_processes.push_back(value);
      }
      ASSERT_EQ(other_processes.size(), 2u) << report;
      if (own_root) {
        EXPECT_TRUE(learnt.at("user name").starts_with("nothing")) << learnt.at("user name");
        EXPECT_EQ(learnt.at("node name"), "localhost");
        EXPECT_TRUE(learnt.at("home variable").starts_with("nothing"))
            << learnt.at("home variable");
        EXPECT_EQ(report.find(host_name), std::string::npos) << report;
        // Without the filter it writes its copy itself, and its root holds
        // the copy's folder (here the home folder) whole, as the line says.
        for (const char* name : {"stat .ssh/id_ed25519", "stat Music/private.mp3", "stat .gnupg"}) {
          EXPECT_EQ(learnt.at(name).starts_with("nothing"), !system.refuses.seccomp)
              << name << ": " << learnt.at(name);
        }
        // Itself and the first process of its namespace, which waits for
        // it, where Landlock lets it list them; none in an empty /proc.
        EXPECT_TRUE(learnt.at("processes listed") == (empty_proc ? "0" : "2") ||
                    learnt.at("processes listed").starts_with("0 ("))
            << learnt.at("processes listed");
        for (const std::string& process : other_processes) {
          EXPECT_TRUE(process.starts_with("nothing")) << process;
        }
      } else {
        // What the line says it can still learn: the machine's name, which
        // processes run and whose they are, which files exist.
        EXPECT_EQ(learnt.at("node name"), host_name);
        EXPECT_EQ(learnt.at("stat .ssh/id_ed25519"), "105 bytes");
        for (const std::string& process : other_processes) {
          EXPECT_TRUE(process.starts_with("owned by")) << process;
        }
      }
    }
  }
}

// Why the tool gets no root of its own, from the system's settings and
// what the kernel answered, and what the line on standard error then tells
// the user to do: each setting binds whom it binds, and a profile of ours
// lifts AppArmor's restriction.
TEST(OwnRoot, WhyItHasNoneIsToldWithWhatToDo) {
  const NamespaceSettings plain{"63483", "", "", "", false};
  const auto with = [&](auto change) {
    NamespaceSettings settings = plain;
    change(settings);
    return settings;
  };
  const NamespaceSettings switched_off = with([](auto& s) { s.max_user_namespaces = "0"; });
  const NamespaceSettings ordinary_users_refused =
      with([](auto& s) { s.unprivileged_userns_clone = "0"; });
  const NamespaceSettings apparmor_without_profile = with([](auto& s) {
    s.apparmor_restricts = "1";
    s.apparmor_label = "unconfined";
  });
  const NamespaceSettings apparmor_with_profile = with([](auto& s) {
    s.apparmor_restricts = "1";
    s.apparmor_label = "ondrel (unconfined)";
  });
  const auto as_root = [](NamespaceSettings settings) {
    settings.root = true;
    return settings;
  };
  const struct {
    const char* what;
    NamespaceSettings settings;
    int error;
    bool made;
    NoOwnRoot why;
    const char* told;  // what the line says of it
  } cases[] = {
      {"nothing refuses them", plain, 0, false, NoOwnRoot::kNotRefused, ""},
      {"the limit is 0", switched_off, 0, false, NoOwnRoot::kSwitchedOff,
       "user.max_user_namespaces is 0): it can learn the machine's name, which processes run and "
       "whose they are, and which of your files exist. An administrator can allow them"},
      {"the limit is 0, for root too", as_root(switched_off), 0, false, NoOwnRoot::kSwitchedOff,
       "user.max_user_namespaces is 0"},
      {"the limit is reached", plain, ENOSPC, false, NoOwnRoot::kTooMany,
       "as many user namespaces as the system allows are in use"},
      {"refused to ordinary users", ordinary_users_refused, 0, false, NoOwnRoot::kOrdinaryUsers,
       "kernel.unprivileged_userns_clone is 0): it can learn the machine's name, which processes "
       "run and whose they are, and which of your files exist. An administrator can allow them "
       "by setting it to 1"},
      {"not to root", as_root(ordinary_users_refused), 0, false, NoOwnRoot::kNotRefused, ""},
      {"AppArmor, no profile of ours", apparmor_without_profile, 0, false, NoOwnRoot::kAppArmor,
       "which of your files exist. Ondrel's package brings such a profile for /usr/bin/ondrel: "
       "reinstall the package, or load the profile with "
       "\"sudo apparmor_parser -r /etc/apparmor.d/ondrel\""},
      {"AppArmor, with our profile", apparmor_with_profile, 0, false, NoOwnRoot::kNotRefused, ""},
      {"AppArmor, root", as_root(apparmor_without_profile), 0, false, NoOwnRoot::kNotRefused, ""},
      {"AppArmor, our profile, yet no rights", apparmor_with_profile, EPERM, true,
       NoOwnRoot::kNoRights, "refused it the rights to make a root in them"},
      {"a container's profile", plain, EPERM, false, NoOwnRoot::kPolicy,
       "as a container's system-call profile does (Operation not permitted)"},
      {"made, but no rights", plain, EPERM, true, NoOwnRoot::kNoRights,
       "let it make user namespaces but refused it the rights"},
      {"a kernel without them", plain, EINVAL, false, NoOwnRoot::kNoKernelSupport,
       "this kernel has no user namespaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const NoOwnRoot why = why_no_own_root(c.settings, c.error, c.made);
    EXPECT_EQ(why, c.why);
    const std::string line = describe_unconfined(
        "ffmpeg", {.namespaces = c.error != 0 ? c.error : error_for(why), .no_own_root = why});
    if (*c.told == '\0') {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_THAT(line, ::testing::StartsWith("ffmpeg runs with part of its confinement missing: "
                                              "no root of its own, since "));
      EXPECT_THAT(line, ::testing::HasSubstr(c.told));
      // And what it can therefore still learn.
      EXPECT_THAT(line, ::testing::HasSubstr(": it can learn the machine's name, which processes "
                                             "run and whose they are, and which of your files "
                                             "exist"));
    }
  }
}

// The real ffmpeg, as an ordinary user, in a root of its own: a source
// named by a relative path from the working directory, by a path with
// ".." in it, through a link to a file in another folder, and on another
// file system (a tmpfs of its own) is reversed beside the name it was
// given.
TEST(OwnRoot, TheRealToolReversesHoweverTheSourceIsNamed) {
  if (const int error = namespaces_error(); error != 0) {
    GTEST_SKIP() << "no namespaces of its own here: " << std::strerror(error);
  }
  testing::SmallFileSystem other("8m");
  if (!other.mounted()) GTEST_SKIP() << other.why_not();
  std::filesystem::permissions(other.path(), std::filesystem::perms::all);
  const auto frames = testing::ramp(8000);
  testing::write_wav(other / "elsewhere.wav", frames);

  // With Landlock, and without it, where its /proc is empty.
  for (const bool landlock : {true, false}) {
    SCOPED_TRACE(landlock ? "with Landlock" : "without Landlock");
    const std::string result = testing::in_child(
        [&]() -> std::string {
          TempDir home;
          std::filesystem::create_directories(home / "Music/sub");
          testing::write_wav(home / "Music/song.wav", frames);
          testing::write_wav(home / "apart.wav", frames);
          std::filesystem::create_symlink(home / "apart.wav", home / "Music/linked.wav");
          const testing::ScopedWorkingDirectory working_directory(home.path());
          const struct {
            std::string source;
            std::string copy;
          } cases[] = {
              {"Music/song.wav", home / "Music/song_reversed.wav"},
              {"Music/sub/../song.wav", home / "Music/song_reversed.wav"},
              {"Music/linked.wav", home / "Music/linked_reversed.wav"},
              {other / "elsewhere.wav", other / "elsewhere_reversed.wav"},
          };
          std::string failures;
          for (const auto& c : cases) {
            std::filesystem::remove(c.copy);
            std::string error;
            const Notifier notifier{
                .show_error = [&](const std::string&, const std::string& m) { error = m; },
                .show_info = [](const std::string&, const std::string&) {},
            };
            const std::string errors = testing::capture_fd(
                2, [&] { testing::capture_fd(1, [&] { reverse_audio(c.source, notifier); }); });
            const auto copy = testing::read_wav(c.copy);
            if (!error.empty() || !copy ||
                !std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend())) {
              failures += c.source + ": " + error + "\n" + errors;
            }
          }
          return failures;
        },
        /*ordinary_user=*/true, {.landlock = !landlock});
    EXPECT_EQ(result, "");
  }
}

// The first process of its root passes on how the tool ended as it was:
// an exit status above 128 (ffmpeg 7 exits with its error's code, negated:
// 183 for invalid data) is no signal, and a signal is one, the same as
// where the tool runs without a root of its own.
TEST(OwnRoot, HowTheToolEndedIsPassedOnExactly) {
  if (const int error = namespaces_error(); error != 0) {
    GTEST_SKIP() << "no namespaces of its own here: " << std::strerror(error);
  }
  SandboxSupport without_namespaces = probe_sandbox_support();
  without_namespaces.namespaces_error = ENOSYS;
  const struct {
    const char* script;
    ProcessEnd::Kind kind;
    int code;
  } cases[] = {
      {"exit 1", ProcessEnd::Kind::kExited, 1},
      {"exit 129", ProcessEnd::Kind::kExited, 129},
      {"exit 143", ProcessEnd::Kind::kExited, 143},
      {"exit 183", ProcessEnd::Kind::kExited, 183},
      {"exit 255", ProcessEnd::Kind::kExited, 255},
      {"kill -TERM $$", ProcessEnd::Kind::kSignaled, SIGTERM},
      {"kill -SEGV $$", ProcessEnd::Kind::kSignaled, SIGSEGV},
  };
  TempDir dir;
  write_file(dir / "source.wav", "");
  write_file(dir / "ffmpeg", "");
  std::filesystem::permissions(dir / "ffmpeg", std::filesystem::perms::owner_all);
  const testing::FirstOnPath stand_in(dir / "ffmpeg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    write_file(dir / "ffmpeg", std::string("#!/bin/sh\n") + c.script + "\n");
    for (const bool own_root : {true, false}) {
      SCOPED_TRACE(own_root ? "in a root of its own" : "without one");
      const std::string copy_path = dir / "source_reversed.wav";
      NewCopy copy(copy_path);
      ProcessEnd end{};
      testing::capture_fd(2, [&] {
        const std::vector<std::string> command =
            make_reverse_command(dir / "source.wav", copy_path);
        end = own_root ? run_process(command, tool_files_for(dir / "source.wav", copy))
                       : run_process(command, tool_files_for(dir / "source.wav", copy),
                                     without_namespaces);
      });
      EXPECT_EQ(end.kind, c.kind);
      EXPECT_EQ(end.code, c.code);
      EXPECT_FALSE(end.killed_by_kernel);
    }
  }
}

// A source whose path from the working directory is too long to show in
// a root of its own (the host finds it, relative paths having no such
// bound) is not reversed at all, rather than without one.
TEST(OwnRoot, APathTooLongForItsRootStopsTheRun) {
  if (const int error = namespaces_error(); error != 0) {
    GTEST_SKIP() << "no namespaces of its own here: " << std::strerror(error);
  }
  TempDir root;
  const std::string name(250, 'a');
  std::string outer;
  for (int i = 0; i < 10; ++i) outer += name + "/";
  const testing::ScopedWorkingDirectory at_root(root.path());
  std::filesystem::create_directories(outer);
  const testing::ScopedWorkingDirectory working_directory(outer);
  const std::string inner = outer + "song.wav";  // 2.5 kB more, relative
  std::filesystem::create_directories(outer);
  write_file(inner, "ONDREL_PROBE=leak\n");
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  const std::string copy_path = outer + "song_reversed.wav";
  NewCopy copy(copy_path);
  ProcessEnd end;
  testing::capture_fd(2, [&] {
    end = run_process({"ffmpeg", "-i", inner, "-filter_complex", "areverse", copy_path},
                      tool_files_for(inner, copy), probe_sandbox_support());
  });
  EXPECT_EQ(end.kind, ProcessEnd::Kind::kNotStarted);
  EXPECT_EQ(end.code, ENAMETOOLONG);
  EXPECT_FALSE(std::filesystem::exists(copy_path));
}

// What a kernel without Landlock and without namespaces for us gives:
// every open the tool makes is ours to serve. Empty where not even that
// can be had.
std::optional<SandboxSupport> served_reads_only() {
  const SandboxSupport here = probe_sandbox_support();
  if (here.seccomp_error != 0 || here.user_notification_error != 0) return std::nullopt;
  SandboxSupport neither = here;
  neither.landlock_abi = 0;
  neither.landlock_error = ENOSYS;
  neither.namespaces_error = ENOSYS;
  return neither;
}

// Reads that we serve are answers, not refusals: a tool that reads its
// source far more often than a decoder would still gets its run, and only
// one that keeps us opening files past all reason is ended.
TEST(ServedReads, ReadsThatAreServedAreNoRefusals) {
  const std::optional<SandboxSupport> neither = served_reads_only();
  if (!neither) GTEST_SKIP() << "no serving of opens here";
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  TempDir home;
  const testing::ScopedWorkingDirectory working_directory(home.path());
  write_file("song.wav", "ONDREL_PROBE=read-often\nONDREL_PROBE_COUNT=3000\n");
  NewCopy copy("song_reversed.wav");
  ProcessEnd end;
  const std::string errors = testing::capture_fd(2, [&] {
    end = run_process(make_reverse_command("song.wav", "song_reversed.wav"),
                      tool_files_for("song.wav", copy), *neither);
  });
  ASSERT_EQ(describe(end), "exited with status 0") << errors;
  EXPECT_FALSE(end.refused.too_many);
  EXPECT_FALSE(end.refused.too_many_opens);
  ASSERT_EQ(copy.keep(), 0);
  EXPECT_EQ(read_file("song_reversed.wav"), "read 3000 times\n");
}

// A named pipe as the source: the tool's open waits for a writer, as it
// would anywhere, but we never do. A writer that comes is read from; with
// none, the run's deadline still ends it.
TEST(ServedReads, ANamedPipeNobodyWritesHoldsNobodyButTheTool) {
  const std::optional<SandboxSupport> neither = served_reads_only();
  if (!neither) GTEST_SKIP() << "no serving of opens here";
  TempDir home;
  const testing::ScopedWorkingDirectory working_directory(home.path());
  ASSERT_EQ(mkfifo("song.wav", 0600), 0);
  const auto frames = testing::ramp(4000);

  std::thread writer([&] {
    const int pipe = open("song.wav", O_WRONLY | O_CLOEXEC);  // once the tool reads
    ASSERT_GE(pipe, 0);
    testing::write_wav(home / "whole.wav", frames);
    const std::string wav = read_file(home / "whole.wav");
    (void)!write(pipe, wav.data(), wav.size());
    close(pipe);
  });
  {
    NewCopy copy("song_reversed.wav");
    ProcessEnd end;
    const std::string errors = testing::capture_fd(2, [&] {
      end = run_process(make_reverse_command("song.wav", "song_reversed.wav"),
                        tool_files_for("song.wav", copy), *neither);
    });
    writer.join();
    ASSERT_EQ(describe(end), "exited with status 0") << errors;
    ASSERT_EQ(copy.keep(), 0);
    const auto reversed = testing::read_wav("song_reversed.wav");
    ASSERT_TRUE(reversed.has_value());
    EXPECT_TRUE(std::equal(reversed->begin(), reversed->end(), frames.rbegin(), frames.rend()));
  }

  // Nobody writes: in a child of ours, so that a run that waits for good
  // fails the test rather than hold it.
  std::filesystem::remove("song_reversed.wav");
  const pid_t run = fork();
  if (run == 0) {
    const int nowhere = open("/dev/null", O_RDWR);
    dup2(nowhere, STDIN_FILENO);
    dup2(nowhere, STDERR_FILENO);
    NewCopy copy("song_reversed.wav");
    RunLimits limits;
    limits.seconds = 1;
    const ProcessEnd end = run_process(make_reverse_command("song.wav", "song_reversed.wav"),
                                       tool_files_for("song.wav", copy), *neither, limits);
    _exit(end.out_of_time ? 0 : 1);
  }
  int status = -1;
  const bool ended = testing::wait_until([&] { return waitpid(run, &status, WNOHANG) == run; });
  if (!ended) {
    kill(run, SIGKILL);
    waitpid(run, &status, 0);
  }
  EXPECT_TRUE(ended) << "the run waited for a writer";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not ended by its deadline";
}

// Where neither Landlock nor a root of its own can be had, we open what
// the real ffmpeg reads (its libraries, its source, the system's files),
// and it reverses as it would anywhere else.
// Tries confinement.h's row: reads, opens sent to us.
TEST(ServedReads, TheRealToolReadsAllItNeedsThroughUs) {
  const std::optional<SandboxSupport> served = served_reads_only();
  if (!served) GTEST_SKIP() << "no serving of opens here";
  const SandboxSupport& neither = *served;
  const auto frames = testing::ramp(8000);
  const std::string result = testing::as_ordinary_user([&]() -> std::string {
    TempDir home;
    testing::write_wav(home / "song.wav", frames);
    const testing::ScopedWorkingDirectory working_directory(home.path());
    NewCopy copy("song_reversed.wav");
    std::string errors;
    ProcessEnd end;
    errors = testing::capture_fd(2, [&] {
      end = run_process(
          {"ffmpeg", "-i", "song.wav", "-filter_complex", "areverse", "song_reversed.wav"},
          tool_files_for("song.wav", copy), neither);
    });
    if (end.kind != ProcessEnd::Kind::kExited || end.code != 0) return describe(end) + errors;
    if (!end.refused.calls.empty() || end.refused.other_file_written) return "refused:\n" + errors;
    if (copy.keep() != 0) return "the copy was not kept";
    const auto reversed = testing::read_wav(home / "song_reversed.wav");
    if (!reversed ||
        !std::equal(reversed->begin(), reversed->end(), frames.rbegin(), frames.rend())) {
      return "the copy is not the source reversed";
    }
    return "";
  });
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace ondrel
