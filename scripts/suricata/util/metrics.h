// Metrics: the loader's counters, gauges and one histogram, all declared
// here, and their rendering in the Prometheus text format (0.0.4) under the
// namespace quorvane_eve_loader_. Every family exists from the start, so
// the first scrape shows them all, at 0 until something happens.
//
// Counting is a relaxed atomic operation on a value of its own cache line:
// any thread may count at any time, and nothing waits on a lock. The reader
// (RenderPrometheusText, ReadHealth) may see one counter a moment ahead of
// another; each value on its own is exact.
//
// Metrics::Get() is the loader's one registry, made on the first call
// (which fixes start_time_seconds: call it first thing in main). Tests make
// registries of their own.
#ifndef SURICATA_UTIL_METRICS_H_
#define SURICATA_UTIL_METRICS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/health.h"

namespace quorvane {

class alignas(64) Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class alignas(64) Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  // Sets the gauge to v if v is greater.
  void RaiseTo(double v);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Durations in seconds, counted per bucket of fixed upper bounds.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   30};

  void Observe(double seconds);
  // Observations at or below kBounds[i]; i == kBounds.size() is +Inf.
  uint64_t CumulativeCount(size_t i) const;
  double Sum() const { return sum_.Value(); }

 private:
  std::array<Counter, kBounds.size() + 1> buckets_;  // not cumulative
  Gauge sum_;
};

class Metrics final : public HealthSource {
 public:
  Metrics(std::string version, double start_time_seconds);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The loader's registry, with the version `--version` prints and the
  // wall-clock time of the first call.
  static Metrics& Get();

  // Lines.
  Counter lines_read;     // complete lines handed over by the follower
  Counter lines_dropped;  // lines that could not be decoded
  Counter lines_skipped;  // lines longer than a statement can carry

  // Event rows and alert counts. The loss counters go through the
  // functions below, which also mark the time of the loss for the health.
  Counter rows_stored;          // event rows the server has stored
  Counter alert_counts_merged;  // alert lines whose counts were merged
  // AlertCountsLost counts signatures, as the loss line does.
  Gauge alert_signatures_pending;
  Histogram statement_duration;  // one observation per event INSERT
  void RowsLost(uint64_t n);
  void RowsUnknownFate(uint64_t n);
  void AlertCountsLost(uint64_t n);
  // Raises last_stored_event_timestamp_seconds to the EVE timestamp of the
  // newest row of a stored batch, in seconds since the epoch.
  void EventStoredAt(double eve_timestamp_seconds) {
    last_stored_event_.RaiseTo(eve_timestamp_seconds);
  }

  // The database. HoldBegan when a write starts to wait for an unavailable
  // database (database_up goes 0 if it was 1; `event_rows` join
  // rows_held); HoldEnded when that write is stored or given up (its rows
  // leave rows_held). WriteSucceeded after every stored statement: the
  // first after a hold sets database_up to 1 again. Any thread.
  void HoldBegan(uint64_t event_rows);
  void HoldEnded(uint64_t event_rows);
  void WriteSucceeded();

  // The file. Offset and size are set by the follower as it reads.
  Gauge file_offset_bytes;
  Gauge file_size_bytes;
  Counter file_reopens_moved;      // reason="moved" (moved or deleted)
  Counter file_reopens_truncated;  // reason="truncated"
  void FollowerWaiting();          // the path is absent or not a regular file
  void FollowerFollowing();        // the file is open and read

  HealthInputs ReadHealth() const override;

 private:
  friend std::string RenderPrometheusText(const Metrics& m, HealthClock::time_point now);

  static int64_t Nanos(HealthClock::time_point t);
  void NoteLoss();

  const std::string version_;
  const double start_time_seconds_;
  Counter rows_lost_;
  Counter rows_unknown_fate_;
  Counter alert_counts_lost_;
  Gauge rows_held_;
  Gauge last_stored_event_;
  // Steady-clock nanoseconds; 0 when none.
  std::atomic<int64_t> unavailable_since_ns_{0};
  std::atomic<int64_t> last_loss_ns_{0};
  Counter unavailable_ns_;  // of the holds that have ended
  std::atomic<int> follower_{static_cast<int>(HealthInputs::Follower::kStarting)};
};

// The registry in the Prometheus text exposition format 0.0.4; `now`
// counts the current hold into database_unavailable_seconds_total.
std::string RenderPrometheusText(const Metrics& m, HealthClock::time_point now);

}  // namespace quorvane

#endif  // SURICATA_UTIL_METRICS_H_
