// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/own_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "reversal/sandbox/confinement.h"
#include "reversal/sandbox/system_files.h"

namespace ondrel {
namespace {

// Folders that are inside as a whole: whatever lies beneath them is there
// already, and nothing can be made beneath them.
bool in_a_whole_folder(const std::string& path) {
  if (beneath(path, "/proc")) return true;
  return std::any_of(std::begin(kSystemFiles), std::end(kSystemFiles), [&](const SystemFile& file) {
    return file.kind == SystemFile::Kind::kPrograms && beneath(path, file.path);
  });
}

// The most parts of a root that show something of the host's: the fixed
// ones, the source, the copy and the program's. Folders on the way to
// them, however many, do not count.
constexpr size_t kMostShown = 64;

std::string working_directory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : "";
}

// `path` as the kernel finds it from `cwd`: absolute, without "." or "..".
// Inside, every folder on the way is one made for it, never a link, so
// this is also where the tool's relative path leads there.
std::string inside_path(const std::string& path, const std::string& cwd) {
  const std::filesystem::path whole =
      path.starts_with('/') ? std::filesystem::path(path) : std::filesystem::path(cwd) / path;
  std::string normal = whole.lexically_normal().string();
  while (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

class Planner {
 public:
  explicit Planner(std::string cwd) : cwd_(std::move(cwd)) {}

  void add(RootPart::Kind kind, const std::string& from, const std::string& inside, bool optional) {
    // Made from the root being made, as its working directory: a path as
    // long as the host's fits.
    plan_.parts.push_back({kind, from, inside.substr(1), optional, users_});
    if (inside.size() >= PATH_MAX) plan_.error = ENAMETOOLONG;
  }

  // What is added from now on is the user's (its source, copy, program
  // and working directory), which the run cannot go without.
  void users_parts_follow() { users_ = true; }

  // Every folder that `path` names on the way, itself included when
  // `with_it`, for a ".." to come back from, unless it is made already or
  // inside as a whole.
  void folders_to(const std::string& path, bool with_it) {
    std::filesystem::path on_the_way;
    const std::filesystem::path whole(path);
    for (auto part = whole.begin(); part != whole.end(); ++part) {
      if (!with_it && std::next(part) == whole.end()) break;
      on_the_way = (on_the_way / *part).lexically_normal();
      if (*part == "." || *part == "..") continue;
      std::string folder = on_the_way.string();
      while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
      if (folder == "/" || in_a_whole_folder(folder)) continue;
      if (std::find(made_.begin(), made_.end(), folder) != made_.end()) continue;
      made_.push_back(folder);
      add(RootPart::Kind::kFolder, "", folder, false);
    }
  }

  // The host's `path` (as the host finds it from the working directory)
  // read-only at the same path inside, unless it is inside already. A
  // folder shows empty, as one given for a file (it is refused then, as
  // outside), unless `whole`.
  void show(const std::string& path, RootPart::Kind kind = RootPart::Kind::kShown,
            bool whole = false) {
    if (path.empty()) return;
    const std::string inside = inside_path(path, cwd_);
    if (inside == "/" || already_inside(inside)) return;
    // As given: the child finds it from the same working directory, and a
    // relative path has no bound on the whole's length.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return;  // missing inside too
    folders_to(path.starts_with('/') ? path : cwd_ + "/" + path, false);
    if (S_ISDIR(status.st_mode) && !whole) {
      folders_to(inside, true);
      return;
    }
    add(kind, path, inside, false);
    if (S_ISDIR(status.st_mode)) shown_.push_back(inside);
  }

  // That `path` exists, and nothing more: an empty file or folder in its
  // place. What a link there leads to is not looked at.
  void show_that_it_exists(const std::string& path) {
    if (path.empty()) return;
    const std::string inside = inside_path(path, cwd_);
    if (inside == "/" || already_inside(inside)) return;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    folders_to(path.starts_with('/') ? path : cwd_ + "/" + path, false);
    if (S_ISDIR(status.st_mode)) {
      folders_to(inside, true);
    } else {
      add(RootPart::Kind::kPlaceholder, "", inside, false);
    }
  }

  OwnRootPlan& plan() { return plan_; }

 private:
  bool already_inside(const std::string& inside) const {
    return in_a_whole_folder(inside) ||
           std::any_of(shown_.begin(), shown_.end(),
                       [&](const std::string& folder) { return beneath(inside, folder); });
  }

  std::string cwd_;
  bool users_ = false;
  OwnRootPlan plan_;
  std::vector<std::string> made_;   // folders made for the paths shown
  std::vector<std::string> shown_;  // folders shown whole
};

// "/proc/self/fd/N": a descriptor's magic link, which a bind mount follows
// to what it names. System calls only: no formatting of the C library.
void descriptor_path(int fd, char (&path)[32]) {
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(path, kPrefix, sizeof kPrefix);
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  size_t at = sizeof kPrefix - 1;
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
}

int write_whole(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
  close(fd);
  return error;
}

int set_attributes(const char* path, uint64_t attributes, bool whole_tree) {
  mount_attr attr{};
  attr.attr_set = attributes;
  return syscall(SYS_mount_setattr, AT_FDCWD, path, whole_tree ? AT_RECURSIVE : 0, &attr,
                 sizeof attr) == 0
             ? 0
             : errno;
}

// Mounts what `fd` names at `part.target`, made first as a file or folder
// as it is; read-only and without set-user-ID programs but for a writable
// part, and without devices but for a device.
int mount_at(const RootPart& part, int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) {
    if (mkdir(part.target.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  } else {
    const int made = open(part.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) return errno;
    close(made);
  }
  char from[32];
  descriptor_path(fd, from);
  if (mount(from, part.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  switch (part.kind) {
    case RootPart::Kind::kShown:
      return set_attributes(part.target.c_str(),
                            MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true);
    case RootPart::Kind::kWritable:
      return set_attributes(part.target.c_str(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, true);
    case RootPart::Kind::kDevice:
      return set_attributes(part.target.c_str(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, false);
    default:
      return 0;
  }
}

// The first line of the setting at `path`, or "" where there is none.
std::string setting(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

NamespaceSettings read_namespace_settings() {
  NamespaceSettings settings{
      .max_user_namespaces = setting("/proc/sys/user/max_user_namespaces"),
      .unprivileged_userns_clone = setting("/proc/sys/kernel/unprivileged_userns_clone"),
      .apparmor_restricts = setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns"),
      .apparmor_label = setting("/proc/self/attr/apparmor/current"),
      .root = geteuid() == 0,
  };
  // Kernels before 5.8 show the one security module's label here.
  if (settings.apparmor_label.empty()) settings.apparmor_label = setting("/proc/self/attr/current");
  return settings;
}

NoOwnRoot why_no_own_root(const NamespaceSettings& settings, int error, bool made) {
  if (settings.max_user_namespaces == "0") return NoOwnRoot::kSwitchedOff;
  if (!settings.root && settings.unprivileged_userns_clone == "0") {
    return NoOwnRoot::kOrdinaryUsers;
  }
  // Unconfined programs are restricted; a profile of ours that grants
  // them shows as our label.
  if (!settings.root && settings.apparmor_restricts == "1" &&
      settings.apparmor_label == "unconfined") {
    return NoOwnRoot::kAppArmor;
  }
  if (error == 0) return NoOwnRoot::kNotRefused;
  if (made) return NoOwnRoot::kNoRights;
  switch (error) {
    case ENOSPC:
      return NoOwnRoot::kTooMany;
    case EINVAL:
    case ENOSYS:
      return NoOwnRoot::kNoKernelSupport;
    default:
      return NoOwnRoot::kPolicy;
  }
}

int error_for(NoOwnRoot why) {
  switch (why) {
    case NoOwnRoot::kNotRefused:
      return 0;
    case NoOwnRoot::kSwitchedOff:
    case NoOwnRoot::kTooMany:
      return ENOSPC;
    case NoOwnRoot::kNoKernelSupport:
      return ENOSYS;
    default:
      return EPERM;
  }
}

OwnRootPlan plan_own_root(const ToolAccess& access, bool serves_opens) {
  std::string cwd = working_directory();
  if (cwd.empty()) {
    // A working directory that was removed holds nothing, and the tool
    // works from its root's "/" instead; but a path from it (".." still
    // leads somewhere) cannot be shown.
    const int error = errno != 0 ? errno : ENOENT;
    const std::string* users_paths[] = {&access.source_path, &access.copy_path, &access.program};
    const bool relative = std::any_of(
        std::begin(users_paths), std::end(users_paths),
        [](const std::string* path) { return !path->empty() && !path->starts_with('/'); });
    if (error != ENOENT || relative) {
      OwnRootPlan plan;
      plan.error = error;
      return plan;
    }
    cwd = "/";
  }
  Planner planner(cwd);
  using Kind = RootPart::Kind;
  for (const SystemFile& file : kSystemFiles) {
    switch (file.kind) {
      case SystemFile::Kind::kPrograms: {
        struct stat status;
        if (lstat(file.path, &status) != 0) continue;
        if (S_ISLNK(status.st_mode)) {
          char target[PATH_MAX];
          const ssize_t n = readlink(file.path, target, sizeof target - 1);
          if (n > 0) planner.add(Kind::kLink, std::string(target, n), file.path, false);
        } else if (S_ISDIR(status.st_mode)) {
          planner.add(Kind::kShown, file.path, file.path, false);
        }
        break;
      }
      case SystemFile::Kind::kDevice:
        planner.folders_to(file.path, false);
        planner.add(Kind::kDevice, file.path, file.path, false);
        break;
      case SystemFile::Kind::kSettings:
      case SystemFile::Kind::kKernel:
        // Its own /proc has what it may see of the kernel's there.
        if (in_a_whole_folder(file.path)) continue;
        planner.folders_to(file.path, false);
        planner.add(Kind::kShown, file.path, file.path, true);
        break;
    }
  }
  planner.add(Kind::kFolder, "", "/proc", false);
  planner.add(Kind::kProc, "", "/proc", false);

  planner.users_parts_follow();
  if (!serves_opens) {
    // Without us to open the copy, it writes it itself, as Landlock lets it.
    planner.show(access.copy_folder.empty() ? "." : access.copy_folder, Kind::kWritable,
                 /*whole=*/true);
  }
  planner.show(access.source_path);
  // That the copy exists, if it does: it must see that, to ask. Its open
  // for writing comes to us, and it never sees what is there.
  planner.show_that_it_exists(access.copy_path);
  const ProgramFiles program = program_files(access.program, access.source_path);
  planner.show(program.file);
  if (!program.folder.empty()) planner.show(program.folder, Kind::kShown, /*whole=*/true);
  // Its working directory, for its relative paths: empty but for them.
  planner.folders_to(cwd, true);

  OwnRootPlan& plan = planner.plan();
  const size_t shown = std::count_if(
      plan.parts.begin(), plan.parts.end(),
      [](const RootPart& part) { return !part.from.empty() && part.kind != Kind::kLink; });
  if (shown > kMostShown) plan.error = E2BIG;
  plan.working_directory = cwd;
  plan.program = program.file.empty() ? real_path(access.program) : program.file;
  plan.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n";
  plan.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n";
  return std::move(plan);
}

RootFailure make_own_root(const OwnRootPlan& plan) {
  const auto failed = [](int error, bool users = false) { return RootFailure{error, users}; };
  // Its /proc files are its own user's, to write its maps in, as they
  // are for any program that did not change user (the tool is so again
  // once it executes).
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return failed(errno);
  // Its own id, and no other: the groups it is in outside cannot be
  // dropped to reach what they are refused.
  if (const int error = write_whole("/proc/self/setgroups", "deny\n"); error != 0) {
    return failed(error);
  }
  if (const int error = write_whole("/proc/self/uid_map", plan.uid_map); error != 0) {
    return failed(error);
  }
  if (const int error = write_whole("/proc/self/gid_map", plan.gid_map); error != 0) {
    return failed(error);
  }
  // Nothing mounted here is seen outside, nor anything mounted outside here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed(errno);

  // What it is given is found as the host names it, before the root is
  // made over kRootMadeIn, which may hold some of it.
  int from[kMostShown];
  size_t count = 0;
  RootFailure failure;
  for (const RootPart& part : plan.parts) {
    if (part.from.empty() || part.kind == RootPart::Kind::kLink) continue;
    if (count == kMostShown) return failed(E2BIG, true);
    from[count] = open(part.from.c_str(), O_PATH | O_CLOEXEC);
    if (from[count] < 0 && !(part.optional && errno == ENOENT) && failure.error == 0) {
      failure = failed(errno, part.users);
    }
    ++count;
  }
  if (failure.error == 0 &&
      (mount("tmpfs", kRootMadeIn, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
       chdir(kRootMadeIn) != 0)) {
    failure = failed(errno);
  }
  size_t shown = 0;
  for (const RootPart& part : plan.parts) {
    if (failure.error != 0) break;
    const char* target = part.target.c_str();
    int error = 0;
    switch (part.kind) {
      case RootPart::Kind::kFolder:
        if (mkdir(target, 0755) != 0 && errno != EEXIST) error = errno;
        break;
      case RootPart::Kind::kPlaceholder:
        if (const int made = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644); made >= 0) {
          close(made);
        } else {
          error = errno;
        }
        break;
      case RootPart::Kind::kLink:
        if (symlink(part.from.c_str(), target) != 0) error = errno;
        break;
      case RootPart::Kind::kProc:
        // Its own processes only, and none of the kernel's other files
        // where the kernel can leave them out (Linux 5.8); made while the
        // host's /proc is still seen whole, as the kernel requires.
        if (mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") != 0 &&
            mount("proc", target, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          error = errno;
        }
        break;
      default:
        if (from[shown] >= 0) error = mount_at(part, from[shown]);
        ++shown;
        break;
    }
    if (error != 0) failure = failed(error, part.users);
  }
  for (size_t i = 0; i < count; ++i) {
    if (from[i] >= 0) close(from[i]);
  }
  if (failure.error != 0) return failure;

  // A host name that names no machine.
  if (sethostname("localhost", 9) != 0 || setdomainname("(none)", 6) != 0) return failed(errno);
  // Nothing can be made in the root itself.
  if (const int error = set_attributes(".", MOUNT_ATTR_RDONLY, false); error != 0) {
    return failed(error);
  }
  // The new root on top of the old, which is then let go of: nothing of it
  // is reachable any more.
  if (syscall(SYS_pivot_root, ".", ".") != 0) return failed(errno);
  if (umount2(".", MNT_DETACH) != 0) return failed(errno);
  if (chdir(plan.working_directory.c_str()) != 0) return failed(errno, true);
  return {};
}

}  // namespace ondrel
