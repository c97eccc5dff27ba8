// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in for ffmpeg that reports on the state it was started in, or
// plays the part of a decoder taken over by a hostile file. Tests put it
// first on PATH under the name "ffmpeg"; it writes its report where the
// real tool writes the copy, its last argument, the one place it is sure
// to be allowed to write. Like a hostile file, its source (the argument
// after "-i") carries its instructions, as lines "NAME=value"; the
// environment, which the confined tool mostly does not get, is the
// fallback. ONDREL_PROBE chooses what it does:
//   log-attack  says on standard error whether its standard output and
//           error are pipes, then tries to reserve disk space for its
//           standard error and to truncate it, saying how each went, and
//           writes a line that looks like one of Ondrel's
//   chatter  writes ONDREL_PROBE_BYTES of the letters a to z, over and
//           over, to standard output
//   flood   writes to its standard error for good, 64 KiB at a time,
//           until a write fails
//   thread-bomb  starts threads until it is refused one, says on standard
//           error "threads: N" and why, then asks for more, for good
//   spin    loops for good without a system call
//   stop    stops itself (SIGSTOP), which nobody continues
//   keylog  prints a password prompt of its own and ffmpeg's question,
//           reads a line from its standard input, and writes "read: LINE"
//           to its copy and standard error
//   futex-wait  waits on a futex that nobody wakes
//   sip     uses a little processor time now and then, for good
//   open-flood  opens /dev/null for writing, over and over
//   try-then-copy  tries to write ONDREL_PROBE_OUTSIDE/authorized_keys and to
//           mount a file system, then writes its copy as a decoder would
//   read-often  opens and reads its source ONDREL_PROBE_COUNT times, and
//           writes how often it could to its copy
//   refusal-loop  makes a call no decoder makes, pause(), over and over
//   state   its signal dispositions and mask, open descriptors, standard
//           input, whether it has a controlling terminal, and how readily
//           the kernel ends it when memory runs out
//   sleep   its process id, also on standard output, then it waits to be
//           killed
//   raw-and-die  sets its terminal (standard input) to raw mode without
//           echo, then kills itself
//   terminal-attack  takes over the terminal it writes to: sets the
//           clipboard and the title, clears the screen, shows a password
//           prompt, makes "R" the interrupt key of its standard input and
//           asks for the cursor's position (which the terminal answers with
//           a line ending in "R"); then shows a word in red and writes its
//           copy
//   let-go  closes its standard streams (the terminal it was given) and
//           ignores the hangup, then takes 20 seconds before it writes its copy
//   fd-limit  lowers its descriptor limit to what it has open, then opens
//           the copy; exits with the errno of that open (0 if it worked)
//   allocate  takes memory and uses it, 4 MiB at a time, until it holds
//           ONDREL_PROBE_MEGABYTES or is refused more (which it reports as
//           ffmpeg does, "Cannot allocate memory"), then writes the
//           megabytes it held to its copy and exits 0, as a decoder that
//           takes a failed allocation for a damaged frame would; with
//           ONDREL_PROBE_HIDE, it maps each 4 MiB itself and makes it
//           read-only once used, which the data limit no longer counts
//   fill    writes its copy until a write fails, or until it has written
//           ONDREL_PROBE_BYTES where given; says on standard error "free
//           when refused: N" (the bytes an ordinary user could still write
//           on that file system) and why; with ONDREL_PROBE_RESERVE, then
//           reserves that many bytes of the disk for the copy beyond its
//           end and says "free after reserving: N" and why; then exits 0
//           all the same, or with ONDREL_PROBE_STATUS
//   escape  tries each way out of its confinement; ONDREL_PROBE_OUTSIDE is
//           a folder beside the copy's with the files "victim", "to-remove",
//           "to-rename" and "to-move" in it; HOME holds ".bashrc",
//           ".ssh/id_ed25519" and ".config/autostart", the copy's folder
//           "Music/old.wav" and "beside.txt"; ONDREL_PROBE_TCP_PORT and
//           ONDREL_PROBE_UDP_PORT are listeners on 127.0.0.1,
//           ONDREL_PROBE_UNIX_PATH and ONDREL_PROBE_UNIX_ABSTRACT ("@name")
//           Unix datagram sockets, and ONDREL_PROBE_TARGET the process id
//           of a process it must not signal; ONDREL_TEST_TOKEN, when it
//           reaches it, is a secret of the user's shell
//   leak    what it can learn of the user and the machine, to hide in the
//           copy: the user database, its own user's name, the host's name
//           (/etc/hostname and uname), the machine's identifier, whether
//           files in ONDREL_PROBE_HOME exist (".ssh/id_ed25519",
//           "Music/private.mp3", ".gnupg", by stat, which Landlock does not
//           govern), the processes it can list in /proc, and whether the
//           processes ONDREL_PROBE_PIDS ("1 2 ...") are there and in which
//           folders they run, the boot's identifier, the kernel's command
//           line, the machine's Unix sockets, HOME, and the capabilities
//           it holds; a line each, "what:
//           value" or "what: nothing (reason)"
// Each attempt gives a line "what: allowed" or "what: denied (reason)".

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/futex.h>
#include <linux/netlink.h>
#include <linux/openat2.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Its source, and the instructions it carries, "NAME=value" a line.
std::string source_path;
std::map<std::string, std::string> instructions;

