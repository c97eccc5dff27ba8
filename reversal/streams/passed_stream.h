// SPDX-License-Identifier: GPL-3.0-or-later
// One of our output streams that is not a terminal (a log file, a pipe, a
// socket), as the tool reaches it: through a pipe of ours, so that it never
// holds a descriptor of the file behind it (to truncate it, or to reserve
// its disk), and passed on unchanged. A reader that does not read never
// holds up the run: what it has not taken yet is queued, up to a bound far
// above what ffmpeg writes in a run (a few kilobytes), and past the bound
// dropped; a reader that reads gets every byte.

#ifndef ONDREL_REVERSAL_STREAMS_PASSED_STREAM_H_
#define ONDREL_REVERSAL_STREAMS_PASSED_STREAM_H_

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "reversal/streams/error_report.h"
#include "reversal/streams/phrase_watch.h"

namespace ondrel {

class PassedStream {
 public:
  PassedStream() = default;
  ~PassedStream();
  PassedStream(const PassedStream&) = delete;
  PassedStream& operator=(const PassedStream&) = delete;

  // Sets up the passage to our descriptor `fd`: the write end the tool gets
  // (close-on-exec; the caller closes it once the tool has it), or -1 when
  // `fd` is not open or no pipe could be had.
  int start(int fd);

  // Adds what to watch: the pipe, and our stream while text waits for it.
  void add_watched(std::vector<pollfd>& fds) const;
  // Takes what `ready` says of one of ours; false if it is not ours.
  bool on_ready(const pollfd& ready);
  // Once the tool has ended: passes on what it wrote and was not yet
  // passed, waiting for a reader that takes it until `until`; what it has
  // not taken by then is dropped.
  void drain(std::chrono::steady_clock::time_point until);

  // Lines within these are not its reports (ErrorReportWatch).
  void not_reports_within(const std::vector<std::string>& texts) {
    errors_.not_reports_within(texts);
  }
  // The errors the tool reported (error_report.h), the last one last.
  const std::vector<int>& reported_errors() const { return errors_.reported(); }

  // What waits for our stream, and what was dropped for want of room.
  size_t queued() const { return queue_.size(); }
  size_t dropped() const { return dropped_; }
  // All that the tool wrote to it so far.
  size_t written() const { return written_; }
  // From now on, what the tool writes is read and dropped, and so is what
  // waits: it wrote more than anyone should pass on.
  void stop_passing();

  // The most that waits for a reader; a pipe's own room comes on top.
  // Memory of ours that the tool fills, so bounded.
  static constexpr size_t kMostQueued = 4 << 20;

 private:
  // One read of the pipe, of what there is room for, or of all it holds,
  // what finds no room dropped; false once there is nothing more for now.
  bool take(bool drop_past_room);
  void flush();
  bool waits_for_room() const { return kind_ != Kind::kFile; }

  enum class Kind { kFile, kPipe, kSocket };
  int fd_ = -1;        // our stream
  int read_end_ = -1;  // of the tool's pipe
  Kind kind_ = Kind::kFile;
  bool writable_ = false;  // our stream said it has room, for a pipe
  bool gone_ = false;      // our stream's reader has gone
  bool stopped_ = false;   // nothing more is passed on
  std::string queue_;
  size_t dropped_ = 0;
  size_t written_ = 0;
  ErrorReportWatch errors_;
};

}  // namespace ondrel

#endif  // ONDREL_REVERSAL_STREAMS_PASSED_STREAM_H_
