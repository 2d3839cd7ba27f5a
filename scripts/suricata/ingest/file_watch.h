// FileWatch: the follower's poll of its path while it waits at the end of
// the data. A watch looks at the path on a thread of its own and reports
// what it sees through a callback; it never reads the file. It looks once
// per poll interval (the follower's: 250 ms in the loader), and at once when
// the kernel reports that the file it was started on was written, truncated,
// touched, moved or deleted (inotify), so that new lines are read within a
// millisecond or so instead of up to a poll interval later (the follower
// may hold such early looks back for a writer of pieces: HoldEarlyLooks).
// Where no notification is to be had (no inotify instance left, a network
// file system that never reports), the periodic looks alone serve; they are
// also the longest that a look is ever put off. A notification only moves a
// look forward: what a look examines and decides is the same. Except a move
// or deletion: an early look that finds one does not report it, the next
// periodic look does. The sensor writes on to the old file until it is
// told to reopen, and the follower reads the old file only to its end when
// it hears of the move; reporting it at once would leave the sensor less
// time to reopen than a polling follower always gave it.
//
// The follower's reading thread starts a watch when it reaches the end of
// the data and none is running, and keeps it across later ends of data, so
// a change seen while lines are still being handed over is remembered by
// the follower and acted on at its next end of data. A watch ends by itself
// after it has reported kMoved; otherwise it runs until destroyed.
//
// A look that fails for a reason other than the path's absence is fatal:
// one log line "FATAL -- Failed to stat file <path>: <error text>", a trace
// of the call stack on the following lines, then kFailed, and the watch
// ends. The follower ends its stream once the lines it has read are taken,
// and the loader exits with status 1 after storing them.
#ifndef SURICATA_INGEST_FILE_WATCH_H_
#define SURICATA_INGEST_FILE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/file.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace quorvane {

enum class FileChange {
  kNone,       // nothing worth reading again
  kModified,   // grown, or a new modification time: read on
  kTruncated,  // smaller than before: read again from the first byte
  kMoved,      // the path is absent or names another file: reopen it
  kFailed,     // the path could not be examined (the fatal line is logged)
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

 private:
  FileInfo file_;
  int64_t last_size_;
  bool have_mtime_ = false;
  int64_t last_mtime_ns_ = 0;
};

class FileWatch {
 public:
  // Called on the watch's thread, at most once per look, without any lock
  // of the watch held. Must not destroy the watch.
  using Notify = std::function<void(FileChange)>;

  // Starts polling `path`, one periodic look per `poll_interval`; `file` and
  // `size` seed the WatchState. Fails only when the thread cannot be started.
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path, const FileInfo& file,
                                                  int64_t size,
                                                  std::chrono::milliseconds poll_interval,
                                                  Notify notify);

  // Makes the next look come at once, and count as a periodic look (it
  // reports a move). Calls made before that look begins are taken in by
  // it. Any thread; cheap.
  void LookNow() EXCLUDES(mu_);

  // Holds back early looks until `until`: a notification that comes before
  // then makes one look at `until`, however many writes it stands for.
  // Periodic looks and LookNow are not held back. The follower calls it
  // while the file's data ends in the middle of a line that is being
  // written in pieces, so that such a writer costs a wake-up per hold, not
  // one per write(). Any thread; cheap.
  void HoldEarlyLooks(std::chrono::steady_clock::time_point until) EXCLUDES(mu_);

  // Stops the thread and waits for it; no callback runs after this returns.
  ~FileWatch();

  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  FileWatch(std::string path, const FileInfo& file, int64_t size,
            std::chrono::milliseconds poll_interval, Notify notify);
  void Run() EXCLUDES(mu_);
  // Waits until the next look is due: the periodic one at *next (then
  // *early is false and *next moves on by poll_interval_), or an early one
  // because the file was reported changed. False when the watch is being
  // destroyed.
  bool WaitForLook(std::chrono::steady_clock::time_point* next, bool* early) EXCLUDES(mu_);

  const std::string path_;
  const std::chrono::milliseconds poll_interval_;
  const Notify notify_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool look_now_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point hold_early_until_ GUARDED_BY(mu_);
  WatchState state_ GUARDED_BY(mu_);
  // inotify instance watching the file, and an eventfd that the destructor
  // and LookNow signal to end a wait on it; both -1 when notification is unavailable,
  // and then the watch waits on cv_ alone.
  int notify_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

// Logs the fatal line of a failed look at `path` (errno `err`) and a trace
// of the call stack.
void LogStatFailure(const std::string& path, int err);

}  // namespace quorvane

#endif  // SURICATA_INGEST_FILE_WATCH_H_
