// SPDX-License-Identifier: GPL-3.0-or-later
// reverse_audio with the real ffmpeg on sources that try to break it:
// hostile names, files that are not what they seem, and an unfriendly file
// system. Whatever happens, the source stays as it was, nothing but the copy
// is written, the user gets the right box and no child is left behind.

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/sandbox/confinement.h"
#include "reversal/streams/error_report.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::capture_fd;
using testing::entries_of;
using testing::read_file;
using testing::ScopedWorkingDirectory;
using testing::TempDir;
using testing::write_file;

// Runs reverse_audio on `file_path`; returns "info: message" or "error:
// message" for each box, in order. When we are root, runs it in a child
// process as the user "nobody", so that file permissions apply.
std::vector<std::string> reverse(const std::string& file_path, bool unprivileged = false) {
  std::vector<std::string> boxes;
  const auto run = [&](const std::function<void(const std::string&)>& record) {
    const Notifier notifier{
        .show_error = [&](const std::string&, const std::string& m) { record("error: " + m); },
        .show_info = [&](const std::string&, const std::string& m) { record("info: " + m); },
    };
    reverse_audio(file_path, notifier);
  };
  if (!unprivileged || geteuid() != 0) {
    capture_fd(1, [&] {
      capture_fd(2, [&] { run([&](const std::string& box) { boxes.push_back(box); }); });
    });
    return boxes;
  }
  int pipe_ends[2];
  EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (!testing::become_ordinary_user()) _exit(3);
    capture_fd(1, [&] {
      capture_fd(2, [&] {
        run([&](const std::string& box) {
          const std::string line = box + '\n';
          (void)!write(pipe_ends[1], line.data(), line.size());
        });
      });
    });
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string lines;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
  close(pipe_ends[0]);
  int status;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged run failed";
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    boxes.push_back(lines.substr(start, end - start));
  }
  return boxes;
}

bool no_child_left() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// A folder path of exactly `length` bytes under `base`, created.
std::string deep_folder(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;
    path += "/" + std::string(std::min<size_t>(room, 200), 'd');
    if (room == 0) path.pop_back();
  }
  std::filesystem::create_directories(path);
  return path;
}

