// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/reverse_audio.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <iostream>

#include "reversal/new_copy.h"
#include "reversal/process.h"
#include "reversal/reversed_path.h"

namespace ondrel {
namespace {

// Follows symbolic links: a dangling link, or a path we may not examine,
// names nothing. No file name holds a NUL, and the system would read the
// path only up to it, so such a text names nothing either.
bool names_existing_entry(const std::string& file_path) {
  struct stat status;
  return file_path.find('\0') == std::string::npos && stat(file_path.c_str(), &status) == 0;
}

// ffmpeg takes an argument beginning with "-" as an option, and a relative
// path whose first component holds ":" as a URL ("pipe:0" is its standard
// input). "./" keeps such a path a plain file name.
std::string as_file_argument(const std::string& path) {
  if (path.starts_with('/')) return path;
  const bool looks_like_option = path.starts_with('-');
  const bool looks_like_protocol = path.substr(0, path.find('/')).find(':') != std::string::npos;
  return looks_like_option || looks_like_protocol ? "./" + path : path;
}

std::string join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// Where the copy stands once the tool has ended.
struct CopyEnd {
  CopyReport report;
  bool too_large = false;  // it reached its size limit
  bool disk_full = false;  // its file system had no space left
};

// What went wrong, in one line that names the command and how the tool
// ended, and, where its opens came to us, how far it got with the copy.
std::string describe_failure(const std::vector<std::string>& cmd, const ProcessEnd& end,
                             const CopyEnd& copy_end, const std::string& copy_path) {
  const CopyReport& copy = copy_end.report;
  const std::string command = "; the command was: " + join(cmd);
  const std::string tool = cmd[0] + " ";
  if (end.kind == ProcessEnd::Kind::kNotStarted) return tool + describe(end) + command;
  if (end.out_of_memory) {
    const std::string could_use = end.limits.data == RLIM_INFINITY
                                      ? ""
                                      : ": it could use at most " + describe_size(end.limits.data);
    // Measured: an hour of 44.1 kHz stereo MP3 peaks at 1.5 GB, of WAV at 0.85 GB.
    const std::string kept =
        end.opens_served ? "; nothing was kept under the name " + copy_path : "";
    return tool + "ran out of memory" + could_use +
           ", and reversing holds the whole decoded audio in memory, about 1.5 GB for each hour "
           "of stereo audio" +
           kept + command;
  }
  if (copy_end.too_large) {
    return tool + "could not finish the copy " + copy_path +
           ": it would not fit on the disk, where " + describe_size(end.limits.disk_free) +
           " was free and Ondrel keeps " +
           describe_size(end.limits.disk_free - end.limits.file_size) +
           " of that for other programs; nothing was kept under that name" + command;
  }
  if (!end.opens_served) return tool + describe(end) + command;
  const bool succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0;
  if (!succeeded && !end.refused.reads.empty()) {
    return tool + describe(end) + " after it was refused reading " + end.refused.reads.front() +
           ", a file other than its source: the source may be a playlist or a list that names " +
           "other files, and " + cmd[0] + " may read its source alone" + command;
  }
  if (!copy.asked && end.refused.other_file_written) {
    return tool + describe(end) + " after it was refused a file other than the copy " + copy_path +
           ": it may write its copy alone, so an output of several files (a " +
           "playlist and its segments) cannot be written" + command;
  }
  if (!succeeded && !end.refused.calls.empty()) {
    return tool + describe(end) + " after it was refused the system call " +
           end.refused.calls.front() + ", which Ondrel does not allow " + cmd[0] + " to make" +
           command;
  }
  if (!copy.asked) {
    if (succeeded) {
      return tool + describe(end) + " without writing the copy " + copy_path + command;
    }
    return tool + describe(end) + " before it began the copy " + copy_path +
           ": it could not read the source as audio, or " + copy_path +
           " exists already and was not replaced" + command;
  }
  if (copy.open_error != 0) {
    return tool + describe(end) + " because the copy " + copy_path +
           " could not be created: " + std::strerror(copy.open_error) + command;
  }
  if (copy.keep_error == EEXIST) {
    return tool + "finished the copy, but another file took the name " + copy_path +
           " during the run; that file was left as it is, and the finished copy was not kept" +
           command;
  }
  if (copy.keep_error != 0) {
    return tool + "finished the copy, but it could not be saved as " + copy_path + ": " +
           std::strerror(copy.keep_error) + "; the finished copy was not kept" + command;
  }
  const std::string why = copy_end.disk_full ? std::string(": ") + std::strerror(ENOSPC) : "";
  return tool + describe(end) + " after it began writing the copy " + copy_path + why +
         "; nothing was kept under that name" + command;
}

}  // namespace

ToolFiles tool_files_for(const std::string& source, NewCopy& copy) {
  return {
      .source_path = source,
      .copy_path = copy.path(),
      .copy_folder = copy.folder(),
      .open_copy = [&copy](int flags, mode_t mode) { return copy.open_for_tool(flags, mode); },
  };
}

std::vector<std::string> make_reverse_command(const std::string& file_path,
                                              const std::string& reversed_file_path) {
  return {"ffmpeg",          "-i",       as_file_argument(file_path),
          "-filter_complex", "areverse", as_file_argument(reversed_file_path)};
}

void reverse_audio(const std::string& file_path, const Notifier& notifier) {
  reverse_audio(file_path, notifier, measure_run);
}

void reverse_audio(const std::string& file_path, const Notifier& notifier,
                   const MeasureRun& measure) {
  if (file_path.empty()) {
    notifier.show_error("Error", "Please select an audio file first!");
    return;
  }
  if (!names_existing_entry(file_path)) {
    notifier.show_error("Error", "Selected file does not exist!");
    return;
  }
  std::cout << "Selected file: " << file_path << '\n';

  const std::string reversed_file_path = make_reversed_file_path(file_path);
  const std::vector<std::string> cmd = make_reverse_command(file_path, reversed_file_path);
  // Shown as handed over, unquoted: this line is for reading, not pasting.
  std::cout << "Running FFmpeg command: " << join(cmd) << '\n';

  NewCopy copy(cmd.back(), {.source = file_path,
                            .replacing = input_is_the_users_terminal() ? Replacing::kAllowed
                                                                       : Replacing::kRefused});
  const ProcessEnd end = run_process(cmd, tool_files_for(cmd[2], copy), probe_sandbox_support(),
                                     measure(copy.folder()));
  // ffmpeg may take a failed write or allocation for a damaged stretch of
  // the source and go on: a copy cut short can come with status 0.
  const bool asked = copy.report().asked;
  const bool too_large =
      asked && end.limits.file_size != RLIM_INFINITY && copy.size() >= end.limits.file_size;
  const bool disk_full = asked && disk_is_full(copy.folder());
  const bool succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0 &&
                         !end.out_of_memory && !too_large && !disk_full;
  if (succeeded && (!end.opens_served || (asked && copy.keep() == 0))) {
    notifier.show_info("Success", "Reversed audio saved as: " + reversed_file_path);
    return;
  }
  const CopyEnd copy_end{copy.report(), too_large, disk_full};
  const std::string failure = describe_failure(cmd, end, copy_end, reversed_file_path);
  if (end.kind == ProcessEnd::Kind::kNotStarted) {
    // Whoever started us from a terminal sees why nothing ran.
    std::cerr << failure << std::endl;
  }
  notifier.show_error("Error", "An error occurred: " + failure);
}

}  // namespace ondrel
