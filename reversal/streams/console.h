// SPDX-License-Identifier: GPL-3.0-or-later
// Our own lines on standard output and error ("Selected file: ...") when
// those are a pipe or a socket: a reader that stopped reading, with the
// pipe full, must not stop the window. What finds no room is dropped, as
// the tool's own output is past its bound (passed_stream.h). A file or a
// terminal is written as usual.

#ifndef ONDREL_REVERSAL_STREAMS_CONSOLE_H_
#define ONDREL_REVERSAL_STREAMS_CONSOLE_H_

namespace ondrel {

// Makes std::cout and std::cerr drop what finds no room at once, where
// their descriptors are a pipe or a socket. Once, early in main
// (prepare_for_reversals() calls it).
void never_wait_for_the_console();

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_CONSOLE_H_