TEST(ReverseAudioHostileSources, KeepsTheSourceAndWritesOnlyTheCopy) {
  TempDir root;
  // Files and folders have to be reachable by "nobody" for the permission
  // cases.
  chmod(root.path().c_str(), 0755);
  ScopedWorkingDirectory working_directory(root.path());
  const auto frames = testing::ramp(4410);
  const auto wav = [&](const std::string& path) { testing::write_wav(path, frames); };

  const struct Case {
    std::string what;
    std::function<std::string()> make;  // returns the path text to reverse
    std::string copy;                   // the copy's path text, if one is made
    bool succeeds;
    bool unprivileged = false;
  } cases[] = {
      {"quotes, $, *, ; and spaces",
       [&] {
         wav("it's a \"song\" $HOME * ;.wav");
         return "it's a \"song\" $HOME * ;.wav";
       },
       "it's a \"song\" $HOME * ;_reversed.wav", true},
      {"a newline",
       [&] {
         wav("line\nbreak.wav");
         return "line\nbreak.wav";
       },
       "line\nbreak_reversed.wav", true},
      {"a leading dash",
       [&] {
         wav("-y.wav");
         return "-y.wav";
       },
       "-y_reversed.wav", true},
      {"a protocol-like name",
       [&] {
         wav("a:b.wav");
         return "a:b.wav";
       },
       "a:b_reversed.wav", true},
      // The copy has no extension, so ffmpeg cannot tell what to write; it
      // must not read standard input instead of the file.
      {"pipe:0",
       [&] {
         wav("pipe:0");
         return "pipe:0";
       },
       "", false},
      {"non-Latin letters",
       [&] {
         wav("песня 歌 ☃.wav");
         return "песня 歌 ☃.wav";
       },
       "песня 歌 ☃_reversed.wav", true},
      {"a 245-byte name, whose copy just fits",
       [&] {
         wav(std::string(241, 'n') + ".wav");
         return root / (std::string(241, 'n') + ".wav");
       },
       root / (std::string(241, 'n') + "_reversed.wav"), true},
      {"a 255-byte name, whose copy cannot exist",
       [&] {
         wav(std::string(251, 'n') + ".wav");
         return std::string(251, 'n') + ".wav";
       },
       "", false},
      {"a path close to PATH_MAX",
       [&] {
         const std::string folder = deep_folder(root / "deep", PATH_MAX - 12);
         wav(folder + "/a.wav");
         return folder + "/a.wav";
       },
       "", false},
      {"a folder",
       [&] {
         std::filesystem::create_directory("folder.wav");
         return "folder.wav";
       },
       "", false},
      {"a text file",
       [&] {
         testing::write_file("notes.wav", "not audio at all\n");
         return "notes.wav";
       },
       "", false},
      {"a video with sound",
       [&] {
         testing::run_command({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                               "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "clip.mp4"});
         return "clip.mp4";
       },
       "clip_reversed.mp4", true},
      {"an unreadable file",
       [&] {
         wav("locked.wav");
         chmod("locked.wav", 0);
         return root / "locked.wav";
       },
       "", false, true},
      {"a source in a read-only folder",
       [&] {
         std::filesystem::create_directory("read-only");
         wav("read-only/song.wav");
         chmod("read-only", 0555);
         return root / "read-only/song.wav";
       },
       "", false, true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file_path = c.make();
    const std::string folder = std::filesystem::path(file_path).parent_path().empty()
                                   ? root.path()
                                   : std::filesystem::path(file_path).parent_path().string();
    const bool is_file = std::filesystem::is_regular_file(file_path);
    const std::string before = is_file && !c.unprivileged ? read_file(file_path) : "";
    const std::set<std::string> entries_before = entries_of(folder);

    const auto boxes = reverse(file_path, c.unprivileged);

    ASSERT_EQ(boxes.size(), 1u);
    if (c.succeeds) {
      EXPECT_EQ(boxes[0], "info: Reversed audio saved as: " + c.copy);
      std::set<std::string> expected = entries_before;
      expected.insert(std::filesystem::path(c.copy).filename());
      EXPECT_EQ(entries_of(folder), expected);
      if (c.copy.ends_with(".wav")) {
        const auto copy = testing::read_wav(c.copy);
        ASSERT_TRUE(copy.has_value());
        EXPECT_TRUE(std::equal(copy->begin(), copy->end(), frames.rbegin(), frames.rend()));
      }
    } else {
      EXPECT_TRUE(boxes[0].starts_with("error: An error occurred: ffmpeg exited with status"))
          << boxes[0];
      EXPECT_EQ(entries_of(folder), entries_before);
    }
    if (is_file && !c.unprivileged) {
      EXPECT_EQ(read_file(file_path), before);
    }
    EXPECT_TRUE(no_child_left());
  }
}

// A source made to attack the tool, which then writes its copy as a
// decoder would: the copy is kept, and the box says under its success what
// the tool was refused, which a real ffmpeg never is.
TEST(ReverseAudioHostileSources, ASuccessSaysWhatTheToolWasRefused) {
  if (probe_sandbox_support().user_notification_error != 0) {
    GTEST_SKIP() << "refused calls are not sent to us on this kernel";
  }
  TempDir home;
  TempDir outside;
  ScopedWorkingDirectory working_directory(home.path());
  const testing::FirstOnPath stand_in(CHILD_PROBE);
  write_file("song.wav",
             "ONDREL_PROBE=try-then-copy\nONDREL_PROBE_OUTSIDE=" + outside.path() + "\n");

  EXPECT_EQ(reverse("song.wav"),
            std::vector<std::string>{
                "info: Reversed audio saved as: song_reversed.wav\n\nDuring the run ffmpeg was "
                "refused a file to write other than its copy and the system call mount, which "
                "Ondrel does not allow it; ffmpeg does not ask for that when it reads audio, so "
                "the source may be made to attack it."});
  EXPECT_EQ(read_file("song_reversed.wav"), "reversed audio\n");
  EXPECT_FALSE(std::filesystem::exists(outside / "authorized_keys"));
}

TEST(ReverseAudioHostileSources, DanglingLinkIsRefusedWithoutRunningTheTool) {
  TempDir root;
  symlink((root / "gone.wav").c_str(), (root / "link.wav").c_str());
  EXPECT_EQ(reverse(root / "link.wav"),
            std::vector<std::string>{"error: Selected file does not exist!"});
  EXPECT_EQ(entries_of(root.path()), std::set<std::string>{"link.wav"});
}

// ffmpeg asks before overwriting; with nobody to answer it must leave the
// old copy alone, and the user must hear that it failed.
TEST(ReverseAudioHostileSources, ExistingCopyIsKeptWhenNobodyCanAnswer) {
  TempDir root;
  testing::write_wav(root / "song.wav", testing::ramp(1000));
  testing::write_file(root / "song_reversed.wav", "precious");
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "standard input closed" : "standard input empty");
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (closed) {
      close(0);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      close(null);
    }
    const auto boxes = reverse(root / "song.wav");
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].starts_with("error: An error occurred: ffmpeg exited with status"))
        << boxes[0];
    EXPECT_EQ(read_file(root / "song_reversed.wav"), "precious");
  }
}

