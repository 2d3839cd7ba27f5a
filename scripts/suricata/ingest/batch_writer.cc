#include "ingest/batch_writer.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "store/settings.h"
#include "util/metrics.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

constexpr size_t kEventValues = kValuesPerEventRow;
constexpr size_t kRawJson = 13;  // the last of them

// Without the next id read before the statement: the rows stored since the
// newest this writer knows, or when it knows none, the newest rows,
// allowing for other writers' rows after this statement's.
constexpr int64_t kSettleWindow = 100000;

Result<int64_t> Whole(const DbCell& cell) {
  int64_t v = 0;
  const std::string& t = cell.text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (cell.is_null || ec != std::errc() || end != t.data() + t.size()) {
    return Status::Error("the next id of suricata_data is not a number");
  }
  return v;
}

// Right before an event INSERT: the table's next auto-increment id. Every
// row the statement stores gets that id or a higher one, whichever
// connection reads it. Read from information_schema, which a table lock
// does not block, so a statement held up by a lock waits as the INSERT
// itself, not as a read before it.
Status NextEventId(Database* db, std::span<const DbValue>, std::vector<DbCell>* before) {
  Status s = db->QueryRow(
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'suricata_data'",
      {}, before);
  if (s.ok() && (before->empty() || !Whole((*before)[0]).ok())) {
    return Status::Error("the next id of suricata_data is not known");
  }
  return s;
}

// Whether an event INSERT that may have run is stored. A statement is
// stored whole or not at all, with ids from the next id read right before
// it on: among those rows, those of its source and call time whose
// line is one of its lines are counted. Every row of it makes the count at
// least its rows; fewer means it is not stored, more that another writer
// stored the same lines meanwhile, and then nothing can tell. Time alone
// cannot tell batches of one second apart (created_at may keep whole
// seconds), so the lines decide and the time only narrows the search: it
// is matched within a second either way, whatever precision and rounding
// the column has.
SettleOutcome SettleEvents(Database* db, std::span<const DbValue> rows, const WriteMark& mark) {
  const size_t n = rows.size() / kEventValues;
  int64_t after = 0;
  const bool bounded = !mark.before.empty();
  if (bounded) {
    Result<int64_t> next = Whole(mark.before[0]);
    if (!next.ok()) return SettleOutcome::Unknown(next.status());
    after = *next - 1;
  } else {
    uint64_t newest = 0;
    Status s = QueryCount(db, "SELECT COALESCE(MAX(id), 0) FROM suricata_data", {}, &newest);
    if (!s.ok()) return SettleOutcome::Unknown(s);
    after = std::max<int64_t>(
        mark.last_id, static_cast<int64_t>(newest) - static_cast<int64_t>(n) - kSettleWindow);
  }
  TimePoint earliest = rows[1].time, latest = rows[1].time;
  earliest.seconds -= 1;
  latest.seconds += 1;
  std::vector<DbValue> args = {DbValue::Int(after), rows[0], DbValue::Time(earliest),
                               DbValue::Time(latest)};
  std::string sql =
      "SELECT COUNT(*) FROM suricata_data WHERE id > ? AND json_id = ? AND "
      "created_at BETWEEN ? AND ? AND raw_json IN (";
  for (size_t i = 0; i < n; ++i) {
    sql += i == 0 ? "CAST(? AS BINARY)" : ", CAST(? AS BINARY)";
    args.push_back(rows[i * kEventValues + kRawJson]);
  }
  sql += ")";
  uint64_t found = 0;
  Status s = QueryCount(db, sql, args, &found);
  if (!s.ok()) return SettleOutcome::Unknown(s);
  if (found < n) return SettleOutcome::NotStored();
  if (found == n || !bounded) return SettleOutcome::Stored();
  return SettleOutcome::Undecided("another writer stored the same lines meanwhile");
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
    NextEventId,
    /*event_rows=*/true,
};

}  // namespace

BatchWriter::BatchWriter(StopSignal* stop, RetryPolicy policy)
    : writer_(kEventInsert, stop, policy) {}

size_t BatchWriter::insertBatch(std::span<const SuricataLog> batch, Database* db) {
  if (batch.empty()) return 0;
  const TimePoint now = NowUtc();
  const size_t lost = writer_.Write(db, batch.size(),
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
  Metrics& metrics = Metrics::Get();
  metrics.rows_stored.Add(batch.size() - lost);
  // Which rows a partial loss took is not known, so only a batch stored
  // whole moves the newest stored time.
  if (lost == 0) {
    TimePoint newest = batch[0].Timestamp;
    for (const SuricataLog& r : batch) {
      if (r.Timestamp.seconds > newest.seconds ||
          (r.Timestamp.seconds == newest.seconds && r.Timestamp.nanos > newest.nanos)) {
        newest = r.Timestamp;
      }
    }
    metrics.EventStoredAt(static_cast<double>(newest.seconds) + newest.nanos * 1e-9);
  }
  return lost;
}

}  // namespace quorvane
