// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"

namespace ondrel::testing {

// Gives tests temporary folders, scoped changes to the process, small or mirrored file systems,
// and child processes whose output or result comes back as a string. TempDir underlies much of it:
// its folder gets a unique name from mkdtemp and goes, contents included, with the object. The
// scoped types change something in their constructor and undo it in their destructor, so they have
// to be destroyed in reverse order when nested. `in_child` is for what a process cannot undo, such
// as giving up root or loading a system call filter: it forks first and passes the body's result
// back through a pipe.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ondrel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory() follows links, so without the second test a link would have the permissions
    // of a folder outside this one changed. The iterator enters a folder only at the next
    // increment, by which time it is readable.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(const std::string& name) const { return path_ + "/" + name; }

std::string capture_fd(int fd, const std::function<void()>& body) {
  TempDir dir;
  const std::string file = dir / "captured";
  // Text buffered before the call belongs to the old target, so it has to leave before the
  // descriptor is redirected.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Both kept off the standard descriptors, so that a test that closed one
  // still has it closed while `body` runs, and out of every child.
  const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int sink = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(sink, fd);
  close(sink);
  body();
  // Flushed while `fd` still leads to the file; later, the body's buffered text would go to the
  // restored target.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (saved >= 0) {
    dup2(saved, fd);
    close(saved);
  } else {
    close(fd);  // it was closed before
  }
  return read_file(file);
}

// Runs a program found through PATH and returns its exit status and standard output; standard
// error is left as it is. The status is -1 if the program could not be started or was ended by a
// signal.
CommandResult run_command(const std::vector<std::string>& argv) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so descriptor 1 survives into the program while
  // the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  std::vector<char*> raw_argv;
  for (const std::string& arg : argv) raw_argv.push_back(const_cast<char*>(arg.c_str()));
  raw_argv.push_back(nullptr);
  pid_t pid;
  const int error = posix_spawnp(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as this process held a write end, the read below would never see the end of the
  // output.
  close(pipe_ends[1]);
  std::string output;
  char buffer[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would otherwise
  // block, and the wait with it.
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      output.append(buffer, n);
    else if (errno != EINTR)
      break;
  }
  close(pipe_ends[0]);
  if (error != 0) {
    ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(error);
    return {-1, output};
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A directory that cannot be opened gives an empty set, as the failed iterator equals the end
// iterator.
std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    names.insert(entry.path().filename());
  }
  return names;
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) ADD_FAILURE() << "could not write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "could not read " << path;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

