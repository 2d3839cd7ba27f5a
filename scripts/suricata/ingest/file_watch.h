// FileWatch: the follower's looks at its path while the reading thread
// waits, and the waiting itself. It has no thread: the reading thread calls
// it, and it never reads the file. A look comes once per poll interval (the
// follower's: 250 ms in the loader), and at once when the kernel reports
// that the file it was made for was written, truncated, touched, moved or
// deleted (inotify), so that new lines are read within a millisecond or so
// of their write, on the thread that reads them. Where no notification is to
// be had (no inotify instance left, a network file system that never
// reports), the periodic looks alone serve; they are also the longest that
// a look is ever put off. A notification only moves a look forward: what a
// look examines and decides is the same. Except a move or deletion: an early
// look that finds one does not report it, the next periodic look does. The
// sensor writes on to the old file until it is told to reopen, and the
// follower reads the old file only to its end when it hears of the move;
// reporting it at once would leave the sensor less time to reopen than a
// polling follower always gave it.
//
// Notifications that arrive while the reader is reading wait in the inotify
// queue, where the kernel folds repeats of one event into one, and the
// periodic look falls due meanwhile as the clock goes: both are taken at
// the reader's next wait, or by Poll between two reads.
//
// A look that fails for a reason other than the path's absence is fatal:
// one log line "FATAL -- Failed to stat file <path>: <error text>", a trace
// of the call stack on the following lines, then kFailed; the watch is not
// to be used after that, nor after kMoved. The follower ends its stream
// once the lines it has read are taken, and the loader exits with status 1
// after storing them.
#ifndef SURICATA_INGEST_FILE_WATCH_H_
#define SURICATA_INGEST_FILE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "util/file.h"

namespace quorvane {

enum class FileChange {
  kNone,       // nothing worth reading again
  kModified,   // grown, or a new modification time: read on
  kTruncated,  // smaller than before: read again from the first byte
  kMoved,      // the path is absent or names another file: reopen it
  kFailed,     // the path could not be examined (the fatal line is logged)
  kNotified,   // FileWatch::Wait only: the kernel reported the file, not looked at yet
};

// The decision of one look, apart from the thread and the clock. Cases are
// taken in this order: moved or deleted; truncated (last known size above 0
// and now smaller); grown (last known size above 0 and now larger); a new
// modification time (the first look always sees one). Except after kMoved,
// the size seen becomes the last known size.
class WatchState {
 public:
  // `file` is the file being read, `size` the read position at the start.
  WatchState(const FileInfo& file, int64_t size) : file_(file), last_size_(size) {}

  // `exists` false means the path was absent (then `now` is ignored).
  FileChange Look(bool exists, const FileInfo& now);

  // The reader has read up to `offset`: the file was at least that large,
  // so a look that finds it smaller sees a truncation.
  void ReadTo(int64_t offset) {
    if (offset > last_size_) last_size_ = offset;
  }

 private:
  FileInfo file_;
  int64_t last_size_;
  bool have_mtime_ = false;
  int64_t last_mtime_ns_ = 0;
};

class FileWatch {
 public:
  // Watches the file that `path` names now, expected to be `file`, read up
  // to `size` (the WatchState's seed); the first periodic look comes one
  // poll interval from now. Without notification it still serves, by the
  // periodic looks alone.
  FileWatch(std::string path, const FileInfo& file, int64_t size,
            std::chrono::milliseconds poll_interval);
  ~FileWatch();

  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Waits until a look is due, makes it and returns what it found (kNone
  // too); or returns kNotified, without a look, as soon as the kernel
  // reports the file; or kNone with *woken set as soon as `wake_fd` is
  // readable (the caller consumes what woke it). After kNotified the caller
  // reads on, and calls LookEarly only if the read finds nothing: almost
  // every notification is a write, which the read alone settles, and a
  // stat() per write would be a third of the reader's cost per line. A
  // truncation leaves nothing to read at the read position (ReadTo), so the
  // look that follows finds it as surely as a look before the read.
  FileChange Wait(int wake_fd, bool* woken);

  // The look a notification asks for, made now: a move found is left to
  // the next periodic look, as for every early look.
  FileChange LookEarly();

  // The reader has read up to `offset` (see WatchState::ReadTo).
  void ReadTo(int64_t offset) { state_.ReadTo(offset); }

  // Looks at once, as a periodic look would (it reports a move), and puts
  // the next periodic look one poll interval from now.
  FileChange LookNow();

  // Without waiting: the look that a notification or the clock has made
  // due since the last look, or kNone when none is.
  FileChange Poll();

  // Holds back early looks until `until`: Wait does not heed a
  // notification before then, and the kernel keeps (and merges) those that
  // come meanwhile, so that one look at `until` stands for however many
  // writes. Periodic looks and the wake descriptor are not held back. The
  // reader calls it while the file's data ends in the middle of a line
  // that is being written in pieces, so that such a writer costs a wake-up
  // per hold, not one per write().
  void HoldEarlyLooks(std::chrono::steady_clock::time_point until);

 private:
  FileChange Look(bool periodic);
  // Empties the inotify queue: only that something happened matters; the
  // look finds out what.
  void DrainNotifications();

  const std::string path_;
  const std::chrono::milliseconds poll_interval_;
  WatchState state_;
  std::chrono::steady_clock::time_point next_look_;
  std::chrono::steady_clock::time_point hold_early_until_{};
  // The inotify instance watching the file; -1 when notification is
  // unavailable.
  int notify_fd_ = -1;
};

// Logs the fatal line of a failed look at `path` (errno `err`) and a trace
// of the call stack.
void LogStatFailure(const std::string& path, int err);

}  // namespace quorvane

#endif  // SURICATA_INGEST_FILE_WATCH_H_
