/*
 * Started gives each batch its floor; Done records the batch's result, extends the run of finished
 * batches and searches that run backwards for the furthest cut that holds. A cut returned drops
 * its batches from open_, so cut_top_ carries their highest id into later searches. Both work
 * under one mutex.
 */
#include "ingest/written_prefix.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace quorvane {

int64_t WrittenPrefix::Started(uint64_t batch) {
  MutexLock l(&mu_);
  assert(batch > certified_ && !open_.contains(batch));
  Batch& b = open_[batch];
  b.floor = highest_done_;
  return b.floor;
}

int64_t WrittenPrefix::LowestBound(const Batch& b) {
  // An unsure batch with floor 10 and known ids from 21 still gives 11.
  if (!b.done || b.ids.unsure) return b.floor + 1;
  return b.ids.any() ? b.ids.first : 0;
}

std::optional<WrittenCut> WrittenPrefix::Done(uint64_t batch, const FilePlace& place,
                                              const WrittenIds& ids) {
  MutexLock l(&mu_);
  auto it = open_.find(batch);
  assert(it != open_.end() && !it->second.done);
  if (it == open_.end()) return std::nullopt;
  it->second.done = true;
  it->second.place = place;
  it->second.ids = ids;
  highest_done_ = std::max(highest_done_, ids.last);
  while (true) {
    auto next = open_.find(prefix_ + 1);
    if (next == open_.end() || !next->second.done) break;
    ++prefix_;
  }

  // The highest k in (certified_, prefix_] whose cut holds: the highest id
  // of the batches up to k (walking up) below the lowest bound of the
  // batches after it (walking down).
  std::map<uint64_t, int64_t> top;
  int64_t highest = cut_top_;
  for (auto b = open_.begin(); b != open_.end() && b->first <= prefix_; ++b) {
    highest = std::max(highest, b->second.ids.last);
    top[b->first] = highest;
  }
  constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
  int64_t bound = kNone;
  std::optional<WrittenCut> cut;
  for (auto b = open_.rbegin(); b != open_.rend(); ++b) {
    const uint64_t k = b->first;
    if (k <= prefix_ && top[k] < bound) {
      // With ids 1 to 10 in batch 1, 21 to 30 in batch 3 and batch 2 not started, bound is 21 and
      // the cut is batch 1 with last_id 20.
      cut = WrittenCut{k, b->second.place, bound == kNone ? top[k] : bound - 1};
      break;
    }
    const int64_t low = LowestBound(b->second);
    // A finished batch that took no ids gives 0, which must not lower the bound.
    if (low > 0) bound = std::min(bound, low);
  }
  if (!cut) return std::nullopt;
  assert(cut->last_id >= last_cut_id_);
  cut_top_ = top[cut->batch];
  certified_ = cut->batch;
  last_cut_id_ = cut->last_id;
  open_.erase(open_.begin(), open_.upper_bound(certified_));
  return cut;
}

uint64_t WrittenPrefix::certified() const {
  MutexLock l(&mu_);
  return certified_;
}

}  // namespace quorvane
