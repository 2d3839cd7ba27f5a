#include "store/hold_turns.h"

namespace quorvane {

bool HoldTurns::Leave(uint64_t key) {
  const bool lowest = !held_.empty() && *held_.begin() == key;
  held_.erase(key);
  return lowest && !held_.empty();
}

bool HoldTurns::MayTry(uint64_t key, bool stopped) const {
  if (stopped) return true;
  return held_.empty() || *held_.begin() >= key;
}

}  // namespace quorvane
