// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/streams/error_report.h"

#include <cerrno>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace ondrel {
namespace {

constexpr int kInvalidData = kInvalidDataError;
constexpr int kDemuxerNotFound = -0x4d4544f8;

// The statuses measured with ffmpeg 7.1: its error codes as exit() keeps
// them.
TEST(ErrorReport, ExitStatusIsTheNegatedCodesLowByte) {
  const struct {
    int code;
    int status;
  } cases[] = {{kInvalidData, 183}, {EROFS, 226}, {ENOMEM, 244},
               {ENOENT, 254},       {EPERM, 255}, {kDemuxerNotFound, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exit_status_for(c.code), c.status);
  }
}

// What ffmpeg 5.1 and 7.1 print as they fail, fed in pieces as a pipe or
// a terminal brings them.
TEST(ErrorReport, FindsTheErrorsALineEndsIn) {
  const struct {
    const char* name;
    std::string output;
    std::vector<int> reported;
  } cases[] = {
      {"5.1", "x.mp3: Invalid data found when processing input\n", {kInvalidData}},
      {"7.1",
       "[in#0 @ 0x5599] Error opening input: Invalid data found when processing input\r\n"
       "Error opening input file x.mp3.\n"
       "Error opening input files: Invalid data found when processing input\n",
       {kInvalidData}},
      {"the last reported comes last",
       "a: No such file or directory\nb: Invalid data found when processing input\n"
       "c: No such file or directory\n",
       {kInvalidData, ENOENT}},
      {"coloured on a terminal", "\x1b[1;31mx.mp3: Read-only file system\x1b[0m\n", {EROFS}},
      {"a tag, indented, is no report",
       "  Metadata:\n    title           : Cannot allocate memory\n",
       {}},
      {"the text must follow a colon and end the line",
       "Cannot allocate memory\nx: Cannot allocate memory, twice\nx:Cannot allocate memory\n",
       {}},
      {"a line not yet ended is not yet read", "x: End of file", {}},
      {"a long line keeps its end",
       std::string(100000, 'a') + ": Invalid data found when processing input\n",
       {kInvalidData}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t piece : {size_t{1}, size_t{7}, c.output.size()}) {
      ErrorReportWatch watch;
      for (size_t at = 0; at < c.output.size(); at += piece) {
        watch.feed(std::string_view(c.output).substr(at, piece));
      }
      EXPECT_EQ(watch.reported(), c.reported) << "in pieces of " << piece;
    }
  }
}

// A name the tool was given, and prints, may hold a line of its form: a
// line within a name is no report, a name within a line may be.
TEST(ErrorReport, ALineWithinANameIsNoReport) {
  const std::string name = "Voice memo\nre: Cannot allocate memory\n.wav";
  ErrorReportWatch watch;
  watch.not_reports_within({"ffmpeg", "-i", name});
  watch.feed("Input #0, wav, from '" + name + "':\n");
  EXPECT_EQ(watch.reported(), std::vector<int>{});
  watch.feed(name + ": Invalid data found when processing input\n");
  EXPECT_EQ(watch.reported(), std::vector<int>{kInvalidData});

  // A name that holds the end of a report of ffmpeg's does not hide it.
  const std::string padding(60, 'a');
  const std::string source = padding + "_reversed.wav: File too large" + padding + ".wav";
  ErrorReportWatch hidden;
  hidden.not_reports_within(
      {"ffmpeg", "-i", source,
       padding + "_reversed.wav: File too large" + padding + "_reversed.wav"});
  hidden.feed("Error writing trailer of ./" + padding + "_reversed.wav: File too large\n");
  EXPECT_EQ(hidden.reported(), std::vector<int>{EFBIG});

  // Nor does one whose last line, which ffmpeg ends with its own words,
  // is the end of such a line within a folder's name.
  const std::string copy = "/d/Q_reversed.m4a: File too large/x\nQ_reversed.m4a";
  ErrorReportWatch folder;
  folder.not_reports_within({"ffmpeg", "-i", "/d/Q_reversed.m4a: File too large/x\nQ.m4a", copy});
  folder.feed("Error writing trailer of " + copy + ": File too large\n");
  EXPECT_EQ(folder.reported(), std::vector<int>{EFBIG});
}

TEST(ErrorReport, TheReasonIsTheLastErrorItsStatusAgreesWith) {
  const struct {
    int status;
    std::vector<int> reported;
    const char* reason;
  } cases[] = {
      {1, {ENOENT, kInvalidData}, "Invalid data found when processing input"},
      {254, {ENOENT, kInvalidData}, "No such file or directory"},
      {183, {ENOMEM}, ""},
      {0, {kInvalidData}, ""},
      {8, {kDemuxerNotFound}, "Demuxer not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_for_status(c.status, c.reported), c.reason);
  }
}

}  // namespace
}  // namespace ondrel