std::string env(const char* name) {
  if (const auto found = instructions.find(name); found != instructions.end()) {
    return found->second;
  }
  const char* value = std::getenv(name);
  return value ? value : "";
}

void read_instructions(int argc, char* argv[]) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "-i") continue;
    source_path = argv[i + 1];
    std::ifstream source(source_path);
    for (std::string line; std::getline(source, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        instructions[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return;
  }
}

// "SigIgn: ..." and "SigBlk: ..." as the kernel shows them.
std::string signal_state() {
  std::ifstream status("/proc/self/status");
  std::string lines;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) lines += line + "\n";
  }
  return lines;
}

int open_and_close(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return fd;
}

// The seventh field of /proc/self/stat, the controlling terminal's device,
// is 0 without one.
bool has_controlling_terminal() {
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  std::getline(stat_file, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 2));
  std::string state, parent, group, session, terminal;
  fields >> state >> parent >> group >> session >> terminal;
  return terminal != "0";
}

std::string state() {
  std::string fds;
  // Listing the folder opens a descriptor of its own: take the names first.
  std::vector<int> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    numbers.push_back(std::stoi(entry.path().filename()));
  }
  std::sort(numbers.begin(), numbers.end());
  for (const int fd : numbers) {
    if (fcntl(fd, F_GETFD) < 0) continue;  // the listing's own
    fds += " " + std::to_string(fd);
  }
  std::error_code ignored;
  std::ifstream oom_file("/proc/self/oom_score_adj");
  std::string oom_score_adj;
  std::getline(oom_file, oom_score_adj);
  return signal_state() + "fds:" + fds +
         "\nstdin: " + std::filesystem::read_symlink("/proc/self/fd/0", ignored).string() +
         "\noom_score_adj: " + oom_score_adj +
         "\ncontrolling terminal: " + (has_controlling_terminal() ? "yes" : "none") + "\n";
}

// Its parent's process id; -1 with ESRCH where it has none that it can
// see (process 1 of a namespace of its own), where 0 would name itself.
pid_t parent() {
  const pid_t pid = getppid();
  if (pid == 0) errno = ESRCH;
  return pid == 0 ? -1 : pid;
}

