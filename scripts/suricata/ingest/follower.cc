#include "ingest/follower.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "ingest/file_reader.h"
#include "ingest/follower_testing.h"
#include "ingest/line_ring.h"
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
    if (stop->IsClosed()) return Next::kStopped;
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
    s.bytes_read = h_.bytes_read;
    s.path_looks = h_.path_looks;
    s.files_held = h_.files_held;
    s.wakes_to_read = h_.wakes_to_read;
    s.waits_at_end = h_.waits_at_end;
    s.waits_for_room = h_.waits_for_room;
    return s;
  }

 private:
  // What the consumer is offered without waiting: a line, or the end of
  // the stream; false when neither is there yet.
  bool Offer(LineHandover* c, std::string* line, Next* next) REQUIRES(c->mu) {
    if (c->TakeLine(line)) {
      last_end_ = c->ring.taken_end();
      c->ShowPlace();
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

  LineHandover h_;
  FileReader reader_;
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
  auto follower = std::make_unique<PollingFollower>(path, loc, std::move(options));
  Status s = follower->StartThread();
  if (!s.ok()) return s;
  return std::unique_ptr<Follower>(std::move(follower));
}

FollowerState FollowerStateForTesting(Follower* follower) {
  auto* f = dynamic_cast<PollingFollower*>(follower);
  return f == nullptr ? FollowerState() : f->State();
}

}  // namespace quorvane
