#include "ingest/follower.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "ingest/file_watch.h"
#include "ingest/follower_testing.h"
#include "util/file.h"
#include "util/log.h"
#include "util/thread_annotations.h"

namespace quorvane {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;
// A line buffer whose capacity is above this is given back once its line
// has been handed over, so that one huge line does not pin its memory.
constexpr size_t kKeepLineCapacity = 1 << 20;

void ReleaseIfHuge(std::string* s) {
  if (s->capacity() > kKeepLineCapacity) std::string().swap(*s);
}

// The hand-over between the reading thread and the consumer, and the
// changes that the current watch has seen. Held by shared_ptr: NextLine
// registers a waker on the consumer's StopSignal, and StopSignal::Close may
// run that waker after NextLine has returned, even after the follower is
// gone; the waker keeps this alive.
//
// The read buffer belongs to the consumer side while `hand` is kReady (lines
// are cut from it in NextLine, on the consumer's thread, so that handing
// over a line costs one uncontended lock and no thread switch), and to the
// reading thread while `hand` is kFilling. Either side touches it only under
// `mu`; the reading thread holds `mu` across its read() of the buffer, which
// nobody else needs in that state.
struct Core {
  enum class Hand {
    kFilling,  // the consumer has taken every whole line; the reader reads on
    kReady,    // buf[begin, end) holds at least one line feed, at next_nl
    kEnded,    // the stream has ended for good
  };

  Core(std::string p, Follower::StartPosition l)
      : path(std::move(p)), loc(l), storage(new char[kReadBufferSize]), buf(storage.get()) {}

  const std::string path;
  const Follower::StartPosition loc;

  Mutex mu;
  CondVar consumer_cv;  // hand left kFilling
  CondVar reader_cv;    // hand is kFilling, a change is pending, or quit

  bool quit GUARDED_BY(mu) = false;
  Hand hand GUARDED_BY(mu) = Hand::kFilling;
  const std::unique_ptr<char[]> storage;
  char* const buf PT_GUARDED_BY(mu);  // kReadBufferSize bytes of storage
  size_t begin GUARDED_BY(mu) = 0;
  size_t end GUARDED_BY(mu) = 0;
  size_t next_nl GUARDED_BY(mu) = 0;
  // The bytes of the current line that were read before buf[begin]; always
  // the last partial.size() bytes before the reader's file offset.
  std::string partial GUARDED_BY(mu);

  // Changes reported by the current watch and not yet acted on.
  bool moved GUARDED_BY(mu) = false;
  bool truncated GUARDED_BY(mu) = false;
  bool modified GUARDED_BY(mu) = false;

  // Consumer side: hands over the line that ends at next_nl.
  void TakeLine(std::string* line) REQUIRES(mu) {
    const char* data = buf;
    const size_t len = next_nl - begin;
    if (partial.empty()) {
      if (line->capacity() > kKeepLineCapacity && len <= kKeepLineCapacity) {
        std::string().swap(*line);
      }
      line->assign(data + begin, len);
    } else {
      partial.append(data + begin, len);
      line->swap(partial);
      partial.clear();
      ReleaseIfHuge(&partial);
    }
    begin = next_nl + 1;
    const void* nl = memchr(data + begin, '\n', end - begin);
    if (nl != nullptr) {
      next_nl = static_cast<size_t>(static_cast<const char*>(nl) - data);
      return;
    }
    // No whole line left: keep the start of the next one and let the
    // reader refill while the consumer works on this line.
    partial.append(data + begin, end - begin);
    begin = end = 0;
    hand = Hand::kFilling;
    reader_cv.Signal();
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
      case FileChange::kNone:
        return;
    }
    reader_cv.Signal();
  }
};

// The follower's reading thread: opening, the start position, reading into
// the hand-over buffer, and what to do at each end of the data.
class Reader {
 public:
  explicit Reader(Core* core) : core_(core) {}
  void Run();

 private:
  enum class Step { kData, kEnd, kFailed, kQuit };
  enum class Wake { kReadOn, kTruncated, kMoved, kFailed, kQuit };

  bool Open();
  bool BlockUntilExists();
  bool Sleep(std::chrono::milliseconds d);
  Step ReadStep(size_t* partial_len);
  Wake WaitForChange();
  void Finish();

  Core* const core_;
  const std::string& path() const { return core_->path; }

  ScopedFd fd_;
  FileInfo file_;       // the open file's identity
  int64_t offset_ = 0;  // file offset of the next read
  std::unique_ptr<FileWatch> watch_;
};

