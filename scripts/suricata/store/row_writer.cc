#include "store/row_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "store/wire_size.h"
#include "util/log.h"
#include "util/metrics.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

std::string Seconds(Clock::duration d) {
  char text[32];
  snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Concurrent writers that deadlocked on each other would meet again if
// they all waited the same time.
std::chrono::milliseconds Jittered(std::chrono::milliseconds d) {
  thread_local std::minstd_rand random(
      static_cast<unsigned>(Clock::now().time_since_epoch().count() ^
                            std::hash<std::thread::id>()(std::this_thread::get_id())));
  std::uniform_int_distribution<int64_t> spread(d.count() / 2, d.count() * 3 / 2);
  return std::chrono::milliseconds(spread(random));
}

}  // namespace

// The waits of one piece that keeps failing, and the lines they log.
class RowWriter::Hold {
 public:
  Hold(const RowWriter& w, size_t rows)
      : w_(w), rows_(rows), pause_(w.policy_.first_pause), last_(Stopped()) {}
  ~Hold() { Ended(); }

  // After a failed try: waits before the next one and returns true, or
  // returns false when no further try is due (the failure is not one that
  // waiting mends, its tries are used up, or the last try was made).
  bool WaitToTryAgain(const Status& failure) {
    if (last_) return false;
    if (failure.IsTransient()) {
      if (++transient_tries_ > w_.policy_.transient_tries) return false;
    } else if (failure.IsUnavailable()) {
      const Clock::time_point now = Clock::now();
      if (!holding_) {
        holding_ = true;
        since_ = reported_ = now;
        Metrics::Get().HoldBegan(w_.shape_.event_rows ? rows_ : 0);
        Logf("database unavailable, holding %d %s: %v", rows_, w_.shape_.unit, failure);
      } else if (now - reported_ >= w_.policy_.report_every) {
        reported_ = now;
        Logf("database still unavailable after %s, holding %d %s: %v", Seconds(now - since_), rows_,
             w_.shape_.unit, failure);
      }
    } else {
      return false;
    }
    const std::chrono::milliseconds pause = failure.IsTransient() ? Jittered(pause_) : pause_;
    pause_ = std::min(2 * pause_, w_.policy_.longest_pause);
    // Stopped while waiting: the next try is the last.
    last_ = w_.stop_ != nullptr ? w_.stop_->WaitUntil(Clock::now() + pause)
                                : (std::this_thread::sleep_for(pause), false);
    return true;
  }

  // After the try that stored the rows.
  void Stored() {
    if (!holding_) return;
    Ended();
    Logf("database available again after %s: %d %s stored", Seconds(Clock::now() - since_), rows_,
         w_.shape_.unit);
  }

 private:
  // The hold's rows leave rows_held, stored or given up.
  void Ended() {
    if (!std::exchange(holding_, false)) return;
    Metrics::Get().HoldEnded(w_.shape_.event_rows ? rows_ : 0);
  }

  bool Stopped() const { return w_.stop_ != nullptr && w_.stop_->IsClosed(); }

  const RowWriter& w_;
  const size_t rows_;
  std::chrono::milliseconds pause_;
  bool last_;
  bool holding_ = false;
  int transient_tries_ = 0;
  Clock::time_point since_, reported_;
};

const std::string& RowWriter::Text(size_t rows) {
  if (text_rows_ == rows && !text_.empty()) return text_;
  text_.clear();
  text_.append(shape_.head);
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) text_.push_back(',');
    text_.append(shape_.group);
  }
  text_.append(shape_.tail);
  text_rows_ = rows;
  return text_;
}

std::span<const DbValue> RowWriter::Rows(size_t lo, size_t hi) const {
  const size_t k = shape_.values_per_row;
  return std::span<const DbValue>(args_).subspan(lo * k, (hi - lo) * k);
}

