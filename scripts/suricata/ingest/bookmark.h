// Bookmark: how far the loader had come in the followed file, kept across
// its restarts in the service's state folder, so that the lines written
// while it was not running are still loaded: the file followed (its
// identity), the offset past the last line whose row is stored, the offset
// past the last line whose alert count is merged, and what an alert flush
// cut short needs to be settled.
//
// A Bookmark is a plain value; EncodeBookmark and DecodeBookmark turn it
// into the text of the file and back. BookmarkFile owns the file
// `<dir>/bookmark` and a thread that puts it on disk; main owns the
// BookmarkFile and its calls are safe from any thread.
#ifndef SURICATA_INGEST_BOOKMARK_H_
#define SURICATA_INGEST_BOOKMARK_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/alert_journal.h"
#include "util/file.h"
#include "util/file_identity.h"
#include "util/status.h"
#include "util/thread_annotations.h"

namespace quorvane {

using BookmarkPlace = FilePlace;
using AlertCountBefore = SignatureCount;

struct Bookmark {
  std::string path;      // the followed path, as configured
  BookmarkPlace stored;  // just past the last line whose row is stored or given up
  int64_t last_id = 0;   // the highest suricata_data id among those rows, 0 when unknown
  BookmarkPlace alerts;  // just past the last alert line whose count is merged or given up
  // An alert flush under way: the lines in (alerts, alerts_drained] were drained;
  // the counts of the signatures in alerts_done are merged; alerts_in_flight is the
  // chunk sent last, whose fate the next start settles by the counts.
  bool alert_flush = false;
  BookmarkPlace alerts_drained;
  std::vector<uint64_t> alerts_done;
  std::vector<AlertCountBefore> alerts_in_flight;
  bool operator==(const Bookmark&) const = default;
};

// The text of the bookmark file: a version line, one line per field, and a
// closing line, all ASCII; the path's bytes other than printable ASCII (and
// '%') are written as %XX.
std::string EncodeBookmark(const Bookmark& b);

// Strict: a text that is not a complete bookmark of this version is an error (kInvalidData),
// never a partial value. The path may hold any byte but NUL.
Result<Bookmark> DecodeBookmark(std::string_view text);

// The bookmark file `<dir>/bookmark`. Thread-safe; owned by main.
class BookmarkFile {
 public:
  // The longest bookmark file Load reads.
  static constexpr size_t kMaxBytes = 64 << 20;
  // Replaced files waiting for the thread to close them; past this many a
  // Save closes its own, so that a thread that falls behind holds no more
  // descriptors than this.
  static constexpr size_t kMaxPendingCloses = 64;

  // `dir` must exist (systemd's StateDirectory=); fails (kError) when it is not a writable
  // directory.
  static Result<std::unique_ptr<BookmarkFile>> Open(const std::string& dir);
  ~BookmarkFile();  // runs a last Sync
  BookmarkFile(const BookmarkFile&) = delete;
  BookmarkFile& operator=(const BookmarkFile&) = delete;

  // The bookmark there, or nullopt when there is none; kInvalidData for a damaged one.
  Result<std::optional<Bookmark>> Load();

  // Replaces the file with `b`: written to a temporary file beside it
  // (`bookmark.tmp`), then renamed over it, so that a reader never sees a
  // half-written bookmark. Survives a kill of the process at once (the
  // page cache has it); survives a crash of the machine once synced: the
  // thread fsyncs the file and the folder at most once a second after a
  // Save, since an fsync takes milliseconds and one per batch would slow a
  // bulk load down. The thread also closes the replaced file: freeing its
  // blocks costs more than all the rest of a Save.
  Status Save(const Bookmark& b) EXCLUDES(save_mu_, mu_);

  // Waits until what was saved is on disk (fsync of the file and the folder);
  // the error of that fsync when it failed (the thread tries again later).
  Status Sync() EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kSyncInterval = std::chrono::seconds(1);

  BookmarkFile(std::string dir, int dir_fd);  // takes dir_fd
  void RunSyncs() EXCLUDES(mu_);
  Status SyncToDisk();  // the thread's only, without mu_

  const std::string dir_;
  const std::string path_;
  const ScopedFd dir_fd_;  // the folder, for openat, renameat and its fsync

  Mutex save_mu_;  // one Save at a time: they share the temporary file
  // The file now at the name, kept open so that its blocks are not freed
  // within the Save that replaces it.
  int current_fd_ GUARDED_BY(save_mu_) = -1;
  Mutex mu_;
  CondVar changed_;                           // a Save, a Sync asked for, a sync done, or the end
  uint64_t saved_ GUARDED_BY(mu_) = 0;        // Saves done
  uint64_t synced_ GUARDED_BY(mu_) = 0;       // of them, those on disk
  uint64_t attempted_ GUARDED_BY(mu_) = 0;    // of them, those the last fsync tried
  uint64_t sync_rounds_ GUARDED_BY(mu_) = 0;  // fsyncs tried
  Status sync_status_ GUARDED_BY(mu_);        // of the last fsync
  bool sync_asked_ GUARDED_BY(mu_) = false;   // a Sync waits: no pause before the next
  Clock::time_point next_sync_ GUARDED_BY(mu_);  // the earliest the thread syncs again
  std::vector<int> to_close_ GUARDED_BY(mu_);    // replaced files, for the thread to close
  size_t unclosed_ GUARDED_BY(mu_) = 0;          // of them, those queued or being closed
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is set up
};

// The folder named by the process environment's STATE_DIRECTORY as the process was started
// (its first entry when it holds several, separated by ':'), or empty when unset/empty.
std::string StateDirectoryFromEnvironment();

// The first entry of a STATE_DIRECTORY value (nullptr: unset), or empty.
std::string StateDirectoryFromValue(const char* value);

}  // namespace quorvane

#endif  // SURICATA_INGEST_BOOKMARK_H_
