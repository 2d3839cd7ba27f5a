// EventBatches: the receive loop's event batches and the lanes that write
// them. There are lanes+1 batches with room for `batchsize` records each,
// allocated once: the loop decodes into one while the lanes write the
// others (insertBatch), each lane with a writer and, through the pool, a
// connection of its own. A batch is full at `batchsize` records, or earlier
// once its lines' text passes kTextBudget bytes. A record takes its line's
// bytes, and the next line is read into the buffer its slot held, so text
// storage is reused from one batch to the next. The lanes also run the
// loop's other database work (the alert size check's flushes), each after
// every batch handed over before it and before any after it.
//
// One statement at a time, as long as the loop keeps up: a batch handed
// over while no earlier write is queued or running is written alone, and
// the loop waits for it only when it hands over the next one, so ids follow
// the file's order. The loop is behind when it hands a batch over while an
// earlier write is still queued or running: it would wait. Then, with more
// than one lane, the batch goes beside the ones in flight (at most `lanes`
// at once, handed out in file order) when the server answers (the last
// batch was stored whole and no writer holds) and the rule of
// ingest/beside_rule.h lets it: no line shared with a batch in flight, the
// text of those within a quarter of kTextBudget, and the bookmark at most
// kMostBehind batches behind. Rows of one
// batch stay in file order within its statement; ids of batches written
// beside each other may interleave. A batch that may not go beside waits
// for every earlier one, as with one lane. While the database holds the
// writers the loop waits with every batch full, reading nothing more; held
// writers try again in file order (store/hold_turns.h).
//
// The bookmark, when given, is told where the rows of the written batches
// end, only as far as every batch before is done (ingest/written_prefix.h).
//
// Called from one thread, the receive loop's (later its shutdown's); owns
// the lanes. Jobs run on the lanes; what a job touches is handed over with
// it and back by AwaitWrites.
#ifndef SURICATA_INGEST_EVENT_BATCHES_H_
#define SURICATA_INGEST_EVENT_BATCHES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ingest/batch_writer.h"
#include "ingest/beside_rule.h"
#include "ingest/bookmark_keeper.h"
#include "ingest/follower.h"
#include "ingest/suricata_log.h"
#include "ingest/written_prefix.h"
#include "store/database.h"
#include "store/hold_turns.h"
#include "util/file_identity.h"
#include "util/job_lanes.h"
#include "util/thread_annotations.h"

namespace quorvane {

class EventBatches {
 public:
  // The most line text a batch gathers before it is handed over early: the
  // size of the longest line, so that a batch of such lines holds two.
  static constexpr size_t kTextBudget = size_t{64} << 20;

  // Lanes the loader writes with while it is behind.
  static constexpr int kCatchUpLanes = 3;
  // Batches go beside each other only while the text of those in flight
  // stays within this share of kTextBudget: each statement in flight also
  // holds its packet, and batches of long lines go alone.
  static constexpr size_t kBesideTextShare = 4;
  // How many batches the bookmark may lag behind the last one handed over
  // while batches go beside each other. With three in flight the cut that
  // can be certified trails by five or six (a batch's ids are bounded only
  // once those started before it finished are done), so a tighter bound
  // would empty the lanes every few batches. A restart matches the rows of
  // that many batches after the bookmark (ingest/resumption.cc).
  static constexpr uint64_t kMostBehind = 8;
  // Above this much room, a kept record's line keeps at most twice what
  // it needs. A line's storage passes from slot to slot, and without a
  // bound every slot would keep the room of the longest line it ever held:
  // some 10 KiB each with realistic lines, 7 MiB a batch of 500.
  static constexpr size_t kKeptLineBytes = 4096;

  using Clock = std::chrono::steady_clock;

  // `db` must outlive this; `stop` ends the writer's waits for the
  // database (store/row_writer.h). `batchsize` is at least 1; a batch that
  // is not full is due once its first record has waited `max_wait`.
  // `bookmark`, when given, is told where the rows of each written batch
  // end. `lanes` (at least 1) bounds the event statements in flight.
  EventBatches(int64_t batchsize, Clock::duration max_wait, Database* db, StopSignal* stop,
               BookmarkKeeper* bookmark = nullptr, RetryPolicy policy = {}, int lanes = 1);
  EventBatches(const EventBatches&) = delete;
  EventBatches& operator=(const EventBatches&) = delete;

