// flushAlerts: merges every pending alert aggregate into suricata_alert.
// It moves the aggregates out of the table under alertsMu, releases the
// lock, then writes them in chunks of at most `batchsize`, one multi-row
// upsert per chunk (count added, the later last_seen kept, updated_at set to
// the chunk's flush time), the signatures of each in ascending order. While
// the database is unavailable a chunk is held and the calling thread waits
// (store/row_writer.h). Failures are logged, never returned; drained
// aggregates that are given up are gone, not put back.
//
// Called from the flush timer thread, from the alert size check and from
// the shutdown (main thread); two calls may drain at once, and write one
// after the other (AlertTable::write_mu). Each flusher keeps its own writer
// state, so no storage is shared between threads.
#ifndef SURICATA_ALERTS_ALERT_FLUSHER_H_
#define SURICATA_ALERTS_ALERT_FLUSHER_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "alerts/alert_table.h"
#include "store/database.h"
#include "store/row_writer.h"

namespace quorvane {

// The upsert's text around its groups ("%s" of the template).
extern const std::string_view kAlertUpsertTemplate;

class AlertFlusher {
 public:
  // A closed `stop` ends a wait for the database (one last try).
  explicit AlertFlusher(StopSignal* stop, RetryPolicy policy = {});

  // Returns the number of aggregates given up, each loss already logged.
  size_t flushAlerts(AlertTable* table, Database* db, int64_t batchsize);

  // The second half of flushAlerts: writes aggregates drained from `table`
  // before (DrainAlerts), possibly on another thread than the drain's.
  size_t WriteDrained(AlertTable* table, std::vector<AlertAgg> drained, Database* db,
                      int64_t batchsize);

  // The alert size check's flush, split across two threads: drains `table`
  // now, on the calling thread, and returns the job that writes what was
  // drained (WriteDrained), for one other thread to run later. The job
  // uses this flusher, `table` and `db`, which must outlive it; the
  // flusher serves nothing else until the job has run.
  std::function<void()> DrainForLater(AlertTable* table, Database* db, int64_t batchsize);

 private:
  RowWriter writer_;
};

// The first half of flushAlerts: moves every aggregate out of the table
// under its lock, leaving it empty.
std::vector<AlertAgg> DrainAlerts(AlertTable* table) EXCLUDES(table->alertsMu);

}  // namespace quorvane

#endif  // SURICATA_ALERTS_ALERT_FLUSHER_H_
