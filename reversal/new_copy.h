// SPDX-License-Identifier: GPL-3.0-or-later
// The reversed copy, written whole or not at all. The tool writes it into
// an unnamed file in the copy's folder (or, where the file system has no
// unnamed files, under a short hidden name beside it); only once the
// tool has succeeded does the file get the copy's name, in one step. A run
// that fails or is cancelled leaves nothing under that name, and an
// existing copy stays exactly as it was until it is replaced whole.
//
// Not covered: a power loss. The finished copy is not flushed to disk
// before it gets its name, which would cost about as much as the reversal.

#ifndef ONDREL_REVERSAL_NEW_COPY_H_
#define ONDREL_REVERSAL_NEW_COPY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace ondrel {

// How the copy's file is made while the tool writes it.
enum class Staging {
  kUnnamed,        // an unnamed file (O_TMPFILE), a hidden name where refused
  kHiddenNameOnly  // a hidden name always, as on file systems without them
};

// Whether the tool may replace a copy that exists already. ffmpeg asks the
// user first, so only where the user could have answered is its open of an
// existing copy taken as the user's agreement.
enum class Replacing {
  kRefused,  // nobody could be asked: an open of an existing copy fails (EEXIST)
  kAllowed   // the tool reads a terminal in whose foreground we run
};

// The rules a copy is made by.
struct CopyRules {
  // The file reversed; the copy is made no more open than its permission
  // bits. "" for no such limit; one that cannot be examined allows 0600.
  std::string source = {};
  Replacing replacing = Replacing::kRefused;
  Staging staging = Staging::kUnnamed;
};

// What became of the copy, for the words of an error box.
struct CopyReport {
  bool asked = false;  // the tool asked to write the copy
  int open_error = 0;  // why we could not make it for the tool, or 0
  int keep_error = 0;  // why the finished copy could not be named, or 0;
                       // EEXIST: another file took the name during the run
};

// The copy at `path` (as handed to the tool; relative to the working
// directory), for a run that starts now. Its folder is opened now, and
// everything is made and named in that folder, wherever it is moved to
// meanwhile; whether a copy exists now decides whether one may be
// replaced. Nothing is made until the tool asks for it. A copy not kept is
// removed when the object goes: no name, no temporary, its space given
// back once the tool has let go of it too.
class NewCopy {
 public:
  explicit NewCopy(std::string path, CopyRules rules = {});
  ~NewCopy();
  NewCopy(const NewCopy&) = delete;
  NewCopy& operator=(const NewCopy&) = delete;

  // The copy's path, as given.
  const std::string& path() const { return path_; }
  // The folder it goes in, as named when the run started: "." for the
  // working directory.
  const std::string& folder() const { return folder_; }

  // Makes the file that the tool writes in place of `path`, opened with the
  // tool's access mode and `flags` and created with `mode` (read and write
  // bits only, and none that the source lacks): our descriptor
  // (close-on-exec; the tool gets a duplicate), or -errno. With
  // Replacing::kAllowed, a copy that existed when the run started and is
  // still that same file, unchanged, is replaced whole at the end, keeping
  // its mode and, where permitted, its owner, group, ACL and extended
  // attributes; otherwise the copy is named only if the name is still free.
  // Refused with EEXIST: an existing copy under Replacing::kRefused or with
  // O_EXCL. What an open of `path` would refuse is refused with the same
  // errno: a folder, a copy the user may not write, a missing folder, a
  // name too long. A second ask is refused (EBUSY).
  int open_for_tool(int flags, mode_t mode);

  // Gives the finished copy its name, in one step; call once the tool and
  // everything it started have ended with success. 0, or the errno that
  // stopped it (also kept in report()); on failure nothing is named.
  int keep();

  // Gives up a copy that is not to be kept: its file goes, and its space
  // comes back at once, once the tool has ended (it holds the file too).
  // Nothing is named. Also done when the object goes.
  void discard();

  // What became of the copy so far (new_copy.h's CopyReport).
  const CopyReport& report() const { return report_; }

  // How large the tool has made the file so far, in bytes; 0 before it
  // asked, or once the copy is kept or discarded.
  uint64_t size() const;

 private:
  int make_for_tool(int flags, mode_t mode);  // 0 or an errno value
  // Whether the copy that existed when the run started is still there,
  // the same file unchanged (another program may have put its own there).
  bool still_the_one_that_existed() const;
  // Gives our file what an overwrite in place would have kept of that copy.
  void take_on_what_the_old_copy_had() const;
  int name_it(bool replacing);  // 0 or an errno value

  std::string path_;
  std::string folder_;  // the copy's folder, "." for the working directory
  std::string name_;    // the copy's file name
  Replacing replacing_;
  Staging staging_;
  mode_t most_open_ = 0666;  // the permission bits the copy may have at most
  int folder_fd_ = -1;       // the folder, opened when the run started
  int folder_error_ = 0;     // or why it could not be
  int fd_ = -1;              // the file the tool writes, once asked for
  std::string hidden_name_;  // its hidden name in the folder, when it has one
  bool existed_ = false;     // a copy existed when the run started:
  struct stat existing_ {};  // that one
  bool replaces_ = false;    // and still did when the tool asked
  CopyReport report_;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_NEW_COPY_H_
