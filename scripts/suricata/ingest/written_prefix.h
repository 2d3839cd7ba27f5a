// WrittenPrefix: how far the bookmark may go while several event batches
// are written at once and finish in any order.
//
// Batches are numbered 1, 2, 3, ... in file order. A writer calls
// Started(n) right before it sends batch n's first statement and Done(n)
// once the batch is stored or given up. Done returns the cut to save, if
// one is due: the place where the lines of a prefix of batches, all done,
// end, and an id L such that every row of those lines is at most L and
// every row of a later line (of a batch started, or one still to come) is
// above L. A restart then finds the rows of the lines after the cut as
// the rows above L, though not in file order across batches.
//
// Ids: every id of a batch lies above its floor, the highest id known of
// the batches done when it started (the server hands ids out in rising
// order). A later batch's rows start at its lowest known id once it is
// done, or above its floor while it runs or when some of its ids are not
// known. The cut after batch k is certified when the highest id of the
// batches up to k lies below that bound of every later batch; L is one
// below the lowest such bound, or that highest id when no batch follows.
// Rows stored whose ids are not known (WrittenIds::unsure) of a batch up
// to k are not bounded, as with a single writer's last id.
//
// Thread-safe: called from the writers' threads and read by the loop that
// hands batches over. The cuts it returns rise in batch and in id; two
// writers given cuts at once must save them in that order (a cut older
// than the one saved is dropped).
#ifndef SURICATA_INGEST_WRITTEN_PREFIX_H_
#define SURICATA_INGEST_WRITTEN_PREFIX_H_

#include <cstdint>
#include <map>
#include <optional>

#include "store/written_ids.h"
#include "util/file_identity.h"
#include "util/thread_annotations.h"

namespace quorvane {

struct WrittenCut {
  uint64_t batch = 0;  // the last batch of the prefix
  FilePlace place;     // where its lines end
  int64_t last_id = 0;
  bool operator==(const WrittenCut&) const = default;
};

class WrittenPrefix {
 public:
  // Batch n is about to send its first statement; returns its floor.
  // Each batch starts once, before it is done; batches may start in any
  // order.
  int64_t Started(uint64_t batch) EXCLUDES(mu_);

  // Batch n (started) is over: `place` is where its lines end, `ids` what
  // its write told. Returns the cut now certified beyond the last one
  // returned, if any.
  std::optional<WrittenCut> Done(uint64_t batch, const FilePlace& place, const WrittenIds& ids)
      EXCLUDES(mu_);

  // The last batch of the last cut returned; 0 before the first.
  uint64_t certified() const EXCLUDES(mu_);

 private:
  struct Batch {
    int64_t floor = 0;
    bool done = false;
    FilePlace place;
    WrittenIds ids;
  };

  // Where the ids of batch `b`, done or not, begin at the lowest; 0 when
  // it took none.
  static int64_t LowestBound(const Batch& b);

  mutable Mutex mu_;
  std::map<uint64_t, Batch> open_ GUARDED_BY(mu_);  // started, after the last cut
  uint64_t certified_ GUARDED_BY(mu_) = 0;
  uint64_t prefix_ GUARDED_BY(mu_) = 0;       // batches 1..prefix_ are done
  int64_t cut_top_ GUARDED_BY(mu_) = 0;       // highest id of batches up to the last cut
  int64_t highest_done_ GUARDED_BY(mu_) = 0;  // highest id of any batch done
  int64_t last_cut_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_WRITTEN_PREFIX_H_
