// BookmarkKeeper: keeps the bookmark file current while the loader runs:
// where the stored rows end (after each written batch) and how far alert
// counts are merged (at each step of an alert flush, since a kill in the
// middle of one must be settled by the next start).
//
// Made by main once start-up has settled the last run's bookmark; called
// from the writer thread (RowsWritten), from whichever thread flushes
// alerts (the AlertJournal calls, one flush at a time) and from main at
// the stop (Close). Thread-safe. Each change is saved at once (a small
// write and a rename: a kill of the process loses nothing of it; see
// BookmarkFile for a crash of the machine).
#ifndef SURICATA_INGEST_BOOKMARK_KEEPER_H_
#define SURICATA_INGEST_BOOKMARK_KEEPER_H_

#include <cstdint>
#include <span>

#include "ingest/bookmark.h"
#include "util/alert_journal.h"
#include "util/file_identity.h"
#include "util/thread_annotations.h"

namespace quorvane {

class BookmarkKeeper final : public AlertJournal {
 public:
  // `file` must outlive this; `start` is what the bookmark says now.
  BookmarkKeeper(BookmarkFile* file, Bookmark start);

  // The rows of the lines up to `last` are stored or given up; `last_id` is
  // the highest id the writer knows of (0: none yet).
  void RowsWritten(const FilePlace& last, int64_t last_id) EXCLUDES(mu_);

  void FlushBegins(const FilePlace& drained_to) override EXCLUDES(mu_);
  void Sending(std::span<const SignatureCount> chunk) override EXCLUDES(mu_);
  void Decided() override EXCLUDES(mu_);
  void FlushEnded() override EXCLUDES(mu_);

  // The last save, made durable: at the orderly stop.
  void Close() EXCLUDES(mu_);

 private:
  void SaveLocked() REQUIRES(mu_);

  BookmarkFile* const file_;
  Mutex mu_;
  Bookmark b_ GUARDED_BY(mu_);
  bool failing_ GUARDED_BY(mu_) = false;  // the last save failed (logged once)
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_BOOKMARK_KEEPER_H_
