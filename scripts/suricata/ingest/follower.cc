#include "ingest/follower.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "ingest/file_watch.h"
#include "ingest/follower_testing.h"
#include "ingest/line_ring.h"
#include "ingest/name_pattern.h"
#include "ingest/pattern_follower.h"
#include "util/file.h"
#include "util/log.h"
#include "util/metrics.h"
#include "util/thread_annotations.h"

namespace quorvane {

namespace {

// A sensor that writes each line with a write() of its own makes every
// line a hand-over of its own: the reader publishes it and wakes the
// consumer, which takes it and finds the buffer empty again. So once lines
// come closer together than twice this, a consumer that finds the buffer
// empty first waits this long for the stop alone, not for the next line,
// and then takes at one wake-up all the lines read meanwhile. Those lines
// wait already read, in the buffer, where a truncation cannot take them;
// the reads themselves are never put off.
constexpr std::chrono::milliseconds kGatherWait{5};

// The hand-over between the reading thread and the consumer, and the
// changes that the current watch has seen. Lines are cut from the ring in
// NextLine, on the consumer's thread, so that handing over a line costs
// one uncontended lock and no thread switch. The reading thread read()s
// into the room the ring gives it without holding `mu`, then publishes the
// bytes under `mu`; so a read that blocks never holds up the consumer or a
// stop.
struct Core {
  Core(std::string p, Follower::StartPosition l, FollowerOptions o)
      : path(std::move(p)), loc(l), options(std::move(o)) {}

  const std::string path;
  const Follower::StartPosition loc;
  const FollowerOptions options;

  Mutex mu;
  CondVar consumer_cv;  // a line is ready, or the stream ended
  CondVar reader_cv;    // room in the ring, a change is pending, or quit

  LineRing ring GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  bool look_failed GUARDED_BY(mu) = false;   // why the stream ended
  bool reader_waits GUARDED_BY(mu) = false;  // for room, or for a long line to be taken
  // What tests wait for: the reader's progress, counted from the start.
  uint64_t bytes_read GUARDED_BY(mu) = 0;
  int64_t path_looks GUARDED_BY(mu) = 0;     // while waiting for a regular file at the path
  int64_t wakes_to_read GUARDED_BY(mu) = 0;  // ends of a wait at the end of the data: read on

  // Changes reported by the current watch and not yet acted on.
  bool moved GUARDED_BY(mu) = false;
  bool truncated GUARDED_BY(mu) = false;
  bool modified GUARDED_BY(mu) = false;
  bool stat_failed GUARDED_BY(mu) = false;      // the watch could not examine the path
  bool awaiting_change GUARDED_BY(mu) = false;  // the reader is at the end of the data
  // The reader's watch, while it has one, for LookNow; set and cleared on
  // the reader's thread.
  FileWatch* watch GUARDED_BY(mu) = nullptr;
  // LookNow was called while there was no watch to ask.
  bool look_now GUARDED_BY(mu) = false;

  // Consumer side: hands over the next whole line, if there is one, and
  // wakes a reader that the taking let go on.
  bool TakeLine(std::string* line) REQUIRES(mu) {
    if (!ring.TakeLine(line)) return false;
    if (reader_waits && ring.ReadPossible()) reader_cv.Signal();
    return true;
  }

  void Notice(FileChange change) EXCLUDES(mu) {
    MutexLock l(&mu);
    switch (change) {
      case FileChange::kMoved:
        moved = true;
        break;
      case FileChange::kTruncated:
        truncated = true;
        break;
      case FileChange::kModified:
        modified = true;
        break;
      case FileChange::kFailed:
        stat_failed = true;
        break;
      case FileChange::kNone:
        return;
    }
    // A write matters only to a reader at the end of the data; one that is
    // still reading (or waiting for room) reads it anyway. Not waking the
    // latter spares a wake-up per write while a large append is read.
    if (change == FileChange::kModified && !awaiting_change) return;
    reader_cv.Signal();
  }
};

// The follower's reading thread: opening, the start position, reading into
// the ring, and what to do at each end of the data.
class Reader {
 public:
  explicit Reader(Core* core) : core_(core) {}
  void Run();