// Keeps the pointer to the name, not a copy, so the name must outlive this object, as a literal
// does. `had_value_` tells a variable that was set but empty from one that was not set, which has
// to be unset again.
ScopedEnv::ScopedEnv(const char* name, const std::string& value)
    : name_(name), had_value_(std::getenv(name) != nullptr) {
  if (had_value_) previous_ = std::getenv(name);
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_, previous_.c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

// `path_` is built from `bin_`, so `bin_` must be declared before it in the class. The link stores
// `program` as given, and a relative path would be resolved from the link's folder, so pass an
// absolute one.
FirstOnPath::FirstOnPath(const std::string& program, const std::string& name)
    : path_("PATH", bin_.path() + ":" + std::getenv("PATH")) {
  std::filesystem::create_symlink(program, bin_ / name);
}

ReachableProgram::ReachableProgram(const std::string& program) : path_(program) {
  namespace fs = std::filesystem;
  bool reachable = true;
  // Every folder up to the root needs the execute bit for others. With /home/a at mode 0700, for
  // example, /home/a/build/tool is out of reach and gets copied.
  for (fs::path folder = fs::absolute(program).parent_path();; folder = folder.parent_path()) {
    struct stat about;
    if (stat(folder.c_str(), &about) != 0 || (about.st_mode & S_IXOTH) == 0) reachable = false;
    // The root is its own parent, which ends the walk after the root has been checked too.
    if (folder == folder.parent_path()) break;
  }
  if (reachable) return;
  chmod(dir_.path().c_str(), 0755);
  path_ = dir_ / fs::path(program).filename().string();
  fs::copy_file(program, path_);
  chmod(path_.c_str(), 0755);
}

SmallFileSystem::SmallFileSystem(const std::string& size) {
  // Mounting takes privileges a test run may lack, so a failure is recorded here for the test to
  // ask about instead of being reported as a test failure.
  mounted_ = mount("ondrel-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   ("size=" + size).c_str()) == 0;
  error_ = errno;
}

SmallFileSystem::~SmallFileSystem() {
  // Runs before the members are destroyed, so the mount is gone by the time `dir_` is. MNT_DETACH
  // works even while files on it are open.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string SmallFileSystem::why_not() const {
  return std::string("cannot mount a tmpfs: ") + std::strerror(error_);
}

MirroredFolder::MirroredFolder(const std::string& folder, bool sizeless) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = std::string("no /dev/fuse to use: ") + std::strerror(errno);
    return;
  }
  const std::string& mirrored = folder.empty() ? own_folder_.path() : folder;
  // Opens the folders to other users as well; a folder the caller passed in is changed too and
  // stays that way.
  for (const std::string& path : {mount_point_.path(), mirrored, holds_.path()}) {
    chmod(path.c_str(), 0777);
  }
  server_ = fork();
  if (server_ == 0) {
    // Without `sizeless`, the first nullptr already ends the argument list.
    execl(MIRROR_FS, MIRROR_FS, mirrored.c_str(), mount_point_.path().c_str(),
          holds_.path().c_str(), sizeless ? "--sizeless" : nullptr, nullptr);
    _exit(127);
  }
  // Mounted once the mount point is on another file system than the
  // folder that holds it.
  struct stat parent {};
  stat(std::filesystem::path(mount_point_.path()).parent_path().c_str(), &parent);
  const auto is_mounted = [&] {
    struct stat status {};
    return stat(mount_point_.path().c_str(), &status) == 0 && status.st_dev != parent.st_dev;
  };
  // Also stops when the server exits, so a failed start does not use up the whole waiting time.
  // Hence the mount is checked once more below.
  wait_until([&] { return waitpid(server_, nullptr, WNOHANG) == server_ || is_mounted(); });
  mounted_ = is_mounted();
  if (!mounted_) why_not_ = "the FUSE file system did not come up (FUSE missing?)";
}

MirroredFolder::~MirroredFolder() {
  if (server_ <= 0) return;
  // Detached first: while it is mounted, removing what is under the mount point would delete from
  // the mirrored folder itself.
  umount2(mount_point_.path().c_str(), MNT_DETACH);
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
}

namespace {

// Where mirror-fs looks for the hold on `name`.
std::string hold_of(const TempDir& holds, std::string name) {
  // Keeps the holds in one flat folder: "a/b.wav" becomes "a_b.wav". Names that differ only in "/"
  // and "_" therefore share a hold.
  std::replace(name.begin(), name.end(), '/', '_');
  return holds / name;
}

}  // namespace

void MirroredFolder::hold(const std::string& name, size_t bytes) {
  write_file(hold_of(holds_, name), std::to_string(bytes));
}

bool MirroredFolder::reached(const std::string& name) const {
  return std::filesystem::exists(hold_of(holds_, name) + ".reached");
}

void MirroredFolder::let_go(const std::string& name) {
  std::filesystem::remove(hold_of(holds_, name));
}

unsigned long SmallFileSystem::free_blocks() const {
  struct statvfs status {};
  statvfs(dir_.path().c_str(), &status);
  return status.f_bfree;
}

unsigned long long SmallFileSystem::free_bytes() const {
  struct statvfs status {};
  statvfs(dir_.path().c_str(), &status);
  // Counts the blocks open to unprivileged users, unlike free_blocks(): 16 blocks of 4096 bytes
  // give 65536. If statvfs fails, the zeroed struct makes the result 0.
  return static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
}

bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds);
  // The condition is tried before the clock is looked at, so it runs at least once, and it may run
  // many times.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ffmpeg_exits_with_its_error() {
  static const bool with_its_error = [] {
    TempDir dir;
    return run_command(
               {"ffmpeg", "-nostdin", "-v", "quiet", "-i", dir / "missing.wav", "-f", "null", "-"})
               .status != 1;
  }();
  return with_its_error;
}

