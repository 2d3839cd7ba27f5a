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

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "alerts/alert_table.h"
#include "store/database.h"
#include "store/row_writer.h"
#include "util/alert_journal.h"

namespace quorvane {

// The upsert's text around its groups ("%s" of the template).
extern const std::string_view kAlertUpsertTemplate;

class AlertFlusher {
 public:
  // A closed `stop` ends a wait for the database (one last try). A
  // `journal`, when given, is told what each flush drains and sends.
  explicit AlertFlusher(StopSignal* stop, RetryPolicy policy = {}, AlertJournal* journal = nullptr);
  ~AlertFlusher();

  // Drains `table` and writes what it took. Flushes of one table, on any
  // thread, run one at a time, each draining only once the one before has
  // written: so the lines whose counts are merged always end where the last
  // drain ended. Returns the number of aggregates given up, each loss
  // already logged.
  size_t flushAlerts(AlertTable* table, Database* db, int64_t batchsize);

  // The alert size check's flush, for another thread: the job that runs
  // flushAlerts with `table` and `db` (which must outlive it), or an empty
  // function while such a job is pending already, so that the size check
  // of every alert line until it has run asks for one flush only.
  std::function<void()> FlushLater(AlertTable* table, Database* db, int64_t batchsize);

 private:
  class Observer;

  size_t WriteDrained(AlertTable* table, std::vector<AlertAgg> drained, Database* db,
                      int64_t batchsize) REQUIRES(table->write_mu);

  AlertJournal* const journal_;
  std::unique_ptr<Observer> observer_;
  RowWriter writer_;
  std::atomic<bool> later_pending_{false};
};

// Moves every aggregate out of the table under its lock, leaving it empty;
// *to, when given, receives where the last alert line taken ends.
std::vector<AlertAgg> DrainAlerts(AlertTable* table, FilePlace* to = nullptr)
    EXCLUDES(table->alertsMu);

}  // namespace quorvane

#endif  // SURICATA_ALERTS_ALERT_FLUSHER_H_
