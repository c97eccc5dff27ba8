// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the program to run on PATH, as execvp() would.

#ifndef ONDREL_REVERSAL_RUN_PROGRAM_LOOKUP_H_
#define ONDREL_REVERSAL_RUN_PROGRAM_LOOKUP_H_

#include <string>

namespace ondrel {

struct ProgramLookup {
  std::string path;  // empty when not found
  int error;         // why not: ENOENT, or EACCES when only a file that may
                     // not be executed matched
};

// Where execvp() would find `name`: a name with a "/" is taken as it is;
// otherwise the first executable regular file of that name in a folder of
// PATH (an empty entry is the working directory; no PATH means
// "/bin:/usr/bin").
ProgramLookup find_program(const std::string& name);

// Whether `program` is a snap's command: a link to snap's own launcher,
// which confines the snap itself and needs privileges that our
// confinement would take away.
bool is_snap_launcher(const std::string& program);

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_RUN_PROGRAM_LOOKUP_H_
