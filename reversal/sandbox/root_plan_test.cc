// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/root_plan.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace ondrel {
namespace {

using testing::TempDir;
using testing::write_file;

const char* name_of(RootPart::Kind kind) {
  switch (kind) {
    case RootPart::Kind::kFolder:
      return "folder";
    case RootPart::Kind::kLink:
      return "link";
    case RootPart::Kind::kPlaceholder:
      return "placeholder";
    case RootPart::Kind::kShown:
      return "shown";
    case RootPart::Kind::kWritable:
      return "writable";
    case RootPart::Kind::kDevice:
      return "device";
    case RootPart::Kind::kProc:
      return "proc";
  }
  return "?";
}

// What the root holds of the user's, as planned from a home folder in
// which the user has a source, a folder of music, a key, a program of
// their own and an existing copy that is a link to the key. Folders made on
// the way are left out; "R" is the test's folder. An existing copy is an
// empty file in its place, whatever it leads to (a link to a key must not
// show the key, nor whether it exists); a program outside the system's
// folders has its own folder with it, unless that folder is the home.
TEST(RootPlan, ShowsTheUsersPathsAndNothingElse) {
  const struct {
    const char* name;
    std::string program;  // from R
    std::string source;   // from the home folder
    std::string copy;
    bool serves_opens;
    bool working_directory_removed;
    int error;
    std::vector<std::string> shown;
  } cases[] = {
      {"a source by name",
       "",
       "song.wav",
       "new_reversed.wav",
       true,
       false,
       0,
       {"shown R/home/song.wav"}},
      {"an existing copy",
       "",
       "song.wav",
       "song_reversed.wav",
       true,
       false,
       0,
       {"shown R/home/song.wav", "placeholder R/home/song_reversed.wav"}},
      {"no opens served",
       "",
       "song.wav",
       "song_reversed.wav",
       false,
       false,
       0,
       {"writable R/home"}},
      {"a source through ..",
       "",
       "../music/song.wav",
       "../music/new_reversed.wav",
       true,
       false,
       0,
       {"shown R/music/song.wav"}},
      {"a folder for a source", "", "Music", "Music_reversed", true, false, 0, {}},
      {"a missing source", "", "gone.wav", "gone_reversed.wav", true, false, 0, {}},
      {"a program of the user's own",
       "tools/ffmpeg",
       "song.wav",
       "new_reversed.wav",
       true,
       false,
       0,
       {"shown R/home/song.wav", "shown R/tools/ffmpeg", "shown R/tools"}},
      {"a program in the home folder",
       "home/ffmpeg",
       "song.wav",
       "new_reversed.wav",
       true,
       false,
       0,
       {"shown R/home/song.wav", "shown R/home/ffmpeg"}},
      {"a removed working directory, absolute paths",
       "",
       "R/home/song.wav",
       "R/home/new_reversed.wav",
       true,
       true,
       0,
       {"shown R/home/song.wav"}},
      {"a removed working directory, a relative path",
       "",
       "song.wav",
       "new_reversed.wav",
       true,
       true,
       ENOENT,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir made;
    const std::string root = std::filesystem::canonical(made.path()).string();
    const std::string home = root + "/home";
    std::filesystem::create_directories(home + "/.ssh");
    std::filesystem::create_directories(home + "/Music");
    std::filesystem::create_directories(root + "/music");
    std::filesystem::create_directories(root + "/tools");
    std::filesystem::create_directories(root + "/gone");
    write_file(home + "/.ssh/id_ed25519", std::string(105, 'k'));
    write_file(home + "/song.wav", "song");
    write_file(root + "/music/song.wav", "song");
    write_file(root + "/tools/ffmpeg", "");
    write_file(home + "/ffmpeg", "");
    std::filesystem::create_symlink(".ssh/id_ed25519", home + "/song_reversed.wav");
    const auto from_root = [&](const std::string& path) {
      return path.starts_with("R/") ? root + path.substr(1) : path;
    };
    const testing::ScopedEnv home_env("HOME", home);
    const testing::ScopedWorkingDirectory working_directory(
        c.working_directory_removed ? root + "/gone" : home);
    if (c.working_directory_removed) std::filesystem::remove(root + "/gone");
    const auto source = open_as_named(from_root(c.source));
    const ToolAccess access{c.program.empty() ? "/usr/bin/env" : root + "/" + c.program,
                            from_root(c.source),
                            "",
                            false,
                            -1,
                            from_root(c.copy),
                            source.get()};

    const OwnRootPlan plan = plan_own_root(access, c.serves_opens);

    EXPECT_EQ(plan.error, c.error);
    if (c.error != 0) continue;
    std::vector<std::string> shown;
    for (const RootPart& part : plan.parts) {
      EXPECT_EQ(part.from.find(".ssh"), std::string::npos) << part.from;
      if (part.kind == RootPart::Kind::kPlaceholder) {
        EXPECT_EQ(part.from, "") << part.target;
      }
      if (!part.users || part.kind == RootPart::Kind::kFolder) continue;
      const std::string target = "/" + part.target;
      shown.push_back(std::string(name_of(part.kind)) + " " +
                      (target.starts_with(root) ? "R" + target.substr(root.size()) : target));
    }
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(plan.working_directory, c.working_directory_removed ? "/" : home);
    EXPECT_EQ(plan.program, c.program.empty() ? std::filesystem::canonical("/usr/bin/env").string()
                                              : root + "/" + c.program);
    EXPECT_EQ(plan.uid_map, std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n");
  }
}

// The system's side of the root is the same whatever the user's paths:
// the programs' folders, /etc's few files, four devices and a /proc of
// its own, none of them the user's.
TEST(RootPlan, TheSystemsPartsComeFirstAndAreNotTheUsers) {
  TempDir made;
  write_file(made / "song.wav", "song");
  const testing::ScopedWorkingDirectory working_directory(made.path());
  const OwnRootPlan plan =
      plan_own_root({"/usr/bin/env", "song.wav", "", false, -1, "song_reversed.wav"}, true);
  ASSERT_EQ(plan.error, 0);
  std::vector<std::string> systems;
  bool users_began = false;
  for (const RootPart& part : plan.parts) {
    if (part.users) {
      users_began = true;
      continue;
    }
    EXPECT_FALSE(users_began) << part.target << " after the user's parts";
    if (part.kind != RootPart::Kind::kFolder) {
      systems.push_back(std::string(name_of(part.kind)) + " /" + part.target);
    }
  }
  EXPECT_THAT(systems, ::testing::IsSupersetOf({"device /dev/null", "device /dev/urandom",
                                                "shown /etc/ld.so.cache", "proc /proc"}));
  EXPECT_THAT(systems, ::testing::Contains(::testing::AnyOf("shown /usr", "link /usr")));
  for (const std::string& part : systems) {
    EXPECT_THAT(part, ::testing::Not(::testing::HasSubstr("/etc/passwd")));
    EXPECT_THAT(part, ::testing::Not(::testing::HasSubstr("/home")));
  }
}

}  // namespace
}  // namespace ondrel
