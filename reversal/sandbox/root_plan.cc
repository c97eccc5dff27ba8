// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/root_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <iterator>

#include "reversal/sandbox/paths.h"
#include "reversal/sandbox/program_files.h"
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
  // With `opened`, what is shown at `path` inside must be that file: the
  // child finds it by the path, in namespaces of its own that a descriptor
  // of ours cannot be mounted from, and checks that it found that file.
  void show(const std::string& path, RootPart::Kind kind = RootPart::Kind::kShown,
            bool whole = false, const OpenedSource* opened = nullptr) {
    if (path.empty()) return;
    const std::string inside = inside_path(path, cwd_);
    if (inside == "/" || already_inside(inside)) return;
    // As given: the child finds it from the same working directory, and a
    // relative path has no bound on the whole's length.
    struct stat status;
    if (opened != nullptr) {
      status = opened->status();
    } else if (stat(path.c_str(), &status) != 0) {
      return;  // missing inside too
    }
    folders_to(path.starts_with('/') ? path : cwd_ + "/" + path, false);
    if (S_ISDIR(status.st_mode) && !whole) {
      folders_to(inside, true);
      return;
    }
    add(kind, path, inside, false);
    plan_.parts.back().same_as = opened;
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

}  // namespace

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
  // The source that was opened, at the path it is given by; a path that
  // leads nowhere now shows nothing.
  if (access.source != nullptr) {
    planner.show(access.source_path, Kind::kShown, false, access.source);
  }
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

}  // namespace ondrel