 private:
  enum class Step { kData, kEnd, kTruncated, kFailed, kQuit };
  enum class Wake { kReadOn, kTruncated, kMoved, kFailed, kLookFailed, kQuit };

  bool Open();
  // Reads the rest of one older file; false when the follower is being
  // destroyed.
  bool ReadBacklog(const BacklogFile& file);
  bool BlockUntilRegularFile(mode_t found);
  void ReportNotRegular(mode_t mode);
  void ReportUnopenable(int err);
  bool Sleep(std::chrono::milliseconds d);
  Step ReadStep();
  Wake WaitForChange();
  bool ReopenTruncated();
  // Ends the watch; LookNow no longer reaches it.
  void StopWatch();
  // Ends the stream; `look_failed` tells the consumer why.
  void Finish(bool look_failed = false);

  Core* const core_;
  const std::string& path() const { return core_->path; }

  ScopedFd fd_;
  FileInfo file_;       // the open file's identity
  int64_t offset_ = 0;  // file offset of the next read
  std::unique_ptr<FileWatch> watch_;
  // Reads in a row, up to the last, whose data ended in the middle of a
  // line (see Follower::kPieceHold).
  int reads_in_pieces_ = 0;
  mode_t reported_ = 0;  // the file type last reported as not followed
  int unopenable_ = 0;   // the errno last reported for a file not opened
};

std::string StartPositionText(Follower::StartPosition loc) {
  return "&{Offset:" + std::to_string(loc.offset) +
         " Whence:" + std::to_string(static_cast<int>(loc.whence)) + "}";
}

void Reader::Run() {
  for (const BacklogFile& file : core_->options.backlog) {
    if (!ReadBacklog(file)) return Finish();
  }
  if (!Open()) return Finish();
  const int whence = core_->loc.whence == Follower::Whence::kEnd ? SEEK_END : SEEK_SET;
  const int seek_err = Seek(fd_.get(), core_->loc.offset, whence, &offset_);
  Logf("Seeked %s - %v\n", path(), StartPositionText(core_->loc));
  Metrics::Get().FollowerFollowing();
  Metrics::Get().file_offset_bytes.Set(static_cast<double>(offset_));  // nothing before it is read
  if (seek_err != 0) return Finish();
  {
    MutexLock l(&core_->mu);
    core_->ring.BeginFile(file_.device, file_.inode, offset_);
  }

  // Set once the watch has found the file moved or deleted: the old file is
  // read to its end before the path is opened again, so that what was
  // written to it since the last look is not lost.
  bool draining = false;
  // Set once the watch could not examine the path: the open file is read
  // to its end, then the stream ends.
  bool failing = false;
  for (;;) {
    switch (ReadStep()) {
      case Step::kData:
        continue;
      case Step::kTruncated:
        if (!ReopenTruncated()) return Finish();
        continue;
      case Step::kQuit:
      case Step::kFailed:
        return Finish();
      case Step::kEnd:
        break;
    }
    // A sensor's write() ends with a line feed, so the hold never starts
    // for it, and a truncation cannot take more of its lines than before.
    if (reads_in_pieces_ >= 2 && watch_ != nullptr) {
      watch_->HoldEarlyLooks(std::chrono::steady_clock::now() + Follower::kPieceHold);
    }
    if (failing) return Finish(/*look_failed=*/true);
    if (draining) {
      draining = false;
      {
        MutexLock l(&core_->mu);
        core_->ring.DropIncompleteLine();
      }
      Logf("Re-opening moved/deleted file %s ...", path());
      Metrics::Get().file_reopens_moved.Add();
      if (!Open()) return Finish();
      Logf("Successfully reopened %s", path());
      Metrics::Get().FollowerFollowing();
      continue;
    }
    switch (WaitForChange()) {
      case Wake::kReadOn:
        continue;
      case Wake::kMoved:
        StopWatch();
        draining = true;
        continue;
      case Wake::kTruncated:
        if (!ReopenTruncated()) return Finish();
        continue;
      case Wake::kFailed:
      case Wake::kQuit:
        return Finish();
      case Wake::kLookFailed:
        failing = true;
        continue;
    }
  }
}

bool Reader::ReadBacklog(const BacklogFile& file) {
  fd_.Reset();
  int err = OpenForReading(file.path, &fd_);
  if (err == 0) err = StatFd(fd_.get(), &file_);
  if (err != 0) {
    Logf("Not resuming %s: %v", file.path, ErrnoText(err));
    return true;
  }
  if (!S_ISREG(file_.mode) || static_cast<uint64_t>(file_.device) != file.device ||
      static_cast<uint64_t>(file_.inode) != file.inode) {
    Logf("Not resuming %s: it is no longer the file that was read (device %d inode %d)", file.path,
         file.device, file.inode);
    fd_.Reset();
    return true;
  }
  err = Seek(fd_.get(), file.offset, SEEK_SET, &offset_);
  Logf("Seeked %s - %v", file.path, StartPositionText({file.offset, Follower::Whence::kStart}));
  if (err != 0) {
    fd_.Reset();
    return true;
  }
  {
    MutexLock l(&core_->mu);
    core_->ring.BeginFile(file_.device, file_.inode, offset_);
  }
  // No watch runs yet: the file is read to the end it has now, as it is
  // no longer written.
  Step step;
  while ((step = ReadStep()) == Step::kData) {
  }
  fd_.Reset();
  if (step == Step::kQuit) return false;
  MutexLock l(&core_->mu);
  core_->ring.DropIncompleteLine();
  return true;
}

// Opens the path, waiting while it is absent or names something other than
// a regular file: a device, a pipe or a directory is never read (it would
// block, never end, or fail), it is waited on as a file not there yet. The
// type is checked before the open, so that opening cannot block or touch a
// device, and again on the open descriptor, against a swap in between. A
// regular file that cannot be opened (no permission, say) is tried again
// every poll interval, as the sensor or an operator may yet fix it. False
// when a look or the wait fails, or the follower is being destroyed.
bool Reader::Open() {
  fd_.Reset();
  for (;;) {
    FileInfo info;
    int err = StatPath(path(), &info);
    if (err == 0 && S_ISREG(info.mode)) {
      const int open_err = OpenForReading(path(), &fd_);
      if (open_err != 0) {
        ReportUnopenable(open_err);
        if (!Sleep(core_->options.poll_interval)) return false;
        MutexLock l(&core_->mu);
        ++core_->path_looks;
        continue;
      }
      if (StatFd(fd_.get(), &file_) != 0) return false;
      Metrics::Get().file_size_bytes.Set(static_cast<double>(file_.size));
      if (S_ISREG(file_.mode)) break;
      info = file_;
      fd_.Reset();
    }
    unopenable_ = 0;
    if (err == 0) {
      ReportNotRegular(info.mode);
    } else if (err == ENOENT) {
      reported_ = 0;
    } else {
      return false;
    }
    Logf("Waiting for %s to appear...", path());
    Metrics::Get().FollowerWaiting();
    if (!BlockUntilRegularFile(err == 0 ? info.mode : 0)) return false;
  }
  reported_ = 0;
  unopenable_ = 0;
  offset_ = 0;
  MutexLock l(&core_->mu);
  core_->ring.BeginFile(file_.device, file_.inode, 0);
  return true;
}

// Like ReportNotRegular: again only once the reason has changed.
void Reader::ReportUnopenable(int err) {
  reported_ = 0;
  if (err == unopenable_) return;
  unopenable_ = err;
  Logf("Not following %s: %v", path(), ErrnoText(err));
  Metrics::Get().FollowerWaiting();
}

// One log line per finding: again only once the path has held something
// else in between.
void Reader::ReportNotRegular(mode_t mode) {
  if ((mode & S_IFMT) == reported_) return;
  reported_ = mode & S_IFMT;
  Logf("Not following %s: it is %s, not a regular file", path(), FileTypeText(mode));
  Metrics::Get().FollowerWaiting();
}

bool Reader::BlockUntilRegularFile(mode_t found) {
  for (;;) {
    if (!Sleep(core_->options.poll_interval)) return false;
    FileInfo info;
    const int err = StatPath(path(), &info);
    {
      MutexLock l(&core_->mu);
      ++core_->path_looks;
    }
    if (err == 0 && S_ISREG(info.mode)) return true;
    if (err == 0) {
      if ((info.mode & S_IFMT) != (found & S_IFMT)) ReportNotRegular(info.mode);
      found = info.mode;
    } else if (err == ENOENT) {
      found = 0;
      reported_ = 0;
    } else {
      return false;
    }
  }
}

// False when the follower is being destroyed.
bool Reader::Sleep(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock l(&core_->mu);
  while (!core_->quit && !core_->look_now && core_->reader_cv.WaitUntil(&core_->mu, deadline)) {
  }
  core_->look_now = false;
  return !core_->quit;
}

// Waits for room in the ring, then makes one read into it. A truncation
// seen meanwhile is acted on first: reading on at the old offset would read
// the new file from its middle once it has grown that far.
Reader::Step Reader::ReadStep() {
  char* at;
  size_t want;
  {
    MutexLock l(&core_->mu);
    for (;;) {
      if (core_->quit) return Step::kQuit;
      if (core_->truncated && !core_->moved) {
        core_->truncated = false;
        return Step::kTruncated;
      }
      if (core_->ring.PrepareRead(&at, &want)) break;
      core_->reader_waits = true;
      core_->reader_cv.Wait(&core_->mu);
      core_->reader_waits = false;
    }
  }
  // The room given out is this thread's until it is published.
  size_t n = 0;
  if (ReadSome(fd_.get(), at, want, &n) != 0) return Step::kFailed;
  if (n == 0) return Step::kEnd;
  reads_in_pieces_ = at[n - 1] == '\n' ? 0 : reads_in_pieces_ + 1;
  offset_ += static_cast<int64_t>(n);
  Metrics::Get().file_size_bytes.RaiseTo(static_cast<double>(offset_));
  MutexLock l(&core_->mu);
  core_->bytes_read += n;
  if (core_->ring.Publish(n)) core_->consumer_cv.Signal();
  return Step::kData;
}

Reader::Wake Reader::WaitForChange() {
  if (watch_ == nullptr) {
    FileInfo now;
    const int err = StatPath(path(), &now);
    if (err == ENOENT) return Wake::kMoved;
    if (err != 0) {
      // As the watch's own look would a moment later: that the path went
      // bad before the watch began must not make the end a silent one.
      LogStatFailure(path(), err);
      return Wake::kLookFailed;
    }
    {
      MutexLock l(&core_->mu);
      core_->moved = core_->truncated = core_->modified = false;
    }
    Core* core = core_;
    auto watch = FileWatch::Start(path(), file_, offset_, core_->options.poll_interval,
                                  [core](FileChange change) { core->Notice(change); });
    if (!watch.ok()) return Wake::kFailed;
    watch_ = std::move(*watch);
    MutexLock l(&core_->mu);
    core_->watch = watch_.get();
    if (core_->look_now) watch_->LookNow();  // asked for while the data was read
    core_->look_now = false;
  }
  MutexLock l(&core_->mu);
  core_->awaiting_change = true;
  while (!core_->quit && !core_->moved && !core_->truncated && !core_->modified &&
         !core_->stat_failed) {
    core_->reader_cv.Wait(&core_->mu);
  }
  core_->awaiting_change = false;
  if (core_->quit) return Wake::kQuit;
  if (core_->stat_failed) return Wake::kLookFailed;
  // A move ends the watch and makes the rest moot; a truncation must be
  // acted on before reading on, or reading would go on past the new end.
  if (core_->moved) {
    core_->moved = core_->truncated = core_->modified = false;
    return Wake::kMoved;
  }
  if (core_->truncated) {
    core_->truncated = false;
    return Wake::kTruncated;
  }
  core_->modified = false;
  ++core_->wakes_to_read;
  return Wake::kReadOn;
}

bool Reader::ReopenTruncated() {
  const FileInfo before = file_;
  {
    MutexLock l(&core_->mu);
    core_->ring.DropIncompleteLine();
  }
  Logf("Re-opening truncated file %s ...", path());
  Metrics::Get().file_reopens_truncated.Add();
  if (!Open()) return false;
  Logf("Successfully reopened truncated %s", path());
  Metrics::Get().FollowerFollowing();
  // The watch goes on while it watches the file now open. If the path
  // changed hands during the reopen, what the watch saw is about the old
  // file: a fresh watch starts at the next end of data, instead of a second
  // reopen that would read this file twice.
  bool stale;
  {
    MutexLock l(&core_->mu);
    stale = core_->moved || !file_.SameFile(before);
  }
  if (stale) StopWatch();
  return true;
}

// Ends the stream once the lines already read are taken (a no-op for the
// consumer when the follower is being destroyed) and stops the watch.
void Reader::Finish(bool look_failed) {
  {
    MutexLock l(&core_->mu);
    core_->ring.DropIncompleteLine();
    core_->ended = true;
    core_->look_failed = look_failed;
    core_->consumer_cv.SignalAll();
  }
  StopWatch();
  fd_.Reset();
}

void Reader::StopWatch() {
  {
    MutexLock l(&core_->mu);
    core_->watch = nullptr;
  }
  watch_.reset();  // without `mu`: the watch's callback takes it
}

class PollingFollower final : public Follower {
 public:
  PollingFollower(std::string path, StartPosition loc, FollowerOptions options)
      : core_(std::move(path), loc, std::move(options)), reader_(&core_) {}

