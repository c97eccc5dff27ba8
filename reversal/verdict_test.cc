// SPDX-License-Identifier: GPL-3.0-or-later
// Every verdict, from facts alone. What the facts are on a real machine (a
// full disk, a cgroup, a data limit under the real ffmpeg) is tried in
// reverse_audio_limits_test.cc.
#include "reversal/verdict.h"

#include <cerrno>
#include <csignal>
#include <functional>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "reversal/streams/error_report.h"

namespace ondrel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sizes here are binary, while the expected messages give decimal megabytes, so the numbers
// differ: 512 * kMiB is 536,870,912 bytes and is expected as "537 MB".
constexpr uint64_t kMiB = 1024 * 1024;

// How a run ended, held to the bounds of a real run.
ProcessEnd ended(ProcessEnd::Kind kind, int code) {
  // Only the kind and the code are given here. A case that assigns a fresh ended() to `f.end`
  // therefore drops what good_run() had set there, which is why those cases set `opens_served`
  // again.
  ProcessEnd end{kind, code};
  // Two of these bounds turn up in expected messages: the output bound, 67,108,864 bytes, as "67
  // MB", and the refusals bound as "(1000 times)". The `opens_served` here is a number, unlike the
  // flag of the same name in ProcessEnd itself.
  end.bounds = {.output = 64 * kMiB, .threads = 72, .refusals = 1000, .opens_served = 20000};
  return end;
}

// A run of the real ffmpeg that went well: status 0, the copy asked for
// and made, under limits, on a disk with room.
RunFacts good_run() {
  RunFacts facts;
  // The loop of EveryVerdict looks for the start of this command in each failure message, so a
  // change to the first three words has to be made there too.
  facts.command = {"ffmpeg", "-i", "song.wav", "-filter_complex", "areverse", "song_reversed.wav"};
  // This name is 17 bytes long, the number that the case of a name too long for its file system
  // expects in its message.
  facts.copy_path = "song_reversed.wav";
  facts.end = ended(ProcessEnd::Kind::kExited, 0);
  facts.end.opens_served = true;
  facts.end.reads_confined = true;
  facts.end.cpu_seconds = 0.5;
  // The file size limit lies 100 MiB below the free space. The messages derive from that pair:
  // 1,048,576,000 bytes free reads "1.0 GB", and the 104,857,600 bytes kept back read "105 MB".
  facts.limits = {.data = 512 * kMiB,
                  .file_size = 900 * kMiB,
                  .disk_free = 1000 * kMiB,
                  .cpu_seconds = 572,
                  .file_size_inherited = false};
  // `asked` is true and the other fields of the report keep their defaults, so a case of a failed
  // open or a lost name has to set just the one error.
  facts.copy = {.report = {.asked = true},
                .existed = false,
                .size = 10 * kMiB,
                .disk_full = false,
                .name_max = 255};
  return facts;
}

// One row of the table: `change` turns the facts of good_run() into those of the case, so a row
// shows just what differs from a run that went well.
struct Case {
  const char* name;
  std::function<void(RunFacts&)> change;
  // This also chooses where `says` is looked for: in Verdict::refusals for a good run, in
  // Verdict::failure otherwise.
  bool good;
  // What the box must say, and must not.
  std::vector<const char*> says;
  // Read for failures alone; the loop moves on from a good case before it gets to these.
  std::vector<const char*> never_says;
};

