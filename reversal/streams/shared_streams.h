// SPDX-License-Identifier: GPL-3.0-or-later
// What the tool could leave changed in the open files it shares with us
// (and with the shell that started us), saved before a run and put back
// after it. The terminal's settings are the relay's (terminal_relay.h).

#ifndef ONDREL_REVERSAL_STREAMS_SHARED_STREAMS_H_
#define ONDREL_REVERSAL_STREAMS_SHARED_STREAMS_H_

namespace ondrel {

// The standard streams' file status flags: O_NONBLOCK on a shared
// terminal breaks the shell's next programs, and a hostile tool would
// leave it set.
class SharedStreams {
 public:
  // Saves them.
  SharedStreams();
  // Puts them back.
  void restore() const;

 private:
  int status_flags_[3];
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_SHARED_STREAMS_H_
