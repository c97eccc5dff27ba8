// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/reverse_audio.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "reversal/new_copy.h"
#include "reversal/process.h"
#include "reversal/reversed_path.h"
#include "reversal/terminal_relay.h"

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

// `words` as a shell would need them to run the same command, so that the
// box's command can be pasted: a word of other than plain characters in
// single quotes, a quote in it as '\''.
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

// ffmpeg picks the format it writes from the copy's extension, named by the
// same rule as make_reversed_file_path: the last "." of the file name, unless
// only dots precede it. "recording" gives "recording_reversed", which has
// none, and ffmpeg stops before it writes anything.
bool has_extension(const std::string& copy_path) {
  const std::string name = copy_path.substr(copy_path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.find_first_not_of('.') < dot && dot + 1 < name.size();
}

// Why ffmpeg cannot have made the copy, where we can see it ourselves: the
// source is a folder, cannot be read or is empty, or the copy's name gives
// ffmpeg no format. Empty where only ffmpeg's own report could tell.
std::string certain_cause(const std::string& file_path, const std::string& copy_path) {
  struct stat status;
  if (stat(file_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return "the source is a folder, not an audio file";
  }
  // Non-blocking, so that a FIFO nobody writes cannot hold us here.
  const int fd = open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return std::string("the source cannot be read: ") + std::strerror(errno);
  }
  const bool empty = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
  close(fd);
  if (empty) return "the source is empty (0 bytes)";
  if (!has_extension(copy_path)) {
    return "the copy's name has no extension, from which ffmpeg picks the format to write; "
           "rename the source to end in the extension of its format (such as .wav or .mp3) and "
           "reverse it again";
  }
  return "";
}

// What the user can do about a copy that could not be created, after
// "; ", or "" where we know nothing better than the error.
std::string what_to_do_when_not_created(int error, const std::string& copy_path) {
  if (error == EACCES || error == EPERM) {
    return "; you may not write in that folder: copy the source to a folder of yours (such as "
           "your home folder) and reverse it there";
  }
  if (error == ENAMETOOLONG) {
    const size_t slash = copy_path.rfind('/');
    const std::string name = slash == std::string::npos ? copy_path : copy_path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : copy_path.substr(0, slash + 1);
    const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
    const std::string limit = most > 0 ? " would be " + std::to_string(name.size()) +
                                             " bytes long, and its file system "
                                             "allows " +
                                             std::to_string(most)
                                       : " is too long for its file system";
    return "; the copy's name" + limit +
           ": rename the source to a shorter name and reverse it "
           "again";
  }
  return "";
}

// What kind of list of other files the source is, by its first bytes ("an
// HLS playlist"...), or "" for anything else: ffmpeg follows such lists
// whatever the file's name, and may not read what they name.
std::string list_of_other_files(const std::string& file_path) {
  const int fd = open(file_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  char head[512];
  const ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n <= 0) return "";
  std::string start(head, static_cast<size_t>(n));
  // A byte order mark and leading blanks do not count.
  if (start.starts_with("\xef\xbb\xbf")) start.erase(0, 3);
  start.erase(0, start.find_first_not_of(" \t\r\n"));
  const struct {
    const char* opening;
    const char* kind;
  } kinds[] = {
      {"#EXTM3U", "an HLS or M3U playlist"}, {"ffconcat version", "a concat list"},
      {"[playlist]", "a PLS playlist"},      {"<?xml", "an XML playlist or manifest (DASH, SMIL)"},
      {"<MPD", "a DASH manifest"},
  };
  for (const auto& [opening, kind] : kinds) {
    if (start.starts_with(opening)) return kind;
  }
  return "";
}

// Where the copy stands once the tool has ended.
struct CopyEnd {
  CopyReport report;
  bool too_large = false;  // it reached its size limit
  bool disk_full = false;  // its file system had no space left
};

// What went wrong, in one line that names the command and how the tool
// ended, and, where its opens came to us, how far it got with the copy and
// why, as far as we can tell.
std::string describe_failure(const std::vector<std::string>& cmd, const ProcessEnd& end,
                             const CopyEnd& copy_end, const std::string& file_path,
                             const std::string& copy_path, bool copy_existed) {
  const CopyReport& copy = copy_end.report;
  const std::string command = "; the command was: " + shell_quoted(cmd);
  const std::string tool = cmd[0] + " ";
  if (end.stopped_by_user) {
    return tool + "was stopped on the terminal before it finished (q or Ctrl+C)" +
           (end.opens_served ? "; nothing was kept under the name " + copy_path : "") + command;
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
            ? "files to write"
            : "the system call " + end.refused.calls.front() + ", which it may not make";
    return tool + "was ended because it kept asking for " + what + " (" +
           std::to_string(kMostRefusals) + " times), which " + cmd[0] +
           " never does when it reads audio; the source may be made to attack it" +
           (end.opens_served ? "; nothing was kept under the name " + copy_path : "") + command;
  }
  if (end.out_of_processor_time) {
    return tool + "was ended after it used all the processor time it could use, " +
           std::to_string(end.limits.cpu_seconds) +
           " seconds; reversing takes about a second of it for each minute of audio, so the "
           "source may be made to keep it busy" +
           (end.opens_served ? "; nothing was kept under the name " + copy_path : "") + command;
  }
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
  if (copy_end.too_large && end.limits.file_size_inherited) {
    return tool + "could not finish the copy " + copy_path +
           ": it reached the largest file that Ondrel was started with leave to write (ulimit "
           "-f), " +
           describe_size(end.limits.file_size) +
           "; nothing was kept under that name; start Ondrel without that limit" + command;
  }
  if (copy_end.too_large) {
    return tool + "could not finish the copy " + copy_path +
           ": it would not fit on the disk, where " + describe_size(end.limits.disk_free) +
           " was free and Ondrel keeps " +
           describe_size(end.limits.disk_free - end.limits.file_size) +
           " of that for other programs; nothing was kept under that name" + command;
  }
  const bool succeeded = end.kind == ProcessEnd::Kind::kExited && end.code == 0;
  if (!succeeded && end.reads_confined) {
    if (const std::string kind = list_of_other_files(file_path); !kind.empty()) {
      return tool + describe(end) +
             " after it was refused the files that its source names: the "
             "source is " +
             kind + ", and " + cmd[0] + " may read its source alone; make one " +
             "file of what it names first" + command;
    }
  }
  if (!end.opens_served) {
    const std::string cause = succeeded ? "" : certain_cause(file_path, copy_path);
    return tool + describe(end) + (cause.empty() ? "" : ": " + cause) + command;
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
    std::string cause = certain_cause(file_path, copy_path);
    if (cause.empty() && copy_existed) {
      // ffmpeg asks before it overwrites a file, and stops at a "no" or when
      // nobody can answer. It might also have stopped at the source first;
      // then the next run tells.
      cause =
          "it exists already and was not replaced, as ffmpeg replaces a file only when someone "
          "answers its question on a terminal; remove or rename it first, or start Ondrel from a "
          "terminal to be asked";
    }
    if (cause.empty()) {
      cause =
          "it could not read the source as audio, or has no format for the copy's extension; "
          "start Ondrel from a terminal to read ffmpeg's own report";
    }
    return tool + describe(end) + " before it began the copy " + copy_path + ": " + cause + command;
  }
  if (copy.open_error != 0) {
    return tool + describe(end) + " because the copy " + copy_path +
           " could not be created: " + std::strerror(copy.open_error) +
           what_to_do_when_not_created(copy.open_error, copy_path) + command;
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
  // A name is the file's to choose: on a terminal, its control characters
  // are shown, not obeyed.
  std::cout << "Selected file: " << for_terminal(file_path, STDOUT_FILENO) << '\n';

  const std::string reversed_file_path = make_reversed_file_path(file_path);
  const std::vector<std::string> cmd = make_reverse_command(file_path, reversed_file_path);
  // Shown as handed over, unquoted: this line is for reading, not pasting.
  std::cout << "Running FFmpeg command: " << for_terminal(join(cmd), STDOUT_FILENO) << '\n';

  struct stat copy_status;
  const bool copy_existed = stat(reversed_file_path.c_str(), &copy_status) == 0;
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
                         !end.stopped_by_user && !end.out_of_memory && !too_large && !disk_full;
  if (succeeded && (!end.opens_served || (asked && copy.keep() == 0))) {
    notifier.show_info("Success", "Reversed audio saved as: " + reversed_file_path);
    return;
  }
  // The space a failed run took is given back before the box waits on
  // the user.
  copy.discard();
  const CopyEnd copy_end{copy.report(), too_large, disk_full};
  const std::string failure =
      describe_failure(cmd, end, copy_end, file_path, reversed_file_path, copy_existed);
  if (end.kind == ProcessEnd::Kind::kNotStarted) {
    // Whoever started us from a terminal sees why nothing ran.
    std::cerr << for_terminal(failure, STDERR_FILENO) << std::endl;
  }
  notifier.show_error("Error", "An error occurred: " + failure);
}

}  // namespace ondrel
