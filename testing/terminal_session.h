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
#include <vector>

namespace ondrel::testing {

// What a session left: how its child ended and everything it showed.
struct SessionEnd {
  int status;          // the child's wait status, or -1 if it did not end in time
  std::string screen;  // every byte that reached the terminal
  termios before;      // the terminal's settings when the child started
  termios after;       // and when it had ended
  bool typed;          // all the keys were typed
};

// Keys typed once a prompt has reached the screen.
struct Step {
  std::string prompt;
  std::string keys;
};

// How a session goes.
struct Session {
  std::string prompt{};     // once this has reached the screen (at once if empty),
  int pause_ms = 0;         // and this much later,
  std::string keys{};       // these are typed
  int seconds = 60;         // after this, the session is ended
  bool background = false;  // the body runs as a background job, as "cmd &"
  // Then each of these in turn, its prompt looked for in what reached the
  // screen after the keys before it were typed.
  std::vector<Step> then{};
};

// Runs `body` in a child process whose standard streams and controlling
// terminal are the session's terminal, in its foreground (or, with
// `session.background`, as a job of its leader in a process group of its
// own), its exit status the value `body` returns. The cursor position query
// (ESC [ 6 n) is answered as terminals do, with "ESC [ 24 ; 1 R".
SessionEnd run_in_terminal(const std::function<int()>& body, const Session& session = {});

}  // namespace ondrel::testing

#endif  // ONDREL_TESTING_TERMINAL_SESSION_H_