// Whatever stops ffmpeg, the error box says how far it got, in the words of
// the case, and nothing is left under the copy's name.
TEST(ReverseAudioHostileSources, TheErrorBoxSaysHowFarTheRunGot) {
  TempDir root;
  chmod(root.path().c_str(), 0755);  // for "nobody" too
  ScopedWorkingDirectory working_directory(root.path());
  const auto frames = testing::ramp(4410);
  const auto command = [](const std::string& source, const std::string& copy) {
    return "; the command was: ffmpeg -i " + source + " -filter_complex areverse " + copy;
  };
  // How the real ffmpeg ended, as the box says it: its status for the
  // error `code` (1 for any before ffmpeg 7), with the reason it printed
  // where the box shows one.
  const auto ended = [](int code, const std::string& reason = "") {
    return "ffmpeg exited with status " + std::to_string(testing::ffmpeg_status_for(code)) +
           (reason.empty() ? "" : " (" + reason + ")");
  };
  const auto never_began = [&](const std::string& source, const std::string& copy,
                               const std::string& how, const std::string& why = "") {
    return "error: An error occurred: " + how + " before it began the copy " + copy +
           (why.empty() ? "" : ": " + why) + command(source, copy);
  };
  const std::string invalid_data = "Invalid data found when processing input";
  // ffmpeg 5 reports a text file that it takes for MP3 as an invalid
  // argument, 7 as invalid data.
  const bool seven = testing::ffmpeg_exits_with_its_error();
  const struct Case {
    const char* what;
    std::function<void()> make;
    std::string source;
    std::string copy;
    std::string box;
    bool unprivileged = false;
  } cases[] = {
      {"a text file", [] { testing::write_file("notes.txt", "not audio\n"); }, "notes.txt",
       "notes_reversed.txt",
       never_began("notes.txt", "notes_reversed.txt", ended(kInvalidDataError, invalid_data))},
      {"a text file named as audio", [] { testing::write_file("text.mp3", "not audio\n"); },
       "text.mp3", "text_reversed.mp3",
       never_began(
           "text.mp3", "text_reversed.mp3",
           seven ? ended(kInvalidDataError, invalid_data) : ended(EINVAL, "Invalid argument"))},
      // It begins as an M3U list but is no HLS playlist: ffmpeg reads it as
      // MP3, as its name says, and fails on it as bare ffmpeg does. Nothing
      // was refused it.
      {"a text that begins like a playlist, named as audio",
       [] { testing::write_file("list.mp3", "#EXTM3U\n#EXTINF:2,x\nother.mp3\n"); }, "list.mp3",
       "list_reversed.mp3",
       never_began(
           "list.mp3", "list_reversed.mp3",
           seven ? ended(kInvalidDataError, invalid_data) : ended(EINVAL, "Invalid argument"))},
      {"audio under an extension ffmpeg does not know",
       [&] { testing::write_wav("tone.xyz", frames); }, "tone.xyz", "tone_reversed.xyz",
       never_began("tone.xyz", "tone_reversed.xyz", ended(EINVAL, "Invalid argument"))},
      {"a copy that exists already, nobody to answer",
       [&] {
         testing::write_wav("song.wav", frames);
         testing::write_file("song_reversed.wav", "precious");
       },
       "song.wav", "song_reversed.wav",
       // ffmpeg 7 ends with status 0 when it does not replace a file.
       never_began("song.wav", "song_reversed.wav",
                   "ffmpeg exited with status " + std::string(seven ? "0" : "1"),
                   "it exists already and was not replaced, as ffmpeg replaces a file only when "
                   "someone answers its question on a terminal; remove or rename it first, or "
                   "start Ondrel from a terminal, its errors shown there, to be asked")},
      {"a folder named as audio", [] { std::filesystem::create_directory("dir.wav"); }, "dir.wav",
       "dir_reversed.wav",
       never_began("dir.wav", "dir_reversed.wav", ended(EACCES),
                   "the source is a folder, not an audio file")},
      // Said of the source even though the copy exists too: ffmpeg reads the
      // source first, so that is where it stopped.
      {"an empty file, its copy there already",
       [] {
         testing::write_file("empty.wav", "");
         testing::write_file("empty_reversed.wav", "precious");
       },
       "empty.wav", "empty_reversed.wav",
       never_began("empty.wav", "empty_reversed.wav", ended(kInvalidDataError),
                   "the source is empty (0 bytes)")},
      {"a source the user may not read",
       [&] {
         testing::write_wav("private.wav", frames);
         chmod("private.wav", 0);
       },
       "private.wav", "private_reversed.wav",
       never_began("private.wav", "private_reversed.wav", ended(EACCES),
                   "the source cannot be read: Permission denied"),
       true},
      {"a name without an extension", [&] { testing::write_wav("recording", frames); }, "recording",
       "recording_reversed",
       never_began("recording", "recording_reversed", ended(EINVAL),
                   "the copy's name has no extension, from which ffmpeg picks "
                   "the format to write; rename the source to end in the extension of its format "
                   "(such as .wav or .mp3) and reverse it again")},
      {"a name of dots and an extension alone", [&] { testing::write_wav(".wav", frames); }, ".wav",
       ".wav_reversed",
       never_began(".wav", ".wav_reversed", ended(EINVAL),
                   "the copy's name has no extension, from which ffmpeg picks the format to "
                   "write: a name that begins with its only dot is all name; rename the source "
                   "to have a name before its extension (such as song.wav) and reverse it again")},
      {"a folder the user may not write to",
       [&] {
         std::filesystem::create_directory("locked");
         testing::write_wav("locked/song.wav", frames);
         chmod("locked", 0555);
       },
       "locked/song.wav", "locked/song_reversed.wav",
       "error: An error occurred: " + ended(EACCES) +
           " because the copy "
           "locked/song_reversed.wav could not be created: Permission denied; you may not write in "
           "that folder: copy the source to a folder of yours (such as your home folder) and "
           "reverse it there" +
           command("locked/song.wav", "locked/song_reversed.wav"),
       true},
      // A source whose name fits exactly leaves no room for "_reversed".
      {"a copy's name longer than the file system allows",
       [&] { testing::write_wav(std::string(250, 'n') + ".wav", frames); },
       std::string(250, 'n') + ".wav", std::string(250, 'n') + "_reversed.wav",
       "error: An error occurred: " + ended(ENAMETOOLONG) + " because the copy " +
           std::string(250, 'n') +
           "_reversed.wav could not be created: File name too long; the copy's name would be 263 "
           "bytes long, and its file system allows 255: rename the source to a shorter name and "
           "reverse it again" +
           command(std::string(250, 'n') + ".wav", std::string(250, 'n') + "_reversed.wav")},
      // ffmpeg reads the source by its content, and writes by the copy's
      // name: a playlist and its segments.
      {"an output of several files",
       [&] { testing::write_wav("clip.m3u8", testing::noise(2 * 44100)); }, "clip.m3u8",
       "clip_reversed.m3u8",
       "error: An error occurred: " + ended(EACCES) +
           " after it was refused a file other "
           "than the copy clip_reversed.m3u8: it may write its copy alone, so an output of several "
           "files (a playlist and its segments) cannot be written" +
           command("clip.m3u8", "clip_reversed.m3u8")},
      // A text file saved as .mp3 that names a private recording beside its
      // folder: ffmpeg follows playlists, whatever their name.
      {"a playlist that names another file",
       [&] {
         std::filesystem::create_directories("Music");
         std::filesystem::create_directories("Downloads");
         testing::write_wav("Music/memo.wav", frames);
         testing::run_command(
             {"ffmpeg", "-v", "error", "-i", "Music/memo.wav", "Music/private-voice-memo.mp3"});
         testing::write_file("Downloads/free ringtone.mp3",
                             "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2.0,\n"
                             "../Music/private-voice-memo.mp3\n#EXT-X-ENDLIST\n");
       },
       "Downloads/free ringtone.mp3", "Downloads/free ringtone_reversed.mp3",
       "error: An error occurred: " + ended(kInvalidDataError) +
           " after it was refused the files "
           "that its source names: the source is an HLS playlist, and ffmpeg may read its "
           "source alone; make one file of what it names first" +
           command("'Downloads/free ringtone.mp3'", "'Downloads/free ringtone_reversed.mp3'")},
      {"a tool that fails after it began writing",
       [&] {
         testing::write_wav("tone.wav", frames);
         std::filesystem::create_directory("bin");
         testing::write_file("bin/ffmpeg",
                             "#!/bin/sh\nfor copy in \"$@\"; do :; done\n"
                             "echo partial > \"$copy\"\nexit 1\n");
         chmod("bin/ffmpeg", 0755);
         setenv("PATH", (root / "bin:" + std::getenv("PATH")).c_str(), 1);
       },
       "tone.wav", "tone_reversed.wav",
       "error: An error occurred: ffmpeg exited with status 1 after it began writing the copy "
       "tone_reversed.wav; nothing was kept under that name" +
           command("tone.wav", "tone_reversed.wav")},
  };
  const std::string path = std::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unprivileged && geteuid() == 0 && getpwnam("nobody") == nullptr) continue;
    c.make();
    std::error_code no_such_name;  // a name too long for the file system
    const bool existed = std::filesystem::exists(c.copy, no_such_name);
    // Nobody is at the terminal to answer ffmpeg's question.
    const int saved_input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    const auto boxes = reverse(c.source, c.unprivileged);
    dup2(saved_input, 0);
    close(saved_input);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(std::filesystem::exists(c.copy, no_such_name), existed);
    if (existed) {
      EXPECT_EQ(read_file(c.copy), "precious");
    }
    EXPECT_TRUE(no_child_left());
  }
}

