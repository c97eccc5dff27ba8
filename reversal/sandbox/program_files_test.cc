// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/sandbox/program_files.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "testing/test_support.h"

namespace ondrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// A program of the user's own may read and run what lies beside it, unless
// that folder holds the user's files as well.
TEST(ProgramFiles, AFolderOfTheUsersFilesGivesTheProgramAlone) {
  TempDir home;
  std::filesystem::create_directories(home / "bin");
  std::filesystem::create_directories(home / "Downloads");
  for (const std::string& program :
       {home / "bin/ffmpeg", home / "ffmpeg", home / "Downloads/ffmpeg"}) {
    write_file(program, "");
  }
  write_file(home / "Downloads/song.wav", "");
  const ScopedEnv home_env("HOME", home.path());
  const struct {
    std::string program;
    std::string source;
    ProgramFiles expected;
  } cases[] = {
      {"/usr/bin/env", home / "Downloads/song.wav", {"", ""}},
      {home / "bin/ffmpeg", home / "Downloads/song.wav", {home / "bin/ffmpeg", home / "bin"}},
      {home / "ffmpeg", home / "Downloads/song.wav", {home / "ffmpeg", ""}},
      {home / "Downloads/ffmpeg", home / "Downloads/song.wav", {home / "Downloads/ffmpeg", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const ProgramFiles files = program_files(c.program, c.source);
    EXPECT_EQ(files.file, c.expected.file);
    EXPECT_EQ(files.folder, c.expected.folder);
  }
}

}  // namespace
}  // namespace ondrel
