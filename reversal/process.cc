#include "reversal/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

extern char** environ;

namespace ondrel {

ProcessEnd run_process(const std::vector<std::string>& argv) {
  std::vector<char*> raw_argv;
  raw_argv.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    raw_argv.push_back(const_cast<char*>(arg.c_str()));
  }
  raw_argv.push_back(nullptr);

  // Both the iostream and the stdio buffers may hold lines the user should
  // see before anything the child writes to the same stream.
  std::cout.flush();
  std::fflush(stdout);

  pid_t pid;
  if (const int error = posix_spawnp(&pid, raw_argv[0], nullptr, nullptr, raw_argv.data(), environ);
      error != 0) {
    return {ProcessEnd::Kind::kNotStarted, error};
  }

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    // The GUI toolkit installs signal handlers; a signal caught while we
    // wait interrupts the wait but does not end the child.
    if (errno != EINTR) return {ProcessEnd::Kind::kNotWaited, errno};
  }
  if (WIFSIGNALED(status)) return {ProcessEnd::Kind::kSignaled, WTERMSIG(status)};
  return {ProcessEnd::Kind::kExited, WEXITSTATUS(status)};
}

std::string describe(const ProcessEnd& end) {
  switch (end.kind) {
    case ProcessEnd::Kind::kExited:
      return "exited with status " + std::to_string(end.code);
    case ProcessEnd::Kind::kSignaled:
      return "was ended by signal " + std::to_string(end.code) + " (" + strsignal(end.code) + ")";
    case ProcessEnd::Kind::kNotStarted:
      return std::string("could not be started: ") + std::strerror(end.code);
    case ProcessEnd::Kind::kNotWaited:
      return std::string("could not be waited for: ") + std::strerror(end.code);
  }
  return {};
}

}  // namespace ondrel
