// SPDX-License-Identifier: GPL-3.0-or-later
// The tool reaches the user's terminal only as text. Started from a
// terminal's foreground, it gets a pseudo-terminal of ours instead, with the
// user's terminal's size and settings: we pass it the keys the user types,
// and pass its output on with every control sequence but colours taken out,
// as terminal multiplexers and careful log viewers do. It can change only
// our pseudo-terminal. Where only our output goes to a terminal, its output
// comes through a pipe, filtered the same way. Output of ours that goes
// anywhere else also comes through a pipe, passed on unchanged
// (passed_stream.h).

#ifndef ONDREL_REVERSAL_STREAMS_TERMINAL_RELAY_H_
#define ONDREL_REVERSAL_STREAMS_TERMINAL_RELAY_H_

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <vector>

#include "reversal/streams/answer_line.h"
#include "reversal/streams/error_report.h"
#include "reversal/streams/output_filter.h"
#include "reversal/streams/passed_stream.h"
#include "reversal/streams/phrase_watch.h"

namespace ondrel {

// The most that the tool may write in a run, on its outputs together. Its
// messages land in the desktop's log or the user's terminal, and a tool
// that never stops writing would fill the disk under them and keep us busy
// passing them on. ffmpeg writes about 3 kB for a source it reads without
// fault, and 240 kB for five minutes of MP3 damaged every 4 kB (a warning
// for each frame); this is room for over ten hours of that.
inline constexpr size_t kMostOutput = 64 << 20;

// How the tool's standard streams reach the user's terminal during a run.
class TerminalRelay {
 public:
  // For a run whose standard input is the user's terminal when
  // `users_terminal`; otherwise only output that goes to a terminal is
  // relayed. A relay that cannot be set up (no pseudo-terminals) leaves the
  // streams as they are: the tool then gets ours, as without a relay.
  explicit TerminalRelay(bool users_terminal);
  ~TerminalRelay();
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;

  // The descriptors the tool gets as its standard streams, -1 for ours.
  int child_stream(int fd) const { return child_[fd]; }
  // Whether the tool gets a pseudo-terminal of ours, which it must take as
  // its controlling terminal in a session of its own.
  bool gives_terminal() const { return master_ >= 0; }

  // Closes the tool's ends, once it has them.
  void close_child_ends();
  // Sets the user's terminal to give us each key as it is typed, without
  // echo, keeping Ctrl+C and Ctrl+Z. The tool gets none of them: "q" stops
  // it, and only once it has asked its question (kReplaceQuestion) do we
  // read a line, with echo, of which it gets "y" or "n" (answer_line.h).
  // Only from the terminal's foreground.
  void pass_keys();
  // It would pass keys once in its terminal's foreground again, which a
  // shell's fg after bg makes without a signal.
  bool waits_for_foreground() const { return master_ >= 0 && settings_saved_ && !keys_passed_; }
  // Puts the user's terminal back as it was when the relay was made,
  // whatever the tool or we did to it; from its foreground. The one place
  // that does.
  void restore_users_terminal();
  // Gives the pseudo-terminal the user's terminal's size.
  void copy_size() const;

  // What to watch, and what to do when one of them is ready.
  std::vector<pollfd> watched() const;
  void on_ready(const pollfd& ready);
  // Passes on what the tool wrote and nobody read yet, once it has ended;
  // to a stream that is no terminal, for as much as its reader takes
  // within a second in all.
  void drain();

  // The tool, once started: stopped and continued with us (Ctrl+Z, fg).
  void set_child(pid_t pid) { child_pid_ = pid; }

  // The user asked the tool to stop: "q" typed to it (which ends it as if it
  // had finished, or not at all); the caller ends it.
  bool quit_typed() const { return quit_typed_; }
  // Lines within the tool's `arguments` (the names it was given, which it
  // prints) are not taken for its reports.
  void not_reports_within(const std::vector<std::string>& arguments);
  // The errors the tool reported on any of its outputs (error_report.h),
  // the last one last.
  std::vector<int> reported_errors() const;
  // The tool wrote more than kMostOutput in all, on its outputs together:
  // the caller ends it.
  bool wrote_too_much() const;
  // The user answered the tool's question on the terminal not to replace
  // the copy that exists.
  bool replacing_declined() const { return answer_ == 'n'; }
  // And that it may replace it: the user typed "y" here.
  bool replacing_agreed() const { return answer_ == 'y'; }

  // The user pressed Ctrl+C (or Ctrl+\\) on the terminal while it ran; the
  // caller ends the tool, and we keep running.
  bool interrupted() const { return interrupted_; }

 private:
  // Passes on what one read of `from` brings; false once it is closed.
  bool relay_output(int from, int to, OutputFilter& filter);
  void finish_output(int to, OutputFilter& filter);
  void on_signal(int signal_number);
  void on_keys(const std::string& typed);
  void on_output_or_keys(const pollfd& ready);
  bool in_foreground() const;

  int child_[3] = {-1, -1, -1};         // the tool's standard streams
  int master_ = -1;                     // our end of its pseudo-terminal
  int output_pipes_[3] = {-1, -1, -1};  // our ends of output pipes, by stream
  OutputFilter filters_[3];             // of the pseudo-terminal's output, and of each pipe
  bool keys_passed_ = false;            // the user's terminal is set to pass keys
  bool settings_saved_ = false;         // the user's terminal's settings are:
  termios users_settings_{};
  bool input_open_ = true;
  int output_ = -1;                          // where the pseudo-terminal's output goes
  bool ended_line_[3] = {true, true, true};  // the last byte passed to a stream ended a line
  bool quit_typed_ = false;
  bool interrupted_ = false;
  pid_t child_pid_ = -1;
  int signals_[2] = {-1, -1};               // signals caught during the run, a byte each
  struct sigaction previous_[7] = {};       // the caught signals' handlers before
  size_t relayed_ = 0;                      // what the tool wrote to a terminal
  bool passing_stopped_ = false;            // past kMostOutput: nothing more is passed on
  ErrorReportWatch errors_;                 // in what reaches a terminal
  PhraseWatch question_{kReplaceQuestion};  // in what the pseudo-terminal shows
  std::optional<AnswerLine> answer_line_;   // the user's answer to it, as typed
  char answer_ = 0;                         // and what the tool got: 'y' or 'n'
  PassedStream passed_[3];                  // outputs that are no terminal, by stream
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_TERMINAL_RELAY_H_
