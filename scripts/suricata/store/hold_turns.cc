/*
 * Keeps the held keys in an ordered set, whose first element has the turn, and makes the other
 * writers sleep on a condition variable until that element leaves or the stop closes.
 */
#include "store/hold_turns.h"

#include <optional>

namespace quorvane {

bool HoldTurns::Leave(uint64_t key) {
  // Must be read before the erase, which changes the first element.
  const bool lowest = !held_.empty() && *held_.begin() == key;
  held_.erase(key);
  return lowest && !held_.empty();
}

bool HoldTurns::MayTry(uint64_t key, bool stopped) const {
  if (stopped) return true;
  return held_.empty() || *held_.begin() >= key;
}

bool HeldWriters::Join(uint64_t key) {
  MutexLock l(&mu_);
  if (turns_.Holds(key)) return false;
  turns_.Join(key);
  return true;
}

void HeldWriters::Leave(uint64_t key) {
  MutexLock l(&mu_);
  if (turns_.Leave(key)) turn_.SignalAll();
}

bool HeldWriters::AwaitTurn(uint64_t key, StopSignal* stop) {
  std::optional<WakeOnStop> wake;
  // Declared before the lock, so it is destroyed after the unlock.
  if (stop != nullptr) wake.emplace(stop, &mu_, &turn_);
  MutexLock l(&mu_);
  for (;;) {
    const bool stopped = stop != nullptr && stop->IsClosed();
    if (turns_.MayTry(key, stopped)) return stopped;
    turn_.Wait(&mu_);
  }
}

size_t HeldWriters::holding() {
  MutexLock l(&mu_);
  return turns_.held();
}

}  // namespace quorvane
