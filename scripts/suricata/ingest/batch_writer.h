// BatchWriter: insertBatch writes the event records of one batch as rows of
// suricata_data in one multi-row INSERT (cut smaller only when the server's
// packet limit or a refused row demands it; see store/row_writer.h). Every
// row of a call carries the same created_at and updated_at, one clock
// reading in UTC. While the database is unavailable a call holds its batch
// and waits (store/row_writer.h), so the receive loop reads nothing more;
// what is given up is logged and counted, and the loop goes on.
//
// Called on the main thread only (receive loop and shutdown); reuses its
// statement text and argument storage from one batch to the next.
#ifndef SURICATA_INGEST_BATCH_WRITER_H_
#define SURICATA_INGEST_BATCH_WRITER_H_

#include <span>

#include "ingest/suricata_log.h"
#include "store/database.h"
#include "store/row_writer.h"

namespace quorvane {

class BatchWriter {
 public:
  // A closed `stop` ends a wait for the database (one last try).
  explicit BatchWriter(StopSignal* stop, RetryPolicy policy = {});

  // Writes every record of `batch` (read only; the caller empties it).
  // Returns the number of records given up, each loss already logged.
  size_t insertBatch(std::span<const SuricataLog> batch, Database* db);

  // The highest id the writer's statements generated so far, 0 when none.
  int64_t last_id() const { return writer_.mark().last_id; }

 private:
  RowWriter writer_;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_BATCH_WRITER_H_
