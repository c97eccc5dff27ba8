// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool could leave changed in the terminal it reads and in the
// open files it shares with us (and with the shell that started us), saved
// before a run and put back after it.

#ifndef ONDREL_REVERSAL_SHARED_STREAMS_H_
#define ONDREL_REVERSAL_SHARED_STREAMS_H_

#include <termios.h>

namespace ondrel {

// The terminal's settings and its output flow, and the standard streams'
// file status flags (O_NONBLOCK on a shared terminal breaks the shell's
// next programs). ffmpeg puts the terminal back itself when it exits, but
// not when it is ended by a signal, and a hostile tool would not at all.
class SharedStreams {
 public:
  // Saves them; the terminal's settings only when `users_terminal`: our
  // standard input is a terminal whose foreground we are.
  explicit SharedStreams(bool users_terminal);
  // Puts them back; the terminal's only from its foreground, since from
  // the background the change would stop us.
  void restore() const;

 private:
  termios terminal_{};
  bool terminal_saved_;
  int status_flags_[3];
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_SHARED_STREAMS_H_
