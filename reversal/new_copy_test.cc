// SPDX-License-Identifier: GPL-3.0-or-later
// The copy appears whole or not at all: NewCopy on its own, then the real
// ffmpeg interrupted in every way a run can end early, on a file system that
// fills up, and with a copy that exists already or appears meanwhile.

#include "reversal/new_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::entries_of;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Writes `contents` through `fd` and closes it.
void write_and_close(int fd, const std::string& contents) {
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
}

// NewCopy without a tool, each way a run can end, for both ways of making
// the file: an unnamed one, and a hidden name (file systems without unnamed
// files). The user could answer at a terminal, so an existing copy is
// replaced.
TEST(NewCopy, NamesTheCopyOnlyWhenKeptAndLeavesNothingElse) {
  const struct {
    const char* what;
    const char* existing;  // the copy before the run, or null
    bool kept;
    const char* appears;  // a file that takes the name during the run, or null
    const char* after;    // the copy afterwards, or null for none
    int keep_error;
  } cases[] = {
      {"a new copy, kept", nullptr, true, nullptr, "new", 0},
      {"a new copy, not kept", nullptr, false, nullptr, nullptr, 0},
      {"an existing copy, replaced", "old", true, nullptr, "new", 0},
      {"an existing copy, not replaced", "old", false, nullptr, "old", 0},
      {"a name taken during the run", nullptr, true, "other", "other", EEXIST},
      {"an existing copy rewritten by another program", "old", true, "other", "other", EEXIST},
  };
  // A name taken before the tool even asked is no more the user's to give.
  const auto taken_early = [](const std::string& path, Staging staging) {
    NewCopy copy(path, {.replacing = Replacing::kAllowed, .staging = staging});
    write_file(path, "other");
    const int fd = copy.open_for_tool(O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(copy.keep(), EEXIST);
  };
  for (const Staging staging : {Staging::kUnnamed, Staging::kHiddenNameOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (staging == Staging::kUnnamed ? ", unnamed" : ", hidden name"));
      TempDir dir;
      const std::string path = dir / "song_reversed.wav";
      if (c.existing) write_file(path, c.existing);
      {
        NewCopy copy(path, {.replacing = Replacing::kAllowed, .staging = staging});
        const int fd = copy.open_for_tool(O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(-fd);
        write_and_close(dup(fd), "new");
        // While the tool writes, nothing new has the copy's name.
        if (c.existing) {
          EXPECT_EQ(read_file(path), c.existing);
        } else {
          EXPECT_FALSE(std::filesystem::exists(path));
        }
        if (c.appears) write_file(path, c.appears);
        if (c.kept) {
          EXPECT_EQ(copy.keep(), c.keep_error);
        }
        EXPECT_EQ(copy.report().keep_error, c.keep_error);
        EXPECT_TRUE(copy.report().asked);
      }
      if (c.after) {
        EXPECT_EQ(read_file(path), c.after);
        EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"song_reversed.wav"});
      } else {
        EXPECT_TRUE(entries_of(dir.path()).empty());
      }
    }
    SCOPED_TRACE("a name taken before the tool asked");
    TempDir dir;
    taken_early(dir / "song_reversed.wav", staging);
    EXPECT_EQ(read_file(dir / "song_reversed.wav"), "other");
    EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"song_reversed.wav"});
  }
}

