/*
 * Holds the current Bookmark in memory, changes it under mu_ and saves it whole before releasing
 * the lock, so the file receives the changes in order. A flush calls FlushBegins, then Sending and
 * Decided for each chunk, then FlushEnded. A failed save is logged and does not stop the caller.
 */
#include "ingest/bookmark_keeper.h"

#include <algorithm>
#include <utility>

#include "util/log.h"

namespace quorvane {

BookmarkKeeper::BookmarkKeeper(BookmarkFile* file, Bookmark start)
    : file_(file), b_(std::move(start)) {
  MutexLock l(&mu_);
  SaveLocked();
}

void BookmarkKeeper::RowsWritten(const FilePlace& last, int64_t last_id) {
  MutexLock l(&mu_);
  b_.stored = last;
  // An id of 0 or a lower one never takes the highest id back.
  b_.last_id = std::max(b_.last_id, last_id);
  SaveLocked();
}

void BookmarkKeeper::FlushBegins(const FilePlace& drained_to) {
  MutexLock l(&mu_);
  b_.alert_flush = true;
  b_.alerts_drained = drained_to;
  b_.alerts_done.clear();
  b_.alerts_in_flight.clear();
  SaveLocked();
}

void BookmarkKeeper::Sending(std::span<const SignatureCount> chunk) {
  MutexLock l(&mu_);
  b_.alerts_in_flight.assign(chunk.begin(), chunk.end());
  SaveLocked();
}

void BookmarkKeeper::Decided() {
  MutexLock l(&mu_);
  for (const SignatureCount& c : b_.alerts_in_flight) b_.alerts_done.push_back(c.signature_id);
  b_.alerts_in_flight.clear();
  SaveLocked();
}

void BookmarkKeeper::FlushEnded() {
  MutexLock l(&mu_);
  b_.alert_flush = false;
  // Must come before alerts_drained is reset, or the merged place would be lost.
  b_.alerts = b_.alerts_drained;
  b_.alerts_drained = FilePlace();
  b_.alerts_done.clear();
  b_.alerts_in_flight.clear();
  SaveLocked();
}

void BookmarkKeeper::Close() {
  MutexLock l(&mu_);
  SaveLocked();
  Status s = file_->Sync();
  if (!s.ok()) Logf("bookmark %s not synced: %v", file_->path(), s);
}

void BookmarkKeeper::SaveLocked() {
  // A later save that succeeds also carries the changes of those that failed.
  Status s = file_->Save(b_);
  if (s.ok()) {
    if (failing_) Logf("bookmark %s saved again", file_->path());
    failing_ = false;
  } else if (!failing_) {
    // Rows go on being stored; only a restart would read some lines again.
    Logf("bookmark %s not saved: %v", file_->path(), s);
    failing_ = true;
  }
}

}  // namespace quorvane
