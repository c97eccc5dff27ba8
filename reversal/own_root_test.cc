// SPDX-License-Identifier: GPL-3.0-or-later
// The tool in a root of its own: a stand-in that tries to learn who the
// user is, which machine it runs on and which of the user's files exist
// learns none of it, on this kernel and with Landlock played away; and the
// real ffmpeg still reverses what it is given, however it is named.

#include "reversal/own_root.h"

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
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "reversal/confinement.h"
#include "reversal/new_copy.h"
#include "reversal/process.h"
#include "reversal/reverse_audio.h"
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

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// As an ordinary user (or as we are), with the leak stand-in first on
// PATH: a home folder with a key, a song and a folder of keys, the working
// directory, and "song.wav" in it (or in its `folder`), carrying the
// stand-in's instructions. Reverses it through reverse_audio, or through
// run_process as `support` says when given. What the stand-in learnt, or
// why there is nothing.
std::string learnt_by_stand_in(const SandboxSupport* support, bool as_ordinary_user,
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
    const std::string copy_path = folder + "/song_reversed.wav";
    write_file(home + "/" + source, "ONDREL_PROBE=leak\nONDREL_PROBE_HOME=" + home +
                                        "\nONDREL_PROBE_PIDS=" + std::to_string(getpid()) + " " +
                                        std::to_string(getppid()) + "\n");
    const testing::FirstOnPath stand_in(probe.path());
    const testing::ScopedEnv home_env("HOME", home);
    const testing::ScopedWorkingDirectory working_directory(home);
    std::string boxes;
    const std::string errors = testing::capture_fd(2, [&] {
      if (support == nullptr) {
        const Notifier notifier{
            .show_error = [&](const std::string&, const std::string& m) { boxes += m; },
            .show_info = [](const std::string&, const std::string&) {},
        };
        testing::capture_fd(1, [&] { reverse_audio(source, notifier); });
      } else {
        NewCopy copy(copy_path);
        const ProcessEnd end =
            run_process({"ffmpeg", "-i", source, "-filter_complex", "areverse", copy_path},
                        tool_files_for(source, copy), *support);
        if (end.kind != ProcessEnd::Kind::kExited || end.code != 0) boxes += describe(end);
        if (end.opens_served && copy.keep() != 0) boxes += "the copy was not kept";
      }
    });
    if (!boxes.empty()) return "failed: " + boxes + "\n" + errors;
    return read_file(home + "/" + copy_path);
  };
  return as_ordinary_user ? testing::as_ordinary_user(learn) : learn();
}