TEST(NewCopy, RefusesWhatAnOpenOfThePathWouldRefuse) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder_reversed");
  write_file(dir / "existing.wav", "old");
  write_file(dir / "read-only.wav", "old");
  chmod((dir / "read-only.wav").c_str(), 0444);
  const struct {
    std::string path;
    int flags;
    int error;
  } cases[] = {
      {dir / "folder_reversed", O_WRONLY | O_CREAT | O_TRUNC, EISDIR},
      {dir / "existing.wav", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      // Root may write anything: it plays the user only where it is not root.
      {dir / "read-only.wav", O_WRONLY | O_CREAT | O_TRUNC, geteuid() == 0 ? 0 : EACCES},
      {dir / "missing/copy.wav", O_WRONLY | O_CREAT | O_TRUNC, ENOENT},
      {dir / "new.wav", O_WRONLY, ENOENT},
      {dir / "new.wav", O_RDONLY | O_CREAT, EACCES},
      {dir / (std::string(250, 'n') + "_reversed.wav"), O_WRONLY | O_CREAT, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    NewCopy copy(c.path, {.replacing = Replacing::kAllowed});
    const int fd = copy.open_for_tool(c.flags, 0644);
    if (c.error == 0) {
      EXPECT_GE(fd, 0);
    } else {
      EXPECT_EQ(fd, -c.error);
    }
    EXPECT_EQ(copy.report().open_error, c.error);
  }
  EXPECT_EQ(entries_of(dir.path()),
            (std::set<std::string>{"existing.wav", "folder_reversed", "read-only.wav"}));
  EXPECT_EQ(read_file(dir / "read-only.wav"), "old");
  EXPECT_EQ(read_file(dir / "existing.wav"), "old");
}

// Sets the file mode creation mask for as long as the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

// The permission bits of `path`, or -1 if there is nothing there.
int mode_of(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Where, and as what, the finished copy lands. The copy is made for
// lib/Music/NAME from a source beside it, the tool asks for mode 0666 as
// ffmpeg does and writes "new", and something may happen to the folder or
// the name while it writes. The user could answer at a terminal.
TEST(NewCopy, TheFinishedCopyLandsWhereAndAsTheUserExpects) {
  const ScopedUmask mask(022);
  // The longest name a folder can hold.
  const std::string long_name = std::string(255 - 13, 'n') + "_reversed.wav";
  const struct Case {
    const char* what;
    std::string name = "track_reversed.wav";
    mode_t source_mode = 0644;
    int existing_mode = -1;  // the copy before the run, if there is one
    std::function<void(const std::string& root)> during = [](const std::string&) {};
    std::string landed = "lib/Music";  // the folder the copy is in afterwards
    std::string contents = "new";
    int mode = 0644;
    int keep_error = 0;
  } cases[] = {
      {.what = "a private copy replaced", .existing_mode = 0600, .mode = 0600},
      {.what = "a copy open to all replaced", .existing_mode = 0666, .mode = 0666},
      {.what = "a new copy of a private source", .source_mode = 0600, .mode = 0600},
      {.what = "a new copy of a source its group may read", .source_mode = 0640, .mode = 0640},
      {.what = "a 255-byte name, new", .name = long_name},
      {.what = "a 255-byte name, replaced", .name = long_name, .existing_mode = 0644},
      {.what = "the folder renamed during the run",
       .during =
           [](const std::string& root) {
             std::filesystem::rename(root + "/lib", root + "/lib.renamed");
           },
       .landed = "lib.renamed/Music"},
      {.what = "the folder swapped for a link during the run",
       .during =
           [](const std::string& root) {
             std::filesystem::rename(root + "/lib", root + "/lib.real");
             std::filesystem::create_directories(root + "/elsewhere/Music");
             std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/lib");
           },
       .landed = "lib.real/Music"},
      {.what = "the old copy removed during the run",
       .existing_mode = 0600,
       .during =
           [](const std::string& root) {
             std::filesystem::remove(root + "/lib/Music/track_reversed.wav");
           }},
      {.what = "the name taken during the run",
       .during =
           [](const std::string& root) {
             write_file(root + "/lib/Music/track_reversed.wav", "other");
           },
       .contents = "other",
       .keep_error = EEXIST},
  };
  for (const Staging staging : {Staging::kUnnamed, Staging::kHiddenNameOnly}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (staging == Staging::kUnnamed ? ", unnamed" : ", hidden name"));
      TempDir root;
      std::filesystem::create_directories(root / "lib/Music");
      const std::string source = root / "lib/Music/track.wav";
      write_file(source, "source");
      chmod(source.c_str(), c.source_mode);
      const std::string path = root / "lib/Music" + "/" + c.name;
      if (c.existing_mode >= 0) {
        write_file(path, "old");
        chmod(path.c_str(), c.existing_mode);
      }
      {
        NewCopy copy(path,
                     {.source = source, .replacing = Replacing::kAllowed, .staging = staging});
        const int fd = copy.open_for_tool(O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0) << std::strerror(-fd);
        write_and_close(dup(fd), "new");
        c.during(root.path());
        EXPECT_EQ(copy.keep(), c.keep_error) << std::strerror(copy.report().keep_error);
      }
      const std::string landed = root / c.landed;
      EXPECT_EQ(read_file(landed + "/" + c.name), c.contents);
      EXPECT_EQ(mode_of(landed + "/" + c.name), c.mode);
      EXPECT_EQ(entries_of(landed), (std::set<std::string>{"track.wav", c.name}));
      if (c.landed != "lib/Music") {
        EXPECT_FALSE(std::filesystem::exists(root / "lib/Music/" + c.name));
      }
    }
  }
}

