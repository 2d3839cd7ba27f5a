// The in-memory alert aggregates: one AlertAgg per signature id, in `alerts`
// under `alertsMu`.
//
// The main thread updates the table through recordAlert for every decoded
// line whose "alert" member is an object, and reads its size through
// PendingSignatures (the alert size check). The flusher, on the main thread
// or on the flush timer thread, drains `alerts` while holding `alertsMu` and
// owns the drained aggregates from then on. The lock is held only while the
// table is read or changed, never across database work, and is not
// re-entrant: none of these functions may be called with it held.
#ifndef SURICATA_ALERTS_ALERT_TABLE_H_
#define SURICATA_ALERTS_ALERT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "json/json_reader.h"
#include "util/file_identity.h"
#include "util/thread_annotations.h"
#include "util/time_point.h"

namespace quorvane {

// The aggregate of one signature since it was created (by the first event
// of the signature after the last drain).
struct AlertAgg {
  uint64_t SignatureID;  // never 0; the key it is stored under
  std::string Name;      // rendering of that first event's "signature"
  std::string Category;  // rendering of its "category"
  int64_t Severity;      // its "severity", see recordAlert
  int64_t Count;         // events recorded, at least 1
  TimePoint LastSeen;    // time of the last recorded event, with its offset
};

struct AlertTable {
  Mutex alertsMu;
  std::unordered_map<uint64_t, AlertAgg> alerts GUARDED_BY(alertsMu);
  // Just past the last alert line recorded, when recordAlert was told:
  // what a drain takes is every alert line up to here.
  FilePlace recorded_to GUARDED_BY(alertsMu);
  // Held by a flush while it writes its drained aggregates (never with
  // alertsMu), so that the flushes of this process reach the database one
  // at a time and a cut upsert is settled before the next is sent.
  Mutex write_mu;
};

// Records one alert event: adds 1 to the Count of the signature's aggregate
// and sets its LastSeen to `event_time` (also when that is earlier than the
// stored time). The first event of a signature creates the aggregate, with
// Name and Category rendered from its "signature" and "category" members
// (value_render.h) and Severity from its "severity": a number cut off
// toward zero, -2^63 when that does not fit in 64 bits, 0 when absent or
// not a number. Later events never change these three. A signature_id of 0
// changes nothing. `at`, when given, is where the line ends (see
// recorded_to). Holds alertsMu for the whole update.
void recordAlert(AlertTable* table, uint64_t signature_id, const JsonObject& alertData,
                 const TimePoint& event_time, const FilePlace* at = nullptr)
    EXCLUDES(table->alertsMu);

// The number of aggregates in the table, read under alertsMu (and shown
// as the metrics' pending signatures).
size_t PendingSignatures(AlertTable* table) EXCLUDES(table->alertsMu);

}  // namespace quorvane

#endif  // SURICATA_ALERTS_ALERT_TABLE_H_
