// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/own_root.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>

namespace ondrel {
namespace {

// Debian's bubblewrap, by its path: one first on PATH could be anybody's.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// Where the loader, the libraries and the programs are. On a system whose
// /lib and /bin are links into /usr, they are links inside too.
constexpr const char* kSystemFolders[] = {"/usr",    "/lib", "/lib32", "/lib64",
                                          "/libx32", "/bin", "/sbin"};

// What ffmpeg and the libraries it loads open of /etc, as measured with
// strace over ffmpeg reversing WAV, FLAC, AIFF, CAF, AU, MP3, M4A, MP4,
// Ogg, Opus, Matroska, AAC, WMA and AC-3, and answering its question on a
// terminal: the loader's cache and preload list, libgcrypt's, GnuTLS's and
// SELinux's settings; and the alternatives, the links through which Debian
// names some of its libraries (libblas, liblapack). Those this system
// lacks are left out, as they are on the host. No passwd, group or hosts
// (nothing asks for a name), no hostname, no machine-id.
constexpr const char* kEtcFiles[] = {
    "/etc/ld.so.cache",         "/etc/ld.so.preload", "/etc/alternatives",  "/etc/gcrypt/hwf.deny",
    "/etc/gcrypt/fips_enabled", "/etc/gnutls/config", "/etc/selinux/config"};

// The devices a decoder reads or writes.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};

// Folders whose contents are already inside, in part or whole, as the
// host has them: nothing is mounted beneath them.
constexpr const char* kShownFolders[] = {"/usr", "/lib",  "/lib32", "/lib64", "/libx32",
                                         "/bin", "/sbin", "/proc",  "/dev",   "/sys"};

bool beneath(const std::string& path, const std::string& folder) {
  return path.starts_with(folder) &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder == "/");
}

std::string real_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? real.get() : "";
}

std::string working_directory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : "";
}