int ffmpeg_status_for(int code) {
  if (!ffmpeg_exits_with_its_error()) return 1;
  // An exit status keeps only the low eight bits. Code 2 or -2 becomes -2, which is 0xfffffffe as
  // unsigned, and so 254.
  const int negative = code > 0 ? -code : code;
  return static_cast<int>(static_cast<unsigned>(negative) & 0xffu);
}

// Cannot be undone in this process, so root should call it only in a child. The user goes last,
// since changing the group needs root as well.
bool become_ordinary_user() {
  if (geteuid() != 0) return true;
  const passwd* nobody = getpwnam("nobody");
  // The groups first: once we are nobody, we may no longer change them.
  return nobody != nullptr && setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 &&
         setuid(nobody->pw_uid) == 0;
}

namespace {

// A filter that refuses what `refuses` names and allows all else.
std::vector<sock_filter> refusing_filter(const SystemRefuses& refuses) {
  // Arguments are 64 bits wide but a filter loads 32 at a time; the low half comes first on
  // little-endian machines and four bytes later on big-endian ones.
  constexpr uint32_t kFirstArgLow =
      offsetof(seccomp_data, args) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  const auto refuse_call = [&](long number, int error) {
    // On a match, execution falls through to the refusal; otherwise it skips that one instruction.
    // Each block expects the call number in the accumulator and must leave it there for the next.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  };
  // `number` with `flag` in its first argument.
  const auto refuse_flag = [&](long number, uint32_t flag) {
    // The 4 skips the rest of this block: load, flag test, refusal and reload. It has to change if
    // instructions are added or removed.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    // Loading the argument overwrote the call number, which the blocks that follow compare
    // against.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  };
  if (refuses.user_namespaces) {
    refuse_flag(SYS_clone, CLONE_NEWUSER);
    refuse_flag(SYS_unshare, CLONE_NEWUSER);
    // Its flags are in memory, out of a filter's reach: the C library
    // falls back to clone().
    refuse_call(SYS_clone3, ENOSYS);
  }
  if (refuses.mounts) {
    for (const long number : {SYS_mount, SYS_mount_setattr, SYS_pivot_root, SYS_open_tree,
                              SYS_move_mount, SYS_fsopen}) {
      refuse_call(number, EPERM);
    }
  }
  if (refuses.landlock) refuse_call(SYS_landlock_create_ruleset, ENOSYS);
  // Loaded before this one takes effect, this filter is not refused.
  if (refuses.seccomp) refuse_call(SYS_seccomp, ENOSYS);
  // Must stay last: calls that no block refused end up here.
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

}  // namespace

std::string in_child(const std::function<std::string()>& body, bool ordinary_user,
                     const SystemRefuses& refuses, const std::function<void()>& before) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return "no pipe";
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    // Runs while the child still has its original privileges and no filter.
    if (before) before();
    std::string result;
    const std::vector<sock_filter> filter = refusing_filter(refuses);
    const sock_fprog program{static_cast<unsigned short>(filter.size()),
                             const_cast<sock_filter*>(filter.data())};
    const bool plays =
        refuses.user_namespaces || refuses.mounts || refuses.landlock || refuses.seccomp;
    // Without privileges, a filter may be loaded only once no_new_privs is set. It is loaded
    // before the change of user, and stays in force for the body and whatever it starts.
    if (plays && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                  syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)) {
      result = std::string("could not play the refusals: ") + std::strerror(errno);
    } else if (ordinary_user && !become_ordinary_user()) {
      result = "could not become an ordinary user";
    } else {
      result = body();
    }
    (void)!write(pipe_ends[1], result.data(), result.size());
    // Ends the child without running the exit handlers and static destructors it copied from the
    // test process.
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      result.append(buffer, n);
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  // The child's status is dropped, so a body that crashes shows up only as an empty result.
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::string as_ordinary_user(const std::function<std::string()>& body) {
  return in_child(body, true);
}

}  // namespace ondrel::testing
