// SPDX-License-Identifier: GPL-3.0-or-later
// The source of a reversal: the one file its name leads to, opened and
// checked once before anything runs. What the tool may read of the user's
// is this file, however the name changes afterwards.

#ifndef ONDREL_REVERSAL_SOURCE_H_
#define ONDREL_REVERSAL_SOURCE_H_

#include <memory>
#include <string>

#include "reversal/sandbox/opened_source.h"

namespace ondrel {

struct SourceCheck {
  // The file, where the name leads to one that may be read; null otherwise.
  std::shared_ptr<const OpenedSource> opened;
  // The name leads nowhere: nothing there, a dangling link, a folder on
  // the way we may not enter.
  bool missing = false;
  // Why the file is not taken as a source, for the user ("" where it is):
  // what the name leads to, and what to do instead.
  std::string refusal;
};

// Opens what `file_path` (path text as typed) names, following links, and
// checks it. Refused: anything but a regular file or a folder (a named
// pipe, a socket, a device, a terminal); a file of a file system that the
// kernel makes (/proc, /sys, /dev), however it is reached; a name that is
// a symbolic link (or a chain of them) leading into the home's own
// settings (an entry at the top of the home whose name begins with a dot)
// or the system's (/etc and the like), or to a file whose name has another
// extension than the link's: the extension says how ffmpeg reads the
// bytes, and a stranger's link must not choose that for a file of the
// user's; and a file with other names too (a hard link) under an extension
// by which ffmpeg reads any bytes as audio (".ul"). Links users make keep
// working: to a sibling, a favourites folder, a git-annex library, each
// to a file of the same extension. Never throws.
SourceCheck open_source(const std::string& file_path);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SOURCE_H_