// An extended attribute as raw bytes, or "" where there is none.
std::string attribute(const std::string& path, const char* name) {
  char value[256];
  const ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "" : std::string(value, size);
}

// An access ACL as the kernel takes it: the owner may read and write, the
// user "nobody" and the owning group may read, others nothing.
std::string access_acl() {
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 6, ~0u}, {0x02, 4, 65534}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  const uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return acl;
}

// A replaced copy keeps what an overwrite in place would have kept: its
// owner and group (only root may give them), its ACL and its other
// extended attributes; but not file capabilities, which a write clears.
TEST(NewCopy, AReplacedCopyKeepsItsOwnerAclAndAttributes) {
  for (const Staging staging : {Staging::kUnnamed, Staging::kHiddenNameOnly}) {
    SCOPED_TRACE(staging == Staging::kUnnamed ? "unnamed" : "hidden name");
    TempDir dir;
    const std::string path = dir / "song_reversed.wav";
    write_file(path, "old");
    chmod(path.c_str(), 0640);
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    if (setxattr(path.c_str(), "user.ondrel.note", "keep me", 7, 0) != 0) {
      GTEST_SKIP() << "the test folder's file system takes no user attributes: "
                   << std::strerror(errno);
    }
    const std::string acl = access_acl();
    const bool has_acl =
        setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    // A version 2 capability set: CAP_NET_RAW, permitted and effective.
    const uint32_t capability[5] = {0x02000001, 1u << 13, 0, 0, 0};
    const bool has_capability = root && setxattr(path.c_str(), "security.capability", capability,
                                                 sizeof capability, 0) == 0;
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string acl_before = attribute(path, "system.posix_acl_access");
    {
      NewCopy copy(path, {.replacing = Replacing::kAllowed, .staging = staging});
      const int fd = copy.open_for_tool(O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ASSERT_GE(fd, 0) << std::strerror(-fd);
      write_and_close(dup(fd), "new");
      ASSERT_EQ(copy.keep(), 0);
    }
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced whole";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attribute(path, "user.ondrel.note"), "keep me");
    if (has_acl) {
      EXPECT_EQ(attribute(path, "system.posix_acl_access"), acl_before);
    } else {
      std::cout << "no ACL on the test folder's file system: its case was not checked\n";
    }
    if (has_capability) {
      EXPECT_EQ(attribute(path, "security.capability"), "");
    }
    EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"song_reversed.wav"});
  }
}

