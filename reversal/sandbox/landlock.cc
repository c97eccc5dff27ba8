// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "reversal/sandbox/program_files.h"
#include "reversal/sandbox/system_files.h"

namespace ondrel {
namespace {

// The system's kernel headers may be older than the running kernel: the
// rights of later Landlock ABIs are defined here by value and only used when
// the kernel reports that ABI.
constexpr uint64_t kAccessFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kAccessFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kAccessNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kAccessNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;

// Every right of ABI 1 that changes the file system.
constexpr uint64_t kWriteRightsAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
// Reading, listing and running: every ABI knows them.
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadTree = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kProgramTree = kReadTree | LANDLOCK_ACCESS_FS_EXECUTE;

// The ruleset attribute as of ABI 6 (the system's header knows only the
// first field); the kernel is told how much of it to read.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// What each Landlock ABI lets us refuse, a row a version. A ruleset
// handles every right of the rows up to the running kernel's ABI, and
// whatever it handles that no rule allows is refused. A new ABI is a new
// row here, and a new row in confinement.h's table.
constexpr struct LandlockAbi {
  int version;
  uint64_t file_rights;  // over files: changing them; reading, listing, running
  uint64_t net_rights;   // over the network: no rule allows any
  uint64_t scopes;       // what may not reach beyond the tool's own domain
  size_t attr_size;      // how much of RulesetAttr it reads
} kLandlockAbis[] = {
    {1, kWriteRightsAbi1 | kProgramTree, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Linking and renaming into another folder.
    {2, kAccessFsRefer, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Truncating.
    {3, kAccessFsTruncate, 0, 0, offsetof(RulesetAttr, handled_access_net)},
    // Binding and connecting TCP ports.
    {4, 0, kAccessNetBindTcp | kAccessNetConnectTcp, 0, offsetof(RulesetAttr, scoped)},
    // ioctl on devices: the filter already allows only the terminal's few.
    {5, 0, 0, 0, offsetof(RulesetAttr, scoped)},
    // Abstract Unix sockets and signals beyond its domain.
    {6, 0, 0, kScopeAbstractUnixSocket | kScopeSignal, sizeof(RulesetAttr)},
};

// What a kernel of Landlock ABI `abi` lets us refuse: its rows and those
// before, as one ruleset attribute and the size to give it.
struct Handled {
  RulesetAttr attr{};
  size_t attr_size = 0;
};
Handled handled_by(int abi) {
  Handled handled;
  for (const LandlockAbi& row : kLandlockAbis) {
    if (row.version > abi) break;
    handled.attr.handled_access_fs |= row.file_rights;
    handled.attr.handled_access_net |= row.net_rights;
    handled.attr.scoped |= row.scopes;
    handled.attr_size = row.attr_size;
  }
  return handled;
}

// The rights that change files, of those `abi` handles.
uint64_t write_rights(int abi) { return handled_by(abi).attr.handled_access_fs & ~kProgramTree; }

// Allows `rights` beneath what `fd` names (or on it, for a file); 0 or an
// errno value. System calls only.
int allow_opened(int ruleset_fd, int fd, uint64_t rights) {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  return syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0
             ? 0
             : errno;
}

// Allows `rights` beneath `path` (or on it, for a file); 0 or an errno
// value. System calls only.
int allow(int ruleset_fd, const char* path, uint64_t rights) {
  const int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = allow_opened(ruleset_fd, fd, rights);
  close(fd);
  return error;
}

// What the tool may do with `file`: run what lies in a folder of programs,
// read the rest.
uint64_t rights_of(const SystemFile& file) {
  if (file.kind == SystemFile::Kind::kPrograms) return kProgramTree;
  return file.folder ? kReadTree : kReadFile;
}

// Allows the system's files, as they are found from here: those this
// system lacks are no loss. 0 or an errno value. System calls only.
int allow_system_files(int ruleset_fd) {
  for (const SystemFile& file : kSystemFiles) {
    if (const int error = allow(ruleset_fd, file.path, rights_of(file));
        error != 0 && error != ENOENT) {
      return error;
    }
  }
  return 0;
}

}  // namespace

int landlock_abi(int& error) {
  const long abi =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi > 0) return static_cast<int>(abi);
  error = abi == 0 ? ENOSYS : errno;
  return 0;
}

bool landlock_scopes_signals(int abi) { return (handled_by(abi).attr.scoped & kScopeSignal) != 0; }

int make_landlock_ruleset(int abi, bool serves_opens, const ToolAccess& access, int& error) {
  const Handled handled = handled_by(abi);
  const int ruleset_fd = syscall(SYS_landlock_create_ruleset, &handled.attr, handled.attr_size, 0);
  if (ruleset_fd < 0) {
    error = errno;
    return -1;
  }
  error = allow_system_files(ruleset_fd);
  const uint64_t null_rights = (kReadFile | LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessFsTruncate) &
                               handled.attr.handled_access_fs;
  if (error == 0) error = allow(ruleset_fd, "/dev/null", null_rights);
  const ProgramFiles program = program_files(access.program, access.source_path);
  if (error == 0 && !program.file.empty()) {
    error = allow(ruleset_fd, program.file.c_str(), kReadFile | LANDLOCK_ACCESS_FS_EXECUTE);
  }
  if (error == 0 && !program.folder.empty()) {
    error = allow(ruleset_fd, program.folder.c_str(), kProgramTree);
  }
  // The source alone, not its folder: a rule on the file that was opened,
  // so that its siblings stay closed and a name changed since leads to
  // nothing it may read. A folder or a missing file gets none, and ffmpeg
  // is refused it as it would fail on it.
  if (error == 0 && access.source != nullptr && !access.source->is_folder()) {
    error = allow_opened(ruleset_fd, access.source->fd(), kReadFile);
  }
  if (error == 0 && !serves_opens) {
    const std::string& folder = access.copy_folder;
    error = allow(ruleset_fd, folder.empty() ? "." : folder.c_str(), write_rights(abi));
  }
  if (error != 0) {
    close(ruleset_fd);
    return -1;
  }
  return ruleset_fd;
}

void allow_own_files(int ruleset_fd, bool in_own_root) {
  // What the C library and ffmpeg read of its own /proc entry, known only
  // here (the rest of it shows the whole machine's network and mounts).
  // The ruleset is this run's alone, so the rules reach no other child.
  for (const char* file : kOwnProcFiles) allow(ruleset_fd, file, kReadFile);
  allow(ruleset_fd, "/proc/self/fd", LANDLOCK_ACCESS_FS_READ_DIR);
  // The system's files as they are in its own root, where /etc and /proc
  // are folders of its own: a rule is on what a path names.
  if (in_own_root) allow_system_files(ruleset_fd);
}

int restrict_self(int ruleset_fd) {
  if (syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno == EACCES ? 0 : errno;
  close(root);
  return EPERM;
}

}  // namespace ondrel
