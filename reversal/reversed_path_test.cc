// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/reversed_path.h"

#include <random>
#include <string>

#include "gtest/gtest.h"

namespace ondrel {
namespace {

TEST(MakeReversedFilePath, FollowsTheNamingRule) {
  const struct {
    std::string file_path;
    std::string expected;
  } cases[] = {
      {"/data/audio/song.mp3", "/data/audio/song_reversed.mp3"},
      {"song.mp3", "song_reversed.mp3"},
      {"./song.mp3", "./song_reversed.mp3"},
      {"../song.mp3", "../song_reversed.mp3"},
      {"/data/audio/archive.tar.gz", "/data/audio/archive.tar_reversed.gz"},
      {"/data/audio/Song.MP3", "/data/audio/Song_reversed.MP3"},
      {"/data/my song.mp3", "/data/my song_reversed.mp3"},
      {"/data/audio/track", "/data/audio/track_reversed"},
      {"/data/a.b/track", "/data/a.b/track_reversed"},
      {"/data/audio/.wav", "/data/audio/.wav_reversed"},
      {"/data/audio/..mp3", "/data/audio/..mp3_reversed"},
      {"/data/audio/.hidden.wav", "/data/audio/.hidden_reversed.wav"},
      {"/data/audio/take.", "/data/audio/take_reversed."},
      {"/song.wav", "/song_reversed.wav"},
      {"//song.wav", "//song_reversed.wav"},
      {"/data/audio//song.wav", "/data/audio/song_reversed.wav"},
      {"/data/audio/", "/data/audio/_reversed"},
      {"data///", "data/_reversed"},
      {"/", "/_reversed"},
      {"", "_reversed"},
      {".", "._reversed"},
      {"..", ".._reversed"},
      {"-", "-_reversed"},
      {"pipe:0", "pipe:0_reversed"},
      {"ça/tête.flac", "ça/tête_reversed.flac"},
      {"a\nb.wav", "a\nb_reversed.wav"},
      {std::string("nul\0in.wav", 10), std::string("nul\0in_reversed.wav", 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    EXPECT_EQ(make_reversed_file_path(c.file_path), c.expected);
  }
}

std::string file_name_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 is 0: the whole text
}

// The folder part of `path`, as the folder it names: "a//" is "a/", but a
// folder of slashes alone is the root, kept as written.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string folder = path.substr(0, slash + 1);
  const size_t last = folder.find_last_not_of('/');
  return last == std::string::npos ? folder : folder.substr(0, last + 1) + "/";
}

// The copy goes beside its source, in the same folder, and never under its
// name, whatever the path looks like: dots in a folder's name, a name that
// is all dots, or no name at all.
// The extension by the same rule, as the judge asks whether a copy's name
// gives ffmpeg a format.
TEST(ExtensionOf, IsFromTheLastDotThatSomethingButDotsPrecedes) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {{"song.mp3", ".mp3"}, {"a.b.wav", ".wav"}, {"song.", "."},      {"song", ""},
               {".wav", ""},         {"..mp3", ""},       {"..a.mp3", ".mp3"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
}

TEST(MakeReversedFilePath, CopyIsBesideTheSourceUnderAnotherName) {
  const std::string alphabet = "/._a-: ";
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> length(0, 10);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 200000; ++i) {
    std::string file_path;
    for (int n = length(random); n > 0; --n) file_path += alphabet[pick(random)];
    const std::string reversed_file_path = make_reversed_file_path(file_path);
    ASSERT_EQ(folder_of(reversed_file_path), folder_of(file_path))
        << "source: \"" << file_path << "\" copy: \"" << reversed_file_path << "\"";
    ASSERT_NE(file_name_of(reversed_file_path), file_name_of(file_path))
        << "source: \"" << file_path << "\" copy: \"" << reversed_file_path << "\"";
  }
}

}  // namespace
}  // namespace ondrel