// Without the user to answer the tool's question, its open of an existing
// copy is refused whatever it asks for; with the user at a terminal, the
// same opens replace it. As an ordinary user, so that the rule and not a
// permission refuses.
TEST(NewCopy, AnExistingCopyIsReplacedOnlyWhereTheUserCouldBeAsked) {
  const struct {
    const char* what;
    int flags;
  } opens[] = {
      {"create and truncate", O_WRONLY | O_CREAT | O_TRUNC},
      {"create without truncating", O_WRONLY | O_CREAT},
      {"write without creating", O_WRONLY},
      {"read and write, appending", O_RDWR | O_APPEND},
  };
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  const std::string path = dir / "song_reversed.wav";
  for (const Replacing replacing : {Replacing::kRefused, Replacing::kAllowed}) {
    for (const auto& open : opens) {
      const bool allowed = replacing == Replacing::kAllowed;
      SCOPED_TRACE(std::string(open.what) + (allowed ? ", the user asked" : ", nobody asked"));
      write_file(path, "old");
      chmod(path.c_str(), 0666);
      const std::string result = testing::as_ordinary_user([&] {
        NewCopy copy(path, {.replacing = replacing});
        const int fd = copy.open_for_tool(open.flags, 0644);
        if (fd < 0) return std::string(std::strerror(-fd));
        write_and_close(dup(fd), "new");
        const int error = copy.keep();
        return error == 0 ? std::string("kept") : std::string(std::strerror(error));
      });
      EXPECT_EQ(result, allowed ? "kept" : std::strerror(EEXIST));
      EXPECT_EQ(read_file(path), allowed ? "new" : "old");
      EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"song_reversed.wav"});
    }
  }
}

// The processes whose parent is `parent`.
std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string line;
    std::getline(stat_file, line);
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.insert(std::stoi(name));
    }
  }
  return children;
}

// Whether process `pid` holds an unnamed file open in `folder`.
bool holds_unnamed_file_in(pid_t pid, const std::string& folder) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with(folder + "/") && target.ends_with(" (deleted)")) return true;
  }
  return false;
}

// reverse_audio run in a child process, as Ondrel runs it, so that the test
// can act while the tool works. Optionally its standard input is a
// terminal of its own, where `typed` answers the tool's question.
class BackgroundReversal {
 public:
  explicit BackgroundReversal(const std::string& file_path,
                              std::optional<std::string> typed = std::nullopt) {
    int box_pipe[2];
    EXPECT_EQ(pipe2(box_pipe, O_CLOEXEC), 0);
    std::string terminal;
    if (typed) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      grantpt(master_);
      unlockpt(master_);
      terminal = ptsname(master_);
    }
    runner_ = fork();
    if (runner_ == 0) {
      const int nowhere = open("/dev/null", O_RDWR);
      dup2(nowhere, STDOUT_FILENO);
      dup2(nowhere, STDERR_FILENO);
      if (typed) {
        setsid();
        const int tty = open(terminal.c_str(), O_RDWR);  // the controlling terminal
        dup2(tty, STDIN_FILENO);
        dup2(tty, STDERR_FILENO);  // where the tool's question shows
      } else {
        dup2(nowhere, STDIN_FILENO);
      }
      const auto say = [&](const std::string& box) {
        (void)!write(box_pipe[1], box.data(), box.size());
      };
      reverse_audio(
          file_path,
          {.show_error = [&](const std::string&, const std::string& m) { say("error: " + m); },
           .show_info = [&](const std::string&, const std::string& m) { say("info: " + m); }});
      _exit(0);
    }
    close(box_pipe[1]);
    box_fd_ = box_pipe[0];
    if (!typed) return;
    // The terminal's screen is read for as long as anyone writes to it (one
    // that nobody reads would hold up the run), and `typed` is typed once
    // the tool has asked its question there, as a user would: keys typed
    // before are nobody's.
    screen_reader_ = std::thread([this, answer = *typed] {
      std::string screen;
      bool answered = false;
      char text[4096];
      for (ssize_t n; (n = read(master_, text, sizeof text)) > 0;) {
        screen.append(text, static_cast<size_t>(n));
        if (!answered && screen.find("Overwrite? [y/N]") != std::string::npos) {
          answered = write(master_, answer.data(), answer.size()) > 0;
        }
      }
    });
  }

  ~BackgroundReversal() {
    if (runner_ > 0 && waitpid(runner_, nullptr, WNOHANG) == 0) {
      kill(runner_, SIGKILL);
      waitpid(runner_, nullptr, 0);
    }
    close(box_fd_);
    // Its last reader gone, the terminal's screen ends (EIO).
    if (screen_reader_.joinable()) screen_reader_.join();
    if (master_ >= 0) close(master_);
  }

  // The tool, once it holds the copy it is writing, or -1 if it never does.
  pid_t tool_writing_in(const std::string& folder) const {
    pid_t tool = -1;
    // Our child, or in a root of its own a grandchild, below the first
    // process of its namespace.
    const std::function<void(pid_t, int)> look_below = [&](pid_t parent, int depth) {
      for (const pid_t pid : children_of(parent)) {
        if (holds_unnamed_file_in(pid, folder)) tool = pid;
        if (depth > 0) look_below(pid, depth - 1);
      }
    };
    testing::wait_until([&] {
      look_below(runner_, 2);
      return tool > 0;
    });
    return tool;
  }

  void kill_runner() const { kill(runner_, SIGKILL); }

  // Waits for the run to end; its box ("info: ..." or "error: ..."), or ""
  // if it showed none.
  std::string box() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(box_fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    waitpid(runner_, nullptr, 0);
    runner_ = -1;
    return text;
  }

 private:
  pid_t runner_ = -1;
  int box_fd_ = -1;
  int master_ = -1;
  std::thread screen_reader_;  // the user at the terminal
};

