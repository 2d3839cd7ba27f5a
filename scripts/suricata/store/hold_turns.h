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

}  // namespace quorvane

#endif  // SURICATA_STORE_HOLD_TURNS_H_
