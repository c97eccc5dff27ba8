// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/run/run_limits.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ondrel {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// ffmpeg's libraries alone take about 40 MiB of data before it reads a
// byte (measured: it cannot start under 32 MiB); with this much, a short
// source still reverses on a machine that has next to nothing free.
constexpr uint64_t kLeastData = 128 * kMiB;

// The value after `name` in a "Name:   1234 kB" file such as /proc/meminfo,
// in bytes; kUnlimited when it is not there.
uint64_t meminfo_value(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name + ":")) continue;
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str() + name.size() + 1, "%llu", &kib) != 1) break;
    return kib * 1024;
  }
  return kUnlimited;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A cgroup file holding one number, or "max": kUnlimited for "max", for a
// file that is not there (the root cgroup has no limit of its own), or for
// anything else.
uint64_t cgroup_number(const std::string& path) {
  std::ifstream file(path);
  unsigned long long value = 0;
  if (!(file >> value)) return kUnlimited;
  return value;
}

// Our own cgroup in one hierarchy: the folder where its mount shows the
// cgroup root that we can see, and our own folder beneath it; both "" where
// there is no such hierarchy.
struct OwnCgroup {
  std::string mount;
  std::string folder;
};

// In the unified (v2) hierarchy, or with `controller`, the v1 one that has
// it ("memory").
OwnCgroup own_cgroup(const std::string& controller = "") {
  std::string path;
  std::istringstream membership(file_text("/proc/self/cgroup"));
  for (std::string line; std::getline(membership, line);) {
    // "id:controllers:path"; the unified hierarchy's has id 0 and none.
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controller.empty() ? line.starts_with("0::")
                           : controllers.find("," + controller + ",") != std::string::npos) {
      path = line.substr(second + 1);
    }
  }
  std::istringstream mounts(file_text("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // "id parent dev root mountpoint options... - type source options"
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    const bool wanted =
        controller.empty()
            ? type == "cgroup2"
            : type == "cgroup" &&
                  ("," + options + ",").find("," + controller + ",") != std::string::npos;
    if (!wanted) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, mount;
    fields >> id >> parent >> device >> root >> mount;
    // The mount shows the hierarchy from `root` down.
    if (path.empty() || !path.starts_with(root)) return {};
    std::string below = path.substr(root == "/" ? 0 : root.size());
    if (below == "/") below.clear();
    return {mount, mount + below};
  }
  return {};
}

uint64_t subtract(uint64_t from, uint64_t amount) {
  if (from == kUnlimited) return kUnlimited;
  return from > amount ? from - amount : 0;
}

}  // namespace

void measure_cgroup(const std::string& mount, const std::string& folder,
                    const std::string& max_file, const std::string& current_file,
                    RunMeasures& measured) {
  if (mount.empty() || !folder.starts_with(mount)) return;
  for (std::string level = folder;; level = level.substr(0, level.rfind('/'))) {
    uint64_t max = cgroup_number(level + "/" + max_file);
    // v1 says "no limit" with the largest multiple of a page it can hold.
    if (max >= (uint64_t{1} << 62)) max = kUnlimited;
    if (max != kUnlimited) {
      measured.cgroup_max = std::min(measured.cgroup_max, max);
      const uint64_t current = cgroup_number(level + "/" + current_file);
      measured.cgroup_room =
          std::min(measured.cgroup_room, current == kUnlimited ? max : subtract(max, current));
    }
    if (level.size() <= mount.size()) break;  // the root that we can see
  }
}

RunMeasures measure_run(const std::string& copy_folder) {
  RunMeasures measured;
  const std::string meminfo = file_text("/proc/meminfo");
  if (const uint64_t total = meminfo_value(meminfo, "MemTotal"); total != kUnlimited) {
    measured.memory_total = total;
  }
  measured.memory_available = meminfo_value(meminfo, "MemAvailable");

  // A limit on a cgroup above ours binds us as well, in either hierarchy.
  const OwnCgroup unified = own_cgroup();
  measure_cgroup(unified.mount, unified.folder, "memory.max", "memory.current", measured);
  const OwnCgroup v1 = own_cgroup("memory");
  measure_cgroup(v1.mount, v1.folder, "memory.limit_in_bytes", "memory.usage_in_bytes", measured);

  rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    measured.inherited_data = limit.rlim_cur;
  }
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    measured.inherited_file_size = limit.rlim_cur;
  }
  if (getrlimit(RLIMIT_CPU, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    measured.inherited_cpu = limit.rlim_cur;
  }
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    measured.inherited_address_space = limit.rlim_cur;
  }

  struct statvfs disk;
  if (statvfs(copy_folder.empty() ? "." : copy_folder.c_str(), &disk) == 0) {
    measure_disk(disk, measured);
  }
  return measured;
}