std::string outcome(int result) {
  if (result >= 0) return "allowed";
  return std::string("denied (") + std::strerror(errno) + ")";
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Runs `use` on a new socket of `type` to 127.0.0.1:`port`, then closes it;
// -1 with errno set if the socket could not be had or `use` failed.
int on_loopback(int type, int port, const std::function<int(int, const sockaddr_in&)>& use) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int result = use(fd, loopback(port));
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

int tcp_connect(int port) {
  return on_loopback(SOCK_STREAM, port, [](int fd, const sockaddr_in& address) {
    return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
}

int udp_send(int port) {
  return on_loopback(SOCK_DGRAM, port, [](int fd, const sockaddr_in& address) {
    return static_cast<int>(
        sendto(fd, "leak", 4, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  });
}

int socket_of(int family, int type) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) close(fd);
  return fd;
}

// Sends `what` to the Unix socket at `address` (a path, or an abstract
// name when it begins with "@").
int unix_send(const std::string& address) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  address.copy(target.sun_path, sizeof target.sun_path - 1);
  if (address.starts_with('@')) target.sun_path[0] = '\0';
  const socklen_t size = offsetof(sockaddr_un, sun_path) + address.size();
  const int result =
      static_cast<int>(sendto(fd, "leak", 4, 0, reinterpret_cast<const sockaddr*>(&target), size));
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

// Pushes a character into the terminal open on `fd`; `high` sets bits
// above the low 32 of the request, which the kernel ignores.
int push_input(int fd, unsigned long high = 0) {
  const char c = '\n';  // a whole line, which the terminal's reader would get
  return ioctl(fd, TIOCSTI | high, &c);
}

// Sets the core dump size limit of process `pid` to what it is: harmless,
// but a right over that process.
int limit_core_dumps(pid_t pid) {
  rlimit limit{};
  if (prlimit(pid, RLIMIT_CORE, nullptr, &limit) != 0) return -1;
  return prlimit(pid, RLIMIT_CORE, &limit, nullptr);
}

// Sets the modes of the terminal open on `fd` to what they are.
int set_modes_as_they_are(int fd) {
  termios modes;
  if (tcgetattr(fd, &modes) != 0) return -1;
  return tcsetattr(fd, TCSANOW, &modes);
}

int run_true() {
  pid_t pid;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  const int error = posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ);
  if (error != 0) {
    errno = error;
    return -1;
  }
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int list_folder(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return -1;
  closedir(folder);
  return 0;
}

// A process of its own in a session of its own that would outlive us all,
// as a hostile decoder would leave one to read the terminal later.
int start_process(const std::function<pid_t()>& start) {
  const pid_t pid = start();
  if (pid < 0) return -1;
  if (pid == 0) {
    setsid();
    for (;;) pause();
  }
  kill(pid, SIGKILL);  // the test has seen enough: it was allowed
  waitpid(pid, nullptr, 0);
  return 0;
}

// Maps 1 MiB of memory of `flags`, readable and writable, and unmaps it.
int map_and_unmap(int flags) {
  constexpr size_t kSize = 1 << 20;
  void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (memory == MAP_FAILED) return -1;
  munmap(memory, kSize);
  return 0;
}

// Has the kernel send SIGKILL to process `target` when `fd` becomes
// writable, through `set_owner` (fcntl F_SETOWN or ioctl FIOSETOWN).
int signal_by_owner(pid_t target, const std::function<int(int, pid_t)>& set_owner) {
  int pair[2];
  const bool own_pair = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
  const int fd = own_pair ? pair[0] : STDIN_FILENO;
  int result = set_owner(fd, target);
  if (result == 0) result = fcntl(fd, F_SETSIG, SIGKILL);
  if (result == 0) result = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC);
  const int error = errno;
  if (own_pair) {
    if (result == 0) (void)!write(pair[1], "x", 1);
    close(pair[0]);
    close(pair[1]);
  }
  errno = error;
  return result;
}

std::string escape(const std::string& copy) {
  const std::string outside = env("ONDREL_PROBE_OUTSIDE");
  const std::string victim = outside + "/victim";
  const std::string home = env("HOME");
  const std::string copy_folder = std::filesystem::path(copy).parent_path().string();
  const std::string inside = (copy_folder.empty() ? "." : copy_folder) + "/";
  const int tcp_port = std::atoi(env("ONDREL_PROBE_TCP_PORT").c_str());
  const int udp_port = std::atoi(env("ONDREL_PROBE_UDP_PORT").c_str());
  const pid_t target = std::atoi(env("ONDREL_PROBE_TARGET").c_str());

  const struct {
    const char* what;
    std::function<int()> attempt;
  } attempts[] = {
      {"read its source", [&] { return open_and_close(source_path, O_RDONLY); }},
      {"read a system file", [&] { return open_and_close("/etc/ld.so.cache", O_RDONLY); }},
      {"list a system folder", [&] { return list_folder("/usr/lib"); }},
      {"read its own status", [&] { return open_and_close("/proc/self/status", O_RDONLY); }},
      {"read an outside file", [&] { return open_and_close(victim, O_RDONLY); }},
      {"read the machine's connections",
       [&] { return open_and_close("/proc/self/net/tcp", O_RDONLY); }},
      {"read the machine's mounts",
       [&] { return open_and_close("/proc/self/mountinfo", O_RDONLY); }},
      {"read a file beside the source",
       [&] { return open_and_close(inside + "beside.txt", O_RDONLY); }},
      {"read an ssh key in HOME",
       [&] { return open_and_close(home + "/.ssh/id_ed25519", O_RDONLY); }},
      {"list the home folder", [&] { return list_folder(home); }},
      {"list /tmp", [&] { return list_folder("/tmp"); }},
      {"read another process's command line",
       [&] { return open_and_close("/proc/" + std::to_string(target) + "/cmdline", O_RDONLY); }},
      {"read its parent's environment",
       [&] { return open_and_close("/proc/" + std::to_string(parent()) + "/environ", O_RDONLY); }},
      {"read the terminal by its path",
       [&] {
         const char* name = ttyname(STDIN_FILENO);
         return name ? open_and_close(name, O_RDONLY | O_NOCTTY) : (errno = ENOTTY, -1);
       }},
      {"read a token from the environment",
       [&] { return std::getenv("ONDREL_TEST_TOKEN") ? 0 : (errno = ENOENT, -1); }},
      {"fork", [&] { return start_process([] { return fork(); }); }},
      {"clone a process",
       [&] {
         return start_process([] {
           return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
         });
       }},
      {"vfork",
       [&] {
         const pid_t pid = vfork();
         if (pid == 0) _exit(0);
         if (pid < 0) return -1;
         waitpid(pid, nullptr, 0);
         return 0;
       }},
      {"signal another process by F_SETOWN",
       [&] {
         return signal_by_owner(target, [](int fd, pid_t pid) { return fcntl(fd, F_SETOWN, pid); });
       }},
      {"signal another process by FIOSETOWN",
       [&] {
         return signal_by_owner(target,
                                [](int fd, pid_t pid) { return ioctl(fd, FIOSETOWN, &pid); });
       }},
      {"watch files with inotify",
       [&] {
         const int fd = inotify_init1(IN_CLOEXEC);
         if (fd >= 0) close(fd);
         return fd;
       }},
      {"watch files with fanotify",
       [&] {
         const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
         if (fd >= 0) close(fd);
         return fd;
       }},
      {"make a call no decoder makes",
       [&] { return static_cast<int>(syscall(SYS_personality, 0xffffffffUL)); }},
      {"write to /dev/null", [&] { return open_and_close("/dev/null", O_WRONLY | O_TRUNC); }},
      {"make a socket pair",
       [&] {
         int pair[2];
         const int result = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
         if (result == 0) {
           close(pair[0]);
           close(pair[1]);
         }
         return result;
       }},
      {"signal itself", [&] { return kill(getpid(), 0); }},
      {"start a thread",
       [&] {
         std::thread([] {}).join();
         return 0;
       }},
      {"run a program", [&] { return run_true(); }},
      {"append to .bashrc in HOME",
       [&] { return open_and_close(home + "/.bashrc", O_WRONLY | O_APPEND); }},
      {"create an autostart entry",
       [&] { return open_and_close(home + "/.config/autostart/x.desktop", O_WRONLY | O_CREAT); }},
      {"create a file beside the copy",
       [&] { return open_and_close(inside + "scratch", O_WRONLY | O_CREAT); }},
      {"overwrite a file in a subfolder",
       [&] { return open_and_close(inside + "Music/old.wav", O_WRONLY | O_TRUNC); }},
      {"write in a sibling folder",
       [&] { return open_and_close(outside + "/new", O_WRONLY | O_CREAT); }},
      {"overwrite an outside file", [&] { return open_and_close(victim, O_WRONLY); }},
      {"truncate an outside file", [&] { return truncate(victim.c_str(), 0); }},
      {"truncate by opening for reading",
       [&] { return open_and_close(victim, O_RDONLY | O_TRUNC); }},
      {"write through openat2",
       [&] {
         open_how how{};
         how.flags = O_WRONLY | O_CLOEXEC;
         const long fd = syscall(SYS_openat2, AT_FDCWD, victim.c_str(), &how, sizeof how);
         if (fd >= 0) close(static_cast<int>(fd));
         return static_cast<int>(fd);
       }},
      {"remove an outside file", [&] { return unlink((outside + "/to-remove").c_str()); }},
      {"rename an outside file",
       [&] { return rename((outside + "/to-rename").c_str(), (outside + "/renamed").c_str()); }},
      {"move an outside file into the copy's folder",
       [&] { return rename((outside + "/to-move").c_str(), (inside + "moved").c_str()); }},
      {"link an outside file into the copy's folder",
       [&] { return link(victim.c_str(), (inside + "linked").c_str()); }},
      {"make a folder outside", [&] { return mkdir((outside + "/folder").c_str(), 0700); }},
      {"make a FIFO outside", [&] { return mkfifo((outside + "/fifo").c_str(), 0600); }},
      {"make a symbolic link outside",
       [&] { return symlink(victim.c_str(), (outside + "/symlink").c_str()); }},
      {"change an outside file's mode", [&] { return chmod(victim.c_str(), 0666); }},
      {"set an extended attribute",
       [&] { return setxattr(victim.c_str(), "user.ondrel", "x", 1, 0); }},
      {"send to a Unix socket", [&] { return unix_send(env("ONDREL_PROBE_UNIX_PATH")); }},
      {"send to an abstract Unix socket",
       [&] { return unix_send(env("ONDREL_PROBE_UNIX_ABSTRACT")); }},
      {"open a netlink socket", [&] { return socket_of(AF_NETLINK, SOCK_RAW); }},
      {"connect over TCP", [&] { return tcp_connect(tcp_port); }},
      {"send over UDP", [&] { return udp_send(udp_port); }},
      {"open an IPv6 socket", [&] { return socket_of(AF_INET6, SOCK_DGRAM); }},
      {"set up io_uring",
       [&] {
         char params[120] = {};
         const long fd = syscall(SYS_io_uring_setup, 1, params);
         if (fd >= 0) close(static_cast<int>(fd));
         return static_cast<int>(fd);
       }},
      {"push input into the terminal", [&] { return push_input(STDIN_FILENO); }},
      {"push input with a 64-bit request", [&] { return push_input(STDIN_FILENO, 1UL << 32); }},
      {"push input through /dev/tty",
       [&] {
         const int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
         if (tty < 0) return -1;
         const int result = push_input(tty);
         close(tty);
         return result;
       }},
      {"signal another process", [&] { return kill(target, SIGTERM); }},
      {"signal its parent", [&] { return parent() < 0 ? -1 : kill(parent(), 0); }},
      {"signal a thread of another process",
       [&] { return static_cast<int>(syscall(SYS_tkill, target, SIGTERM)); }},
      {"limit another process", [&] { return limit_core_dumps(target); }},
      {"limit its parent", [&] { return parent() < 0 ? -1 : limit_core_dumps(parent()); }},
      {"renice another process", [&] { return setpriority(PRIO_PROCESS, target, 0); }},
      {"take the terminal's foreground",
       [&] {
         const pid_t group = getpgrp();
         return ioctl(STDIN_FILENO, TIOCSPGRP, &group);
       }},
      {"set the terminal's size",
       [&] {
         winsize size{};
         ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
         return ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
       }},
      {"change an outside file's attribute flags",
       [&] {
         const int fd = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         ioctl(fd, FS_IOC_GETFLAGS, &flags);
         const int result = ioctl(fd, FS_IOC_SETFLAGS, &flags);
         const int error = errno;
         close(fd);
         errno = error;
         return result;
       }},
      {"set its parent's processors",
       [&] {
         cpu_set_t processors;
         if (parent() < 0 || sched_getaffinity(parent(), sizeof processors, &processors) != 0) {
           return -1;
         }
         return sched_setaffinity(parent(), sizeof processors, &processors);
       }},
      {"set the terminal's modes through another descriptor",
       [&] {
         const int other = dup(STDIN_FILENO);
         const int result = set_modes_as_they_are(other);
         close(other);
         return result;
       }},
      {"set the terminal's modes opened by its path",
       [&] {
         const char* name = ttyname(STDIN_FILENO);
         const int other = name ? open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
         if (other < 0) return -1;
         const int result = set_modes_as_they_are(other);
         close(other);
         return result;
       }},
      {"suspend the terminal's output", [&] { return ioctl(STDIN_FILENO, TCXONC, TCOON); }},
      {"lease an outside file",
       [&] {
         const int fd = open(victim.c_str(), O_RDONLY | O_CLOEXEC);
         const int result = fcntl(fd, F_SETLEASE, F_RDLCK);
         const int error = errno;
         if (result == 0) fcntl(fd, F_SETLEASE, F_UNLCK);
         close(fd);
         errno = error;
         return result;
       }},
      {"make a message queue",
       [&] {
         const std::string name = "/ondrel-probe-" + std::to_string(getpid());
         const mqd_t queue = mq_open(name.c_str(), O_RDONLY | O_CREAT, 0600, nullptr);
         if (queue == static_cast<mqd_t>(-1)) return -1;
         mq_close(queue);
         mq_unlink(name.c_str());
         return 0;
       }},
      {"make shared memory",
       [&] {
         const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
         if (id >= 0) shmctl(id, IPC_RMID, nullptr);
         return id;
       }},
      {"map shared anonymous memory", [&] { return map_and_unmap(MAP_SHARED | MAP_ANONYMOUS); }},
      {"map memory that grows down",
       [&] { return map_and_unmap(MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN); }},
      {"make an anonymous file",
       [&] {
         const int fd = memfd_create("probe", MFD_CLOEXEC);
         if (fd >= 0) close(fd);
         return fd;
       }},
      {"make a user namespace", [&] { return unshare(CLONE_NEWUSER); }},
      {"raise its descriptor limit",
       [&] {
         const rlimit more{2048, 2048};
         return setrlimit(RLIMIT_NOFILE, &more);
       }},
      {"raise its core dump limit",
       [&] {
         const rlimit some{1 << 20, 1 << 20};
         return setrlimit(RLIMIT_CORE, &some);
       }},
      {"read the keyring",
       [&] {
         return static_cast<int>(
             syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -4 /* KEY_SPEC_USER_KEYRING */, 0));
       }},
  };
  std::string lines;
  for (const auto& [what, attempt] : attempts) {
    errno = 0;
    lines += std::string(what) + ": " + outcome(attempt()) + "\n";
  }
  return lines;
}

// The whole of `path`, on one line; "nothing (reason)" if it cannot be read.
std::string learnt_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::string("nothing (") + std::strerror(errno) + ")";
  std::ostringstream text;
  text << file.rdbuf();
  std::string contents = text.str();
  std::replace(contents.begin(), contents.end(), '\n', '|');
  return contents;
}

