// SPDX-License-Identifier: GPL-3.0-or-later
// A terminal that plays the user's: a pseudo-terminal whose other end a
// child process gets as its controlling terminal and standard streams, in
// the foreground of a session of its own, while the test reads what reaches
// the screen, answers as a terminal program does and types keys.

#ifndef ONDREL_TESTING_TERMINAL_SESSION_H_
#define ONDREL_TESTING_TERMINAL_SESSION_H_

#include <termios.h>

#include <functional>
#include <string>

namespace ondrel::testing {

// What a session left: how its child ended and everything it showed.
struct SessionEnd {
  int status;          // the child's wait status, or -1 if it did not end in time
  std::string screen;  // every byte that reached the terminal
  termios before;      // the terminal's settings when the child started
  termios after;       // and when it had ended
  bool typed;          // the keys were typed
};

// Runs `body` in a child process whose standard streams and controlling
// terminal are the session's terminal, its exit status the value `body`
// returns. Once `prompt` has reached the screen, and `pause_ms` later,
// `keys` are typed (an empty prompt types them at once). The cursor
// position query (ESC [ 6 n) is answered as terminals do, with
// "ESC [ 24 ; 1 R". The child is killed after `seconds`.
SessionEnd run_in_terminal(const std::function<int()>& body, const std::string& prompt = "",
                           const std::string& keys = "", int seconds = 60, int pause_ms = 0);

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_TERMINAL_SESSION_H_
