// SPDX-License-Identifier: GPL-3.0-or-later
// Naming of the reversed copy: the copy lives beside its source, under the
// source's file name with "_reversed" inserted before the extension.

#ifndef ONDREL_REVERSAL_REVERSED_PATH_H_
#define ONDREL_REVERSAL_REVERSED_PATH_H_

#include <string>
#include <string_view>

namespace ondrel {

// Returns the path of the reversed copy of `file_path`: "/a/song.mp3" gives
// "/a/song_reversed.mp3". Works on the text alone ("/" separates, the last
// "." of the file name starts the extension unless only dots precede it),
// touches no file and is defined for every string, the empty one included.
// The copy's file name never equals the source's.
std::string make_reversed_file_path(std::string_view file_path);

// The extension of the file name `file_name` (no folder) by that rule: from
// its last "." to its end, "" where only dots precede that "." or there is
// none. "song.mp3" gives ".mp3", "song." gives ".", ".wav" gives "".
std::string_view extension_of(std::string_view file_name);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_REVERSED_PATH_H_