  ~PollingFollower() override {
    {
      MutexLock l(&core_.mu);
      core_.quit = true;
      core_.reader_cv.SignalAll();
      core_.consumer_cv.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

  Status StartThread() {
    try {
      thread_ = std::thread([this] { reader_.Run(); });
    } catch (const std::system_error& e) {
      return Status::Error(std::string("cannot start the follower: ") + e.what());
    }
    return Status::OK();
  }

  Next NextLine(StopSignal* stop, std::string* line, Deadline deadline) override {
    if (stop->IsClosed()) return Next::kStopped;
    Core* c = &core_;
    Next result;
    {
      MutexLock l(&c->mu);
      if (Offer(c, line, &result)) return result;
    }
    if (streaming_) {
      if (stop->WaitUntil(std::min(std::chrono::steady_clock::now() + kGatherWait, deadline))) {
        return Next::kStopped;
      }
      MutexLock l(&c->mu);
      if (Offer(c, line, &result)) return Woke(result);
      streaming_ = false;  // a pause: wait for the next line as usual
    }
    // Nothing to hand over yet: one blocking wait for a line, the end of
    // the stream, the stop or the deadline.
    const WakeOnStop wake(stop, &c->mu, &c->consumer_cv);
    MutexLock l(&c->mu);
    for (;;) {
      if (stop->IsClosed()) return Next::kStopped;
      if (Offer(c, line, &result)) return Woke(result);
      if (deadline == kNoDeadline) {
        c->consumer_cv.Wait(&c->mu);
      } else if (!c->consumer_cv.WaitUntil(&c->mu, deadline)) {
        if (stop->IsClosed()) return Next::kStopped;
        return Offer(c, line, &result) ? Woke(result) : Next::kTimedOut;
      }
    }
  }

  void LookNow() override {
    MutexLock l(&core_.mu);
    if (core_.watch != nullptr) {
      core_.watch->LookNow();
    } else if (!core_.look_now) {
      core_.look_now = true;
      core_.reader_cv.SignalAll();
    }
  }

  LineEnd LastLineEnd() const override { return last_end_; }

  FollowerState State() {
    MutexLock l(&core_.mu);
    FollowerState s;
    s.held_bytes = core_.ring.held_bytes();
    s.read_ahead_bytes = core_.ring.read_ahead_bytes();
    s.bytes_read = core_.bytes_read;
    s.path_looks = core_.path_looks;
    s.wakes_to_read = core_.wakes_to_read;
    s.waits_at_end = core_.awaiting_change;
    s.waits_for_room = core_.reader_waits;
    return s;
  }

 private:
  // What the consumer is offered without waiting: a line, or the end of
  // the stream; false when neither is there yet.
  bool Offer(Core* c, std::string* line, Next* next) REQUIRES(c->mu) {
    if (c->TakeLine(line)) {
      last_end_ = c->ring.taken_end();
      Metrics::Get().file_offset_bytes.Set(static_cast<double>(last_end_.offset));
      Metrics::Get().lines_read.Add();
      *next = Next::kLine;
    } else if (c->ended) {
      *next = c->look_failed ? Next::kLookFailed : Next::kEnded;
    } else {
      return false;
    }
    return true;
  }

  // Returns `next`, the end of a wait. When that is a line, lines are
  // streaming in if this wait ended soon after the last one (see
  // kGatherWait).
  Next Woke(Next next) {
    if (next != Next::kLine) return next;
    const auto now = std::chrono::steady_clock::now();
    streaming_ = now - last_wake_ < 2 * kGatherWait;
    last_wake_ = now;
    return next;
  }

  Core core_;
  Reader reader_;
  std::thread thread_;
  // The consumer's own; only NextLine touches them.
  std::chrono::steady_clock::time_point last_wake_;
  bool streaming_ = false;
  LineEnd last_end_;

 public:
  size_t DropLinesReadAhead() override {
    size_t lines = 0;
    bool ended;
    {
      MutexLock l(&core_.mu);
      core_.quit = true;
      core_.reader_cv.SignalAll();
      // The reader publishes what its last read brought before it sees
      // `quit`, then ends the stream.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!core_.ended && core_.consumer_cv.WaitUntil(&core_.mu, deadline)) {
      }
      ended = core_.ended;
      std::string line;
      while (core_.ring.TakeLine(&line)) ++lines;
    }
    // A reader that has ended is joined here, since the loader never
    // destroys its follower; one still in a read that hangs is left to
    // the end of the process.
    if (ended && thread_.joinable()) thread_.join();
    return lines;
  }
};

}  // namespace

Result<std::unique_ptr<Follower>> Follower::Start(const std::string& path, StartPosition loc,
                                                  FollowerOptions options) {
  const NamePattern pattern = NamePattern::Parse(path);
  if (pattern.kind() != NamePattern::Kind::kLiteral) {
    return StartPatternFollower(pattern, loc, options);
  }
  auto follower = std::make_unique<PollingFollower>(path, loc, std::move(options));
  Status s = follower->StartThread();
  if (!s.ok()) return s;
  return std::unique_ptr<Follower>(std::move(follower));
}

FollowerState FollowerStateForTesting(Follower* follower) {
  FollowerState state;
  if (PatternFollowerState(follower, &state)) return state;
  auto* f = dynamic_cast<PollingFollower*>(follower);
  return f == nullptr ? FollowerState() : f->State();
}

}  // namespace quorvane