std::string StartPositionText(Follower::StartPosition loc) {
  return "&{Offset:" + std::to_string(loc.offset) +
         " Whence:" + std::to_string(static_cast<int>(loc.whence)) + "}";
}

void Reader::Run() {
  if (!Open()) return Finish();
  const int whence = core_->loc.whence == Follower::Whence::kEnd ? SEEK_END : SEEK_SET;
  const int seek_err = Seek(fd_.get(), core_->loc.offset, whence, &offset_);
  Logf("Seeked %s - %v\n", path(), StartPositionText(core_->loc));
  if (seek_err != 0) return Finish();

  // Set once the watch has found the file moved or deleted: the old file is
  // read to its end before the path is opened again, so that what was
  // written to it since the last look is not lost.
  bool draining = false;
  for (;;) {
    size_t partial_len = 0;
    switch (ReadStep(&partial_len)) {
      case Step::kData:
        continue;
      case Step::kQuit:
        return Finish();
      case Step::kFailed:
        return Finish();
      case Step::kEnd:
        break;
    }
    if (draining) {
      // An incomplete last line of the old file will never be completed
      // in a file that is followed: it is dropped.
      draining = false;
      Logf("Re-opening moved/deleted file %s ...", path());
      if (!Open()) return Finish();
      Logf("Successfully reopened %s", path());
      continue;
    }
    if (partial_len > 0) {
      // Read the incomplete line again after the next change, whole.
      if (Seek(fd_.get(), offset_ - static_cast<int64_t>(partial_len), SEEK_SET, &offset_) != 0) {
        return Finish();
      }
    }
    switch (WaitForChange()) {
      case Wake::kReadOn:
        continue;
      case Wake::kMoved:
        watch_.reset();
        draining = true;
        continue;
      case Wake::kTruncated: {
        const FileInfo before = file_;
        Logf("Re-opening truncated file %s ...", path());
        if (!Open()) return Finish();
        Logf("Successfully reopened truncated %s", path());
        // The watch goes on while it watches the file now open. If the
        // path changed hands during the reopen, what the watch saw is
        // about the old file: a fresh watch starts at the next end of data,
        // instead of a second reopen that would read this file twice.
        bool stale;
        {
          MutexLock l(&core_->mu);
          stale = core_->moved || !file_.SameFile(before);
        }
        if (stale) watch_.reset();
        continue;
      }
      case Wake::kFailed:
      case Wake::kQuit:
        return Finish();
    }
  }
}

// Opens the path, waiting while it is absent. False when an open fails for
// another reason, the wait fails, or the follower is being destroyed.
bool Reader::Open() {
  fd_.Reset();
  for (;;) {
    const int err = OpenForReading(path(), &fd_);
    if (err == 0) break;
    if (err != ENOENT) return false;
    Logf("Waiting for %s to appear...", path());
    if (!BlockUntilExists()) return false;
  }
  if (StatFd(fd_.get(), &file_) != 0) return false;
  offset_ = 0;
  return true;
}

bool Reader::BlockUntilExists() {
  for (;;) {
    FileInfo info;
    const int err = StatPath(path(), &info);
    if (err == 0) return true;
    if (err != ENOENT) return false;
    if (!Sleep(FileWatch::kPollInterval)) return false;
  }
}

// False when the follower is being destroyed.
bool Reader::Sleep(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock l(&core_->mu);
  while (!core_->quit && core_->reader_cv.WaitUntil(&core_->mu, deadline)) {
  }
  return !core_->quit;
}

// Waits until the consumer has taken every whole line, then makes one read.
// At the end of the data, *partial_len is the length of the incomplete line
// that precedes the file offset (now dropped from the buffer).
Reader::Step Reader::ReadStep(size_t* partial_len) {
  MutexLock l(&core_->mu);
  while (!core_->quit && core_->hand != Core::Hand::kFilling) core_->reader_cv.Wait(&core_->mu);
  if (core_->quit) return Step::kQuit;
  char* data = core_->buf;
  size_t n = 0;
  if (ReadSome(fd_.get(), data, kReadBufferSize, &n) != 0) return Step::kFailed;
  if (n == 0) {
    *partial_len = core_->partial.size();
    core_->partial.clear();
    ReleaseIfHuge(&core_->partial);
    return Step::kEnd;
  }
  offset_ += static_cast<int64_t>(n);
  const void* nl = memchr(data, '\n', n);
  if (nl == nullptr) {
    core_->partial.append(data, n);
    return Step::kData;
  }
  core_->begin = 0;
  core_->end = n;
  core_->next_nl = static_cast<size_t>(static_cast<const char*>(nl) - data);
  core_->hand = Core::Hand::kReady;
  core_->consumer_cv.Signal();
  return Step::kData;
}