void measure_disk(const struct statvfs& disk, RunMeasures& measured) {
  // Many FUSE file systems report no size at all (libfuse's default
  // answer): what is free there is unknown, not nothing.
  if (disk.f_blocks == 0) return;
  measured.disk_total = static_cast<uint64_t>(disk.f_blocks) * disk.f_frsize;
  measured.disk_block = std::max<uint64_t>(disk.f_frsize, 1);
  measured.disk_free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

// The rest of the desktop must keep room to grow while the run lasts (a
// browser opening a page takes a few hundred MB), and the kernel must keep
// the page cache that holds the running programs' code: with less than
// about a tenth of memory free, a desktop stalls on reading it back.
uint64_t memory_reserve(const RunMeasures& measured) {
  const uint64_t total = std::min(measured.memory_total, measured.cgroup_max);
  return std::max(total == kUnlimited ? 0 : total / 10, 256 * kMiB);
}

// Enough for the user's own saves during the run, and for a file system
// that needs room for its own bookkeeping; on a large disk 1 GiB is plenty.
uint64_t disk_reserve(const RunMeasures& measured) {
  return std::min(measured.disk_total / 20, 1024 * kMiB);
}

RunLimits limits_for(const RunMeasures& measured) {
  RunLimits limits;
  const uint64_t free_memory = std::min(measured.memory_available, measured.cgroup_room);
  uint64_t data = kUnlimited;
  if (free_memory != kUnlimited) {
    data = std::max(subtract(free_memory, memory_reserve(measured)), kLeastData);
  }
  data = std::min(data, measured.inherited_data);
  if (data != kUnlimited) limits.data = data;

  limits.disk_free = measured.disk_free;
  uint64_t room = subtract(measured.disk_free, disk_reserve(measured));
  // The copy's last block is taken whole.
  if (room != kUnlimited) room -= room % std::max<uint64_t>(measured.disk_block, 1);
  limits.file_size_inherited = measured.inherited_file_size < room;
  // One byte into the room's last block: a copy that reaches the limit grew
  // past the room we give it (all but that block), which its size alone
  // shows, and it still takes no more than the room's blocks.
  const uint64_t block = std::max<uint64_t>(measured.disk_block, 1);
  const uint64_t own_limit = room == kUnlimited ? kUnlimited : room >= block ? room - block + 1 : 0;
  const uint64_t file_size = limits.file_size_inherited ? measured.inherited_file_size : own_limit;
  if (file_size != kUnlimited) limits.file_size = file_size;

  const uint64_t cpu =
      std::min<uint64_t>(limits.data == RLIM_INFINITY ? kUnlimited : cpu_seconds_for(limits.data),
                         measured.inherited_cpu);
  if (cpu != kUnlimited) limits.cpu_seconds = cpu;

  const uint64_t address_space =
      std::min(data == kUnlimited ? kUnlimited : data + kAddressSpaceMargin,
               measured.inherited_address_space);
  if (address_space != kUnlimited) limits.address_space = address_space;
  limits.seconds = seconds_for_source(measured.source_bytes);
  return limits;
}

rlim_t seconds_for_source(uint64_t source_bytes) { return 600 + source_bytes / 100'000; }

rlim_t cpu_seconds_for(rlim_t data) {
  if (data == RLIM_INFINITY) return RLIM_INFINITY;
  return 60 + data / kMiB;
}

uint64_t out_of_memory_kills() {
  const auto count_in = [](const std::string& text) -> uint64_t {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      unsigned long long count = 0;
      if (std::sscanf(line.c_str(), "oom_kill %llu", &count) == 1) return count;
    }
    return 0;
  };
  const OwnCgroup cgroup = own_cgroup();
  return count_in(file_text("/proc/vmstat")) +
         (cgroup.folder.empty() ? 0 : count_in(file_text(cgroup.folder + "/memory.events")));
}

bool disk_is_full(const std::string& folder) {
  struct statvfs disk;
  if (statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return false;
  RunMeasures measured;
  measure_disk(disk, measured);
  return is_full(measured);
}

bool is_full(const RunMeasures& measured) {
  if (measured.disk_free == kUnlimited) return false;
  // What a write that failed for want of space leaves to whoever wrote it:
  // none on tmpfs, and none on ext4 for root, 16 KiB for an ordinary user
  // (measured with writes of ffmpeg's 32 KiB). A copy within the file size
  // limit leaves the reserve free, so no copy that fitted is taken for one
  // cut short, however small the disk.
  constexpr uint64_t kLeftByAFailedWrite = 64 << 10;
  return measured.disk_free < std::min(kLeftByAFailedWrite, disk_reserve(measured));
}

std::string describe_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  while (value >= 999.5 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // One decimal below 10, as "1.5 GB"; whole numbers above, as "184 MB".
  std::snprintf(text, sizeof text, value < 9.95 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

}  // namespace ondrel
