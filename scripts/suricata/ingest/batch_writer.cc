#include "ingest/batch_writer.h"

#include <algorithm>

#include "store/settings.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

constexpr size_t kEventValues = kValuesPerEventRow;
constexpr size_t kRawJson = 13;  // the last of them

// Rows stored since the newest this writer knows are the place to look;
// when it knows none, the newest rows, allowing for other writers' rows
// after this statement's.
constexpr int64_t kSettleWindow = 100000;

// Whether an event INSERT that may have run is stored. A statement is
// stored whole or not at all, so one row tells: its last row, found by its
// source, its line and its call time among the rows after the writer's last
// known id. Time alone cannot tell apart batches of one second (created_at
// may be a DATETIME or TIMESTAMP of whole seconds), so the line decides and
// the time only narrows the search: it is matched within a second either
// way, whatever precision and rounding the column has.
SettleOutcome SettleEvents(Database* db, std::span<const DbValue> rows, const WriteMark& mark) {
  const size_t n = rows.size() / kEventValues;
  const std::span<const DbValue> probe = rows.subspan((n - 1) * kEventValues, kEventValues);
  uint64_t newest = 0;
  Status s = QueryCount(db, "SELECT COALESCE(MAX(id), 0) FROM suricata_data", {}, &newest);
  if (!s.ok()) return SettleOutcome::Unknown(s);
  const int64_t after = std::max<int64_t>(
      mark.last_id, static_cast<int64_t>(newest) - static_cast<int64_t>(n) - kSettleWindow);
  // The same line may stand more than once in the batch.
  uint64_t copies = 0;
  for (size_t i = 0; i < n; ++i) {
    const DbValue& raw = rows[i * kEventValues + kRawJson];
    copies += rows[i * kEventValues].i64 == probe[0].i64 && raw.text == probe[kRawJson].text;
  }
  TimePoint earliest = probe[1].time, latest = probe[1].time;
  earliest.seconds -= 1;
  latest.seconds += 1;
  const DbValue args[] = {DbValue::Int(after), probe[0], probe[kRawJson], DbValue::Time(earliest),
                          DbValue::Time(latest)};
  uint64_t found = 0;
  s = QueryCount(db,
                 "SELECT COUNT(*) FROM suricata_data WHERE id > ? AND json_id = ? AND "
                 "raw_json = CAST(? AS BINARY) AND created_at BETWEEN ? AND ?",
                 args, &found);
  if (!s.ok()) return SettleOutcome::Unknown(s);
  return found >= copies ? SettleOutcome::Stored() : SettleOutcome::NotStored();
}

const RowStatementShape kEventInsert = {
    "INSERT INTO suricata_data\n"
    "        (json_id, created_at, updated_at, interface, timestamp, flow_id, event_type, "
    "src_ip, src_port, dest_ip, dest_port, protocol, signature_id, raw_json)\n"
    "        VALUES ",
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "",
    kEventValues,
    "batch insert failed, retrying",
    "retry failed, %d entries lost: %v",
    "entries",
    SettleEvents,
};

}  // namespace

BatchWriter::BatchWriter(StopSignal* stop, RetryPolicy policy)
    : writer_(kEventInsert, stop, policy) {}

size_t BatchWriter::insertBatch(std::span<const SuricataLog> batch, Database* db) {
  if (batch.empty()) return 0;
  const TimePoint now = NowUtc();
  return writer_.Write(db, batch.size(),
                       [&](size_t i, std::vector<DbValue>* args) {
                         const SuricataLog& r = batch[i];
                         args->push_back(DbValue::Int(r.Json_id));
                         args->push_back(DbValue::Time(now));
                         args->push_back(DbValue::Time(now));
                         args->push_back(DbValue::Of(r.Interface));
                         args->push_back(DbValue::Time(r.Timestamp));
                         args->push_back(DbValue::Of(r.FlowID));
                         args->push_back(DbValue::Of(r.EventType));
                         args->push_back(DbValue::Of(r.SrcIP));
                         args->push_back(DbValue::Of(r.SrcPort));
                         args->push_back(DbValue::Of(r.DestIP));
                         args->push_back(DbValue::Of(r.DestPort));
                         args->push_back(DbValue::Of(r.Protocol));
                         args->push_back(DbValue::Uint(r.SignatureID));
                         args->push_back(DbValue::Text(r.RawJSON));
                       },
                       {});
}

}  // namespace quorvane