Reader::Wake Reader::WaitForChange() {
  if (watch_ == nullptr) {
    FileInfo now;
    const int err = StatPath(path(), &now);
    if (err == ENOENT) return Wake::kMoved;
    if (err != 0) return Wake::kFailed;
    {
      MutexLock l(&core_->mu);
      core_->moved = core_->truncated = core_->modified = false;
    }
    Core* core = core_;
    auto watch = FileWatch::Start(path(), file_, offset_,
                                  [core](FileChange change) { core->Notice(change); });
    if (!watch.ok()) return Wake::kFailed;
    watch_ = std::move(*watch);
  }
  MutexLock l(&core_->mu);
  while (!core_->quit && !core_->moved && !core_->truncated && !core_->modified) {
    core_->reader_cv.Wait(&core_->mu);
  }
  if (core_->quit) return Wake::kQuit;
  // A move ends the watch and makes the rest moot; a truncation must be
  // acted on before reading on, or reading would go on past the new end.
  if (core_->moved) {
    core_->moved = false;
    return Wake::kMoved;
  }
  if (core_->truncated) {
    core_->truncated = false;
    return Wake::kTruncated;
  }
  core_->modified = false;
  return Wake::kReadOn;
}

// Ends the stream (a no-op for the consumer when the follower is being
// destroyed) and stops the watch.
void Reader::Finish() {
  {
    MutexLock l(&core_->mu);
    core_->hand = Core::Hand::kEnded;
    core_->partial.clear();
    ReleaseIfHuge(&core_->partial);
    core_->consumer_cv.SignalAll();
  }
  watch_.reset();
  fd_.Reset();
}

class PollingFollower final : public Follower {
 public:
  explicit PollingFollower(std::shared_ptr<Core> core)
      : core_(std::move(core)), reader_(core_.get()) {}

  ~PollingFollower() override {
    {
      MutexLock l(&core_->mu);
      core_->quit = true;
      core_->reader_cv.SignalAll();
      core_->consumer_cv.SignalAll();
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

  Next NextLine(StopSignal* stop, std::string* line) override {
    if (stop->IsClosed()) return Next::kStopped;
    Core* c = core_.get();
    {
      MutexLock l(&c->mu);
      if (c->hand == Core::Hand::kReady) {
        c->TakeLine(line);
        return Next::kLine;
      }
      if (c->hand == Core::Hand::kEnded) return Next::kEnded;
    }
    // Nothing to hand over yet: one blocking wait for a line, the end of
    // the stream or the stop. The waker takes `mu` before signalling, so a
    // Close after the IsClosed check below cannot be missed.
    std::shared_ptr<Core> keep = core_;
    const int waker = stop->AddWaker([keep] {
      MutexLock l(&keep->mu);
      keep->consumer_cv.SignalAll();
    });
    Next result;
    {
      MutexLock l(&c->mu);
      for (;;) {
        if (stop->IsClosed()) {
          result = Next::kStopped;
          break;
        }
        if (c->hand == Core::Hand::kReady) {
          c->TakeLine(line);
          result = Next::kLine;
          break;
        }
        if (c->hand == Core::Hand::kEnded) {
          result = Next::kEnded;
          break;
        }
        c->consumer_cv.Wait(&c->mu);
      }
    }
    stop->RemoveWaker(waker);
    return result;
  }

  size_t HeldBytes() {
    MutexLock l(&core_->mu);
    return kReadBufferSize + core_->partial.capacity();
  }

 private:
  const std::shared_ptr<Core> core_;
  Reader reader_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Follower>> Follower::Start(const std::string& path, StartPosition loc) {
  auto follower = std::make_unique<PollingFollower>(std::make_shared<Core>(path, loc));
  Status s = follower->StartThread();
  if (!s.ok()) return s;
  return std::unique_ptr<Follower>(std::move(follower));
}

size_t FollowerHeldBytesForTesting(Follower* follower) {
  auto* f = dynamic_cast<PollingFollower*>(follower);
  return f == nullptr ? 0 : f->HeldBytes();
}

}  // namespace quorvane
