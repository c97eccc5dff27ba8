// SPDX-License-Identifier: GPL-3.0-or-later
// The system's files that the tool may read: one list, which each layer
// that keeps its reads gives it and no more. Its own root holds these and
// nothing else of the system's (root_plan.h); outside one, Landlock grants
// these (landlock.h), and where Landlock is missing too we open these
// for it and refuse the rest (broker.h).
//
// Measured with strace over ffmpeg 5.1 (Debian 12) and 7.1 (Debian 13)
// reversing WAV, FLAC, AIFF, CAF, AU, MP3, M4A, MP4, Ogg, Opus, Matroska,
// AAC, WMA and AC-3, and answering its question on a terminal. Nothing in
// it names a user or the machine: no passwd, group, shadow or hosts
// (nothing asks for a name), no hostname, no machine-id.

#ifndef ONDREL_REVERSAL_SANDBOX_SYSTEM_FILES_H_
#define ONDREL_REVERSAL_SANDBOX_SYSTEM_FILES_H_

namespace ondrel {

struct SystemFile {
  enum class Kind {
    kPrograms,  // a folder of programs and libraries, to read and run
    kSettings,  // a file of /etc, or a folder of them, to read
    kDevice,    // a device, to read (and, for /dev/null, to write)
    kKernel,    // a file of the kernel's, or a folder of them, to read
  };
  const char* path;  // a C string: the child, between fork and exec, opens it
  Kind kind;
  bool folder;  // all that lies beneath it, or the file alone
};

inline constexpr SystemFile kSystemFiles[] = {
    // Where the loader, the libraries and the programs are. On a system
    // whose /lib and /bin are links into /usr, they are links in its root.
    {"/usr", SystemFile::Kind::kPrograms, true},
    {"/lib", SystemFile::Kind::kPrograms, true},
    {"/lib32", SystemFile::Kind::kPrograms, true},
    {"/lib64", SystemFile::Kind::kPrograms, true},
    {"/libx32", SystemFile::Kind::kPrograms, true},
    {"/bin", SystemFile::Kind::kPrograms, true},
    {"/sbin", SystemFile::Kind::kPrograms, true},
    // The loader's cache and preload list; libgcrypt's, GnuTLS's and
    // SELinux's settings; and the alternatives, the links through which
    // Debian names some of its libraries (libblas, liblapack).
    {"/etc/ld.so.cache", SystemFile::Kind::kSettings, false},
    {"/etc/ld.so.preload", SystemFile::Kind::kSettings, false},
    {"/etc/alternatives", SystemFile::Kind::kSettings, true},
    {"/etc/gcrypt/hwf.deny", SystemFile::Kind::kSettings, false},
    {"/etc/gcrypt/fips_enabled", SystemFile::Kind::kSettings, false},
    {"/etc/gnutls/config", SystemFile::Kind::kSettings, false},
    {"/etc/selinux/config", SystemFile::Kind::kSettings, false},
    {"/dev/null", SystemFile::Kind::kDevice, false},
    {"/dev/zero", SystemFile::Kind::kDevice, false},
    {"/dev/random", SystemFile::Kind::kDevice, false},
    {"/dev/urandom", SystemFile::Kind::kDevice, false},
    // How many processors there are (the C library, ffmpeg) and the memory
    // nodes (libnuma); not each processor's own files, some of which are
    // root's and name the machine (its serial number, on some). The file
    // systems and the FIPS mode (libgcrypt, GnuTLS): its own /proc has
    // them, or leaves them out, which the libraries take as it is.
    {"/sys/devices/system/cpu/possible", SystemFile::Kind::kKernel, false},
    {"/sys/devices/system/cpu/present", SystemFile::Kind::kKernel, false},
    {"/sys/devices/system/cpu/online", SystemFile::Kind::kKernel, false},
    {"/sys/devices/system/node", SystemFile::Kind::kKernel, true},
    {"/proc/filesystems", SystemFile::Kind::kKernel, false},
    {"/proc/sys/crypto/fips_enabled", SystemFile::Kind::kKernel, false},
};

// Of its own /proc entry: its status, memory map, limits and names. It
// reads them through /proc/self, which names whoever asks.
inline constexpr const char* kOwnProcFiles[] = {
    "/proc/self/status",  "/proc/self/stat", "/proc/self/statm",
    "/proc/self/maps",    "/proc/self/auxv", "/proc/self/limits",
    "/proc/self/cmdline", "/proc/self/comm", "/proc/self/oom_score_adj"};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_SYSTEM_FILES_H_
