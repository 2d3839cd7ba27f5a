/*
 * Judges whether a batch may be written beside those in flight, from the backlog's figures and,
 * separately, from sorted line hashes.
 */
#include "ingest/beside_rule.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace quorvane {

void LineFingerprints::Take(std::span<const SuricataLog> records) {
  hashes_.clear();
  hashes_.reserve(records.size());
  for (const SuricataLog& r : records) {
    hashes_.push_back(std::hash<std::string_view>{}(r.RawJSON));
  }
  // std::unique drops only adjacent duplicates, and SharesALineWith walks both lists in ascending
  // order; both need this sort.
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  known_ = true;
}

bool LineFingerprints::SharesALineWith(const LineFingerprints& other) const {
  auto a = hashes_.begin();
  auto b = other.hashes_.begin();
  while (a != hashes_.end() && b != other.hashes_.end()) {
    if (*a == *b) return true;
    if (*a < *b) {
      ++a;
    } else {
      ++b;
    }
  }
  return false;
}

// Batch 7 with certified 3 is 7 - 1 - 3 = 3 behind, within the default 4; certified 1 makes it 5,
// which refuses. The min stops the unsigned subtraction from wrapping.
bool MayGoBeside(const Backlog& b, const BesideLimits& limits) {
  if (!b.writer_busy) return false;
  // The last batch handed over before this one is b.batch - 1.
  if (b.batch == 0 || b.batch - 1 - std::min(b.certified, b.batch - 1) > limits.most_behind) {
    return false;
  }
  // The first test keeps the budget subtraction from wrapping.
  return b.text <= limits.text_budget && b.text_in_flight <= limits.text_budget - b.text;
}

bool SharesALine(const LineFingerprints& batch,
                 std::span<const LineFingerprints* const> in_flight) {
  return std::any_of(in_flight.begin(), in_flight.end(),
                     [&](const LineFingerprints* f) { return batch.SharesALineWith(*f); });
}

}  // namespace quorvane