// Neighbouring rows often differ in a single fact, one on each side of a decision. When a rule in
// judge() changes, look at the rows around the one that fails as well, since they hold the other
// side.
TEST(Judge, EveryVerdict) {
  const Case cases[] = {
      {"a good copy", [](RunFacts&) {}, true, {}, {}},
      {"a good copy from a tool that was refused a write and a call",
       [](RunFacts& f) {
         // A refusal does not spoil a good copy; it is told in `refusals`. Of the two calls the
         // expected text names ptrace, the first in the list.
         f.end.refused = {
             .other_file_written = true, .calls = {"ptrace", "mount"}, .too_many = false};
       },
       true,
       {"ffmpeg was refused a file to write other than its copy and the system call ptrace",
        "the source may be made to attack it"},
       {}},
      {"a good copy that the tool wrote itself, where its opens were not ours",
       [](RunFacts& f) {
         // With `opens_served` false, `asked` being false does not show that the copy is missing,
         // so the run stays good. The last row of the table has `asked` false with `opens_served`
         // still true, and there it is a failure.
         f.end.opens_served = false;
         f.copy.report.asked = false;
       },
       true,
       {},
       {}},
      {"a good copy near the data limit: the tool said nothing of memory",
       [](RunFacts& f) { f.limits.data = 186 * kMiB; },
       true,
       {},
       {}},
      {"a report of failed allocations without a data limit is the tool's own affair",
       [](RunFacts& f) {
         // Without a data limit, an ENOMEM in the tool's messages does not turn status 0 into a
         // failure.
         f.limits.data = RLIM_INFINITY;
         f.end.reported_errors = {ENOMEM};
       },
       true,
       {},
       {}},
      {"a good copy on a file system that reports no size",
       [](RunFacts& f) {
         // With no limit and no known free space, the copy's 10 MiB must not be taken for a copy
         // that reached its room.
         f.limits.file_size = RLIM_INFINITY;
         f.limits.disk_free = kUnlimited;
       },
       true,
       {},
       {}},
      {"a copy cut short under the data limit, with status 0",
       [](RunFacts& f) {
         // Two facts together make this a failure despite status 0: the reported ENOMEM and a peak
         // of 500 MiB under a limit of 512 MiB. The next row keeps the report but has a peak of 40
         // MiB, and is good; the rows leave open where between the two the line is drawn.
         f.end.reported_errors = {ENOMEM};
         f.end.peak_memory = 500 * kMiB;
       },
       false,
       {"ffmpeg ran out of memory and exited with status 0: it could use at most 537 MB",
        "nothing was kept under the name song_reversed.wav"},
       {}},
      // A tag's key is printed as it is, newlines and all.
      {"a line of that form from a tag's key, with status 0, far from the limit",
       [](RunFacts& f) {
         // Messages alone do not condemn a run that ended with status 0: the peak is far below the
         // limit and `disk_full` is still false, so neither ENOMEM nor ENOSPC is borne out by a
         // measurement.
         f.end.reported_errors = {ENOMEM, ENOSPC};
         f.end.peak_memory = 40 * kMiB;
       },
       true,
       {},
       {}},
      {"ffmpeg 5's failure whose last error it gave was a failed allocation",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kExited, 1);
         f.end.opens_served = true;
         // The order matters. Status 1 does not tell which error it stands for, so the last one
         // reported is taken as the reason: ENOMEM here, and EACCES in the next row, where ENOMEM
         // comes first.
         f.end.reported_errors = {kInvalidDataError, ENOMEM};
       },
       false,
       {"ffmpeg ran out of memory and exited with status 1 (Cannot allocate memory)"},
       {"Invalid data"}},
      {"ffmpeg 5's failure for another error, after a failed allocation it got past",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kExited, 1);
         f.end.opens_served = true;
         f.end.reported_errors = {ENOMEM, EACCES};
       },
       false,
       {"exited with status 1 (Permission denied)"},
       {"ran out of memory"}},
      {"ffmpeg 7's status for a failed allocation, whatever it printed",
       [](RunFacts& f) {
         // The status is the error's number taken from 256: ENOMEM is 12 on Linux, which gives
         // 244. It is enough by itself, with nothing reported and no peak set.
         f.end = ended(ProcessEnd::Kind::kExited, exit_status_for(ENOMEM));
         f.end.opens_served = true;
       },
       false,
       {"ffmpeg ran out of memory and exited with status 244: it could use at most 537 MB"},
       {"signal"}},
      {"ffmpeg 7's status for EAGAIN, when a thread found no memory, after it said so",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kExited, exit_status_for(EAGAIN));
         f.end.opens_served = true;
         // EAGAIN is 11, so the status is 245 and its text is the one in brackets. The ENOMEM
         // reported before it is what makes this a lack of memory; the next row leaves it out and
         // must not mention memory.
         f.end.reported_errors = {ENOMEM, EAGAIN};
       },
       false,
       {"ffmpeg ran out of memory and exited with status 245 (Resource temporarily unavailable)"},
       {}},
      {"ffmpeg 7's status for EAGAIN alone",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kExited, exit_status_for(EAGAIN));
         f.end.opens_served = true;
         f.end.reported_errors = {EAGAIN};
       },
       false,
       {"exited with status 245 (Resource temporarily unavailable)"},
       {"memory"}},
      {"stopped on the terminal, and ended by ffmpeg itself",
       [](RunFacts& f) {
         // 255 is also what a negated EPERM would give, 256 - 1. The expected text has its
         // semicolon right after the number, so no such reason may be added when the user stopped
         // the run.
         f.end = ended(ProcessEnd::Kind::kExited, 255);
         f.end.opens_served = true;
         f.end.stopped_by_user = true;
       },
       false,
       {"was stopped on the terminal before it finished (q or Ctrl+C); it exited with status 255;"},
       {}},
      {"stopped on the terminal, and ended by us",
       [](RunFacts& f) {
         // A SIGKILL without `killed_by_kernel` is told as Ondrel's own act, with the user's stop
         // still given as the cause.
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.stopped_by_user = true;
       },
       false,
       {"(q or Ctrl+C); Ondrel then ended it with signal 9 (Killed);"},
       {}},
      {"another file took the copy's name",
       [](RunFacts& f) { f.copy.report.keep_error = EEXIST; },
       false,
       {"another file took the name song_reversed.wav during the run; it exited with status 0;"},
       {}},
      {"the kernel's out-of-memory killer",
       [](RunFacts& f) {
         // Being killed by the kernel and a rise in memory kills together point to the
         // out-of-memory killer. The two rows after this one show that neither fact is enough
         // alone.
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.killed_by_kernel = true;
         f.end.memory_kills_rose = true;
       },
       false,
       {"ffmpeg ran out of memory and was ended by signal 9 (Killed)"},
       {"status"}},
      {"the processor time limit",
       [](RunFacts& f) {
         // Processor time is weighed before memory: 571.5 of 572 seconds counts as the limit
         // reached, even though the count of memory kills rose as well.
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.killed_by_kernel = true;
         f.end.memory_kills_rose = true;  // someone else's, meanwhile
         f.end.cpu_seconds = 571.5;
       },
       false,
       {"used all the processor time it could use, 572 seconds"},
       {"memory"}},
      {"a SIGKILL of the kernel's for neither",
       [](RunFacts& f) {
         // No memory kills and 3 of 572 seconds used: the message gives the signal and how far the
         // copy had got, and must not guess at a cause.
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.killed_by_kernel = true;
         f.end.cpu_seconds = 3;
       },
       false,
       {"ffmpeg was ended by signal 9 (Killed) after it began writing the copy"},
       {"memory", "processor"}},
      {"a tool that never stopped writing messages",
       [](RunFacts& f) {
         // The size in the message comes from the output bound that ended() sets, not from a count
         // of what was written.
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.wrote_too_much = true;
       },
       false,
       {"was ended after it wrote more than 67 MB of messages",
        "; Ondrel ended it with signal 9 (Killed)"},
       {}},
      {"a run that took far too long",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         f.end.out_of_time = true;
         // good_run() sets no limit on elapsed time, so the case has to; 600 seconds is expected
         // as "10 minutes".
         f.limits.seconds = 600;
       },
       false,
       {"was ended after it ran for 10 minutes, far longer than reversing",
        "; Ondrel ended it with signal 9 (Killed)"},
       {}},
      {"a copy that reached the disk's limit",
       [](RunFacts& f) {
         // The copy is exactly as large as the limit, since a file cannot grow past it; reaching
         // it is the sign, not exceeding it.
         f.copy.size = 900 * kMiB;
         f.end.reported_errors = {EFBIG};
       },
       false,
       {"it grew past the room Ondrel lets it take on that disk, where 1.0 GB was free and Ondrel "
        "keeps 105 MB of that"},
       {}},
      {"a copy that reached the limit we were started with",
       [](RunFacts& f) {
         // Size and limit are equal again, but the limit was inherited, so the advice is about
         // ulimit and the message must not speak of the disk.
         f.limits.file_size = kMiB;
         f.limits.file_size_inherited = true;
         f.copy.size = kMiB;
         f.end.reported_errors = {EFBIG};
       },
       false,
       {"(ulimit -f), 1.0 MB", "start Ondrel without that limit"},
       {"disk"}},
      {"a copy exactly as large as the limit we were started with, written whole",
       [](RunFacts& f) {
         // An inherited limit may happen to equal the size of a whole copy, so reaching it is a
         // failure only if the tool reported EFBIG as well. The next row has Ondrel's own limit,
         // where the size alone is enough.
         f.limits.file_size_inherited = true;
         f.copy.size = f.limits.file_size;
       },
       true,
       {},
       {}},
      {"a copy at our own limit grew past its room, whatever the tool said",
       [](RunFacts& f) { f.copy.size = f.limits.file_size; },
       false,
       {"it grew past the room Ondrel lets it take on that disk"},
       {}},
      {"a disk that other programs nearly filled after the copy was whole",
       [](RunFacts& f) { f.limits.disk_free = 0; },
       true,
       {},
       {}},
      {"a disk that became full, whatever the status",
       [](RunFacts& f) {
         // Here the measurement agrees with the report, so even status 0 is a failure. Compare the
         // row above, where no space is left but `disk_full` is false, and the copy is good.
         f.end.reported_errors = {ENOSPC};
         f.copy.disk_full = true;
       },
       false,
       {"its disk became full (No space left on device); it exited with status 0;",
        "make room on that disk"},
       {}},
      {"a full disk that the tool never wrote to is not its fault",
       [](RunFacts& f) {
         // The copy was not begun, so its disk is not to be blamed. The tool's own words, "No
         // space left on device", do not contain "disk" and may still appear.
         f.end.reported_errors = {ENOSPC};
         f.copy.report.asked = false;
         f.end.code = 1;
       },
       false,
       {"before it began the copy"},
       {"disk"}},
      {"the user declined to replace the copy",
       [](RunFacts& f) {
         // This row and the next differ in `declined_replacing` alone: a user who said no is told
         // so, and one who could not be asked is told how to be.
         f.end.code = 1;
         f.end.declined_replacing = true;
         f.copy.report.asked = false;
         f.copy.existed = true;
       },
       false,
       {"it exists already, and you chose not to replace it"},
       {"to be asked"}},
      {"nobody could be asked whether to replace the copy",
       [](RunFacts& f) {
         f.end.code = 1;
         f.copy.report.asked = false;
         f.copy.existed = true;
       },
       false,
       {"start Ondrel from a terminal, its errors shown there, to be asked"},
       {}},
      {"a folder the user may not write in",
       [](RunFacts& f) {
         f.end.code = 1;
         // `asked` stays true: the tool did ask for the copy, and opening it is what failed. The
         // error of that open gives both the reason and the advice.
         f.copy.report.open_error = EACCES;
       },
       false,
       {"could not be created: Permission denied; you may not write in that folder"},
       {}},
      {"a copy's name too long for its file system",
       [](RunFacts& f) {
         f.end.code = 1;
         // The verdict rests on the error of the open, not on comparing lengths: 17 bytes would
         // fit in 255, and the message reports both numbers as they stand.
         f.copy.report.open_error = ENAMETOOLONG;
       },
       false,
       {"the copy's name would be 17 bytes long, and its file system allows 255: rename the "
        "source to a shorter name"},
       {}},
      {"another file took the copy's name",
       [](RunFacts& f) { f.copy.report.keep_error = EEXIST; },
       false,
       {"another file took the name song_reversed.wav during the run"},
       {}},
      {"stopped on the terminal",
       [](RunFacts& f) { f.end.stopped_by_user = true; },
       false,
       {"was stopped on the terminal before it finished"},
       {}},
      {"no ffmpeg on PATH",
       [](RunFacts& f) { f.end = ended(ProcessEnd::Kind::kNotStarted, ENOENT); },
       false,
       {"install ffmpeg (the package ffmpeg)"},
       {}},
      {"a loop on a refused call",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         // The count in the message is the refusals bound from ended(). With a call listed the
         // message names it; the next row lists none and must use general words.
         f.end.refused = {.other_file_written = false, .calls = {"pause"}, .too_many = true};
       },
       false,
       {"kept asking for the system call pause, which it may not make (1000 times)"},
       {}},
      {"a loop on an open that fails, such as of a missing file",
       [](RunFacts& f) {
         f.end = ended(ProcessEnd::Kind::kSignaled, SIGKILL);
         f.end.opens_served = true;
         // Nothing was refused for writing, so the message must not speak of files to write.
         f.end.refused = {.other_file_written = false, .calls = {}, .too_many = true};
       },
       false,
       {"kept asking for files that it could not have (1000 times)"},
       {"files to write"}},
      {"a playlist that names other files",
       [](RunFacts& f) {
         f.end.code = 1;
         f.copy.report.asked = false;
         // The text is put into the message as it is, article included, so it has to read well
         // after "the source is".
         f.source.list_kind = "an HLS playlist";
       },
       false,
       {"the source is an HLS playlist"},
       {}},
      {"a folder for a source, where the tool's opens were not ours",
       [](RunFacts& f) {
         f.end.code = 1;
         // Where the opens were not served, the message does not say whether the copy was begun;
         // the cause follows straight after the status.
         f.end.opens_served = false;
         f.source.is_folder = true;
       },
       false,
       {"ffmpeg exited with status 1: the source is a folder"},
       {}},
      {"status 0 without the copy",
       [](RunFacts& f) { f.copy.report.asked = false; },
       false,
       {"exited with status 0 without writing the copy song_reversed.wav"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that no change carries over into the next.
    RunFacts facts = good_run();
    c.change(facts);
    const Verdict verdict = judge(facts);
    EXPECT_EQ(verdict.good, c.good);
    if (c.good) {
      EXPECT_EQ(verdict.failure, "");
      // What a good run was refused, if anything, follows its success.
      if (c.says.empty()) {
        // An empty `says` on a good case is itself a check: nothing may be said of refusals.
        EXPECT_EQ(verdict.refusals, "");
      }
      for (const char* text : c.says) EXPECT_THAT(verdict.refusals, HasSubstr(text));
      continue;
    }
    for (const char* text : c.says) EXPECT_THAT(verdict.failure, HasSubstr(text));
    for (const char* text : c.never_says) EXPECT_THAT(verdict.failure, Not(HasSubstr(text)));
    // Common to all failures, so it is checked here and not in the rows. It stops after the third
    // word, which leaves the rest of the command line free.
    EXPECT_THAT(verdict.failure, HasSubstr("; the command was: ffmpeg -i song.wav"));
  }
}

