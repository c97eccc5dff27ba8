// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/source.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "reversal/reversed_path.h"
#include "reversal/sandbox/paths.h"

namespace ondrel {
namespace {

// File systems whose files the kernel makes as they are read: what they
// hold is the state of a process or of the machine, never a recording.
constexpr unsigned long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC,   CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,
    DEVPTS_SUPER_MAGIC, EFIVARFS_MAGIC,     PSTOREFS_MAGIC,      NSFS_MAGIC,
    PIPEFS_MAGIC,       SOCKFS_MAGIC,       ANON_INODE_FS_MAGIC, 0x62656570 /* configfs */,
};

// Folders of the system's own files that no link of a stranger's leads
// into, for whatever name it has.
constexpr const char* kSystemFolders[] = {"/etc",     "/boot",      "/root",     "/run",
                                          "/var/log", "/var/spool", "/var/mail", "/var/backups"};

// Extensions by which ffmpeg reads any bytes as audio: raw samples, and
// codecs whose every byte decodes (measured: random bytes under each
// extension its demuxers name, ffmpeg 5.1 and 7.1; .gsm with 5.1 only). A
// file of the user's under such a name becomes a copy that holds it.
constexpr std::string_view kAnyBytesExtensions[] = {".302", ".afc", ".al", ".dfpwm", ".g722",
                                                    ".gsm", ".rco", ".sb", ".sw",    ".tco",
                                                    ".ub",  ".ul",  ".uw"};

std::string users_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* user = getpwuid(geteuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  return home != nullptr ? real_path(home) : "";
}

bool made_by_the_kernel(int fd, const struct stat& status) {
  struct statfs file_system;
  if (fstatfs(fd, &file_system) == 0 &&
      std::find(std::begin(kKernelFileSystems), std::end(kKernelFileSystems),
                static_cast<unsigned long>(file_system.f_type)) != std::end(kKernelFileSystems)) {
    return true;
  }
  // /dev is a tmpfs of the kernel's own (devtmpfs), told apart by its device.
  struct stat devices;
  return stat("/dev", &devices) == 0 && status.st_dev == devices.st_dev;
}

// A file of the home's own settings (at the top of the home, a name that
// begins with a dot, or beneath one) or of the system's.
bool among_settings(const std::string& real, const std::string& home) {
  if (!home.empty() && home != "/" && beneath(real, home) && real.size() > home.size() + 1 &&
      real[home.size() + 1] == '.') {
    return true;
  }
  return std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders), [&](const char* folder) {
    return beneath(real, folder) && !(!home.empty() && beneath(home, folder));
  });
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool same_letters(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

bool same_extension(const std::string& a, const std::string& b) {
  return same_letters(extension_of(name_of(a)), extension_of(name_of(b)));
}

bool reads_any_bytes(const std::string& path) {
  const std::string_view extension = extension_of(name_of(path));
  return std::any_of(std::begin(kAnyBytesExtensions), std::end(kAnyBytesExtensions),
                     [&](std::string_view any) { return same_letters(extension, any); });
}

// What a file of kind `mode` is, for a person.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a device (a terminal, or another character device)";
  if (S_ISBLK(mode)) return "a disk device";
  return "not a file";
}

}  // namespace

SourceCheck open_source(const std::string& file_path) {
  SourceCheck check;
  // No file name holds a NUL, and the system would read the path only up
  // to it, so such a text names nothing.
  if (file_path.empty() || file_path.find('\0') != std::string::npos) {
    check.missing = true;
    return check;
  }
  // The name itself, not what it leads to: whether it is a link.
  const int named = open(file_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat name_status;
  const bool is_link =
      named >= 0 && fstat(named, &name_status) == 0 && S_ISLNK(name_status.st_mode);
  int fd = named;
  if (named >= 0 && is_link) {
    close(named);
    fd = open(file_path.c_str(), O_PATH | O_CLOEXEC);
  }
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    if (fd >= 0) close(fd);
    check.missing = true;
    return check;
  }
  auto opened = std::make_shared<const OpenedSource>(fd, status);
  // Where it has no path (a pipe, a socket), the link's own words say it.
  std::string target = real_path_of(fd);
  if (char link[PATH_MAX]; target.empty() && is_link) {
    const ssize_t n = readlink(file_path.c_str(), link, sizeof link - 1);
    target = n > 0 ? std::string(link, n) : "";
  }
  const std::string subject =
      is_link ? "The selected file is a link to " + target + "," : "The selected file is";

  if (made_by_the_kernel(fd, status)) {
    check.refusal = subject +
                    " a file that the kernel makes (in /proc, /sys or /dev), not a recording: it "
                    "cannot be reversed. Please choose an audio file.";
    return check;
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    check.refusal = subject + " " + kind_of(status.st_mode) +
                    ", not a file: only a file can be reversed. Please save the audio to a file "
                    "and choose that.";
    return check;
  }
  if (is_link && S_ISREG(status.st_mode)) {
    const std::string choose =
        " If that is the file you mean, please choose " + target + " itself.";
    if (among_settings(target, users_home())) {
      check.refusal = subject +
                      " a file among the settings of your home or of the system, which Ondrel "
                      "does not read through a link." +
                      choose;
      return check;
    }
    if (!same_extension(file_path, target)) {
      check.refusal = subject +
                      " a file with another extension than the link's, which Ondrel does not "
                      "follow: the extension decides how the file is read." +
                      choose;
      return check;
    }
  }
  // A name of a file that has others (a hard link, as an archive can make
  // to a file it names) says nothing of what the file is.
  if (S_ISREG(status.st_mode) && status.st_nlink > 1 && reads_any_bytes(file_path)) {
    check.refusal =
        "The selected file has another name too (a hard link), and under its extension ffmpeg "
        "would read any bytes as audio, so it may be any file of yours. If it is a recording, "
        "please copy it and choose the copy.";
    return check;
  }
  check.opened = std::move(opened);
  return check;
}

}  // namespace ondrel
