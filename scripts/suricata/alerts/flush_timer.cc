/*
 * Turns a period into ticks and flushes the alert table on each of them from a dedicated thread.
 * Run loops on WaitTick, which asks the schedule under the mutex whether a tick is due, sleeps
 * until the next one if not, and checks again after each wake. The thread works through bare
 * pointers, so what they point to must outlive the join.
 */
#include "alerts/flush_timer.h"

#include "alerts/alert_flusher.h"

namespace quorvane {
namespace {

// t + d without overflow: a period of centuries must not wrap the clock.
TickSchedule::Clock::time_point Later(TickSchedule::Clock::time_point t,
                                      std::chrono::nanoseconds d) {
  const auto room = TickSchedule::Clock::time_point::max() - t;
  return d >= room ? TickSchedule::Clock::time_point::max() : t + d;
}

}  // namespace

TickSchedule::TickSchedule(Clock::time_point start, std::chrono::nanoseconds period)
    : period_(period), next_(Later(start, period)) {}

bool TickSchedule::TakeTick(Clock::time_point now) {
  if (now < next_) return false;
  // Skip every tick that fell due meanwhile: one pending tick at most.
  const auto missed = (now - next_) / period_;
  // With a period of 100 ms, next_ at 100 ms and now at 350 ms, missed is 2 and next_ moves to
  // 300, then to 400 ms.
  next_ = Later(Later(next_, period_ * missed), period_);
  return true;
}

Ticker::Ticker(std::chrono::nanoseconds period) : schedule_(Clock::now(), period) {}

bool Ticker::WaitTick(StopSignal* stop) {
  const WakeOnStop wake(stop, &mu_, &cv_);
  MutexLock l(&mu_);
  while (!stop->IsClosed()) {
    if (stopped_) {
      // After Stop() the waiter stays blocked here; only closing `stop` makes the call return.
      cv_.Wait(&mu_);
    } else if (schedule_.TakeTick(Clock::now())) {
      return true;
    } else {
      cv_.WaitUntil(&mu_, schedule_.next());
    }
  }
  return false;
}

void Ticker::Stop() {
  MutexLock l(&mu_);
  stopped_ = true;
  cv_.SignalAll();
}

FlushTimer::FlushTimer(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize,
                       StopSignal* stop, AlertJournal* journal)
    : thread_(&FlushTimer::Run, this, ticker, table, db, batchsize, stop, journal) {}

FlushTimer::~FlushTimer() { Join(); }

// The joinable check lets the destructor run after an explicit Join() without joining twice.
void FlushTimer::Join() {
  if (thread_.joinable()) thread_.join();
}

void FlushTimer::Run(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize,
                     StopSignal* stop, AlertJournal* journal) {
  AlertFlusher flusher(stop, {}, journal);
  while (ticker->WaitTick(stop)) flusher.flushAlerts(table, db, batchsize);
}

}  // namespace quorvane