// A status of 0 is success to whoever reads the box; where the verdict is
// failure all the same, the box says why, and names the status as every
// error box names how ffmpeg ended.
TEST(Judge, StatusZeroIsNeverShownAsAFailureWithoutItsReason) {
  // None of these changes touches `end.kind` or `end.code`, so each run has still exited with 0
  // and the failure must come from another fact.
  const std::function<void(RunFacts&)> failures_with_status_zero[] = {
      [](RunFacts& f) {
        f.end.reported_errors = {ENOMEM};
        // The peak is set to the limit itself, so the case holds wherever judge() draws its line
        // below it.
        f.end.peak_memory = f.limits.data;
      },
      [](RunFacts& f) {
        f.copy.size = f.limits.file_size;
        // The size alone would do for a limit of Ondrel's own; the report adds what a real tool
        // would say.
        f.end.reported_errors = {EFBIG};
      },
      [](RunFacts& f) {
        f.end.reported_errors = {ENOSPC};
        f.copy.disk_full = true;
      },
      [](RunFacts& f) { f.copy.report.keep_error = EIO; },
      [](RunFacts& f) { f.end.stopped_by_user = true; },
  };
  for (const auto& change : failures_with_status_zero) {
    RunFacts facts = good_run();
    change(facts);
    const Verdict verdict = judge(facts);
    EXPECT_FALSE(verdict.good);
    // The wording of the causes is left to the table above; this asks only that the status is
    // named beside them.
    EXPECT_THAT(verdict.failure, HasSubstr("exited with status 0"));
  }
}

