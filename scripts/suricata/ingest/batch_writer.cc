#include "ingest/batch_writer.h"

#include "util/time_point.h"

namespace quorvane {
namespace {

// The rows of one call share json_id and created_at (the call time, to the
// microsecond). Were they stored, they are among the newest rows: the
// window allows for other writers' rows that came after them.
Status CountStoredEvents(Database* db, std::span<const DbValue> row, size_t rows,
                         uint64_t* count) {
  const DbValue args[] = {DbValue::Int(static_cast<int64_t>(rows) + 10000), row[0], row[1]};
  return QueryCount(db,
                    "SELECT COUNT(*) FROM (SELECT json_id, created_at FROM suricata_data "
                    "ORDER BY id DESC LIMIT ?) AS newest WHERE json_id = ? AND created_at = ?",
                    args, count);
}

const RowStatementShape kEventInsert = {
    "INSERT INTO suricata_data\n"
    "        (json_id, created_at, updated_at, interface, timestamp, flow_id, event_type, "
    "src_ip, src_port, dest_ip, dest_port, protocol, signature_id, raw_json)\n"
    "        VALUES ",
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "",
    14,
    "batch insert failed, retrying",
    "retry failed, %d entries lost: %v",
    CountStoredEvents,
};

}  // namespace

BatchWriter::BatchWriter() : writer_(kEventInsert) {}

size_t BatchWriter::insertBatch(std::span<const SuricataLog> batch, Database* db) {
  if (batch.empty()) return 0;
  const TimePoint now = NowUtc();
  return writer_.Write(
      db, batch.size(),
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
