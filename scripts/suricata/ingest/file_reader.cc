#include "ingest/file_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "util/log.h"
#include "util/metrics.h"

namespace quorvane {

LineHandover::~LineHandover() {
  if (wake_fd >= 0) close(wake_fd);
}

Status LineHandover::Init() {
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return Status::Error("cannot start the follower: " + ErrnoText(errno));
  return Status::OK();
}

void LineHandover::WakeReader() {
  if (wake_sent) return;
  wake_sent = true;
  const uint64_t one = 1;
  // Cannot fail short of a full counter, which one write never reaches.
  (void)!write(wake_fd, &one, sizeof one);
}

void LineHandover::ShowPlace() {
  LineEnd at = ring.taken_end();
  ring.PlaceInFileRead(&at);
  Metrics::Get().file_offset_bytes.Set(static_cast<double>(at.offset));
}

namespace {

std::string StartPositionText(Follower::StartPosition loc) {
  return "&{Offset:" + std::to_string(loc.offset) +
         " Whence:" + std::to_string(static_cast<int>(loc.whence)) + "}";
}

}  // namespace

FileReader::~FileReader() {
  for (const HeldFile& f : held_) close(f.fd);
}

void FileReader::Run() {
  for (const BacklogFile& file : h_->options.backlog) {
    if (!ReadBacklog(file)) return Finish();
  }
  following_path_ = true;
  if (!Open()) return Finish();
  const int whence = h_->loc.whence == Follower::Whence::kEnd ? SEEK_END : SEEK_SET;
  const int seek_err = Seek(fd_.get(), h_->loc.offset, whence, &offset_);
  Logf("Seeked %s - %v\n", path(), StartPositionText(h_->loc));
  Metrics::Get().FollowerFollowing();
  if (seek_err != 0) return Finish();
  {
    MutexLock l(&h_->mu);
    h_->ring.BeginFile(file_.device, file_.inode, offset_);
    h_->ShowPlace();  // nothing before the start position is read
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
    if (reads_in_pieces_ >= 2 && watch_ != nullptr) {
      watch_->HoldEarlyLooks(std::chrono::steady_clock::now() + Follower::kPieceHold);
    }
    if (failing) return Finish(/*look_failed=*/true);
    if (draining) {
      draining = false;
      Logf("Re-opening moved/deleted file %s ...", path());
      Metrics::Get().file_reopens_moved.Add();
      // Read once more after the line, so that what was written to the old
      // file before the line was logged is read, however long this thread
      // was held up between its last read and the line.
      Step step;
      while ((step = ReadStep()) == Step::kData) {
      }
      if (step == Step::kQuit || step == Step::kFailed) return Finish();
      {
        MutexLock l(&h_->mu);
        h_->ring.DropIncompleteLine();
      }
      if (!held_.empty()) {
        TakeHeldFile();
      } else if (!Open()) {
        return Finish();
      }
      Logf("Successfully reopened %s", path());
      Metrics::Get().FollowerFollowing();
      continue;
    }
    switch (WaitForChange()) {
      case Wake::kReadOn:
        continue;
      case Wake::kMoved:
        StopWatch();
        left_path_ = true;
        draining = true;
        continue;
      case Wake::kTruncated:
        if (!ReopenTruncated()) return Finish();
        continue;
      case Wake::kQuit:
        return Finish();
      case Wake::kLookFailed:
        failing = true;
        continue;
    }
  }
}

bool FileReader::ReadBacklog(const BacklogFile& file) {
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
    MutexLock l(&h_->mu);
    h_->ring.BeginFile(file_.device, file_.inode, offset_);
  }
  // No watch runs yet: the file is read to the end it has now, as it is
  // no longer written.
  Step step;
  while ((step = ReadStep()) == Step::kData) {
  }
  fd_.Reset();
  if (step == Step::kQuit) return false;
  MutexLock l(&h_->mu);
  h_->ring.DropIncompleteLine();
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
bool FileReader::Open() {
  fd_.Reset();
  for (;;) {
    FileInfo info;
    int err = StatPath(path(), &info);
    if (err == 0 && S_ISREG(info.mode)) {
      const int open_err = OpenForReading(path(), &fd_);
      if (open_err != 0) {
        ReportUnopenable(open_err);
        if (!Sleep(h_->options.poll_interval)) return false;
        MutexLock l(&h_->mu);
        ++h_->path_looks;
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
  short_read_ = false;
  left_path_ = false;
  MutexLock l(&h_->mu);
  h_->ring.BeginFile(file_.device, file_.inode, 0);
  h_->ShowPlace();
  return true;
}

// Like ReportNotRegular: again only once the reason has changed.
void FileReader::ReportUnopenable(int err) {
  reported_ = 0;
  if (err == unopenable_) return;
  unopenable_ = err;
  Logf("Not following %s: %v", path(), ErrnoText(err));
  Metrics::Get().FollowerWaiting();
}

// One log line per finding: again only once the path has held something
// else in between.
void FileReader::ReportNotRegular(mode_t mode) {
  if ((mode & S_IFMT) == reported_) return;
  reported_ = mode & S_IFMT;
  Logf("Not following %s: it is %s, not a regular file", path(), FileTypeText(mode));
  Metrics::Get().FollowerWaiting();
}

bool FileReader::BlockUntilRegularFile(mode_t found) {
  for (;;) {
    if (!Sleep(h_->options.poll_interval)) return false;
    FileInfo info;
    const int err = StatPath(path(), &info);
    {
      MutexLock l(&h_->mu);
      ++h_->path_looks;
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

bool FileReader::Sleep(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    {
      MutexLock l(&h_->mu);
      if (h_->quit) return false;
      if (h_->look_now) {
        h_->look_now = false;
        return true;
      }
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    WaitForWake(static_cast<int>(left.count()));
  }
}

void FileReader::WaitForWake(int timeout_ms) {
  pollfd fd = {h_->wake_fd, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) > 0) ConsumeWake();
}

void FileReader::ConsumeWake() {
  MutexLock l(&h_->mu);
  if (!h_->wake_sent) return;
  uint64_t count;
  (void)!read(h_->wake_fd, &count, sizeof count);
  h_->wake_sent = false;
}

// Waits for room in the ring, then makes one read into it. A truncation
// seen meanwhile is acted on first: reading on at the old offset would read
// the new file from its middle once it has grown that far.
FileReader::Step FileReader::ReadStep() {
  // A read that got less than it asked for reached the end of the file:
  // one that returned nothing would cost another read() per wake-up.
  // Anything written since is announced to the watch's next wait, which
  // begins by emptying the notification queue before the look and the
  // read.
  if (short_read_) {
    short_read_ = false;
    return Step::kEnd;
  }
  // Reading a backlog in large pieces: a truncation may have come since
  // the last look.
  if (watch_ != nullptr && last_read_full_) Note(watch_->Poll());
  char* at;
  size_t want;
  for (;;) {
    if (truncated_ && !moved_) {
      truncated_ = false;
      return Step::kTruncated;
    }
    {
      MutexLock l(&h_->mu);
      if (h_->quit) return Step::kQuit;
      h_->waits_for_room = !h_->ring.PrepareRead(&at, &want);
      if (!h_->waits_for_room) break;
    }
    WaitForRoom();
  }
  // The room given out is this thread's until it is published.
  size_t n = 0;
  if (ReadSome(fd_.get(), at, want, &n) != 0) return Step::kFailed;
  last_read_full_ = n == want;
  if (n == 0) {
    // A truncation, a new modification time or a move: the look tells
    // which, and WaitForChange acts on what it found.
    if (look_owed_ && watch_ != nullptr) Note(watch_->LookEarly());
    look_owed_ = false;
    return Step::kEnd;
  }
  look_owed_ = false;
  reads_in_pieces_ = at[n - 1] == '\n' ? 0 : reads_in_pieces_ + 1;
  short_read_ = n < want;
  offset_ += static_cast<int64_t>(n);
  if (watch_ != nullptr) watch_->ReadTo(offset_);
  Metrics::Get().file_size_bytes.RaiseTo(static_cast<double>(offset_));
  MutexLock l(&h_->mu);
  h_->bytes_read += n;
  if (h_->ring.Publish(n)) h_->consumer_cv.Signal();
  return Step::kData;
}

void FileReader::WaitForRoom() {
  if (watch_ == nullptr) {
    if (!following_path_) return WaitForWake(-1);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        next_path_look_ - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      pollfd fd = {h_->wake_fd, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) > 0) return ConsumeWake();
    }
    return LookWhileHeldBack();
  }
  bool woken;
  FileChange change = watch_->Wait(h_->wake_fd, &woken);
  // Held back, the reader cannot read first: a truncation must be seen
  // before the next read.
  if (change == FileChange::kNotified) change = watch_->LookEarly();
  Note(change);
  if (!woken) return;
  ConsumeWake();
  bool look;
  {
    MutexLock l(&h_->mu);
    look = h_->look_now;
    h_->look_now = false;
  }
  if (look && watch_ != nullptr) Note(watch_->LookNow());
}

void FileReader::LookWhileHeldBack() {
  next_path_look_ = std::chrono::steady_clock::now() + h_->options.poll_interval;
  FileInfo now;
  const int err = StatPath(path(), &now);
  if (err != 0 && err != ENOENT) return;  // the watch at the end of the data reports it
  if (err == 0 && now.SameFile(file_)) return;
  // As a periodic look of the watch would: the open file is read to its
  // end, then the next one is taken.
  if (!left_path_) moved_ = true;
  left_path_ = true;
  HoldNewFile();
}

void FileReader::HoldNewFile() {
  left_path_ = true;
  if (!following_path_ || held_.size() >= kMaxHeldFiles) return;
  FileInfo info;
  if (StatPath(path(), &info) != 0 || !S_ISREG(info.mode)) return;
  auto known = [this](const FileInfo& f) {
    if (f.SameFile(file_)) return true;
    for (const HeldFile& h : held_) {
      if (f.SameFile(h.info)) return true;
    }
    return false;
  };
  if (known(info)) return;
  ScopedFd fd;
  if (OpenForReading(path(), &fd) != 0 || StatFd(fd.get(), &info) != 0) return;
  // Checked again on the descriptor, against a swap since the look.
  if (!S_ISREG(info.mode) || known(info)) return;
  // Kept as a plain descriptor, which TakeHeldFile hands to fd_.
  const int kept = fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return;
  held_.push_back({kept, info});
  ShowHeld();
}

void FileReader::TakeHeldFile() {
  fd_.Reset(held_.front().fd);
  file_ = held_.front().info;
  held_.pop_front();
  ShowHeld();
  Metrics::Get().file_size_bytes.Set(static_cast<double>(file_.size));
  offset_ = 0;
  short_read_ = false;
  // A newer file was seen at the path after this one: this one has left it
  // too, and is read to its end before that one is taken.
  left_path_ = moved_ = !held_.empty();
  MutexLock l(&h_->mu);
  h_->ring.BeginFile(file_.device, file_.inode, 0);
  h_->ShowPlace();
}

void FileReader::ShowHeld() {
  MutexLock l(&h_->mu);
  h_->files_held = held_.size();
}

void FileReader::Note(FileChange change) {
  switch (change) {
    case FileChange::kNone:
    case FileChange::kModified:
    case FileChange::kNotified:
      return;  // read on anyway
    case FileChange::kTruncated:
      truncated_ = true;
      return;
    case FileChange::kMoved:
      moved_ = true;
      HoldNewFile();
      break;
    case FileChange::kFailed:
      look_failed_ = true;
      break;
  }
  StopWatch();  // it has said its last
}

FileReader::Wake FileReader::WaitForChange() {
  if (look_failed_) return Wake::kLookFailed;
  // A move makes the rest moot; a truncation must be acted on before
  // reading on, or reading would go on past the new end.
  if (moved_) {
    moved_ = truncated_ = false;
    return Wake::kMoved;
  }
  if (truncated_) {
    truncated_ = false;
    return Wake::kTruncated;
  }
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
    watch_ = std::make_unique<FileWatch>(path(), file_, offset_, h_->options.poll_interval);
    // What was written before the watch began to report is read first.
    return Wake::kReadOn;
  }
  for (;;) {
    bool look;
    {
      MutexLock l(&h_->mu);
      if (h_->quit) return Wake::kQuit;
      look = h_->look_now;  // also one asked for while the data was read
      h_->look_now = false;
      h_->waits_at_end = !look;
    }
    bool woken = false;
    const FileChange change = look ? watch_->LookNow() : watch_->Wait(h_->wake_fd, &woken);
    if (woken) ConsumeWake();
    if (!look) {
      MutexLock l(&h_->mu);
      h_->waits_at_end = false;
    }
    switch (change) {
      case FileChange::kNone:
        // A look compares sizes only from a size above 0, and a write in
        // the same tick of the file system's clock leaves the modification
        // time as it was: what the reader has read settles it.
        if (!woken && Grown()) return ReadOn();
        continue;
      case FileChange::kModified:
        return ReadOn();
      case FileChange::kNotified:
        look_owed_ = true;
        return ReadOn();
      case FileChange::kTruncated:
        return Wake::kTruncated;
      case FileChange::kMoved:
        HoldNewFile();
        StopWatch();
        return Wake::kMoved;
      case FileChange::kFailed:
        StopWatch();
        return Wake::kLookFailed;
    }
  }
}

FileReader::Wake FileReader::ReadOn() {
  MutexLock l(&h_->mu);
  ++h_->wakes_to_read;
  return Wake::kReadOn;
}

bool FileReader::Grown() {
  FileInfo now;
  return StatFd(fd_.get(), &now) == 0 && now.size > offset_;
}

bool FileReader::ReopenTruncated() {
  const FileInfo before = file_;
  {
    MutexLock l(&h_->mu);
    h_->ring.DropIncompleteLine();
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
  if (moved_ || !file_.SameFile(before)) {
    StopWatch();
    moved_ = truncated_ = false;
  }
  return true;
}

// Ends the stream once the lines already read are taken (a no-op for the
// consumer when the follower is being destroyed) and stops the watch.
void FileReader::Finish(bool look_failed) {
  {
    MutexLock l(&h_->mu);
    h_->ring.DropIncompleteLine();
    h_->ended = true;
    h_->look_failed = look_failed;
    h_->consumer_cv.SignalAll();
  }
  StopWatch();
  fd_.Reset();
  for (const HeldFile& f : held_) close(f.fd);
  held_.clear();
  ShowHeld();
}

void FileReader::StopWatch() { watch_.reset(); }

}  // namespace quorvane
