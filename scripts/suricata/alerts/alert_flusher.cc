#include "alerts/alert_flusher.h"

#include <algorithm>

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

// Every row a chunk inserted or merged has updated_at set to the chunk's
// flush time, which no other chunk shares.
Status CountStoredAlerts(Database* db, std::span<const DbValue> row, size_t, uint64_t* count) {
  return QueryCount(db, "SELECT COUNT(*) FROM suricata_alert WHERE updated_at = ?",
                    row.subspan(7, 1), count);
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
      CountStoredAlerts,
  };
}

}  // namespace

AlertFlusher::AlertFlusher() : writer_(UpsertShape()) {}

size_t AlertFlusher::flushAlerts(AlertTable* table, Database* db, int64_t batchsize) {
  temp_.clear();
  {
    MutexLock l(&table->alertsMu);
    if (table->alerts.empty()) return 0;
    temp_.reserve(table->alerts.size());
    for (auto& [id, agg] : table->alerts) temp_.push_back(std::move(agg));
    table->alerts.clear();
  }
  const size_t step = static_cast<size_t>(std::max<int64_t>(batchsize, 1));
  size_t lost = 0;
  for (size_t i = 0; i < temp_.size(); i += step) {
    const size_t end = std::min(i + step, temp_.size());
    const TimePoint flushed = NowUtc();
    const DbValue trailing[] = {DbValue::Time(flushed)};
    lost += writer_.Write(
        db, end - i,
        [&](size_t j, std::vector<DbValue>* args) {
          const AlertAgg& a = temp_[i + j];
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
  temp_.clear();
  return lost;
}

}  // namespace quorvane