  // The record the next line is decoded into: a slot of the batch being
  // filled, whose old texts lend their storage. It joins the batch only by
  // Keep(); a line that is dropped leaves it for the next line.
  SuricataLog* Slot() { return &buffers_[filling_].slots[held_]; }

  // Keeps the record in Slot() as the batch's next one; `at` is where its
  // line ends, for the bookmark. The record's RawJSON gives back its room
  // when that is above kKeptLineBytes and more than twice what the line
  // and the parser's padding need. When the batch is
  // full, hands it to the lanes and returns true once a batch is free to
  // fill: while the database holds the writers, the loop waits here with
  // every batch full, reading nothing more.
  bool Keep(const FilePlace& at = {});

  // When the batch being filled is due to be written though not full:
  // `max_wait` after its first record was kept; Clock::time_point::max()
  // while it is empty. So rows of a quiet sensor reach the table as soon
  // as its alert counts do, not only once `batchsize` lines have come.
  Clock::time_point Due() const { return held_ == 0 ? Clock::time_point::max() : due_; }

  // Hands the batch being filled to the lanes as it is, as Keep()
  // does with a full one (and waits as it does). Nothing when it is empty.
  void HandOverNow();

  // Queues `job` on the lanes, after everything handed over before and
  // before anything handed over later.
  void HandOver(std::function<void()> job);

  // Blocks until everything handed over is written, the write under way
  // included.
  void AwaitWrites();

  // Writes the records kept since the last full batch, on the calling
  // thread with the first lane's writer, and empties the batch: the
  // shutdown's last batch. Call it after AwaitWrites, so that the rows keep
  // the order of their lines.
  void WriteLast();

  // Records kept since the last full batch.
  size_t held() const { return held_; }

  void SetTextBudgetForTesting(size_t bytes) { text_budget_ = bytes; }

 private:
  struct Buffer {
    std::vector<SuricataLog> slots;
    uint64_t ticket = 0;            // of its last write on the lanes; 0: none yet
    size_t rows = 0;                // of its last hand-over
    size_t text = 0;                // bytes of RawJSON among those rows
    LineFingerprints fingerprints;  // of those rows, when taken
  };

  // Whether the batch in `b`, number `batch`, goes beside those in flight.
  bool GoesBeside(Buffer* b, uint64_t batch);
  // A lane's job: batch `batch` of `rows`, whose lines end at `at`.
  void Write(int lane, uint64_t batch, std::span<const SuricataLog> rows, const FilePlace& at)
      EXCLUDES(save_mu_);

  const size_t batchsize_;
  const Clock::duration max_wait_;
  Database* const db_;
  BookmarkKeeper* const bookmark_;
  std::vector<Buffer> buffers_;  // lanes + 1
  uint64_t batches_ = 0;         // handed over so far, numbered from 1
  size_t filling_ = 0;
  size_t held_ = 0;
  size_t held_text_ = 0;   // bytes of RawJSON among the held records
  Clock::time_point due_;  // see Due(), while held_ > 0
  size_t text_budget_ = kTextBudget;
  FilePlace last_at_;  // where the last record kept ends
  // One per lane, each used by its lane only (the first also by WriteLast).
  std::vector<std::unique_ptr<BatchWriter>> writers_;
  HeldWriters held_writers_;
  // The last batch written was stored whole with its ids: the server
  // answers. Until then, and after rows were given up, batches go alone.
  std::atomic<bool> answering_{false};
  WrittenPrefix written_;
  Mutex save_mu_;   // held while a cut is taken and saved, so that cuts go in order
  JobLanes lanes_;  // last: its threads stop before the rest goes
};

// The receive loop's wait: the next line of `follower`, as NextLine gives
// it. A batch of `batches` that comes due meanwhile is handed over, so the
// rows of a quiet sensor wait at most the batch's `max_wait`; so is the
// batch being filled when the stream ends, since no more lines will come.
// On the loop's thread.
Follower::Next NextLineOrDueBatch(Follower* follower, StopSignal* stop, std::string* line,
                                  EventBatches* batches);

}  // namespace quorvane

#endif  // SURICATA_INGEST_EVENT_BATCHES_H_
