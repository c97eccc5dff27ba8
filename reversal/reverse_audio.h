// SPDX-License-Identifier: GPL-3.0-or-later
// The reverse operation behind the "Reverse Audio" button: checks the
// source path, runs ffmpeg's areverse filter to write the reversed copy
// beside it, and tells the user how it went.

#ifndef ONDREL_REVERSAL_REVERSE_AUDIO_H_
#define ONDREL_REVERSAL_REVERSE_AUDIO_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reversal/new_copy.h"
#include "reversal/run/run_limits.h"
#include "reversal/sandbox/broker.h"
#include "reversal/sandbox/opened_source.h"

namespace ondrel {

// How the operation speaks to the user. Each call shows one message box
// with the given title and message and returns once it is dismissed.
struct Notifier {
  std::function<void(const std::string& title, const std::string& message)> show_error;
  std::function<void(const std::string& title, const std::string& message)> show_info;
};

// Writes the reversed copy of `file_path` (path text as typed: relative to
// the working directory or absolute, never trimmed) at
// make_reversed_file_path(file_path), by running ffmpeg found on PATH and
// waiting for it. Prints "Selected file: ..." and "Running FFmpeg command:
// ..." on standard output once the path has passed its checks. Shows
// exactly one box through `notifier`: an error for an empty or missing
// path, a source that open_source() refuses (source.h) or a copy's name
// that is a symbolic link, a tool that could not start (a missing
// one: saying to install it) or that failed (saying how far it got with the copy, where the kernel
// lets us see it, and why where we can see that ourselves: the source a folder, unreadable or
// empty, a copy's name without an extension, a copy that existed when the run started), a tool that
// ran out of memory or a copy that would not fit on the disk (whatever the tool's status),
// otherwise success. Never throws for any of these. Whether an existing copy is overwritten is
// ffmpeg's question to the user; the copy gets its name only once ffmpeg has succeeded, whole, and
// a failed run leaves nothing under that name (see new_copy.h).
void reverse_audio(const std::string& file_path, const Notifier& notifier);

// Readies the process for reversals: what a launcher left that would break
// a run is undone (settle_inherited_state(), process.h), and our console
// lines never wait for a reader that stopped reading (console.h). Call it
// first thing in main, before anything opens a file.
void prepare_for_reversals();

// Measures what is free for a run whose copy goes in `copy_folder`.
using MeasureRun = std::function<RunMeasures(const std::string& copy_folder)>;

// The same, with `measure` in place of measure_run() (see run_limits.h).
void reverse_audio(const std::string& file_path, const Notifier& notifier,
                   const MeasureRun& measure);

// The files of the user's that the tool of a reversal may reach: `source`
// (as opened; handed to the tool as `source_path`) to read, and `copy`,
// which must outlive the result, to write.
ToolFiles tool_files_for(const std::string& source_path, std::shared_ptr<const OpenedSource> source,
                         NewCopy& copy);

// The same, with the source as `source_path` leads now (open_as_named()).
ToolFiles tool_files_for(const std::string& source_path, NewCopy& copy);

// The argument vector for ffmpeg that reverses `file_path` into
// `reversed_file_path`. A relative path that ffmpeg would read as an option
// ("-x.wav") or a protocol ("pipe:0", "a:b.wav") gets "./" in front, so
// every path names a file whatever it holds.
std::vector<std::string> make_reverse_command(const std::string& file_path,
                                              const std::string& reversed_file_path);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_REVERSE_AUDIO_H_
