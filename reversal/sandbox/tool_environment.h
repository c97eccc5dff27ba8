// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's environment: what ffmpeg, its libraries and the C library
// read, and nothing else, so that a token in the user's shell never
// reaches a decoder.

#ifndef ONDREL_REVERSAL_SANDBOX_TOOL_ENVIRONMENT_H_
#define ONDREL_REVERSAL_SANDBOX_TOOL_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace ondrel {

// The variables of `environment` ("NAME=value", ended by a null; null for
// none) that the tool reads: the search path, home, locale, time zone,
// terminal, library path and ffmpeg's own. An entry without "=" is left out.
std::vector<std::string> tool_environment(const char* const* environment);

// `environment` (as tool_environment() kept it) for a tool in its own root,
// where nothing may name the user: no home folder, no data or zone folder,
// and no library path but of the system's folders; PATH is the system's.
std::vector<std::string> environment_in_own_root(std::vector<std::string> environment);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SANDBOX_TOOL_ENVIRONMENT_H_