// `path` as the kernel would find it from `cwd`: absolute, without "." or
// "..". Inside, every folder on the way is one of bubblewrap's, never a
// link, so this is also where the tool's relative path leads there.
std::string inside_path(const std::string& path, const std::string& cwd) {
  const std::filesystem::path whole =
      path.starts_with('/') ? std::filesystem::path(path) : std::filesystem::path(cwd) / path;
  std::string normal = whole.lexically_normal().string();
  while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

// The root every run has: the system's folders read-only, /etc's few
// files, the devices, a /proc of its own, the processors and memory nodes.
// No capability in its namespaces (as root too), and no HOME to name the
// user. Our launcher is the first process of its namespace, with no reaper
// of bubblewrap's above it: bubblewrap waits for the launcher, which waits
// for the tool, so that the processor time it used is counted in what we
// learn when we wait for bubblewrap (whose reaper would still be running
// when bubblewrap ends).
std::vector<std::string> common_root() {
  std::vector<std::string> args = {kBubblewrap,  "--unshare-all", "--as-pid-1", "--die-with-parent",
                                   "--cap-drop", "ALL",           "--hostname", "localhost",
                                   "--unsetenv", "HOME"};
  for (const char* folder : kSystemFolders) {
    struct stat status;
    if (lstat(folder, &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(folder, target, sizeof target - 1);
      if (n <= 0) continue;
      args.insert(args.end(), {"--symlink", std::string(target, n), folder});
    } else if (S_ISDIR(status.st_mode)) {
      args.insert(args.end(), {"--ro-bind", folder, folder});
    }
  }
  args.insert(args.end(), {"--dir", "/etc"});
  for (const char* file : kEtcFiles) args.insert(args.end(), {"--ro-bind-try", file, file});
  for (const char* device : kDevices) args.insert(args.end(), {"--dev-bind", device, device});
  args.insert(args.end(),
              {"--proc", "/proc", "--ro-bind-try", "/sys/devices/system", "/sys/devices/system"});
  return args;
}

// Mounts the host's `path` (as the host finds it from `cwd`) read-only at
// the same path inside, unless it is inside already: beneath a folder
// shown whole or one of `bound`.
void show_file(const std::string& path, const std::string& cwd,
               const std::vector<std::string>& bound, std::vector<std::string>& args) {
  if (path.empty()) return;
  const std::string host = path.starts_with('/') ? path : cwd + "/" + path;
  const std::string inside = inside_path(path, cwd);
  for (const char* folder : kShownFolders) {
    if (beneath(inside, folder)) return;
  }
  for (const std::string& folder : bound) {
    if (beneath(inside, folder)) return;
  }
  struct stat status;
  if (stat(host.c_str(), &status) != 0) return;  // missing inside too
  // Every folder its path names on the way, for a ".." to come back from.
  std::filesystem::path on_the_way;
  const std::filesystem::path whole(host);
  for (auto part = whole.begin(); part != whole.end() && std::next(part) != whole.end(); ++part) {
    on_the_way = (on_the_way / *part).lexically_normal();
    const std::string folder = on_the_way.string();
    if (*part != ".." && *part != "." && folder != "/" && !beneath(folder, "/proc") &&
        std::none_of(std::begin(kShownFolders), std::end(kShownFolders),
                     [&](const char* shown) { return beneath(folder, shown); })) {
      args.insert(args.end(), {"--dir", folder});
    }
  }
  if (S_ISDIR(status.st_mode)) {
    // A folder given for a file is refused as it would be outside, with
    // nothing of what it holds.
    args.insert(args.end(), {"--dir", inside});
  } else {
    args.insert(args.end(), {"--ro-bind", host, inside});
  }
}

// Runs `argv` with its standard streams on /dev/null and waits for it;
// whether it exited with 0.

}  // namespace

std::string launcher_path() {
  const std::string self = real_path("/proc/self/exe");
  if (self.empty()) return "";
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string launcher = real_path(folder + "/../libexec/ondrel/ondrel-launcher");
  return !launcher.empty() && access(launcher.c_str(), X_OK) == 0 ? launcher : "";
}

int own_root_error() {
  // Whether the kernel lets bubblewrap make its namespaces shows when it
  // runs: a run it stops before our launcher starts again without them.
  // Trying first would cost every start of ours a start of bubblewrap.
  static const int error =
      access(kBubblewrap, X_OK) != 0 || launcher_path().empty() ? ENOENT : 0;
  return error;
}

std::vector<std::string> own_root_command(const ToolAccess& access, const SandboxSupport& support) {
  const std::string launcher = launcher_path();
  const std::string program = real_path(access.program);
  const std::string cwd = working_directory();
  if (access.argv.empty() || launcher.empty() || program.empty() || cwd.empty()) return {};
  // bubblewrap mounts beneath a folder of its own, whose name comes first:
  // a path near the longest there can be would not fit.
  for (const std::string& path : {access.source_path, access.copy_path}) {
    if (inside_path(path, cwd).size() + 64 > PATH_MAX) return {};
  }

  std::vector<std::string> args = common_root();
  std::vector<std::string> bound;
  const bool serves_opens = support.seccomp_error == 0 && support.user_notification_error == 0;
  if (!serves_opens) {
    // Without us to open the copy, it writes it itself, as Landlock lets it.
    const std::string folder =
        inside_path(access.copy_folder.empty() ? "." : access.copy_folder, cwd);
    args.insert(args.end(), {"--bind", folder, folder});
    bound.push_back(folder);
  }
  // Its working directory, for its relative paths; empty.
  if (cwd != "/") args.insert(args.end(), {"--dir", cwd});
  show_file(access.source_path, cwd, bound, args);
  // An existing copy, read-only: it must see that it exists, to ask. Its
  // open for writing comes to us.
  show_file(access.copy_path, cwd, bound, args);
  const ProgramFiles files = program_files(program, access.source_path);
  show_file(files.file, cwd, bound, args);
  if (!files.folder.empty()) args.insert(args.end(), {"--ro-bind", files.folder, files.folder});
  show_file(launcher, cwd, bound, args);
  args.insert(
      args.end(),
      {"--chdir", cwd, "--", launcher, std::to_string(access.report_fd),
       std::to_string(support.landlock_abi), std::to_string(support.landlock_error),
       std::to_string(support.seccomp_error), std::to_string(support.user_notification_error),
       access.reads_terminal ? "1" : "0", access.source_path, access.copy_folder, program});
  args.insert(args.end(), access.argv.begin(), access.argv.end());
  return args;
}

bool read_launcher_arguments(int argc, char* const argv[], LauncherPlan& plan) {
  constexpr int kFixed = 10;  // the launcher's path and nine of ours
  if (argc <= kFixed) return false;
  const auto number = [&](int i, int& value) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(argv[i], &end, 10);
    if (errno != 0 || end == argv[i] || *end != '\0' || n < INT_MIN || n > INT_MAX) return false;
    value = static_cast<int>(n);
    return true;
  };
  int reads_terminal = 0;
  if (!number(1, plan.report_fd) || !number(2, plan.support.landlock_abi) ||
      !number(3, plan.support.landlock_error) || !number(4, plan.support.seccomp_error) ||
      !number(5, plan.support.user_notification_error) || !number(6, reads_terminal)) {
    return false;
  }
  // Inside, there is no root to make again.
  plan.support.namespaces_error = EEXIST;
  plan.access.reads_terminal = reads_terminal != 0;
  plan.access.report_fd = plan.report_fd;
  plan.access.source_path = argv[7];
  plan.access.copy_folder = argv[8];
  plan.access.program = argv[9];
  plan.argv.assign(argv + kFixed, argv + argc);
  return true;
}

int tool_status_from_own_root(int status) {
  if (!WIFEXITED(status)) return status;
  const int code = WEXITSTATUS(status);
  return code > 128 && code - 128 < NSIG ? code - 128 : status;
}

}  // namespace ondrel
