#include "ingest/follower.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/file_reader.h"
#include "ingest/follower_testing.h"
#include "ingest/line_ring.h"
#include "ingest/name_pattern.h"
#include "ingest/pattern_follower.h"
#include "util/buffer_size.h"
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
// the reads themselves are never put off. At 2,000 lines/s, 20 ms rather
// than 5 ms cut the consumer's processor time by a quarter; a row waits
// the longer for it, which a batch of a live sensor does anyway.
constexpr std::chrono::milliseconds kGatherWait{20};

class PollingFollower final : public Follower {
 public:
  PollingFollower(std::string path, StartPosition loc, FollowerOptions options)
      : h_(std::move(path), loc, std::move(options)), reader_(&h_) {}

  ~PollingFollower() override {
    {
      MutexLock l(&h_.mu);
      h_.quit = true;
      if (h_.wake_fd >= 0) h_.WakeReader();
      h_.consumer_cv.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

  Status StartThread() {
    Status s = h_.Init();
    if (!s.ok()) return s;
    try {
      thread_ = std::thread([this] { reader_.Run(); });
    } catch (const std::system_error& e) {
      return Status::Error(std::string("cannot start the follower: ") + e.what());
    }
    return Status::OK();
  }

  Next NextLine(StopSignal* stop, std::string* line, Deadline deadline) override {
    // Asked for every line (it costs no lock): a line handed over after
    // the stop would be stored or given up, where under the service a line
    // left unread is read again at the next start.
    if (stop->IsClosed()) return Next::kStopped;
    if (HandOut(line)) return Next::kLine;
    LineHandover* c = &h_;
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
    MutexLock l(&h_.mu);
    if (h_.look_now) return;  // not taken in yet: it takes this call in
    h_.look_now = true;
    h_.WakeReader();
  }

  LineEnd LastLineEnd() const override { return last_end_; }

  FollowerState State() {
    MutexLock l(&h_.mu);
    FollowerState s;
    s.held_bytes = h_.ring.held_bytes();
    s.read_ahead_bytes = h_.ring.read_ahead_bytes();
    // Taken from the ring but not yet handed over: still read ahead.
    const size_t count = taken_count_.load(std::memory_order_relaxed);
    for (size_t i = next_taken_.load(std::memory_order_relaxed); i < count; ++i) {
      s.read_ahead_bytes += taken_[i].bytes;
    }
    s.bytes_read = h_.bytes_read;
    s.path_looks = h_.path_looks;
    s.files_held = h_.files_held;
    s.wakes_to_read = h_.wakes_to_read;
    s.waits_at_end = h_.waits_at_end;
    s.waits_for_room = h_.waits_for_room;
    return s;
  }

 private:
  // What the consumer is offered without waiting: a line (and those after
  // it, taken into `taken_` under the same lock), or the end of the stream;
  // false when neither is there yet.
  bool Offer(LineHandover* c, std::string* line, Next* next) REQUIRES(c->mu) {
    if (Refill(c)) {
      HandOut(line);
      *next = Next::kLine;
    } else if (c->ended) {
      *next = c->look_failed ? Next::kLookFailed : Next::kEnded;
    } else {
      return false;
    }
    return true;
  }

  // Takes up to kTakenLines lines from the ring into `taken_`, each with
  // where it ends and what the offset gauge is to show once it is handed
  // over; false when there was none. The consumer's thread.
  bool Refill(LineHandover* c) REQUIRES(c->mu) {
    size_t n = 0;
    while (n < kTakenLines) {
      if (n == taken_.size()) taken_.emplace_back();
      TakenLine& t = taken_[n];
      if (!c->ring.TakeLine(&t.text)) break;
      t.bytes = t.text.size() + 1;
      t.end = c->ring.taken_end();
      LineEnd at = t.end;
      c->ring.PlaceInFileRead(&at);
      t.place = at.offset;
      ++n;
    }
    if (n > 0 && c->waits_for_room && c->ring.ReadPossible()) c->WakeReader();
    next_taken_.store(0, std::memory_order_relaxed);
    taken_count_.store(n, std::memory_order_relaxed);
    return n > 0;
  }

  // The next line of `taken_` into *line (swapping buffers); false when
  // none is left. The consumer's thread, without the lock.
  bool HandOut(std::string* line) {
    const size_t next = next_taken_.load(std::memory_order_relaxed);
    if (next == taken_count_.load(std::memory_order_relaxed)) return false;
    next_taken_.store(next + 1, std::memory_order_relaxed);
    TakenLine& t = taken_[next];
    line->swap(t.text);
    ReleaseOutgrown(&t.text, 0);  // the consumer's old buffer, kept for a later line
    last_end_ = t.end;
    Metrics::Get().file_offset_bytes.Set(static_cast<double>(t.place));
    Metrics::Get().lines_read.Add();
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

  // Lines taken from the ring at one lock and not yet handed over: a few,
  // so that a reader held back for room is let go on soon; the lines they
  // free count at the stop as read ahead (DropLinesReadAhead).
  static constexpr size_t kTakenLines = 16;
  struct TakenLine {
    std::string text;
    LineEnd end;
    int64_t place = 0;  // the offset gauge's value once this line is handed over
    size_t bytes = 0;   // with its line feed; set under the lock, for State()
  };

  LineHandover h_;
  FileReader reader_;
  std::thread thread_;
  // The consumer's own; only NextLine (and DropLinesReadAhead) touch them,
  // but for State(), which reads the lines' sizes under the lock. The two
  // indexes are atomic only for State(): a relaxed load or store is a plain
  // move, not a lock.
  std::vector<TakenLine> taken_;  // [next_taken_, taken_count_) wait to be handed over
  std::atomic<size_t> taken_count_{0};
  std::atomic<size_t> next_taken_{0};
  std::chrono::steady_clock::time_point last_wake_;
  bool streaming_ = false;
  LineEnd last_end_;

 public:
  size_t DropLinesReadAhead() override {
    size_t lines =
        taken_count_.load(std::memory_order_relaxed) - next_taken_.load(std::memory_order_relaxed);
    next_taken_.store(taken_count_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    bool ended;
    {
      MutexLock l(&h_.mu);
      h_.quit = true;
      h_.WakeReader();
      // The reader publishes what its last read brought before it sees
      // `quit`, then ends the stream.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!h_.ended && h_.consumer_cv.WaitUntil(&h_.mu, deadline)) {
      }
      ended = h_.ended;
      std::string line;
      while (h_.ring.TakeLine(&line)) ++lines;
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