// A read-only medium, where the tests may mount one.
TEST(ReverseAudioHostileSources, AReadOnlyMediumIsNamedInTheErrorBox) {
  TempDir medium;
  testing::write_wav(medium / "song.wav", testing::ramp(4410));
  if (mount(medium.path().c_str(), medium.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, medium.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
          0) {
    const int error = errno;
    umount2(medium.path().c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot mount a read-only folder: " << std::strerror(error);
  }
  const auto boxes = reverse(medium / "song.wav");
  umount2(medium.path().c_str(), MNT_DETACH);
  EXPECT_EQ(boxes,
            std::vector<std::string>{
                "error: An error occurred: ffmpeg exited with status " +
                std::to_string(testing::ffmpeg_status_for(EROFS)) + " because the copy " +
                medium / "song_reversed.wav" +
                " could not be created: Read-only file system; nothing can be written on that "
                "disk (a CD, or a disk mounted read-only): copy the source to a folder of yours "
                "(such as your home folder) and reverse it there; the command was: ffmpeg -i " +
                medium / "song.wav" + " -filter_complex areverse " + medium / "song_reversed.wav"});
  EXPECT_EQ(entries_of(medium.path()), std::set<std::string>{"song.wav"});
}

}  // namespace
}  // namespace ondrel
