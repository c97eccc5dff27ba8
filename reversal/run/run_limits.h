// SPDX-License-Identifier: GPL-3.0-or-later
// How much memory and disk one run of the tool may take. The areverse
// filter holds the whole decoded audio in memory, and the copy may be as
// large as the disk allows: without a limit, a run that cannot fit makes
// the desktop swap, or fills the disk under the user's other programs.
// The limits come from what is free when the run starts, measured here and
// kept in a plain struct, so that tests can pass their own.

#ifndef ONDREL_REVERSAL_RUN_RUN_LIMITS_H_
#define ONDREL_REVERSAL_RUN_RUN_LIMITS_H_

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <string>

namespace ondrel {

// "No limit" for the measured values below.
inline constexpr uint64_t kUnlimited = UINT64_MAX;

// What the machine had to give when a run started, in bytes. A value that
// could not be measured is kUnlimited (0 for the totals).
struct RunMeasures {
  uint64_t memory_total = 0;               // MemTotal of /proc/meminfo
  uint64_t memory_available = kUnlimited;  // MemAvailable: what can be had without swapping
  uint64_t cgroup_max = kUnlimited;        // the lowest memory limit of our cgroups and those above
  uint64_t cgroup_room = kUnlimited;       // the least room under those limits among them
  uint64_t inherited_data = kUnlimited;    // our own RLIMIT_DATA
  uint64_t inherited_file_size = kUnlimited;      // our own RLIMIT_FSIZE
  uint64_t inherited_cpu = kUnlimited;            // our own RLIMIT_CPU, in seconds
  uint64_t inherited_address_space = kUnlimited;  // our own RLIMIT_AS
  uint64_t disk_total = 0;                        // the size of the copy's file system
  uint64_t disk_block = 1;                        // the size of its blocks, which files take whole
  uint64_t disk_free = kUnlimited;                // what an ordinary user may still write there
  uint64_t source_bytes = 0;                      // the source's size; 0 where unknown
};

// Measures the memory that is free now, our own limits, and the file system
// of `copy_folder` ("" or "." for the working directory). Never fails: what
// cannot be read is left as in RunMeasures{}.
RunMeasures measure_run(const std::string& copy_folder);

// The limits the tool runs under, set as both its soft and hard limit so
// that it cannot raise them. RLIM_INFINITY where there is nothing to limit.
struct RunLimits {
  rlim_t data = RLIM_INFINITY;  // RLIMIT_DATA: its heap and anonymous mappings
  // RLIMIT_FSIZE: one byte into the last block of the room on the copy's
  // disk, so that a copy that grew past the rest shows in its size; or the
  // limit we were started with, where that is lower.
  rlim_t file_size = RLIM_INFINITY;
  uint64_t disk_free = kUnlimited;     // what was free for the copy when it started
  rlim_t cpu_seconds = RLIM_INFINITY;  // RLIMIT_CPU: the processor time it may use
  // RLIMIT_AS: all it maps. Memory that it made read-only once written, or
  // that it moved, is no longer data, but it is still mapped.
  rlim_t address_space = RLIM_INFINITY;
  // How long it may run, in seconds, where nobody can stop it (not
  // started from a terminal); see seconds_for_source().
  rlim_t seconds = RLIM_INFINITY;
  // file_size is the limit we were started with (ulimit -f), not the disk's.
  bool file_size_inherited = false;
};

// The memory kept free for the rest of the desktop: a tenth of the
// machine's (or the cgroup's) memory, at least 256 MiB.
uint64_t memory_reserve(const RunMeasures& measured);

// The disk space kept free on the copy's file system: a twentieth of it,
// at most 1 GiB.
uint64_t disk_reserve(const RunMeasures& measured);

// The limits for a run that starts with `measured`: the memory that is
// free less memory_reserve(), never below what ffmpeg needs to start and
// never above our own RLIMIT_DATA; the free disk space less disk_reserve(),
// in whole blocks, never above our own RLIMIT_FSIZE; and processor time
// for far more audio than that memory holds (cpu_seconds_for), never above
// our own RLIMIT_CPU; an address space of that memory and
// kAddressSpaceMargin, never above our own RLIMIT_AS; and a time to run
// for its source's size (seconds_for_source).
RunLimits limits_for(const RunMeasures& measured);

// What a run maps beyond its data: its libraries (ffmpeg's take 244 MiB
// here), its main stack and what the C library reserves without using.
// Measured by the least RLIMIT_AS and RLIMIT_DATA under which the real
// ffmpeg writes the whole copy: 406 and 179 MiB for ten minutes of WAV, 398
// and 171 for five of MP3, 498 and 207 for an MP3 with a cover picture; at
// most 291 MiB apart. Memory that a tool hides from the data limit stays
// within this much of it.
inline constexpr uint64_t kAddressSpaceMargin = uint64_t{1} << 30;

// How long a run of a source of `source_bytes` may last where nobody can
// stop it: ten minutes, and a second for each 100 kB. ffmpeg works through
// its source as fast as the disk gives it and the processor decodes it:
// measured here, at 520 kB a second for Opus at 24 kbit/s and 540 kB for
// MP3 at 32 kbit/s, the formats with the most work for each byte, and far
// faster for the rest. Only a tool that is stopped, waits for something
// that never comes, or sips its processor time to stay under every other
// limit, or a disk that stops answering, runs this long.
rlim_t seconds_for_source(uint64_t source_bytes);

// The processor time a run whose data limit is `data` may use: a minute,
// and a second for each MiB it may hold. Measured with /usr/bin/time over
// the real ffmpeg reversing two minutes of 44.1 kHz stereo: at most 0.036
// seconds for each MiB it held (Ogg Vorbis; MP3 0.024, M4A 0.022, WAV
// 0.008), or about a second for each minute of audio. The margin leaves
// room for a video stream beside the audio, which ffmpeg encodes too. A
// tool that spins in a loop, calling nothing, is ended there.
rlim_t cpu_seconds_for(rlim_t data);

// How many processes the kernel's out-of-memory killer has ended so far,
// on the whole system and in our cgroup together; compare two readings.
uint64_t out_of_memory_kills();

// The memory limits of the cgroup `folder` and of every one above it up to
// `mount`, the root that we can see, into `measured`: each level's
// `max_file` ("memory.max", or v1's "memory.limit_in_bytes") and what it
// uses, `current_file` ("memory.current", "memory.usage_in_bytes").
void measure_cgroup(const std::string& mount, const std::string& folder,
                    const std::string& max_file, const std::string& current_file,
                    RunMeasures& measured);

// What `disk` (as statvfs gave it) tells of the copy's file system, into
// `measured`; nothing from one that reports no size (many FUSE file
// systems), where what is free is unknown.
void measure_disk(const struct statvfs& disk, RunMeasures& measured);

// Whether the file system of `folder` is full: as little is left as a
// write that failed with "No space left on device" leaves, and less than
// disk_reserve(), which a copy within its limit leaves free. False where it
// cannot be examined or reports no size.
bool disk_is_full(const std::string& folder);
// The same, from what was measured of it.
bool is_full(const RunMeasures& measured);

// A size for a person, in decimal units as file managers show them: "950
// bytes", "12 kB", "184 MB", "1.5 GB".
std::string describe_size(uint64_t bytes);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_RUN_LIMITS_H_
