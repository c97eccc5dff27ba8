// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/tool_environment.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace ondrel {
namespace {

// The variables the tool gets: those it, its libraries and the C library
// read, by name, and nothing else of the user's shell.
TEST(ToolEnvironment, KeepsOnlyWhatADecoderReads) {
  const char* const environment[] = {"PATH=/usr/bin", "HOME=/home/u", "LANG=de_DE.UTF-8",
                                     "LC_TIME=C", "TERM=xterm", "AV_LOG_FORCE_COLOR=1",
                                     // a log it could not write
                                     "FFREPORT=file=/home/u/ffmpeg.log", "GITHUB_TOKEN=ghp_x",
                                     "LC_MY_TOKEN=secret", "SSH_AUTH_SOCK=/run/user/1000/agent",
                                     "PATHX=1", "NOEQUALS", nullptr};
  EXPECT_EQ(tool_environment(environment),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LANG=de_DE.UTF-8",
                                      "LC_TIME=C", "TERM=xterm", "AV_LOG_FORCE_COLOR=1"}));
}

// In its own root nothing names the user's folders: a library path is
// kept only where each of its folders is the system's, which the root
// shows, and PATH is the system's own.
TEST(ToolEnvironment, InItsOwnRootNothingNamesTheUsersFolders) {
  const struct {
    std::vector<std::string> kept;
    std::vector<std::string> in_own_root;
  } cases[] = {
      {{"PATH=/home/u/bin:/usr/bin", "HOME=/home/u", "LANG=C.UTF-8", "TZDIR=/home/u/zones",
        "FFMPEG_DATADIR=/home/u/.ffmpeg"},
       {"LANG=C.UTF-8", "PATH=/usr/bin:/bin"}},
      {{"LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu:/lib"},
       {"LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu:/lib", "PATH=/usr/bin:/bin"}},
      {{"LD_LIBRARY_PATH=/usr/lib:/home/u/lib"}, {"PATH=/usr/bin:/bin"}},
      {{"LD_LIBRARY_PATH=/usr/lib::"}, {"PATH=/usr/bin:/bin"}},
      {{"LD_LIBRARY_PATH=/usrlocal/lib"}, {"PATH=/usr/bin:/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept.front());
    EXPECT_EQ(environment_in_own_root(c.kept), c.in_own_root);
  }
}

}  // namespace
}  // namespace ondrel