Status RowWriter::Send(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing,
                       Hold* hold, bool* unsettled) {
  if (shape_.baseline != nullptr) {
    mark_.before.clear();
    Status read = shape_.baseline(db, Rows(lo, hi), &mark_.before);
    if (read.IsUnavailable() || read.IsTransient()) return read;  // nothing sent
    if (!read.ok()) mark_.before.clear();
  }
  if (observer_ != nullptr) observer_->Sending(Rows(lo, hi), mark_);
  WriteOutcome w;
  const Clock::time_point sent = Clock::now();
  if (lo == 0 && hi == rows_) {
    // The common case: every row, with the trailing values already behind.
    w = db->Write(Text(hi - lo), args_);
  } else {
    std::span<const DbValue> rows = Rows(lo, hi);
    scratch_.assign(rows.begin(), rows.end());
    scratch_.insert(scratch_.end(), trailing.begin(), trailing.end());
    w = db->Write(Text(hi - lo), scratch_);
  }
  Metrics& metrics = Metrics::Get();
  if (shape_.event_rows) {
    metrics.statement_duration.Observe(std::chrono::duration<double>(Clock::now() - sent).count());
  }
  if (w.status.ok()) {
    metrics.WriteSucceeded();
    if (w.insert_id > 0) mark_.last_id = w.insert_id + static_cast<int64_t>(hi - lo) - 1;
    return Status::OK();
  }
  if (w.delivery != Delivery::kMayHaveRun || shape_.settle == nullptr) return w.status;
  // Its fate is the server's to tell; nothing is sent until it has.
  for (;;) {
    SettleOutcome settled = shape_.settle(db, Rows(lo, hi), mark_);
    switch (settled.fate) {
      case SettleOutcome::Fate::kStored:
        metrics.WriteSucceeded();
        return Status::OK();
      case SettleOutcome::Fate::kNotStored:
        return w.status;
      case SettleOutcome::Fate::kUndecided:
        *unsettled = true;
        return settled.why;
      case SettleOutcome::Fate::kUnknown:
        break;
    }
    const Status& asked = settled.why;
    // Refused (no SELECT right): only the blind retry is left.
    if (!asked.IsUnavailable() && !asked.IsTransient()) return w.status;
    if (!hold->WaitToTryAgain(asked)) {
      *unsettled = true;
      return Status::Unavailable("the server went away while storing them: " + asked.message());
    }
  }
}

void RowWriter::CountLoss(size_t rows, bool unknown_fate) const {
  Metrics& metrics = Metrics::Get();
  if (!shape_.event_rows) {
    metrics.AlertCountsLost(rows);  // signatures, whatever their fate
  } else if (unknown_fate) {
    metrics.RowsUnknownFate(rows);
  } else {
    metrics.RowsLost(rows);
  }
}

size_t RowWriter::WritePiece(Database* db, size_t lo, size_t hi, std::span<const DbValue> trailing,
                             bool first) {
  const size_t rows = hi - lo;
  Hold hold(*this, rows);
  bool unsettled = false;
  Status s = Send(db, lo, hi, trailing, &hold, &unsettled);
  // A piece as first cut gets the retry and its line; the halves of a
  // refused piece are tried again only when the failure was not theirs.
  if (!s.ok() && !unsettled && (first || !s.IsInvalidData())) {
    if (first) Println(shape_.retrying);
    s = Send(db, lo, hi, trailing, &hold, &unsettled);
    while (!s.ok() && !unsettled && hold.WaitToTryAgain(s)) {
      s = Send(db, lo, hi, trailing, &hold, &unsettled);
    }
  }
  if (s.IsInvalidData() && rows > 1 && !unsettled) {
    size_t mid = lo + rows / 2;
    return WritePiece(db, lo, mid, trailing, false) + WritePiece(db, mid, hi, trailing, false);
  }
  if (observer_ != nullptr) observer_->Decided(Rows(lo, hi));
  if (s.ok()) {
    hold.Stored();
    return 0;
  }
  if (unsettled) {
    Logf("%d %s of unknown fate: %v", rows, shape_.unit, s);
    CountLoss(rows, /*unknown_fate=*/true);
    return rows;
  }
  Logf(shape_.lost, rows, s);
  CountLoss(rows, /*unknown_fate=*/false);
  return rows;
}

size_t RowWriter::Write(Database* db, size_t n, const AppendRow& append_row,
                        std::span<const DbValue> trailing) {
  if (n == 0) return 0;
  args_.clear();
  for (size_t i = 0; i < n; ++i) append_row(i, &args_);
  rows_ = n;

  // Cut the rows into pieces whose execute packet fits the server's limit;
  // a batch that fits as a whole, the usual case, is sized once.
  const size_t k = shape_.values_per_row;
  const size_t limit = db->MaxPacketBytes();
  const size_t fixed = ExecutePacketBytes(trailing);
  size_t lost = 0;
  size_t lo = 0;
  size_t bytes = fixed;
  const bool fits = ExecutePacketBytes(args_) + fixed <= limit;
  for (size_t i = 0; i < n && !fits; ++i) {
    size_t row = ExecutePacketBytes(std::span<const DbValue>(args_).subspan(i * k, k));
    if (i > lo && bytes + row > limit) {
      lost += WritePiece(db, lo, i, trailing, true);
      lo = i;
      bytes = fixed;
    }
    bytes += row;
  }
  args_.insert(args_.end(), trailing.begin(), trailing.end());
  lost += WritePiece(db, lo, n, trailing, true);
  return lost;
}

}  // namespace quorvane
