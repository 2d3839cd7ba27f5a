// The flush timer: a periodic Ticker and the thread that flushes the alert
// aggregates on each of its ticks until the stop signal closes.
//
// Ticker: its first tick falls one period after it was created, later ticks
// stay on the schedule of whole periods from then, and at most one tick is
// kept pending: a waiter that comes back after several periods gets one tick
// at once, then the schedule again (TickSchedule keeps that account, by
// whatever clock readings it is given). Stop() ends the ticks. Thread-safe.
//
// FlushTimer: started by the program entry on the main thread; its thread
// waits for a tick or the stop signal, and on a tick runs flushAlerts with
// its own AlertFlusher. A flush under way when the stop closes is finished;
// Join() waits for that, so that the shutdown can close the database handle
// without cutting off aggregates the thread has already drained.
#ifndef SURICATA_ALERTS_FLUSH_TIMER_H_
#define SURICATA_ALERTS_FLUSH_TIMER_H_

#include <chrono>
#include <cstdint>
#include <thread>

#include "alerts/alert_table.h"
#include "store/database.h"
#include "util/alert_journal.h"
#include "util/stop_signal.h"
#include "util/thread_annotations.h"

namespace quorvane {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, std::chrono::nanoseconds period);

  // When the next tick falls due; time_point::max() when that lies beyond
  // the clock's range.
  Clock::time_point next() const { return next_; }
  // True when a tick is due at `now`; it is then taken, with every tick
  // that fell due before it, and next() moves on to the following one.
  bool TakeTick(Clock::time_point now);

 private:
  const std::chrono::nanoseconds period_;
  Clock::time_point next_;
};

class Ticker {
 public:
  using Clock = TickSchedule::Clock;
  explicit Ticker(std::chrono::nanoseconds period);

  // Blocks until the next tick (true) or until `stop` is closed (false).
  // One waiter at a time.
  bool WaitTick(StopSignal* stop) EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  TickSchedule schedule_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

class FlushTimer {
 public:
  FlushTimer(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize, StopSignal* stop,
             AlertJournal* journal = nullptr);
  ~FlushTimer();  // joins
  void Join();

 private:
  void Run(Ticker* ticker, AlertTable* table, Database* db, int64_t batchsize, StopSignal* stop,
           AlertJournal* journal);
  std::thread thread_;
};

}  // namespace quorvane

#endif  // SURICATA_ALERTS_FLUSH_TIMER_H_
