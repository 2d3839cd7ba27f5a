/*
 * Collects decoded records in one of two buffers while a writer thread inserts the other. Keep
 * fills the current buffer and HandOverNow posts it, flips filling_ and waits until the other
 * buffer is free again. Tickets from the writer tie each buffer to the job that reads it. At
 * shutdown, AwaitWrites must come before WriteLast, which uses the same batch_writer_ on the
 * calling thread.
 */
#include "ingest/event_batches.h"

#include <span>
#include <utility>

namespace quorvane {

EventBatches::EventBatches(int64_t batchsize, Clock::duration max_wait, Database* db,
                           StopSignal* stop, BookmarkKeeper* bookmark, RetryPolicy policy)
    : batchsize_(static_cast<size_t>(batchsize)),
      max_wait_(max_wait),
      db_(db),
      bookmark_(bookmark),
      batches_{std::vector<SuricataLog>(batchsize_), std::vector<SuricataLog>(batchsize_)},
      batch_writer_(stop, policy) {}

bool EventBatches::Keep(const FilePlace& at) {
  last_at_ = at;
  // One clock reading per batch, for its first record.
  if (held_ == 0) due_ = Clock::now() + max_wait_;
  // Slot() is indexed by held_, so the text is counted before held_ moves on.
  held_text_ += Slot()->RawJSON.size();
  ++held_;
  if (held_ < batchsize_ && held_text_ <= text_budget_) return false;
  HandOverNow();
  return true;
}

void EventBatches::HandOverNow() {
  if (held_ == 0) return;
  const std::span<const SuricataLog> full(batches_[filling_].data(), held_);
  // The span points into the buffer without copying it; last_at_ is copied, since the next Keep
  // overwrites it.
  written_by_[filling_] = last_ticket_ = writer_.Post([this, full, at = last_at_] {
    batch_writer_.insertBatch(full, db_);
    if (bookmark_ != nullptr) bookmark_->RowsWritten(at, batch_writer_.last_id());
  });
  filling_ ^= 1;
  held_ = 0;
  held_text_ = 0;
  // After the flip this is the other buffer's ticket, so refilling starts only once its rows are
  // written.
  writer_.AwaitDone(written_by_[filling_]);
}

void EventBatches::HandOver(std::function<void()> job) {
  if (!job) return;
  last_ticket_ = writer_.Post(std::move(job));
}

void EventBatches::AwaitWrites() { writer_.AwaitDone(last_ticket_); }

void EventBatches::WriteLast() {
  if (held_ == 0) return;
  batch_writer_.insertBatch({batches_[filling_].data(), held_}, db_);
  if (bookmark_ != nullptr) bookmark_->RowsWritten(last_at_, batch_writer_.last_id());
  held_ = 0;
  held_text_ = 0;
}

Follower::Next NextLineOrDueBatch(Follower* follower, StopSignal* stop, std::string* line,
                                  EventBatches* batches) {
  for (;;) {
    const Follower::Next next = follower->NextLine(stop, line, batches->Due());
    if (next == Follower::Next::kLine || next == Follower::Next::kStopped) return next;
    // After a timeout the batch is empty and Due() is max, so the next wait has no deadline.
    batches->HandOverNow();
    if (next != Follower::Next::kTimedOut) return next;
  }
}

}  // namespace quorvane
