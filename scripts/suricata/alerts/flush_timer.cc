#include "alerts/flush_timer.h"

#include "alerts/alert_flusher.h"

namespace quorvane {
namespace {

// t + d without overflow: a period of centuries must not wrap the clock.
Ticker::Clock::time_point Later(Ticker::Clock::time_point t, std::chrono::nanoseconds d) {
  const auto room = Ticker::Clock::time_point::max() - t;
  return d >= room ? Ticker::Clock::time_point::max() : t + d;
}

}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period) : period_(period) {
  MutexLock l(&mu_);
  next_ = Later(Clock::now(), period_);
}

bool Ticker::WaitTick(StopSignal* stop) {
  const WakeOnStop wake(stop, &mu_, &cv_);
  bool ticked = false;
  {
    MutexLock l(&mu_);
    while (!stop->IsClosed()) {
      const Clock::time_point now = Clock::now();
      if (!stopped_ && now >= next_) {
        // Skip every tick that fell due meanwhile: one pending tick at most.
        const auto missed = (now - next_) / period_;
        next_ = Later(next_ + period_ * missed, period_);
        ticked = true;
        break;
      }
      if (stopped_) {
        cv_.Wait(&mu_);
      } else {
        cv_.WaitUntil(&mu_, next_);
      }
    }
  }
  return ticked;
}

void Ticker::Stop() {
  MutexLock l(&mu_);
  stopped_ = true;
  cv_.SignalAll();
}

FlushTimer::FlushTimer(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize,
                       StopSignal* stop)
    : thread_(&FlushTimer::Run, this, ticker, table, db, batchsize, stop) {}

FlushTimer::~FlushTimer() { Join(); }

void FlushTimer::Join() {
  if (thread_.joinable()) thread_.join();
}

void FlushTimer::Run(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize,
                     StopSignal* stop) {
  AlertFlusher flusher(stop);
  while (ticker->WaitTick(stop)) flusher.flushAlerts(table, db, batchsize);
}

}  // namespace quorvane
