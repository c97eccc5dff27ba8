// SPDX-License-Identifier: GPL-3.0-or-later
// The limits a run gets from what is free when it starts.

#include "reversal/run/run_limits.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace ondrel {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(LimitsFor, MemoryIsWhatIsFreeLessTheDesktopsReserve) {
  const struct {
    const char* what;
    RunMeasures measured;
    rlim_t data;
  } cases[] = {
      {"a tenth of a large machine stays free",
       {.memory_total = 16 * kGiB, .memory_available = 8 * kGiB},
       8 * kGiB - 16 * kGiB / 10},
      {"at least 256 MiB stays free",
       {.memory_total = 2 * kGiB, .memory_available = kGiB},
       768 * kMiB},
      {"with next to nothing free, enough to start",
       {.memory_total = 8 * kGiB, .memory_available = 500 * kMiB},
       128 * kMiB},
      {"the cgroup's room where it is less, and a tenth of its limit",
       {.memory_total = 64 * kGiB,
        .memory_available = 32 * kGiB,
        .cgroup_max = 4 * kGiB,
        .cgroup_room = 3 * kGiB},
       3 * kGiB - 4 * kGiB / 10},
      {"what is free where the cgroup has more room",
       {.memory_total = 8 * kGiB,
        .memory_available = 2 * kGiB,
        .cgroup_max = 16 * kGiB,
        .cgroup_room = 12 * kGiB},
       2 * kGiB - 8 * kGiB / 10},
      {"never above our own limit",
       {.memory_total = 16 * kGiB, .memory_available = 8 * kGiB, .inherited_data = 3 * kGiB},
       3 * kGiB},
      {"our own limit even below what ffmpeg needs to start",
       {.memory_total = 16 * kGiB, .memory_available = 8 * kGiB, .inherited_data = 64 * kMiB},
       64 * kMiB},
      {"nothing known, nothing limited", {}, RLIM_INFINITY},
      {"nothing known but our own limit", {.inherited_data = 5 * kGiB}, 5 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(limits_for(c.measured).data, c.data);
  }
}

