// EventBatches: the receive loop's event batches and the writer thread that
// writes them. There are two batches with room for `batchsize` records
// each, allocated once: the loop decodes into one while the writer thread
// writes the other (insertBatch). A batch is full at `batchsize` records,
// or earlier once its lines' text passes kTextBudget bytes, so that
// however long the lines are, the two batches bound the memory held. A record takes its line's
// bytes, and the next line is read into the buffer its slot held, so text storage is reused from
// one batch to the next. The writer thread also runs the loop's other database work (the alert size
// check's flushes): one job after the other, in the order the loop hands them over.
//
// Called from one thread, the receive loop's (later its shutdown's); owns
// the writer thread. Jobs run on the writer thread; what a job touches is
// handed over with it and back by AwaitWrites.
#ifndef SURICATA_INGEST_EVENT_BATCHES_H_
#define SURICATA_INGEST_EVENT_BATCHES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "ingest/batch_writer.h"
#include "ingest/bookmark_keeper.h"
#include "ingest/follower.h"
#include "ingest/suricata_log.h"
#include "store/database.h"
#include "util/file_identity.h"
#include "util/job_thread.h"

namespace quorvane {

class EventBatches {
 public:
  // The most line text a batch gathers before it is handed over early: the
  // size of the longest line, so that a batch of such lines holds two.
  static constexpr size_t kTextBudget = size_t{64} << 20;

  using Clock = std::chrono::steady_clock;

  // `db` must outlive this; `stop` ends the writer's waits for the
  // database (store/row_writer.h). `batchsize` is at least 1; a batch that
  // is not full is due once its first record has waited `max_wait`.
  // `bookmark`, when given, is told where the rows of each written batch
  // end.
  EventBatches(int64_t batchsize, Clock::duration max_wait, Database* db, StopSignal* stop,
               BookmarkKeeper* bookmark = nullptr, RetryPolicy policy = {});
  EventBatches(const EventBatches&) = delete;
  EventBatches& operator=(const EventBatches&) = delete;

  // The record the next line is decoded into: a slot of the batch being
  // filled, whose old texts lend their storage. It joins the batch only by
  // Keep(); a line that is dropped leaves it for the next line.
  SuricataLog* Slot() { return &batches_[filling_][held_]; }

  // Keeps the record in Slot() as the batch's next one; `at` is where its
  // line ends, for the bookmark. When the batch is
  // full, hands it to the writer thread and returns true once the batch
  // before it is written: while the database holds the writer, the loop
  // waits here with both batches full, reading nothing more.
  bool Keep(const FilePlace& at = {});

  // When the batch being filled is due to be written though not full:
  // `max_wait` after its first record was kept; Clock::time_point::max()
  // while it is empty. So rows of a quiet sensor reach the table as soon
  // as its alert counts do, not only once `batchsize` lines have come.
  Clock::time_point Due() const { return held_ == 0 ? Clock::time_point::max() : due_; }

  // Hands the batch being filled to the writer thread as it is, as Keep()
  // does with a full one (and waits as it does). Nothing when it is empty.
  void HandOverNow();

  // Queues `job` on the writer thread, after everything handed over before.
  void HandOver(std::function<void()> job);

  // Blocks until everything handed over is written, the write under way
  // included.
  void AwaitWrites();

  // Writes the records kept since the last full batch, on the calling
  // thread, and empties the batch: the shutdown's last batch. Call it after
  // AwaitWrites, so that the rows keep the order of their lines.
  void WriteLast();

  // Records kept since the last full batch.
  size_t held() const { return held_; }

  void SetTextBudgetForTesting(size_t bytes) { text_budget_ = bytes; }

 private:
  const size_t batchsize_;
  const Clock::duration max_wait_;
  Database* const db_;
  BookmarkKeeper* const bookmark_;
  std::vector<SuricataLog> batches_[2];
  uint64_t written_by_[2] = {0, 0};  // the writer's ticket for each batch
  uint64_t last_ticket_ = 0;         // of the last job handed over
  int filling_ = 0;
  size_t held_ = 0;
  size_t held_text_ = 0;   // bytes of RawJSON among the held records
  Clock::time_point due_;  // see Due(), while held_ > 0
  size_t text_budget_ = kTextBudget;
  FilePlace last_at_;         // where the last record kept ends
  BatchWriter batch_writer_;  // only ever used by one thread at a time
  JobThread writer_;          // last: its thread stops before the rest goes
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
