// Follower: follows a growing file and hands its lines, one at a time and
// without a queue, to one consumer.
//
// Start() returns at once; reading runs on a thread of the follower's own
// (see FileReader), which at the end of the data waits for the file to
// change (see FileWatch: a look at the path every poll interval, 250 ms by
// default, and at once when the file is written, on that same thread). A
// missing file is waited for ("Waiting for %s to appear..."), looked at
// again every poll interval; so is a path that names anything but a
// regular file (a directory, device, pipe or socket), with one line saying
// what was found ("Not following %s: it is a named pipe, not a regular
// file"). A regular file that cannot be opened is tried again every poll
// interval too, with one line saying why ("Not following %s: %v", again
// only when the reason changes). After the first open the start position
// is applied and logged ("Seeked %s - &{Offset:N Whence:W}"); before that,
// the rest of each older file of FollowerOptions::backlog is read
// (resuming after a restart). The file is reopened after a move, deletion
// or truncation and read from its first byte; after a move or deletion the
// old file is first read to its end, so that lines written to it before
// the follower looked are handed over too.
// A line is everything up to the next line feed, which is removed (a
// carriage return stays); a last line without its line feed is delivered
// only once that line feed has been written.
//
// The reader reads ahead of the consumer, as the file is written, into a
// buffer of its own of 4 MiB; it waits only once that buffer is full, and
// then until the consumer has taken 1 MiB of it (so that a backlog is read
// in large pieces, not a line's worth per wake-up). So a copy-and-truncate
// rotation loses only lines the follower had no room for (and, as ever,
// those written between the copy and the truncation); lines
// already read are handed over after the reopen as before. A line that does
// not fit in the buffer is gathered apart; one longer than kMaxLineBytes
// cannot be stored anyway and is skipped as it is read, never held whole,
// with the log line "line of N bytes skipped: longer than the 64 MiB a
// statement can carry". The follower's memory is thus its buffer plus at
// most two long lines.
//
// A check of the path that fails for a reason other than its absence is
// fatal: "FATAL -- Failed to stat file %v: %v", a stack trace, exit 1. Other
// failures (seek, read) end the stream quietly, once the lines read before
// have been handed over.
#ifndef SURICATA_INGEST_FOLLOWER_H_
#define SURICATA_INGEST_FOLLOWER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"
#include "util/stop_signal.h"

namespace quorvane {

// Where a line handed over ends: the file it was read from (device and
// inode number) and the file offset just past its line feed, where reading
// would go on after it.
struct LineEnd {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t offset = 0;
  bool operator==(const LineEnd&) const = default;
};

// An older file whose rest is read before the path is opened: the file a
// rotation took away from the path while the loader was not running.
struct BacklogFile {
  std::string path;
  int64_t offset = 0;  // where its rest begins, just past a line feed
  // The file meant: another file found under `path` is skipped.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The defaults are the loader's.
struct FollowerOptions {
  // The pause between two looks at a path that is absent or not a regular
  // file, and the longest that a look at the followed file is put off while
  // the follower waits at the end of its data. Tests shorten it to run
  // faster.
  std::chrono::milliseconds poll_interval{250};
  // Read in this order before the path, each from its offset to its end
  // ("Seeked %s - &{Offset:N Whence:0}"), its incomplete last line
  // dropped. One that is not the regular file named by its device and
  // inode, or cannot be opened or read, is skipped with one log line
  // ("Not resuming %s: ..."). The start position applies to the path alone.
  std::vector<BacklogFile> backlog{};
  // A pattern's files that were there at the start-up's look (device and
  // inode; see WaitForEveFiles): with a start position at the end, these
  // are followed from their end and every other matching file from its
  // first line.
  std::vector<LineEnd> pattern_at_start{};
};

class Follower {
 public:
  enum class Whence : int { kStart = 0, kEnd = 2 };
  struct StartPosition {
    int64_t offset = 0;
    Whence whence = Whence::kEnd;
  };
  enum class Next { kLine, kEnded, kLookFailed, kStopped, kTimedOut };
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();

  // The longest line handed over: the most that one statement to the
  // database can carry.
  static constexpr size_t kMaxLineBytes = size_t{64} << 20;

  // A writer that writes its lines in pieces (a byte per write(), or a
  // buffered stream cut at its buffer's size) would make every write() a
  // wake-up and a read of its own. Once two reads in a row have ended in
  // the middle of a line, a write wakes the reader no sooner than this
  // after the last read, and one read takes all that was written
  // meanwhile. A writer whose every write() ends with a line feed (the
  // sensor) is read at once, as ever.
  static constexpr std::chrono::milliseconds kPieceHold{10};

  // Starts following `path` at `loc`. Fails only when the follower cannot
  // be set up at all (not because the file is absent). A path whose file
  // name is a pattern (NamePattern) is followed by a PatternFollower;
  // `loc` then says whether the files of options.pattern_at_start are
  // followed from their end.
  static Result<std::unique_ptr<Follower>> Start(const std::string& path, StartPosition loc,
                                                 FollowerOptions options = FollowerOptions());

  // Stops the follower's threads and waits for them. The loader itself
  // never calls this (the follower ends with the process); tests do. No
  // NextLine call may be running.
  virtual ~Follower() = default;

  // Called by the one consumer thread. Blocks, using no processor time,
  // until a line is offered (kLine: *line holds its bytes, without the line
  // feed; the follower may swap buffers with *line, and frees one that grew
  // very large for an earlier line), the stream has ended (kEnded, and
  // every later call says so at once unless `stop` is closed; kLookFailed
  // instead when it ended because a look at the path failed, whose fatal
  // line the follower has logged), or `stop` is
  // closed (kStopped, also when a line is ready, so that a closed stop is
  // seen even while lines keep coming). A line that is already read is handed over without a
  // thread switch. While lines come closer together than 40 ms (a sensor
  // writing them one by one), a call that finds none ready first waits
  // 20 ms for the stop alone, so that one wake-up takes the lines read
  // meanwhile; reading is never put off for it. A call
  // given a `deadline` returns kTimedOut once it has passed with nothing
  // else to return (the receive loop then writes a batch that has waited
  // long enough).
  virtual Next NextLine(StopSignal* stop, std::string* line, Deadline deadline = kNoDeadline) = 0;

  // Makes the follower look at the path at once instead of at the next
  // periodic look, and act on what it finds as a periodic look would: a
  // move or deletion too (SIGHUP after a rotation says the sensor has
  // reopened). A look already due takes the call in. Any thread, as often
  // as wanted: it costs a lock and at most one wake-up.
  virtual void LookNow() = 0;

  // Where the line of the last NextLine that returned kLine ends. The
  // consumer's thread, between NextLine calls.
  virtual LineEnd LastLineEnd() const = 0;

  // Ends reading and drops the complete lines read and not yet handed
  // over, returning how many: at a stop, what was read but will never be
  // stored. Waits (up to a second, should a read hang) for a read under
  // way to be published, so that no line read escapes the count; an
  // incomplete last line and a line being skipped are not counted. The
  // consumer's thread, after its last NextLine; every later call says
  // kEnded.
  virtual size_t DropLinesReadAhead() = 0;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_FOLLOWER_H_
