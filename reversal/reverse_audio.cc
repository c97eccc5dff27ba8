// SPDX-License-Identifier: GPL-3.0-or-later
#include "reversal/reverse_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "reversal/new_copy.h"
#include "reversal/reversed_path.h"
#include "reversal/run/process.h"
#include "reversal/run/run_limits.h"
#include "reversal/sandbox/confinement.h"
#include "reversal/source.h"
#include "reversal/streams/console.h"
#include "reversal/streams/terminal_relay.h"
#include "reversal/verdict.h"

namespace ondrel {
namespace {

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

// What kind of list of other files the source is, by its first bytes ("an
// HLS playlist"...), or "" for anything else: ffmpeg follows such lists
// whatever the file's name, and may not read what they name.
std::string list_of_other_files(const OpenedSource& source) {
  if (!S_ISREG(source.status().st_mode)) return "";
  const int fd = source.open_to_read(O_NONBLOCK | O_NOCTTY);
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
      {"#EXTM3U", "an HLS playlist"},   {"ffconcat version", "a concat list"},
      {"[playlist]", "a PLS playlist"}, {"<?xml", "an XML playlist or manifest (DASH, SMIL)"},
      {"<MPD", "a DASH manifest"},
  };
  for (const auto& [opening, kind] : kinds) {
    if (start.starts_with(opening)) {
      // ffmpeg follows an M3U list only as HLS, which it knows by one of
      // these tags: a plain list (or a text that only begins like one) it
      // reads as whatever its name says, and fails on as bare ffmpeg does.
      const bool hls = start.find("#EXT-X-STREAM-INF:") != std::string::npos ||
                       start.find("#EXT-X-TARGETDURATION:") != std::string::npos ||
                       start.find("#EXT-X-MEDIA-SEQUENCE:") != std::string::npos;
      if (std::string_view(opening) == "#EXTM3U" && !hls) return "";
      return kind;
    }
  }
  return "";
}

// What we see of the source now, for the verdict on a run.
SourceFacts examine_source(const OpenedSource& source) {
  SourceFacts facts;
  facts.is_folder = source.is_folder();
  if (facts.is_folder) return facts;
  const int fd = source.open_to_read(O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    facts.read_error = -fd;
    return facts;
  }
  close(fd);
  facts.empty = S_ISREG(source.status().st_mode) && source.status().st_size == 0;
  facts.list_kind = list_of_other_files(source);
  return facts;
}

// The longest file name that the folder of `copy_path` allows, or 0.
long name_max(const std::string& copy_path) {
  const size_t slash = copy_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : copy_path.substr(0, slash + 1);
  const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
  return most > 0 ? most : 0;
}

}  // namespace

ToolFiles tool_files_for(const std::string& source_path, std::shared_ptr<const OpenedSource> source,
                         NewCopy& copy) {
  return {
      .source_path = source_path,
      .source = std::move(source),
      .copy_path = copy.path(),
      .copy_folder = copy.folder(),
      .open_copy = [&copy](int flags, mode_t mode) { return copy.open_for_tool(flags, mode); },
  };
}

ToolFiles tool_files_for(const std::string& source_path, NewCopy& copy) {
  return tool_files_for(source_path, open_as_named(source_path), copy);
}

std::vector<std::string> make_reverse_command(const std::string& file_path,
                                              const std::string& reversed_file_path) {
  return {"ffmpeg",          "-i",       as_file_argument(file_path),
          "-filter_complex", "areverse", as_file_argument(reversed_file_path)};
}

void prepare_for_reversals() {
  settle_inherited_state();
  never_wait_for_the_console();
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
  // The one file the run reads, whatever its name leads to later.
  const SourceCheck source = open_source(file_path);
  if (source.missing) {
    notifier.show_error("Error", "Selected file does not exist!");
    return;
  }
  if (!source.refusal.empty()) {
    notifier.show_error("Error", source.refusal);
    return;
  }
  const std::string reversed_file_path = make_reversed_file_path(file_path);
  // A link at the copy's name, dangling or not, would take what is written
  // there wherever it leads, where the tool opens its copy itself.
  if (struct stat copy_name;
      lstat(reversed_file_path.c_str(), &copy_name) == 0 && S_ISLNK(copy_name.st_mode)) {
    notifier.show_error("Error", "The copy's name " + reversed_file_path +
                                     " is a symbolic link, which Ondrel does not write "
                                     "through. Please remove or rename the link, and reverse it "
                                     "again.");
    return;
  }
  // A name is the file's to choose: on a terminal, its control characters
  // are shown, not obeyed.
  std::cout << "Selected file: " << for_terminal(file_path, STDOUT_FILENO) << '\n';

  const std::vector<std::string> cmd = make_reverse_command(file_path, reversed_file_path);
  // Shown as handed over, unquoted: this line is for reading, not pasting.
  std::cout << "Running FFmpeg command: " << for_terminal(join(cmd), STDOUT_FILENO) << '\n';

  struct stat copy_status;
  const bool copy_existed = stat(reversed_file_path.c_str(), &copy_status) == 0;
  NewCopy copy(cmd.back(), {.source = file_path,
                            .replacing = input_is_the_users_terminal() ? Replacing::kAllowed
                                                                       : Replacing::kRefused});
  RunFacts facts;
  facts.command = cmd;
  facts.copy_path = reversed_file_path;
  RunMeasures measured = measure(copy.folder());
  if (S_ISREG(source.opened->status().st_mode)) {
    measured.source_bytes = static_cast<uint64_t>(source.opened->status().st_size);
  }
  facts.limits = limits_for(measured);
  facts.end = run_process(cmd, tool_files_for(cmd[2], source.opened, copy), probe_sandbox_support(),
                          facts.limits);
  facts.copy = {.report = copy.report(),
                .existed = copy_existed,
                .size = copy.size(),
                .disk_full = copy.report().asked && disk_is_full(copy.folder())};
  Verdict verdict = judge(facts);
  if (verdict.good && facts.end.opens_served && copy.keep() != 0) {
    facts.copy.report = copy.report();
    verdict = judge(facts);
  }
  if (verdict.good) {
    notifier.show_info("Success", "Reversed audio saved as: " + reversed_file_path +
                                      (verdict.refusals.empty() ? "" : "\n\n" + verdict.refusals));
    return;
  }
  // The space a failed run took is given back before the box waits on
  // the user, and before we look at the source.
  copy.discard();
  facts.source = examine_source(*source.opened);
  facts.copy.name_max = name_max(reversed_file_path);
  verdict = judge(facts);
  if (facts.end.kind == ProcessEnd::Kind::kNotStarted) {
    // Whoever started us from a terminal sees why nothing ran.
    std::cerr << for_terminal(verdict.failure, STDERR_FILENO) << std::endl;
  }
  notifier.show_error("Error", "An error occurred: " + verdict.failure);
}

}  // namespace ondrel