// Memory that a tool makes read-only once written, or moves, leaves the
// data limit's count but stays mapped: the address space bounds it.
TEST(LimitsFor, TheAddressSpaceIsTheDataAndAMargin) {
  const struct {
    const char* what;
    RunMeasures measured;
    rlim_t address_space;
  } cases[] = {
      {"what is free",
       {.memory_total = 16 * kGiB, .memory_available = 8 * kGiB},
       8 * kGiB - 16 * kGiB / 10 + kAddressSpaceMargin},
      {"never above our own limit",
       {.memory_total = 16 * kGiB,
        .memory_available = 8 * kGiB,
        .inherited_address_space = 2 * kGiB},
       2 * kGiB},
      {"nothing known, nothing limited", {}, RLIM_INFINITY},
      {"nothing known but our own limit", {.inherited_address_space = 5 * kGiB}, 5 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(limits_for(c.measured).address_space, c.address_space);
  }
}

// Where nobody can stop it, a run may last ten minutes and a second for
// each 100 kB of its source: far longer than ffmpeg takes for any format.
TEST(LimitsFor, ARunMayLastTenMinutesAndASecondFor100kBOfSource) {
  const struct {
    const char* what;
    uint64_t source_bytes;
    rlim_t seconds;
  } cases[] = {
      {"a source of unknown size (a FIFO)", 0, 600},
      {"an hour of 128 kbit/s MP3", 57'600'000, 1176},
      {"an hour of CD-quality WAV", 635'040'044, 6950},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(limits_for({.source_bytes = c.source_bytes}).seconds, c.seconds);
  }
}

// The copy may fill the room that leaves the reserve free; its limit lies
// one byte into the room's last block (here of one byte), so that a copy
// that grew past the rest shows in its size.
TEST(LimitsFor, TheCopyLeavesTheDisksReserveFree) {
  const struct {
    const char* what;
    RunMeasures measured;
    rlim_t file_size;
  } cases[] = {
      {"a twentieth of a small file system stays free",
       {.disk_total = 64 * kMiB, .disk_free = 10 * kMiB},
       10 * kMiB - 64 * kMiB / 20},
      {"at most 1 GiB of a large one",
       {.disk_total = 2000 * kGiB, .disk_free = 100 * kGiB},
       99 * kGiB},
      {"less free than the reserve: no room at all",
       {.disk_total = 64 * kMiB, .disk_free = 2 * kMiB},
       0},
      {"never above our own limit",
       {.inherited_file_size = kGiB, .disk_total = 2000 * kGiB, .disk_free = 100 * kGiB},
       kGiB},
      {"nothing known, nothing limited", {}, RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunLimits limits = limits_for(c.measured);
    EXPECT_EQ(limits.file_size, c.file_size);
    EXPECT_EQ(limits.disk_free, c.measured.disk_free);
  }
}

// The processor time a run may use grows with the data it may hold: a
// minute, and a second for each MiB; never above our own limit.
TEST(LimitsFor, ProcessorTimeIsAMinuteAndASecondForEachMiBOfData) {
  const struct {
    const char* what;
    RunMeasures measured;
    rlim_t cpu_seconds;
  } cases[] = {
      {"8 GiB of data", {.memory_total = 16 * kGiB, .memory_available = 10 * kGiB}, 60 + 8601},
      {"the least data", {.memory_total = 8 * kGiB, .memory_available = 500 * kMiB}, 60 + 128},
      {"never above our own limit",
       {.memory_total = 16 * kGiB, .memory_available = 10 * kGiB, .inherited_cpu = 30},
       30},
      {"our own limit without a data limit", {.inherited_cpu = 30}, 30},
      {"nothing known, nothing limited", {}, RLIM_INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(limits_for(c.measured).cpu_seconds, c.cpu_seconds);
  }
}

// A file system that reports no size (f_blocks 0, as many FUSE ones do)
// has room unknown, not none: no limit on the copy, and never full.
TEST(MeasureDisk, AFileSystemWithoutASizeLimitsNothing) {
  struct statvfs fuse {};
  fuse.f_frsize = 4096;
  RunMeasures measured;
  measure_disk(fuse, measured);
  EXPECT_EQ(limits_for(measured).file_size, RLIM_INFINITY);

  struct statvfs ext4 {};
  ext4.f_frsize = 4096;
  ext4.f_blocks = 5 << 18;  // 5 GiB, of which 256 MiB are kept free
  ext4.f_bavail = 1 << 18;  // 1 GiB
  measure_disk(ext4, measured);
  EXPECT_EQ(measured.disk_free, kGiB);
  // One byte into the room's last block of 4 KiB.
  EXPECT_EQ(limits_for(measured).file_size, 768 * kMiB - 4096 + 1);
}

TEST(DescribeSize, UsesDecimalUnitsAsFileManagersDo) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},         {999, "999 bytes"},    {1000, "1.0 kB"},      {419430, "419 kB"},
      {8384512, "8.4 MB"},    {134217728, "134 MB"}, {999499999, "999 MB"}, {999500000, "1.0 GB"},
      {1536000000, "1.5 GB"}, {UINT64_MAX, "18 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(describe_size(c.bytes), c.text);
  }
}

// What measure_run() reads is what the kernel shows: our own limits as we
// set them, the free space of the folder's file system, and memory.
// Every level from our cgroup up to the root that we see counts, in either
// hierarchy's files; v1's "no limit" is a number.
TEST(MeasureCgroup, TheLeastRoomOfEveryLevelUpToTheRoot) {
  const struct {
    const char* what;
    const char* max_file;
    const char* current_file;
    const char* root_max;  // at the mount itself
    const char* middle_max;
    const char* middle_current;
    uint64_t cgroup_max;
    uint64_t cgroup_room;
  } cases[] = {
      {"v2, a limit in the middle", "memory.max", "memory.current", nullptr, "536870912",
       "104857600", 512 * kMiB, 412 * kMiB},
      {"v1, a limit in the middle", "memory.limit_in_bytes", "memory.usage_in_bytes",
       "9223372036854771712", "536870912", "104857600", 512 * kMiB, 412 * kMiB},
      {"v1, a limit at the root that we see", "memory.limit_in_bytes", "memory.usage_in_bytes",
       "268435456", "9223372036854771712", "104857600", 256 * kMiB, 256 * kMiB},
      {"no limit anywhere", "memory.max", "memory.current", nullptr, "max", "104857600", kUnlimited,
       kUnlimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir mount;
    std::filesystem::create_directories(mount / "middle/ours");
    if (c.root_max != nullptr) testing::write_file(mount / c.max_file, c.root_max);
    testing::write_file(mount / ("middle/" + std::string(c.max_file)), c.middle_max);
    testing::write_file(mount / ("middle/" + std::string(c.current_file)), c.middle_current);
    RunMeasures measured;
    measure_cgroup(mount.path(), mount / "middle/ours", c.max_file, c.current_file, measured);
    EXPECT_EQ(measured.cgroup_max, c.cgroup_max);
    EXPECT_EQ(measured.cgroup_room, c.cgroup_room);
  }
}

// A real cgroup-v1 memory group limited to 512 MiB, where the kernel has
// that hierarchy and lets us make one: we find its limit.
TEST(MeasureRun, FindsTheLimitOfACgroupV1MemoryGroup) {
  const std::string group = "/sys/fs/cgroup/memory/ondrel-test-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) {
    GTEST_SKIP() << "no cgroup-v1 memory group to be made: " << std::strerror(errno);
  }
  testing::write_file(group + "/memory.limit_in_bytes", std::to_string(512 * kMiB));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    std::ofstream(group + "/cgroup.procs") << getpid() << std::flush;
    const RunMeasures measured = measure_run(".");
    const uint64_t values[] = {measured.cgroup_max, measured.cgroup_room};
    _exit(write(report[1], values, sizeof values) == sizeof values ? 0 : 1);
  }
  close(report[1]);
  uint64_t values[2] = {0, 0};
  const ssize_t n = read(report[0], values, sizeof values);
  close(report[0]);
  waitpid(child, nullptr, 0);
  rmdir(group.c_str());
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof values));
  EXPECT_EQ(values[0], 512 * kMiB);
  EXPECT_LE(values[1], 512 * kMiB);
  EXPECT_GT(values[1], 0u);
}