// Whatever layers it runs under, with a root of its own the stand-in
// learns no user, no host, no machine, no file of the user's and no other
// process. Without one it learns all of that, as it did before, which also
// shows that it looks where the secrets are.
TEST(OwnRoot, TheToolLearnsNothingOfTheUserOrTheMachine) {
  if (const int error = namespaces_error(); error != 0) {
    GTEST_SKIP() << "no namespaces of its own here: " << std::strerror(error);
  }
  const SandboxSupport here = probe_sandbox_support();
  SandboxSupport without_landlock = here;
  without_landlock.landlock_abi = 0;
  without_landlock.landlock_error = ENOSYS;
  SandboxSupport without_namespaces = here;
  without_namespaces.namespaces_error = ENOSYS;
  SandboxSupport without_either = without_landlock;
  without_either.namespaces_error = ENOSYS;
  // More folders than a root has parts of its own, as an archive may hold.
  std::string deep = "Downloads";
  for (int i = 0; i < 300; ++i) deep += "/d";
  const struct {
    const char* what;
    const SandboxSupport* support;  // null: reverse_audio on this kernel
    bool own_root;
    bool as_ordinary_user;  // or as we run, where that is root
    std::string folder = ".";
  } cases[] = {
      {"this kernel, through reverse_audio", nullptr, true, true},
      {"this kernel, as we run", nullptr, true, false},
      {"a source 300 folders deep", nullptr, true, true, deep},
      {"without Landlock", &without_landlock, true, true},
      {"without namespaces", &without_namespaces, false, true},
      // We then open what it reads: the system's files, /etc's among them.
      {"without Landlock or namespaces", &without_either, false, true},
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
  std::error_code missing;
  const std::string machine_id = std::filesystem::exists("/etc/machine-id", missing)
                                     ? trimmed(read_file("/etc/machine-id"))
                                     : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = learnt_by_stand_in(c.support, c.as_ordinary_user, c.folder);
    const auto learnt = lines_of(report);
    ASSERT_TRUE(learnt.contains("processes listed")) << report;
    // Whatever the layers, none of these: where other processes run, the
    // boot's identity, the kernel's command line, and the machine's
    // sockets (in its own network, only the heading).
    for (const auto& [what, value] : learnt) {
      if (what.starts_with("folder of process ") || what == "boot id" ||
          what == "kernel command line") {
        EXPECT_TRUE(value.starts_with("nothing")) << what << ": " << value;
      }
    }
    EXPECT_TRUE(learnt.at("unix sockets").starts_with("nothing") ||
                learnt.at("unix sockets").find('|') + 1 == learnt.at("unix sockets").size())
        << learnt.at("unix sockets");
    std::vector<std::string> other_processes;
    for (const auto& [what, value] : learnt) {
      if (what.starts_with("process ")) other_processes.push_back(value);
    }
    ASSERT_EQ(other_processes.size(), 2u) << report;
    if (c.own_root) {
      for (const std::string& line : passwd_lines) {
        EXPECT_EQ(report.find(line), std::string::npos) << line;
      }
      EXPECT_TRUE(learnt.at("user name").starts_with("nothing")) << learnt.at("user name");
      EXPECT_EQ(learnt.at("node name"), "localhost");
      EXPECT_TRUE(learnt.at("home variable").starts_with("nothing")) << learnt.at("home variable");
      // Root in its namespaces, where we run as root, but with no
      // capability there to mount or unmount what it sees.
      EXPECT_EQ(learnt.at("effective capabilities"), "0000000000000000");
      EXPECT_EQ(learnt.at("permitted capabilities"), "0000000000000000");
      EXPECT_EQ(report.find(host_name), std::string::npos) << report;
      if (!machine_id.empty()) {
        EXPECT_EQ(report.find(machine_id), std::string::npos) << report;
      }
      for (const char* name : {"stat .ssh/id_ed25519", "stat Music/private.mp3", "stat .gnupg"}) {
        EXPECT_TRUE(learnt.at(name).starts_with("nothing")) << name << ": " << learnt.at(name);
      }
      // Itself and the first process of its namespace, which waits for
      // it, where Landlock lets it list them.
      EXPECT_TRUE(learnt.at("processes listed") == "2" ||
                  learnt.at("processes listed").starts_with("0 ("))
          << learnt.at("processes listed");
      for (const std::string& process : other_processes) {
        EXPECT_TRUE(process.starts_with("nothing")) << process;
      }
    } else {
      EXPECT_NE(report.find(passwd_lines.front()), std::string::npos) << report;
      EXPECT_EQ(learnt.at("node name"), host_name);
      EXPECT_EQ(learnt.at("stat .ssh/id_ed25519"), "105 bytes");
      for (const std::string& process : other_processes) {
        EXPECT_TRUE(process.starts_with("owned by")) << process;
      }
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

  const std::string result = testing::as_ordinary_user([&]() -> std::string {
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
  });
  EXPECT_EQ(result, "");
}

// What the root holds of the user's, as planned: an existing copy is an
// empty file in its place, whatever it is or leads to (a link to a key
// must not show the key, nor whether it exists); a program of the user's
// own outside the system's folders has its folder with it.
TEST(OwnRoot, AnExistingCopyShowsOnlyThatItIsThere) {
  TempDir root;
  const std::string home = root / "home";
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(root / "tools");
  write_file(home + "/.ssh/id_ed25519", std::string(105, 'k'));
  write_file(home + "/song.wav", "song");
  std::filesystem::create_symlink("../home/.ssh/id_ed25519", home + "/song_reversed.wav");
  write_file(root / "tools/ffmpeg", "");
  std::filesystem::permissions(root / "tools/ffmpeg", std::filesystem::perms::owner_all);
  const testing::ScopedEnv home_env("HOME", home);
  const testing::ScopedWorkingDirectory working_directory(home);
  const ToolAccess access{root / "tools/ffmpeg", "song.wav", ".", false, -1, "song_reversed.wav"};
  const OwnRootPlan plan = plan_own_root(access, true);
  ASSERT_EQ(plan.error, 0);
  const std::string real_root = std::filesystem::canonical(root.path()).string();
  bool placeholder = false;
  bool program_folder = false;
  for (const RootPart& part : plan.parts) {
    EXPECT_EQ(part.from.find(".ssh"), std::string::npos) << part.from;
    if ("/" + part.target == home + "/song_reversed.wav") {
      placeholder = part.kind == RootPart::Kind::kPlaceholder && part.from.empty();
    }
    if (part.kind == RootPart::Kind::kShown && part.from == real_root + "/tools") {
      program_folder = true;
    }
  }
  EXPECT_TRUE(placeholder);
  EXPECT_TRUE(program_folder);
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
        const std::vector<std::string> command = make_reverse_command(dir / "source.wav", copy_path);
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

// Where neither Landlock nor a root of its own can be had, we open what
// the real ffmpeg reads (its libraries, its source, the system's files),
// and it reverses as it would anywhere else.
TEST(ServedReads, TheRealToolReadsAllItNeedsThroughUs) {
  const SandboxSupport here = probe_sandbox_support();
  if (here.seccomp_error != 0 || here.user_notification_error != 0) {
    GTEST_SKIP() << "no serving of opens here";
  }
  SandboxSupport neither = here;
  neither.landlock_abi = 0;
  neither.landlock_error = ENOSYS;
  neither.namespaces_error = ENOSYS;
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
