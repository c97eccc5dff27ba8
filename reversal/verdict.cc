// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/verdict.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "reversal/reversed_path.h"
#include "reversal/streams/error_report.h"

namespace ondrel {
namespace {

// ffmpeg picks the format it writes from the copy's extension, named by the
// copy's own rule. "recording" gives "recording_reversed", which has none,
// and ffmpeg stops before it writes anything; so does a lone ".".
bool has_extension(const std::string& copy_path) {
  return extension_of(std::string_view(copy_path).substr(copy_path.rfind('/') + 1)).size() > 1;
}

// Why ffmpeg cannot have made the copy, where we can see it ourselves: the
// source is a folder, cannot be read or is empty, or the copy's name gives
// ffmpeg no format. Empty where only ffmpeg's own report could tell.
std::string certain_cause(const SourceFacts& source, const std::string& copy_path) {
  if (source.is_folder) return "the source is a folder, not an audio file";
  if (source.read_error != 0) {
    return std::string("the source cannot be read: ") + std::strerror(source.read_error);
  }
  if (source.empty) return "the source is empty (0 bytes)";
  if (!has_extension(copy_path)) {
    // ".wav" is a name of a dot and three letters: no extension.
    const std::string name = copy_path.substr(copy_path.rfind('/') + 1);
    if (name.starts_with('.')) {
      return "the copy's name has no extension, from which ffmpeg picks the format to write: "
             "a name that begins with its only dot is all name; rename the source to have a "
             "name before its extension (such as song.wav) and reverse it again";
    }
    return "the copy's name has no extension, from which ffmpeg picks the format to write; "
           "rename the source to end in the extension of its format (such as .wav or .mp3) and "
           "reverse it again";
  }
  return "";
}

// What the user can do about a copy that could not be created, after
// "; ", or "" where we know nothing better than the error.
std::string what_to_do_when_not_created(int error, const std::string& copy_path, long name_max) {
  if (error == EACCES || error == EPERM) {
    return "; you may not write in that folder: copy the source to a folder of yours (such as "
           "your home folder) and reverse it there";
  }
  if (error == EROFS) {
    return "; nothing can be written on that disk (a CD, or a disk mounted read-only): copy the "
           "source to a folder of yours (such as your home folder) and reverse it there";
  }
  if (error == ENAMETOOLONG) {
    const std::string name = copy_path.substr(copy_path.rfind('/') + 1);
    const std::string limit = name_max > 0 ? " would be " + std::to_string(name.size()) +
                                                 " bytes long, and its file system allows " +
                                                 std::to_string(name_max)
                                           : " is too long for its file system";
    return "; the copy's name" + limit +
           ": rename the source to a shorter name and reverse it again";
  }
  return "";
}

// Where its processor time limit ended it: the kernel's SIGKILL at the hard
// limit, with the time used up (as counted in whole seconds).
bool ran_out_of_processor_time(const ProcessEnd& end, const RunLimits& limits) {
  return end.killed_by_kernel && limits.cpu_seconds != RLIM_INFINITY &&
         end.cpu_seconds + 1 >= static_cast<double>(limits.cpu_seconds);
}

// Whether ffmpeg said itself that an allocation failed: its exit status
// says so (ffmpeg 7 ends with ENOMEM's code), or a line of its own ends in
// ENOMEM's text (error_report.h) and it ended with success, its copy cut
// short; with EAGAIN's code (ffmpeg 7, when a thread it starts finds no
// memory left); or with 1 (ffmpeg 5's status for any error), ENOMEM the
// last error it gave. Never a text that merely passes by in its output:
// it prints the source's tags and name too.
bool reported_no_memory(const ProcessEnd& end, const RunLimits& limits) {
  if (end.kind != ProcessEnd::Kind::kExited) return false;
  if (end.code == exit_status_for(ENOMEM)) return true;
  const std::vector<int>& reported = end.reported_errors;
  const bool said_so = std::find(reported.begin(), reported.end(), ENOMEM) != reported.end();
  // With status 0 the line alone would overrule its success, and a tag's
  // key may hold a line of that form: it counts where the tool held at
  // least half the memory it could, as one near its limit does (what it
  // reversed is resident).
  if (end.code == 0) return said_so && end.peak_memory >= limits.data / 2;
  if (end.code == exit_status_for(EAGAIN)) return said_so;
  return end.code == 1 && !reported.empty() && reported.back() == ENOMEM;
}

// Whether the tool reported the error `code` on its own (error_report.h).
bool reported(const ProcessEnd& end, int code) {
  return std::find(end.reported_errors.begin(), end.reported_errors.end(), code) !=
         end.reported_errors.end();
}

// The copy grew to its file size limit: past the room that Ondrel gives
// it, which its size alone shows (the limit is one byte past the room); or
// to the limit we were started with, where a write also failed there
// ("File too large"), since a copy as large as that limit may have fitted.
bool reached_its_size_limit(const RunFacts& facts) {
  const RunLimits& limits = facts.limits;
  return facts.copy.report.asked && limits.file_size != RLIM_INFINITY &&
         facts.copy.size >= limits.file_size &&
         (!limits.file_size_inherited || reported(facts.end, EFBIG));
}

// A write of its copy failed for want of room ("No space left on device"),
// which ffmpeg reports whatever its status; the copy is the one file it
// writes. Free space alone says nothing (another program may have taken
// room since), and a tag's key may hold a line of that form: with status
// 0, which the line would overrule, the disk must also still be full.
bool ran_out_of_disk(const RunFacts& facts) {
  const ProcessEnd& end = facts.end;
  const bool succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0;
  return facts.copy.report.asked && reported(end, ENOSPC) && (!succeeded || facts.copy.disk_full);
}

// The reason the tool gave for its exit status, where it printed one
// that the status agrees with.
std::string tool_reason(const ProcessEnd& end) {
  if (end.kind != ProcessEnd::Kind::kExited) return "";
  return reason_for_status(end.code, end.reported_errors);
}

// How it ended, with its own reason: "exited with status 183 (Invalid data
// found when processing input)"; without it where we can see a surer cause
// ourselves, which ffmpeg 5's reason (any error gave status 1) may not
// match ("Permission denied" for a folder). Where the box names the cause
// that we saw (a copy that could not be made, a file it was refused), it
// says how the tool ended without the reason, which would repeat it.
std::string how_it_ended(const RunFacts& facts) {
  const std::string reason =
      certain_cause(facts.source, facts.copy_path).empty() ? tool_reason(facts.end) : "";
  return describe(facts.end) + (reason.empty() ? "" : " (" + reason + ")");
}

std::string describe_failure(const RunFacts& facts) {
  const std::vector<std::string>& cmd = facts.command;
  const ProcessEnd& end = facts.end;
  const RunLimits& limits = facts.limits;
  const CopyReport& copy = facts.copy.report;
  const std::string& copy_path = facts.copy_path;
  const std::string command = "; the command was: " + shell_quoted(cmd);
  const std::string tool = cmd[0] + " ";
  const std::string nothing_kept =
      end.opens_served ? "; nothing was kept under the name " + copy_path : "";
  // How it ended, for a box whose cause is another: a status of 0 too,
  // which the cause then explains.
  const std::string it_ended = "; it " + how_it_ended(facts);
  // For a run that `who` ended (with SIGKILL), unless it had ended first.
  const auto ended_by = [&](const std::string& who) {
    const bool killed = end.kind == ProcessEnd::Kind::kSignaled && end.code == SIGKILL;
    return killed ? "; " + who + " ended it with signal 9 (Killed)" : it_ended;
  };
  if (end.stopped_by_user) {
    // We end it once the user has asked it to stop, if it has not ended.
    return tool + "was stopped on the terminal before it finished (q or Ctrl+C)" +
           ended_by("Ondrel then") + nothing_kept + command;
  }
  if (end.kind == ProcessEnd::Kind::kNotStarted) {
    if (end.code == ENOENT) {
      return tool + describe(end) + ": there is no program named " + cmd[0] +
             " on PATH; install ffmpeg (the package ffmpeg) and try again" + command;
    }
    return tool + describe(end) + command;
  }
  if (end.refused.too_many) {
    const std::string what =
        end.refused.calls.empty()
            ? (end.refused.other_file_written ? "files to write" : "files that it could not have")
        : end.refused.calls.front() == "clone" && end.refused.threads_past_bound
            ? "more threads than it may start, " + std::to_string(end.bounds.threads)
            : "the system call " + end.refused.calls.front() + ", which it may not make";
    return tool + "was ended because it kept asking for " + what + " (" +
           std::to_string(end.bounds.refusals) + " times), which " + cmd[0] +
           " never does when it reads audio; the source may be made to attack it" +
           ended_by("Ondrel") + nothing_kept + command;
  }
  if (end.refused.too_many_opens) {
    return tool + "was ended because it kept asking Ondrel to open files (" +
           std::to_string(end.bounds.opens_served) + " times), about a hundred times as often as " +
           cmd[0] + " does in a run; the source may be made to keep Ondrel busy" +
           ended_by("Ondrel") + nothing_kept + command;
  }
  if (ran_out_of_processor_time(end, limits)) {
    return tool + "was ended after it used all the processor time it could use, " +
           std::to_string(limits.cpu_seconds) +
           " seconds; reversing takes about a second of it for each minute of audio, so the "
           "source may be made to keep it busy" +
           ended_by("the kernel") + nothing_kept + command;
  }
  if (end.wrote_too_much) {
    return tool + "was ended after it wrote more than " + describe_size(end.bounds.output) +
           " of messages, far more than " + cmd[0] +
           " writes even about a badly damaged source; the source may be made to fill your "
           "disk with them" +
           ended_by("Ondrel") + nothing_kept + command;
  }
  if (end.out_of_time) {
    const rlim_t seconds = limits.seconds;
    const std::string how_long = seconds % 60 == 0 && seconds >= 120
                                     ? std::to_string(seconds / 60) + " minutes"
                                     : std::to_string(seconds) + " seconds";
    return tool + "was ended after it ran for " + how_long +
           ", far longer than reversing a source of this size takes; it was stopped, waiting for "
           "something that never came (a disk that stopped answering), or the source may be "
           "made to keep it waiting" +
           ended_by("Ondrel") + nothing_kept + command;
  }
  if (ran_out_of_memory(end, limits)) {
    const std::string ended = " and " + how_it_ended(facts);
    const std::string could_use =
        limits.data == RLIM_INFINITY
            ? ""
            : "it could use at most " + describe_size(limits.data) + ", and ";
    // Measured: an hour of 44.1 kHz stereo MP3 peaks at 1.43 GiB, of WAV at 806 MiB.
    return tool + "ran out of memory" + ended + ": " + could_use +
           "reversing holds the whole decoded audio in memory: for each hour of stereo audio, "
           "about 0.8 GB from a WAV and 1.5 GB from an MP3" +
           nothing_kept + command;
  }
  const bool too_large = reached_its_size_limit(facts);
  if (too_large && limits.file_size_inherited) {
    return tool + "could not finish the copy " + copy_path +
           ": it reached the largest file that Ondrel was started with leave to write (ulimit "
           "-f), " +
           describe_size(limits.file_size) + it_ended +
           "; nothing was kept under that name; start Ondrel without that limit" + command;
  }
  if (too_large) {
    return tool + "could not finish the copy " + copy_path +
           ": it grew past the room Ondrel lets it take on that disk, where " +
           describe_size(limits.disk_free) + " was free and Ondrel keeps " +
           describe_size(limits.disk_free - limits.file_size) +
           " of that for other programs, so that they do not fail for want of it" + it_ended +
           "; nothing was kept under that name; make room on that disk and reverse it again" +
           command;
  }
  const bool succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0;
  if (!succeeded && end.reads_confined && !facts.source.list_kind.empty()) {
    return tool + describe(end) +
           " after it was refused the files that its source names: the source is " +
           facts.source.list_kind + ", and " + cmd[0] +
           " may read its source alone; make one file of what it names first" + command;
  }
  if (!end.opens_served) {
    const std::string cause = succeeded ? "" : certain_cause(facts.source, copy_path);
    return tool + how_it_ended(facts) + (cause.empty() ? "" : ": " + cause) + command;
  }
  if (!copy.asked && end.refused.other_file_written) {
    return tool + describe(end) + " after it was refused a file other than the copy " + copy_path +
           ": it may write its copy alone, so an output of several files (a " +
           "playlist and its segments) cannot be written" + command;
  }
  // A refused call is the cause only where the tool gave none of its own:
  // a decoder that is refused a call may well fall back and go on, and
  // then fail for the source's sake, and say so. Its reason may be the
  // refusal itself, as the kernel's word for a call it lacks (ENOSYS).
  const std::string reason = tool_reason(end);
  if (!succeeded && !end.refused.calls.empty() &&
      (reason.empty() || reason == strerrordesc_np(ENOSYS))) {
    return tool + how_it_ended(facts) + " after it was refused the system call " +
           end.refused.calls.front() + ", which Ondrel does not allow " + cmd[0] + " to make" +
           command;
  }
  if (!copy.asked) {
    // ffmpeg 7 that does not replace an existing copy ends with status 0;
    // 5 with 1.
    std::string cause = succeeded ? "" : certain_cause(facts.source, copy_path);
    if (cause.empty() && end.declined_replacing) {
      cause = "it exists already, and you chose not to replace it";
    }
    if (cause.empty() && facts.copy.existed) {
      // ffmpeg asks before it overwrites a file, and stops at a "no" or when
      // nobody can answer. It might also have stopped at the source first;
      // then the next run tells.
      cause =
          "it exists already and was not replaced, as ffmpeg replaces a file only when someone "
          "answers its question on a terminal; remove or rename it first, or start Ondrel from a "
          "terminal, its errors shown there, to be asked";
    }
    if (succeeded && cause.empty()) {
      return tool + how_it_ended(facts) + " without writing the copy " + copy_path + command;
    }
    // A tool ended by a signal crashed or was killed: its source may be
    // anything.
    if (cause.empty() && reason.empty() && end.kind == ProcessEnd::Kind::kExited) {
      cause =
          "it could not read the source as audio, or has no format for the copy's extension; "
          "start Ondrel from a terminal to read ffmpeg's own report";
    }
    return tool + how_it_ended(facts) + " before it began the copy " + copy_path +
           (cause.empty() ? "" : ": " + cause) + command;
  }
  if (copy.open_error != 0) {
    return tool + describe(end) + " because the copy " + copy_path +
           " could not be created: " + std::strerror(copy.open_error) +
           what_to_do_when_not_created(copy.open_error, copy_path, facts.copy.name_max) + command;
  }
  if (copy.keep_error == EEXIST) {
    return tool + "finished the copy, but another file took the name " + copy_path +
           " during the run" + it_ended +
           "; that file was left as it is, and the finished copy was not kept" + command;
  }
  if (copy.keep_error != 0) {
    return tool + "finished the copy, but it could not be saved as " + copy_path + ": " +
           std::strerror(copy.keep_error) + it_ended + "; the finished copy was not kept" + command;
  }
  if (ran_out_of_disk(facts)) {
    // Whatever its status: ffmpeg may take a failed write for a passing
    // fault and end with success, its copy cut short.
    return tool + "could not finish the copy " + copy_path + ": its disk became full (" +
           std::strerror(ENOSPC) + ")" + it_ended +
           "; nothing was kept under that name; make room on that disk and reverse it again" +
           command;
  }
  return tool + how_it_ended(facts) + " after it began writing the copy " + copy_path +
         "; nothing was kept under that name" + command;
}

// What a run was refused, for a run that succeeded all the same: a source
// made to attack the tool is still worth knowing of.
std::string what_was_refused(const RunFacts& facts) {
  const Refusals& refused = facts.end.refused;
  std::vector<std::string> what;
  if (refused.other_file_written) what.push_back("a file to write other than its copy");
  if (!refused.calls.empty()) what.push_back("the system call " + refused.calls.front());
  if (what.empty()) return "";
  const std::string& tool = facts.command[0];
  return "During the run " + tool + " was refused " + what.front() +
         (what.size() > 1 ? " and " + what.back() : "") + ", which Ondrel does not allow it; " +
         tool +
         " does not ask for that when it reads audio, so the source may be made to attack it.";
}

}  // namespace

bool ran_out_of_memory(const ProcessEnd& end, const RunLimits& limits) {
  const bool killed_for_memory =
      end.killed_by_kernel && !ran_out_of_processor_time(end, limits) && end.memory_kills_rose;
  return killed_for_memory || (limits.data != RLIM_INFINITY && reported_no_memory(end, limits));
}

Verdict judge(const RunFacts& facts) {
  const ProcessEnd& end = facts.end;
  const CopyFacts& copy = facts.copy;
  // ffmpeg may take a failed write or allocation for a damaged stretch of
  // the source and go on: a copy cut short can come with status 0.
  const bool tool_succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0 &&
                              !end.stopped_by_user && !ran_out_of_memory(end, facts.limits) &&
                              !reached_its_size_limit(facts) && !ran_out_of_disk(facts);
  const bool copy_made = !end.opens_served || (copy.report.asked && copy.report.keep_error == 0);
  if (tool_succeeded && copy_made) {
    return {.good = true, .failure = "", .refusals = what_was_refused(facts)};
  }
  return {.good = false, .failure = describe_failure(facts), .refusals = ""};
}

std::string shell_quoted(const std::vector<std::string>& words) {
  std::string quoted;
  for (const std::string& word : words) {
    if (!quoted.empty()) quoted += ' ';
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_./:=@%+,-") == std::string::npos;
    if (plain) {
      quoted += word;
      continue;
    }
    quoted += '\'';
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += '\'';
  }
  return quoted;
}

}  // namespace ondrel
