// HoldTurns: the order in which writers held by an unavailable server try
// again. Of the writers holding, only the one with the lowest key tries;
// the next gets its turn once that one leaves its hold, stored or given
// up. So when the server is back the held statements go in key order
// (their batches' file order), and each outage costs the server one
// writer's tries, not one per writer. Once the stop is closed every
// writer may make its last try at once.
//
// A plain value: its owner guards it with the lock the held writers wait
// on, and wakes them when the lowest key changes.
#ifndef SURICATA_STORE_HOLD_TURNS_H_
#define SURICATA_STORE_HOLD_TURNS_H_

#include <cstddef>
#include <cstdint>
#include <set>

#include "util/stop_signal.h"
#include "util/thread_annotations.h"

namespace quorvane {

class HoldTurns {
 public:
  // The writer with `key` begins to hold; keys held at once are distinct.
  void Join(uint64_t key) { held_.insert(key); }
  // It stopped holding. Returns whether the turn passed on: another writer
  // holds, and `key` was the lowest.
  bool Leave(uint64_t key);

  // Whether the writer with `key`, holding, may try now.
  bool MayTry(uint64_t key, bool stopped) const;

  bool Holds(uint64_t key) const { return held_.contains(key); }
  size_t held() const { return held_.size(); }

 private:
  std::set<uint64_t> held_;
};

// The turns of writers on several threads: the lock they wait on and the
// HoldTurns under it. Shared by the writers of one owner (RowWriter::
// SetOrder); any thread.
class HeldWriters {
 public:
  // The writer with `key` begins to hold. Returns false, and changes
  // nothing, when a writer with that key holds already (a piece cut in
  // halves while its hold goes on): that one leaves.
  bool Join(uint64_t key) EXCLUDES(mu_);
  void Leave(uint64_t key) EXCLUDES(mu_);
  // Blocks until the writer with `key` may try, or `stop` (may be null) is
  // closed; returns whether it is.
  bool AwaitTurn(uint64_t key, StopSignal* stop) EXCLUDES(mu_);
  // Writers holding now.
  size_t holding() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar turn_;  // the lowest key holding changed
  HoldTurns turns_ GUARDED_BY(mu_);
};

}  // namespace quorvane

#endif  // SURICATA_STORE_HOLD_TURNS_H_