// The real ffmpeg stopped mid-run, in each way a run can end early: nothing
// under the copy's name afterwards (an existing copy exactly as it was),
// and no temporary file beside it.
TEST(WholeCopy, ARunEndedEarlyLeavesNothingUnderTheCopysName) {
  const struct {
    const char* what;
    const char* existing;  // the copy before the run, or null
    bool ondrel_killed;    // else the tool is
  } cases[] = {
      {"the tool killed", nullptr, false},
      {"Ondrel killed", nullptr, true},
      {"the tool killed after the user agreed to overwrite", "precious", false},
      {"Ondrel killed after the user agreed to overwrite", "precious", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Eight seconds are enough for ffmpeg to start and ask for its copy;
    // it then waits for the rest.
    testing::HeldWav source(dir / "long.wav", testing::noise(44100 * 10), 44100 * 8);
    if (!source.ready()) GTEST_SKIP() << source.why_not();
    if (c.existing) write_file(dir / "long_reversed.wav", c.existing);
    const std::set<std::string> before = entries_of(dir.path());
    BackgroundReversal run(dir / "long.wav",
                           c.existing ? std::optional<std::string>("y\n") : std::nullopt);
    const pid_t tool = run.tool_writing_in(dir.path());
    ASSERT_GT(tool, 0) << "ffmpeg never asked for its copy";
    if (c.existing) {
      EXPECT_EQ(read_file(dir / "long_reversed.wav"), c.existing);
    }
    if (c.ondrel_killed) {
      run.kill_runner();
      EXPECT_EQ(run.box(), "");
      // The tool dies with us; its file goes with it.
      testing::wait_until([&] { return kill(tool, 0) != 0; });
    } else {
      kill(tool, SIGKILL);
      EXPECT_EQ(run.box(),
                "error: An error occurred: ffmpeg was ended by signal 9 (Killed) after it began "
                "writing the copy " +
                    dir / "long_reversed.wav" +
                    "; nothing was kept under that name; the command was: ffmpeg -i " +
                    dir / "long.wav" + " -filter_complex areverse " + dir / "long_reversed.wav");
    }
    EXPECT_EQ(entries_of(dir.path()), before);
    if (c.existing) {
      EXPECT_EQ(read_file(dir / "long_reversed.wav"), c.existing);
    }
  }
}

TEST(WholeCopy, ANameTakenDuringTheRunIsLeftAsItIs) {
  TempDir dir;
  testing::HeldWav source(dir / "long.wav", testing::noise(44100 * 10), 44100 * 8);
  if (!source.ready()) GTEST_SKIP() << source.why_not();
  BackgroundReversal run(dir / "long.wav");
  ASSERT_GT(run.tool_writing_in(dir.path()), 0) << "ffmpeg never asked for its copy";
  write_file(dir / "long_reversed.wav", "another program's");
  source.let_go();
  EXPECT_EQ(run.box(),
            "error: An error occurred: ffmpeg finished the copy, but another file "
            "took the name " +
                dir / "long_reversed.wav" +
                " during the run; it exited with status 0; that file was left as it is, and the "
                "finished copy was not kept; the command was: ffmpeg -i " +
                dir / "long.wav" + " -filter_complex areverse " + dir / "long_reversed.wav");
  EXPECT_EQ(read_file(dir / "long_reversed.wav"), "another program's");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"long.wav", "long_reversed.wav"}));
}

