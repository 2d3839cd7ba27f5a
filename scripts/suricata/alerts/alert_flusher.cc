#include "alerts/alert_flusher.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "util/time_point.h"

namespace quorvane {

const std::string_view kAlertUpsertTemplate =
    "\n"
    "            INSERT INTO suricata_alert\n"
    "                (signature_id, signature_name, category, severity,\n"
    "                 count, last_seen, created_at, updated_at)\n"
    "            VALUES %s\n"
    "            ON DUPLICATE KEY UPDATE\n"
    "                last_seen = GREATEST(last_seen, VALUES(last_seen)),\n"
    "                count = count + VALUES(count),\n"
    "                updated_at = ?\n"
    "        ";

namespace {

constexpr size_t kAlertValues = 8;
constexpr size_t kUpdatedAt = 7;

TimePoint WholeSecond(TimePoint t, bool round_up) {
  t.seconds += round_up && t.nanos >= 500'000'000;
  t.nanos = 0;
  return t;
}

TimePoint WholeMicrosecond(TimePoint t, bool round_up) {
  int32_t micros = t.nanos / 1000 + (round_up && t.nanos % 1000 >= 500);
  t.seconds += micros / 1'000'000;
  t.nanos = micros % 1'000'000 * 1000;
  return t;
}

// Whether an upsert chunk that may have run is stored: every row it
// inserted or merged has updated_at set to the chunk's flush time, which
// the column keeps to the microsecond or to the second, rounded or cut
// off. Flushes of this process write one at a time (AlertTable::writeMu)
// and the question is asked before the next, so a later flush has not yet
// stamped these signatures anew.
Status SettleAlerts(Database* db, std::span<const DbValue> rows, const WriteMark&, bool* stored) {
  const size_t n = rows.size() / kAlertValues;
  const TimePoint t = rows[kUpdatedAt].time;
  std::vector<DbValue> args = {
      DbValue::Time(t),
      DbValue::Time(WholeMicrosecond(t, false)),
      DbValue::Time(WholeMicrosecond(t, true)),
      DbValue::Time(WholeSecond(t, false)),
      DbValue::Time(WholeSecond(t, true)),
  };
  std::string sql =
      "SELECT COUNT(*) FROM suricata_alert WHERE updated_at IN (?, ?, ?, ?, ?) AND "
      "signature_id IN (";
  for (size_t i = 0; i < n; ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.push_back(rows[i * kAlertValues]);
  }
  sql += ")";
  uint64_t found = 0;
  Status s = QueryCount(db, sql, args, &found);
  if (!s.ok()) return s;
  *stored = found > 0;
  return Status::OK();
}

RowStatementShape UpsertShape() {
  const size_t at = kAlertUpsertTemplate.find("%s");
  return RowStatementShape{
      kAlertUpsertTemplate.substr(0, at),
      "(?, ?, ?, ?, ?, ?, ?, ?)",
      kAlertUpsertTemplate.substr(at + 2),
      8,
      "alert flush failed, retrying",
      "retry failed, %d alerts lost: %v",
      "alerts",
      SettleAlerts,
  };
}

}  // namespace

AlertFlusher::AlertFlusher(StopSignal* stop, RetryPolicy policy)
    : writer_(UpsertShape(), stop, policy) {}

std::vector<AlertAgg> DrainAlerts(AlertTable* table) {
  std::vector<AlertAgg> drained;
  MutexLock l(&table->alertsMu);
  drained.reserve(table->alerts.size());
  for (auto& [id, agg] : table->alerts) drained.push_back(std::move(agg));
  table->alerts.clear();
  return drained;
}

size_t AlertFlusher::flushAlerts(AlertTable* table, Database* db, int64_t batchsize) {
  return WriteDrained(table, DrainAlerts(table), db, batchsize);
}

std::function<void()> AlertFlusher::DrainForLater(AlertTable* table, Database* db,
                                                  int64_t batchsize) {
  return [this, table, db, batchsize, drained = DrainAlerts(table)]() mutable {
    WriteDrained(table, std::move(drained), db, batchsize);
  };
}

size_t AlertFlusher::WriteDrained(AlertTable* table, std::vector<AlertAgg> drained, Database* db,
                                  int64_t batchsize) {
  if (drained.empty()) return 0;
  // Upserts that meet the same rows lock them in one order, so concurrent
  // flushes (of this loader or another's) queue instead of deadlocking.
  std::sort(drained.begin(), drained.end(),
            [](const AlertAgg& a, const AlertAgg& b) { return a.SignatureID < b.SignatureID; });
  MutexLock writing(&table->writeMu);
  const size_t step = static_cast<size_t>(std::max<int64_t>(batchsize, 1));
  size_t lost = 0;
  for (size_t i = 0; i < drained.size(); i += step) {
    const size_t end = std::min(i + step, drained.size());
    const TimePoint flushed = NowUtc();
    const DbValue trailing[] = {DbValue::Time(flushed)};
    lost += writer_.Write(
        db, end - i,
        [&](size_t j, std::vector<DbValue>* args) {
          const AlertAgg& a = drained[i + j];
          args->push_back(DbValue::Uint(a.SignatureID));
          args->push_back(DbValue::Text(a.Name));
          args->push_back(DbValue::Text(a.Category));
          args->push_back(DbValue::Int(a.Severity));
          args->push_back(DbValue::Int(a.Count));
          args->push_back(DbValue::Time(a.LastSeen));
          args->push_back(DbValue::Time(flushed));
          args->push_back(DbValue::Time(flushed));
        },
        trailing);
  }
  return lost;
}

}  // namespace quorvane
