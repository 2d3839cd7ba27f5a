// AlertJournal: told by the alert flusher what a flush drained, which
// chunk of signatures it is about to send with the counts read right
// before, and what was decided, so that whoever keeps the journal (the
// loader's bookmark) can settle after a kill what a flush left under way.
// Called on the thread that flushes, one flush at a time (the flushes of a
// process are serialised); an implementation must be thread-safe against
// its other users.
#ifndef SURICATA_UTIL_ALERT_JOURNAL_H_
#define SURICATA_UTIL_ALERT_JOURNAL_H_

#include <cstdint>
#include <span>

#include "util/file_identity.h"

namespace quorvane {

// A signature's count in suricata_alert right before an upsert (0 when it
// had no row) and the count the upsert adds.
struct SignatureCount {
  uint64_t signature_id = 0;
  int64_t before = 0;
  int64_t pending = 0;
  bool operator==(const SignatureCount&) const = default;
};

class AlertJournal {
 public:
  virtual ~AlertJournal() = default;
  // A flush drained the aggregates of every alert line up to `drained_to`.
  virtual void FlushBegins(const FilePlace& drained_to) = 0;
  // `chunk` is about to be sent; any chunk sent before it is decided.
  virtual void Sending(std::span<const SignatureCount> chunk) = 0;
  // The chunk last sent is stored or given up.
  virtual void Decided() = 0;
  // Every chunk of the flush is decided.
  virtual void FlushEnded() = 0;
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_ALERT_JOURNAL_H_
