// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers for tests that work with real files and real processes.

#ifndef ONDREL_TESTING_TEST_SUPPORT_H_
#define ONDREL_TESTING_TEST_SUPPORT_H_

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ondrel::testing {

// How long a test waits for a state before it gives up: far longer than
// any step takes on a busy machine, so that only a stuck program reaches it.
constexpr int kPatienceSeconds = 50;

// Polls `ready` every few milliseconds until it holds; false if it still
// did not after kPatienceSeconds.
bool wait_until(const std::function<bool()>& ready);

// A fresh folder under $TMPDIR (or /tmp), removed with all it holds when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Runs `body` with file descriptor `fd` (1 or 2) sent to a file, so child
// processes are captured too, and returns what was written.
std::string capture_fd(int fd, const std::function<void()>& body);

// Runs `argv` (looked up on PATH, no shell) and returns what it printed on
// standard output and its exit status (-1 if it did not exit normally).
struct CommandResult {
  int status;
  std::string output;
};
CommandResult run_command(const std::vector<std::string>& argv);

// The names in `directory`, "." and ".." left out; empty if it cannot be read.
std::set<std::string> entries_of(const std::string& directory);

// Writes `contents` to `path`, replacing the file; fails the test on error.
void write_file(const std::string& path, const std::string& contents);
// The whole file's bytes; fails the test on error.
std::string read_file(const std::string& path);

// Changes the working directory for as long as the object lives.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// Sets an environment variable for as long as the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_value_;
  std::string previous_;
};

// Puts `program` first on PATH under the name `name`, for as long as the
// object lives: a stand-in for a tool that we run by its name.
class FirstOnPath {
 public:
  explicit FirstOnPath(const std::string& program, const std::string& name = "ffmpeg");

 private:
  TempDir bin_;
  ScopedEnv path_;
};

// `program` where an ordinary user may run it: itself where every folder
// above it lets others through, otherwise a copy in a folder that does,
// for as long as the object lives. A clone in a home folder (0700 on
// Debian), in /root or in a `mktemp -d` holds programs nobody else can
// reach.
class ReachableProgram {
 public:
  explicit ReachableProgram(const std::string& program);
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

// A tmpfs of `size` ("3m") of its own, mounted on a fresh folder for as
// long as the object lives, where the tests may mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted, for GTEST_SKIP.
  std::string why_not() const;
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& path() const { return dir_.path(); }
  // Its free blocks, and the bytes an ordinary user may still write.
  unsigned long free_blocks() const;
  unsigned long long free_bytes() const;

 private:
  TempDir dir_;
  bool mounted_;
  int error_;
};

// The folder `folder` (one of its own where "") served through FUSE
// (testing/mirror-fs) at a mount point of its own, for as long as the
// object lives, where the tests may mount one. `sizeless`: it reports no
// size, as libfuse answers by default. A file there can be held: reads of
// it past a given byte wait until it is let go, a source half read for as
// long as a test needs, which is a file and not a pipe.
class MirroredFolder {
 public:
  explicit MirroredFolder(const std::string& folder = "", bool sizeless = false);
  ~MirroredFolder();
  MirroredFolder(const MirroredFolder&) = delete;
  MirroredFolder& operator=(const MirroredFolder&) = delete;

  bool mounted() const { return mounted_; }
  // Why it could not be mounted, for GTEST_SKIP.
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return mount_point_.path(); }
  std::string operator/(const std::string& name) const { return mount_point_ / name; }
  // Reads of `name` (in the folder) past its first `bytes` wait from now
  // until let_go(name).
  void hold(const std::string& name, size_t bytes);
  // Whether a read of `name` has waited at its hold.
  bool reached(const std::string& name) const;
  void let_go(const std::string& name);

 private:
  TempDir own_folder_;
  TempDir mount_point_;
  TempDir holds_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

// The exit status with which the real ffmpeg ends for the error `code`
// (an errno value, or one of its library's negative codes): 1 for any
// error before ffmpeg 7; since then the code negated, as a byte (183 for
// invalid data, 254 for a missing file). Which of the two this one does is
// found by running it once on a missing file.
int ffmpeg_status_for(int code);
// Whether it is of the second kind, ffmpeg 7 or later.
bool ffmpeg_exits_with_its_error();

// When we are root, makes this process the ordinary user "nobody" (its
// group, no others), so that file permissions apply; for good. False if
// that failed; true at once if we are not root.
bool become_ordinary_user();

// Runs `body` in a child process that became an ordinary user, as above,
// and returns what it returned; "could not become an ordinary user" if the
// child could not.
std::string as_ordinary_user(const std::function<std::string()>& body);

// What other systems refuse that this kernel gives, played by a system
// call filter on the process that runs a test's body and on all it starts.
struct SystemRefuses {
  bool user_namespaces = false;  // as a container's system-call profile does
  bool mounts = false;           // the rights to make a root in them, as Ubuntu's AppArmor does to
                                 // a program without a profile that grants them
  bool landlock = false;         // as a kernel without it does
  bool seccomp = false;          // system-call filters, as a kernel without them does
};

// Runs `body` in a child process where the kernel refuses what `refuses`
// names, as an ordinary user when `ordinary_user` (see become_ordinary_user),
// and returns what it returned, or why it could not run. `before` runs in
// the child first, as we are and with nothing refused.
std::string in_child(const std::function<std::string()>& body, bool ordinary_user,
                     const SystemRefuses& refuses = {}, const std::function<void()>& before = {});

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_TEST_SUPPORT_H_