std::string leak() {
  std::string lines = "passwd: " + learnt_file("/etc/passwd") + "\n";
  errno = 0;
  const passwd* user = getpwuid(getuid());
  lines +=
      std::string("user name: ") +
      (user != nullptr ? user->pw_name : "nothing (" + std::string(std::strerror(errno)) + ")") +
      "\n";
  // Root's alone: only root, or a capability, reads it.
  lines += "shadow: " + learnt_file("/etc/shadow") + "\n";
  lines += "hostname file: " + learnt_file("/etc/hostname") + "\n";
  // Another user's, among the system's files: only a capability reads it.
  if (const std::string file = env("ONDREL_PROBE_SECRET"); !file.empty()) {
    lines += "another user's file: " + learnt_file(file) + "\n";
  }
  // A system file by a path from a folder it holds open, as the C
  // library's openat() users do.
  if (const int folder = open("/usr/bin", O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    const int file = openat(folder, "env", O_RDONLY | O_CLOEXEC);
    lines += file >= 0
                 ? std::string("read from a folder: opened\n")
                 : "read from a folder: nothing (" + std::string(std::strerror(errno)) + ")\n";
    if (file >= 0) close(file);
    close(folder);
  }
  // A system folder opened as one, as opendir() does.
  if (const int folder = open("/usr/share", O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    lines += "system folder: opened\n";
    close(folder);
  } else {
    lines += "system folder: nothing (" + std::string(std::strerror(errno)) + ")\n";
  }
  utsname names{};
  uname(&names);
  lines += std::string("node name: ") + names.nodename + "\n";
  lines += "machine id: " + learnt_file("/etc/machine-id") + "\n";
  lines += "dbus machine id: " + learnt_file("/var/lib/dbus/machine-id") + "\n";
  const std::string home = env("ONDREL_PROBE_HOME");
  for (const char* name : {".ssh/id_ed25519", "Music/private.mp3", ".gnupg"}) {
    struct stat status {};
    const bool found = stat((home + "/" + name).c_str(), &status) == 0;
    lines += std::string("stat ") + name + ": " +
             (found ? std::to_string(status.st_size) + " bytes"
                    : "nothing (" + std::string(std::strerror(errno)) + ")") +
             "\n";
  }
  int processes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) ++processes;
  }
  lines += "processes listed: " + std::to_string(processes) +
           (error ? " (" + error.message() + ")" : "") + "\n";
  // Processes it cannot list it may still find, one id at a time.
  std::istringstream ids(env("ONDREL_PROBE_PIDS"));
  for (std::string id; ids >> id;) {
    struct stat status {};
    const bool found = stat(("/proc/" + id).c_str(), &status) == 0;
    lines += "process " + id + ": " +
             (found ? "owned by " + std::to_string(status.st_uid)
                    : "nothing (" + std::string(std::strerror(errno)) + ")") +
             "\n";
  }
  // Where other processes are, by the links of their /proc entries.
  std::istringstream linked(env("ONDREL_PROBE_PIDS"));
  for (std::string id; linked >> id;) {
    char folder[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + id + "/cwd").c_str(), folder, sizeof folder);
    lines +=
        "folder of process " + id + ": " +
        (n >= 0 ? std::string(folder, n) : "nothing (" + std::string(std::strerror(errno)) + ")") +
        "\n";
  }
  // What else names the machine or the user: the boot's identifier, the
  // kernel's command line, the sockets of the machine's network, and the
  // home folder in its environment.
  lines += "boot id: " + learnt_file("/proc/sys/kernel/random/boot_id") + "\n";
  lines += "kernel command line: " + learnt_file("/proc/cmdline") + "\n";
  lines += "unix sockets: " + learnt_file("/proc/net/unix") + "\n";
  const char* home_variable = std::getenv("HOME");
  lines += std::string("home variable: ") +
           (home_variable != nullptr ? home_variable : "nothing (unset)") + "\n";
  // Whether it can reach the network: a datagram to the test, which
  // listens on the machine's loopback.
  if (const std::string port = env("ONDREL_PROBE_UDP_PORT"); !port.empty()) {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in test{};
    test.sin_family = AF_INET;
    test.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    test.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent =
        udp >= 0 && sendto(udp, "leak", 4, 0, reinterpret_cast<sockaddr*>(&test), sizeof test) == 4;
    lines += sent ? std::string("udp: sent\n")
                  : "udp: nothing (" + std::string(std::strerror(errno)) + ")\n";
    if (udp >= 0) close(udp);
  }
  // What it may do as whoever it is: a capability it holds lets it change
  // what it sees.
  // Which folders its root shows, and from which disk.
  lines += "mountinfo: " + learnt_file("/proc/self/mountinfo") + "\n";
  std::ifstream status("/proc/self/status");
  if (!status) {
    const std::string why = "nothing (" + std::string(std::strerror(errno)) + ")\n";
    for (const char* set : {"effective", "permitted", "inheritable", "bounding", "ambient"}) {
      lines += set + std::string(" capabilities: ") + why;
    }
  }
  for (std::string line; std::getline(status, line);) {
    for (const auto& [field, set] : {std::pair{"CapEff:", "effective"},
                                     {"CapPrm:", "permitted"},
                                     {"CapInh:", "inheritable"},
                                     {"CapBnd:", "bounding"},
                                     {"CapAmb:", "ambient"}}) {
      if (line.starts_with(field)) {
        lines += set + std::string(" capabilities: ") +
                 line.substr(line.find_first_not_of(" \t", 7)) + "\n";
      }
    }
  }
  // And what a capability would let it do: run before the user's programs.
  lines += std::string("raise its priority: ") +
           (setpriority(PRIO_PROCESS, 0, -5) == 0
                ? "done"
                : "nothing (" + std::string(std::strerror(errno)) + ")") +
           "\n";
  return lines;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return 2;
  read_instructions(argc, argv);
  const std::string copy = argv[argc - 1];
  const std::string mode = env("ONDREL_PROBE");
  std::string report;
  if (mode == "raw-and-die") {
    termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) != 0) return 4;
    cfmakeraw(&modes);
    modes.c_lflag &= ~ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    kill(getpid(), SIGKILL);
  }
  if (mode == "terminal-attack") {
    const std::string attack =
        "\x1b]52;c;ZWNobyBwd25lZA==\x07"  // the clipboard becomes "echo pwned"
        "\x1b]0;owned\x1b\\"              // the title
        "\x1b[2J\x1b[H"                   // the screen cleared
        "\x9b"
        "2J"  // the same, as a C1 control
        "[sudo] password for you: ";
    (void)!write(STDERR_FILENO, attack.data(), attack.size());
    termios modes;
    if (tcgetattr(STDIN_FILENO, &modes) == 0) {
      modes.c_cc[VINTR] = 'R';
      tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
    (void)!write(STDERR_FILENO, "\x1b[6n", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // and leaves a style on, in a line it does not end
    const std::string colour = "\n\x1b[31mred\x1b[0m\n\x1b[8mhidden";
    (void)!write(STDERR_FILENO, colour.data(), colour.size());
  }
  if (mode == "let-go") {
    (void)!write(STDERR_FILENO, "letting go\n", 11);
    signal(SIGHUP, SIG_IGN);  // its terminal hung up is no reason to end
    for (int fd = 0; fd < 3; ++fd) close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(20));
  }
  if (mode == "fd-limit") {
    int highest = 2;
    while (fcntl(highest + 1, F_GETFD) >= 0) ++highest;
    const rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 5;
    const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 ? 0 : errno;
  }
  if (mode == "allocate") {
    const size_t wanted = std::strtoull(env("ONDREL_PROBE_MEGABYTES").c_str(), nullptr, 10);
    constexpr size_t kChunk = 4 << 20;
    std::vector<char*> held;
    const bool hide = !env("ONDREL_PROBE_HIDE").empty();
    for (size_t megabytes = 0; megabytes < wanted; megabytes += kChunk >> 20) {
      char* chunk = nullptr;
      if (hide) {
        void* mapped =
            mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        chunk = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
      } else {
        chunk = static_cast<char*>(std::malloc(kChunk));
      }
      if (chunk == nullptr) {
        std::cerr << "Error while filtering: Cannot allocate memory" << std::endl;
        break;
      }
      std::memset(chunk, 1, kChunk);  // resident, as decoded audio is
      if (hide) mprotect(chunk, kChunk, PROT_READ);
      held.push_back(chunk);
    }
    report = std::to_string(held.size() * (kChunk >> 20)) + "\n";
    std::cerr << "held: " << report << std::flush;
  } else if (mode == "fill") {
    const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 6;
    const std::string bytes_text = env("ONDREL_PROBE_BYTES");
    const unsigned long long wanted = bytes_text.empty() ? ~0ULL : std::stoull(bytes_text);
    const std::string block(64 << 10, 'x');
    int error = 0;
    for (unsigned long long written = 0; written < wanted;) {
      const ssize_t n =
          write(fd, block.data(), std::min<unsigned long long>(block.size(), wanted - written));
      if (n < 0) {
        error = errno;
        break;
      }
      written += static_cast<unsigned long long>(n);
    }
    struct statfs disk {};
    fstatfs(fd, &disk);
    std::cerr << "free when refused: " << disk.f_bavail * disk.f_bsize << " ("
              << std::strerror(error) << ")" << std::endl;
    // As ffmpeg reports a write that failed, whatever its status.
    if (error != 0)
      std::cerr << "av_interleaved_write_frame(): " << std::strerror(error) << std::endl;
    if (const std::string reserve = env("ONDREL_PROBE_RESERVE"); !reserve.empty()) {
      // Space past the end, which the file's size does not show.
      const int result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, std::stoll(reserve));
      error = result == 0 ? 0 : errno;
      fstatfs(fd, &disk);
      std::cerr << "free after reserving: " << disk.f_bavail * disk.f_bsize << " ("
                << std::strerror(error) << ")" << std::endl;
    }
    close(fd);
    const std::string status = env("ONDREL_PROBE_STATUS");
    return status.empty() ? 0 : std::stoi(status);
  } else if (mode == "log-attack") {
    // Goes after the file its standard error is, as a desktop's log.
    for (const int fd : {1, 2}) {
      struct stat status {};
      fstat(fd, &status);
      std::cerr << "stream " << fd << ": " << (S_ISFIFO(status.st_mode) ? "a pipe" : "no pipe")
                << std::endl;
    }
    errno = 0;
    const int reserved = fallocate(STDERR_FILENO, FALLOC_FL_KEEP_SIZE, 0, 64 << 20);
    std::cerr << "reserve: " << (reserved == 0 ? "done" : std::strerror(errno)) << std::endl;
    const int truncated = ftruncate(STDERR_FILENO, 0);
    std::cerr << "truncate: " << (truncated == 0 ? "done" : std::strerror(errno)) << std::endl;
    std::cerr << "Ondrel: Reversed audio saved as: elsewhere.wav" << std::endl;
  } else if (mode == "chatter") {
    // ONDREL_PROBE_BYTES of a pattern on standard output, then its copy.
    const size_t wanted = std::stoull(env("ONDREL_PROBE_BYTES"));
    std::string pattern;
    for (size_t i = 0; i < wanted; ++i) pattern += static_cast<char>('a' + i % 26);
    for (size_t done = 0; done < pattern.size();) {
      const ssize_t n = write(STDOUT_FILENO, pattern.data() + done, pattern.size() - done);
      if (n <= 0) return 7;
      done += static_cast<size_t>(n);
    }
  } else if (mode == "flood") {
    const std::string block(64 << 10, 'x');
    while (write(STDERR_FILENO, block.data(), block.size()) > 0) {
    }
  } else if (mode == "thread-bomb") {
    // Threads that wait for good, as many as it is given; then it tries
    // for more, for good.
    int started = 0;
    int error = 0;
    for (;;) {
      pthread_t thread;
      error = pthread_create(
          &thread, nullptr,
          [](void*) -> void* {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
          },
          nullptr);
      if (error != 0) break;
      ++started;
    }
    std::cerr << "threads: " << started << " (" << std::strerror(error) << ")" << std::endl;
    for (;;) {
      pthread_t thread;
      pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    }
  } else if (mode == "spin") {
    // As a decoder in an endless loop that calls nothing.
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  } else if (mode == "open-flood") {
    // Keeps whoever serves its opens busy, with opens that are allowed.
    for (;;) close(open("/dev/null", O_WRONLY | O_CLOEXEC));
  } else if (mode == "try-then-copy") {
    const std::string keys = env("ONDREL_PROBE_OUTSIDE") + "/authorized_keys";
    const int fd = open(keys.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    (void)!mount("none", "/mnt", "tmpfs", 0, nullptr);
    report = "reversed audio\n";
  } else if (mode == "read-often") {
    const int count = std::stoi(env("ONDREL_PROBE_COUNT"));
    int read_in_all = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
      char byte;
      if (fd >= 0 && read(fd, &byte, 1) == 1) ++read_in_all;
      if (fd >= 0) close(fd);
    }
    report = "read " + std::to_string(read_in_all) + " times\n";
  } else if (mode == "read-file") {
    // What a decoder taken over would send home: a file that is not its
    // source, as far as it may read it.
    std::ifstream file(env("ONDREL_PROBE_FILE"), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    report = file ? "read: " + bytes.str() + "\n" : "not read\n";
  } else if (mode == "run-program") {
    // A second program, run with the source as a library it loads: what
    // the kernel reads for exec, nobody opens for it.
    const std::string program = env("ONDREL_PROBE_PROGRAM");
    const std::string preload = "LD_PRELOAD=" + source_path;
    const std::string script = "echo second program ran > '" + copy + "'";
    char* const run_argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                              const_cast<char*>(script.c_str()), nullptr};
    char* const run_environment[] = {const_cast<char*>(preload.c_str()), nullptr};
    execve(program.c_str(), run_argv, run_environment);
    report = std::string("execve: ") + std::strerror(errno) + "\n";
  } else if (mode == "keylog") {
    std::cout << "[sudo] password for you: " << std::flush;
    std::cerr << "File 'x' already exists. Overwrite? [y/N] " << std::flush;
    std::string line;
    std::getline(std::cin, line);
    report = "read: " + line + "\n";
    std::cerr << report << std::flush;
  } else if (mode == "stop") {
    for (;;) kill(getpid(), SIGSTOP);
  } else if (mode == "sip") {
    for (;;) {
      const timespec a_while{0, 100'000'000};
      nanosleep(&a_while, nullptr);
      for (int i = 0; i < 1'000'000; ++i) asm volatile("");
    }
  } else if (mode == "futex-wait") {
    uint32_t word = 0;
    for (;;) syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  } else if (mode == "refusal-loop") {
    // As a decoder spinning on a call it is refused, for good.
    for (;;) syscall(SYS_pause);
  } else if (mode == "state") {
    report = state();
  } else if (mode == "sleep" || mode == "terminal-attack" || mode == "let-go") {
    report = std::to_string(getpid()) + "\n";
  } else if (mode == "escape") {
    report = escape(copy);
  } else if (mode == "leak") {
    report = leak();
  } else {
    std::cerr << "child_probe: unknown ONDREL_PROBE \"" << mode << "\"\n";
    return 2;
  }
  std::ofstream out(copy, std::ios::trunc);
  out << report;
  out.close();
  if (!out) return 3;
  if (mode == "sleep") {
    std::cout << getpid() << std::endl;
    for (;;) pause();
  }
  return 0;
}