// The user answers ffmpeg's question on a terminal: "n" keeps the old copy,
// "y" replaces it with the whole new one.
TEST(WholeCopy, AnExistingCopyIsKeptOrReplacedWholeAsTheUserAnswers) {
  const auto frames = testing::ramp(44100);
  for (const std::string answer : {"n\n", "y\n"}) {
    SCOPED_TRACE(answer);
    TempDir dir;
    testing::write_wav(dir / "song.wav", frames);
    write_file(dir / "song_reversed.wav", "precious");
    BackgroundReversal run(dir / "song.wav", answer);
    const std::string box = run.box();
    if (answer == "n\n") {
      // With status 1 from ffmpeg 5, 0 from 7.
      EXPECT_THAT(box, StartsWith("error: An error occurred: ffmpeg exited with status "));
      EXPECT_THAT(box, HasSubstr(" before it began the copy " + dir / "song_reversed.wav" +
                                 ": it exists already, and you chose not to replace it"));
      EXPECT_EQ(read_file(dir / "song_reversed.wav"), "precious");
    } else {
      EXPECT_EQ(box, "info: Reversed audio saved as: " + dir / "song_reversed.wav");
      const auto copy = testing::read_wav(dir / "song_reversed.wav");
      ASSERT_TRUE(copy.has_value());
      EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
    }
    EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"song.wav", "song_reversed.wav"}));
  }
}

// The copy may not take the disk's last space: it stops short of it, and
// gives back what it took.
TEST(WholeCopy, ACopyThatWouldNotFitKeepsNothingAndGetsItsSpaceBack) {
  testing::SmallFileSystem disk("3m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  // Two megabytes of source leave too little room for its copy.
  testing::write_wav(disk / "song.wav", testing::noise(44100 * 12));
  const unsigned long free_before = disk.free_blocks();
  BackgroundReversal run(disk / "song.wav");
  EXPECT_EQ(run.box(),
            "error: An error occurred: ffmpeg could not finish the copy " +
                disk / "song_reversed.wav" +
                ": it grew past the room Ondrel lets it take on that disk, where 1.0 MB was free "
                "and Ondrel keeps 164 kB of that for other programs, so that they do not fail for "
                "want of it; it exited with status " +
                std::to_string(testing::ffmpeg_status_for(EFBIG)) +
                " (File too large); nothing was kept under that name; make room on that disk and "
                "reverse it again; the command was: ffmpeg -i " +
                disk / "song.wav" + " -filter_complex areverse " + disk / "song_reversed.wav");
  EXPECT_EQ(entries_of(disk.path()), std::set<std::string>{"song.wav"});
  EXPECT_EQ(disk.free_blocks(), free_before);
}

}  // namespace
}  // namespace ondrel