// How ffmpeg ended, as 5.1 and 7.1 end: 5.1 exits with 1 whatever the
// error, 7.1 with the error's code negated (183 for invalid data, 226 for
// a read-only file system, 244 for no memory, 254 for a missing file). The
// box names the status and the reason it printed where the status agrees;
// a refused call only where the tool gave no reason of its own.
TEST(Judge, NamesHowFfmpegEndedAndWhy) {
  constexpr int kInvalidData = kInvalidDataError;
  // Unlike the rows of EveryVerdict, these are plain values: the loop puts them into the same few
  // facts, and all of them are failures.
  const struct {
    const char* name;
    ProcessEnd::Kind kind;
    int code;
    // In the order printed. A status other than 1 picks the error that agrees with it, wherever it
    // stands: 254 is 256 - 2, so ENOENT is chosen though invalid data came later. If none agrees,
    // as with 183 and ENOMEM, no reason is shown.
    std::vector<int> reported;
    // Named in the message when the tool gave no reason of its own, or when its reason is the
    // refusal: 218 is 256 - 38, ENOSYS, the error of a call that is not there.
    std::vector<std::string> refused;
    std::vector<const char*> says;
    std::vector<const char*> never_says;
  } cases[] = {
      {"5.1: a text file",
       ProcessEnd::Kind::kExited,
       1,
       {kInvalidData},
       {},
       {"ffmpeg exited with status 1 (Invalid data found when processing input) before it began "
        "the copy song_reversed.wav; the command was"},
       {"signal", "refused", "could not read the source as audio"}},
      {"7.1: a text file",
       ProcessEnd::Kind::kExited,
       183,
       {kInvalidData},
       {},
       {"ffmpeg exited with status 183 (Invalid data found when processing input) before"},
       {"signal", "refused"}},
      {"7.1: a read-only file system",
       ProcessEnd::Kind::kExited,
       226,
       {EROFS},
       {},
       {"exited with status 226 (Read-only file system)"},
       {"signal"}},
      {"7.1: no memory",
       ProcessEnd::Kind::kExited,
       244,
       {ENOENT, ENOMEM},
       {},
       {"exited with status 244 (Cannot allocate memory)"},
       {"signal", "No such file"}},
      {"7.1: a missing file, after another error it printed",
       ProcessEnd::Kind::kExited,
       254,
       {ENOENT, kInvalidData},
       {},
       {"exited with status 254 (No such file or directory)"},
       {"Invalid data"}},
      {"a text in its output that its status does not agree with is not its reason",
       ProcessEnd::Kind::kExited,
       183,
       {ENOMEM},
       {},
       {"exited with status 183 before it began the copy song_reversed.wav: it could not read the "
        "source as audio"},
       {"Cannot allocate memory"}},
      {"a signal",
       ProcessEnd::Kind::kSignaled,
       SIGSEGV,
       {kInvalidData},
       {},
       {"was ended by signal 11 (Segmentation fault)"},
       {"Invalid data", "status"}},
      {"a refusal, then a status and a reason of its own",
       ProcessEnd::Kind::kExited,
       183,
       {kInvalidData},
       {"mmap"},
       {"exited with status 183 (Invalid data found when processing input)"},
       {"refused", "mmap", "signal"}},
      {"a refusal, then a status and no reason",
       ProcessEnd::Kind::kExited,
       1,
       {},
       {"mmap"},
       {"ffmpeg exited with status 1 after it was refused the system call mmap"},
       {"signal"}},
      {"a refusal, then the refusal itself as its reason",
       ProcessEnd::Kind::kExited,
       218,
       {ENOSYS},
       {"eventfd2"},
       {"ffmpeg exited with status 218 (Function not implemented) after it was refused the "
        "system call eventfd2"},
       {}},
      {"a signal says nothing of the source",
       ProcessEnd::Kind::kSignaled,
       SIGKILL,
       {},
       {},
       {"ffmpeg was ended by signal 9 (Killed) before it began the copy song_reversed.wav; the "
        "command was"},
       {"could not read the source"}},
      {"a refusal, then a signal",
       ProcessEnd::Kind::kSignaled,
       SIGABRT,
       {},
       {"mmap"},
       {"was ended by signal 6 (Aborted) after it was refused the system call mmap"},
       {"status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFacts facts = good_run();
    // Set field by field and not through ended(), so that `opens_served` and the rest of
    // good_run() stay as they were.
    facts.end.kind = c.kind;
    facts.end.code = c.code;
    facts.end.reported_errors = c.reported;
    facts.end.refused.calls = c.refused;
    // Every run here ends before the copy is begun, which lets the messages say so and, where
    // nothing better is known, blame the source.
    facts.copy.report.asked = false;
    const Verdict verdict = judge(facts);
    EXPECT_FALSE(verdict.good);
    for (const char* text : c.says) EXPECT_THAT(verdict.failure, HasSubstr(text));
    for (const char* text : c.never_says) EXPECT_THAT(verdict.failure, Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace ondrel