// Our own limits as set here, and a file system of a size we chose, with
// a file of a size we chose on it.
TEST(MeasureRun, ReadsOurLimitsTheDiskAndMemory) {
  const testing::SmallFileSystem folder("8m");
  if (!folder.mounted()) GTEST_SKIP() << folder.why_not();
  testing::write_file(folder / "taken", std::string(kMiB, 'x'));
  rlimit previous_data;
  rlimit previous_size;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &previous_data), 0);
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_size), 0);
  // A limit, but none that could bind this process (a sanitizer's shadow
  // memory counts as data), so nothing it does meanwhile can fail.
  const auto highest = [](const rlimit& limit) {
    return rlimit{limit.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : limit.rlim_max,
                  limit.rlim_max};
  };
  const rlimit data = highest(previous_data);
  const rlimit size = highest(previous_size);
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &data), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &size), 0);
  const RunMeasures measured = measure_run(folder.path());
  setrlimit(RLIMIT_DATA, &previous_data);
  setrlimit(RLIMIT_FSIZE, &previous_size);

  EXPECT_EQ(measured.inherited_data, data.rlim_cur);
  EXPECT_EQ(measured.inherited_file_size, size.rlim_cur);
  EXPECT_EQ(measured.disk_total, 8 * kMiB);
  EXPECT_EQ(measured.disk_block, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(measured.disk_free, 7 * kMiB);
  EXPECT_GT(measured.memory_total, 0u);
  EXPECT_GT(measured.memory_available, 0u);
  EXPECT_LE(measured.memory_available, measured.memory_total);
  EXPECT_LE(measured.cgroup_room, measured.cgroup_max);
}

}  // namespace
}  // namespace ondrel
