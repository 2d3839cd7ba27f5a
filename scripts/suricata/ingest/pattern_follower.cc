/*
 * Passes lines from a background reader thread to one consumer through a handover guarded by its
 * mutex. StartPatternFollower builds the object and starts the thread; NextLine then takes lines,
 * sleeping on the consumer's condition variable when none is ready. Both DropLinesReadAhead and
 * the destructor ask the reader to quit, and whichever finds the thread joinable may join it.
 */
#include "ingest/pattern_follower.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "ingest/pattern_reader.h"
#include "util/metrics.h"
#include "util/thread_annotations.h"

namespace quorvane {

namespace {

// As the literal follower's: while lines come closer together than twice
// this, a consumer that finds none ready first waits this long for the
// stop alone, then takes the lines read meanwhile at one wake-up.
constexpr std::chrono::milliseconds kGatherWait{5};

class PatternFollower final : public Follower {
 public:
  PatternFollower(NamePattern pattern, StartPosition loc, const FollowerOptions& options)
      : reader_(&handover_, std::move(pattern), loc, options) {}

  // The lock is released before the join, since a reader still needing the mutex could otherwise
  // not finish. The thread is not joinable if it failed to start or was joined by
  // DropLinesReadAhead.
  ~PatternFollower() override {
    {
      MutexLock l(&handover_.mu);
      handover_.quit = true;
      handover_.WakeReader();
      handover_.consumer_cv.SignalAll();
    }
    if (thread_.joinable()) thread_.join();
  }

  Status StartThread() {
    if (handover_.wake_fd < 0) return Status::Error("cannot start the follower: no eventfd");
    try {
      thread_ = std::thread([this] { reader_.Run(); });
    } catch (const std::system_error& e) {
      return Status::Error(std::string("cannot start the follower: ") + e.what());
    }
    return Status::OK();
  }

  // Tries the cheapest way first: a line already there, then the short gathering wait if lines
  // have been coming fast, then a sleep until a line, the end, a stop or the deadline.
  Next NextLine(StopSignal* stop, std::string* line, Deadline deadline) override {
    if (stop->IsClosed()) return Next::kStopped;
    Next result;
    {
      MutexLock l(&handover_.mu);
      if (Offer(line, &result)) return result;
    }
    if (streaming_) {
      // Waits without the mutex, so the reader can go on adding lines. A deadline nearer than 5 ms
      // cuts the wait short, and the loop below then reports the timeout.
      if (stop->WaitUntil(std::min(std::chrono::steady_clock::now() + kGatherWait, deadline))) {
        return Next::kStopped;
      }
      MutexLock l(&handover_.mu);
      if (Offer(line, &result)) return Woke(result);
      streaming_ = false;
    }
    // Declared before the lock, so it is destroyed only after the mutex is released.
    const WakeOnStop wake(stop, &handover_.mu, &handover_.consumer_cv);
    MutexLock l(&handover_.mu);
    for (;;) {
      if (stop->IsClosed()) return Next::kStopped;
      if (Offer(line, &result)) return Woke(result);
      if (deadline == kNoDeadline) {
        handover_.consumer_cv.Wait(&handover_.mu);
      } else if (!handover_.consumer_cv.WaitUntil(&handover_.mu, deadline)) {
        // A stop or a line may have come just as the wait timed out, so both are checked once
        // more.
        if (stop->IsClosed()) return Next::kStopped;
        return Offer(line, &result) ? Woke(result) : Next::kTimedOut;
      }
    }
  }

  void LookNow() override {
    MutexLock l(&handover_.mu);
    handover_.look_now = true;
    handover_.WakeReader();
  }

  LineEnd LastLineEnd() const override { return last_end_; }

  size_t DropLinesReadAhead() override {
    size_t lines = 0;
    bool ended;
    {
      MutexLock l(&handover_.mu);
      handover_.quit = true;
      handover_.WakeReader();
      // One fixed deadline bounds the whole wait to about a second, however often the condition
      // variable wakes. If the reader has not ended by then, the lines present are counted and the
      // join is left to the destructor.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!handover_.ended && handover_.consumer_cv.WaitUntil(&handover_.mu, deadline)) {
      }
      ended = handover_.ended;
      std::string line;
      // A local, so that LastLineEnd still describes the last line the consumer was given.
      LineEnd end;
      while (handover_.TakeLine(&line, &end)) ++lines;
    }
    if (ended && thread_.joinable()) thread_.join();
    return lines;
  }

  FollowerState State() {
    MutexLock l(&handover_.mu);
    FollowerState s;
    for (const auto& [key, lane] : handover_.lanes) {
      s.held_bytes += lane->ring.held_bytes();
      s.read_ahead_bytes += lane->ring.read_ahead_bytes();
      s.waits_for_room = s.waits_for_room || lane->waits_for_room;
    }
    s.bytes_read = handover_.bytes_read;
    s.path_looks = handover_.looks;
    s.waits_at_end = handover_.waits_at_end;
    s.wakes_to_read = handover_.wakes_to_read;
    s.files_open = handover_.files_open;
    return s;
  }

 private:
  // Lines go before the end: kEnded is offered only once no line is left to take. On false,
  // `*next` is not set.
  bool Offer(std::string* line, Next* next) REQUIRES(handover_.mu) {
    if (handover_.TakeLine(line, &last_end_)) {
      Metrics::Get().lines_read.Add();
      *next = Next::kLine;
    } else if (handover_.ended) {
      *next = Next::kEnded;
    } else {
      return false;
    }
    return true;
  }

  // Called only for results that came after a wait. With a 5 ms gather wait, lines at wake-ups 8
  // ms apart turn streaming on, and 12 ms apart turn it off.
  Next Woke(Next next) {
    if (next != Next::kLine) return next;
    const auto now = std::chrono::steady_clock::now();
    streaming_ = now - last_wake_ < 2 * kGatherWait;
    last_wake_ = now;
    return next;
  }

  // Declared before reader_, which is given its address, and so destroyed after it.
  PatternHandover handover_;
  PatternReader reader_;
  std::thread thread_;
  // The consumer's own.
  std::chrono::steady_clock::time_point last_wake_;
  bool streaming_ = false;
  LineEnd last_end_;
};

}  // namespace

Result<std::unique_ptr<Follower>> StartPatternFollower(const NamePattern& pattern,
                                                       Follower::StartPosition loc,
                                                       const FollowerOptions& options) {
  auto follower = std::make_unique<PatternFollower>(pattern, loc, options);
  Status s = follower->StartThread();
  if (!s.ok()) return s;
  return std::unique_ptr<Follower>(std::move(follower));
}

bool PatternFollowerState(Follower* follower, FollowerState* state) {
  // The cast yields null for another kind of follower, and `*state` is then left as it was.
  auto* f = dynamic_cast<PatternFollower*>(follower);
  if (f == nullptr) return false;
  *state = f->State();
  return true;
}

}  // namespace quorvane
