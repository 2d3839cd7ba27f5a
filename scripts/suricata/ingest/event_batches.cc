#include "ingest/event_batches.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "json/json_reader.h"

namespace quorvane {

EventBatches::EventBatches(int64_t batchsize, Clock::duration max_wait, Database* db,
                           StopSignal* stop, BookmarkKeeper* bookmark, RetryPolicy policy,
                           int lanes)
    : batchsize_(static_cast<size_t>(batchsize)),
      max_wait_(max_wait),
      db_(db),
      bookmark_(bookmark),
      buffers_(static_cast<size_t>(lanes < 1 ? 1 : lanes) + 1),
      lanes_(lanes < 1 ? 1 : lanes) {
  for (Buffer& b : buffers_) b.slots.resize(batchsize_);
  for (int i = 0; i < lanes_.lanes(); ++i) {
    writers_.push_back(std::make_unique<BatchWriter>(stop, policy));
  }
}

bool EventBatches::Keep(const FilePlace& at) {
  last_at_ = at;
  // One clock reading per batch, for its first record.
  if (held_ == 0) due_ = Clock::now() + max_wait_;
  std::string& raw = Slot()->RawJSON;
  // A line's storage moves from slot to slot and keeps the room of the
  // longest line it ever held: bounded here, the slots of a batch hold
  // about their own lines, not a few KiB each.
  const size_t fits = raw.size() + kJsonPadding;
  if (raw.capacity() > kKeptLineBytes && raw.capacity() / 2 > fits) {
    std::string fitted;
    fitted.reserve(fits);
    fitted.assign(raw);
    raw.swap(fitted);
  }
  held_text_ += raw.size();
  ++held_;
  if (held_ < batchsize_ && held_text_ <= text_budget_) return false;
  HandOverNow();
  return true;
}

bool EventBatches::GoesBeside(Buffer* b, uint64_t batch) {
  if (lanes_.lanes() == 1) return false;
  // More statements would only be held too, and more rows given up at a
  // stop during the outage.
  if (!answering_.load(std::memory_order_acquire) || held_writers_.holding() > 0) return false;
  Backlog backlog;
  backlog.writer_busy = lanes_.Busy();
  if (!backlog.writer_busy) return false;
  backlog.batch = batch;
  backlog.certified = written_.certified();
  backlog.text = b->text;
  std::vector<Buffer*> in_flight;
  for (Buffer& other : buffers_) {
    if (&other == b || other.ticket == 0 || lanes_.Done(other.ticket)) continue;
    in_flight.push_back(&other);
    backlog.text_in_flight += other.text;
  }
  if (!MayGoBeside(backlog, {text_budget_ / kBesideTextShare, kMostBehind})) return false;
  // The lanes only read the records of a batch in flight, as this does.
  b->fingerprints.Take({b->slots.data(), b->rows});
  std::vector<const LineFingerprints*> theirs;
  for (Buffer* other : in_flight) {
    if (!other->fingerprints.known()) other->fingerprints.Take({other->slots.data(), other->rows});
    theirs.push_back(&other->fingerprints);
  }
  return !SharesALine(b->fingerprints, theirs);
}

void EventBatches::HandOverNow() {
  if (held_ == 0) return;
  Buffer& b = buffers_[filling_];
  const uint64_t batch = ++batches_;
  b.rows = held_;
  b.text = held_text_;
  b.fingerprints.Clear();
  const bool beside = GoesBeside(&b, batch);
  const std::span<const SuricataLog> rows(b.slots.data(), b.rows);
  // A batch that finds the lanes idle is alone as it starts, but the next
  // one may go beside it.
  const JobLanes::Runs runs =
      beside || !lanes_.Busy() ? JobLanes::Runs::kBeside : JobLanes::Runs::kAlone;
  b.ticket = lanes_.Post(
      runs, [this, rows, batch, at = last_at_](int lane) { Write(lane, batch, rows, at); });
  const size_t posted = filling_;
  held_ = 0;
  held_text_ = 0;
  if (beside) {
    // The oldest of the others, which the loop waits for; one never used
    // first.
    size_t next = posted == 0 ? 1 : 0;
    for (size_t i = 0; i < buffers_.size(); ++i) {
      if (i != posted && buffers_[i].ticket < buffers_[next].ticket) next = i;
    }
    filling_ = next;
    lanes_.AwaitDone(buffers_[filling_].ticket);
    return;
  }
  // As with one writer: the loop fills the next batch while this one is
  // written, and no other. It takes the first buffer free, so that without
  // a backlog two buffers take turns and only theirs hold line storage
  // (long lines never go beside).
  for (size_t i = 0; i < buffers_.size(); ++i) {
    if (i != posted) lanes_.AwaitDone(buffers_[i].ticket);
  }
  filling_ = posted == 0 ? 1 : 0;
}

void EventBatches::Write(int lane, uint64_t batch, std::span<const SuricataLog> rows,
                         const FilePlace& at) {
  BatchWriter& writer = *writers_[static_cast<size_t>(lane)];
  writer.SetOrder(&held_writers_, batch);
  written_.Started(batch);
  const size_t lost = writer.insertBatch(rows, db_);
  if (lost > 0) {
    answering_.store(false, std::memory_order_release);
  } else if (writer.written().any()) {
    answering_.store(true, std::memory_order_release);
  }
  MutexLock l(&save_mu_);
  const std::optional<WrittenCut> cut = written_.Done(batch, at, writer.written());
  if (cut && bookmark_ != nullptr) bookmark_->RowsWritten(cut->place, cut->last_id);
}

void EventBatches::HandOver(std::function<void()> job) {
  if (!job) return;
  lanes_.Post(JobLanes::Runs::kAlone, [job = std::move(job)](int) { job(); });
}

void EventBatches::AwaitWrites() { lanes_.AwaitAll(); }

void EventBatches::WriteLast() {
  if (held_ == 0) return;
  Write(0, ++batches_, {buffers_[filling_].slots.data(), held_}, last_at_);
  held_ = 0;
  held_text_ = 0;
}

Follower::Next NextLineOrDueBatch(Follower* follower, StopSignal* stop, std::string* line,
                                  EventBatches* batches) {
  for (;;) {
    const Follower::Next next = follower->NextLine(stop, line, batches->Due());
    if (next == Follower::Next::kLine || next == Follower::Next::kStopped) return next;
    batches->HandOverNow();
    if (next != Follower::Next::kTimedOut) return next;
  }
}

}  // namespace quorvane
