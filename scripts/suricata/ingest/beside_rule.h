// The rule that says whether an event batch, as it is handed over, may be
// written beside the batches already in flight, or must go alone: after
// every earlier one is done, before any later one starts.
//
// A batch goes beside only while the loop is behind, and only when that
// cannot blur what the writers and the bookmark rely on:
//   1. an earlier event write is queued or running, so that a single
//      writer would keep the loop waiting: with no backlog, batches go one
//      at a time and their ids follow the file's order;
//   2. the bookmark's certified cut is at most `most_behind` batches behind
//      the last batch handed over, which bounds the rows a restart must
//      match after it;
//   3. its lines' text and that of the batches in flight stay within the
//      text budget, so that long lines hold no more memory than with one
//      writer;
//   4. none of its lines is also a line of a batch in flight (by a 64-bit
//      hash of the line): settling a statement cut short counts the rows
//      matching its own lines, which a sibling then never adds to.
// MayGoBeside judges 1 to 3, which are cheap; the caller takes the
// fingerprints for 4 only once they hold.
//
// Plain values and functions, used on the receive loop's thread; the
// fingerprints of a batch in flight are only read by others meanwhile.
#ifndef SURICATA_INGEST_BESIDE_RULE_H_
#define SURICATA_INGEST_BESIDE_RULE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ingest/suricata_log.h"

namespace quorvane {

// The distinct hashes of a batch's lines, once taken.
class LineFingerprints {
 public:
  // Of `records`' RawJSON; replaces what was taken before.
  void Take(std::span<const SuricataLog> records);
  void Clear() {
    hashes_.clear();
    known_ = false;
  }
  bool known() const { return known_; }
  // Whether a line of this batch hashes as one of `other`'s. Both known.
  bool SharesALineWith(const LineFingerprints& other) const;

 private:
  std::vector<uint64_t> hashes_;  // sorted, distinct
  bool known_ = false;
};

// Where the writing stands as a batch is handed over.
struct Backlog {
  bool writer_busy = false;   // an earlier event write is queued or running
  uint64_t batch = 0;         // the batch's number, from 1 in file order
  uint64_t certified = 0;     // the last batch the bookmark's cut takes in
  size_t text = 0;            // bytes of the batch's lines
  size_t text_in_flight = 0;  // of the batches queued or running
};

struct BesideLimits {
  size_t text_budget = 0;
  uint64_t most_behind = 4;
};

// Conditions 1 to 3.
bool MayGoBeside(const Backlog& b, const BesideLimits& limits);

// Condition 4: whether `batch` shares a line with one of `in_flight`.
bool SharesALine(const LineFingerprints& batch, std::span<const LineFingerprints* const> in_flight);

}  // namespace quorvane

#endif  // SURICATA_INGEST_BESIDE_RULE_H_
