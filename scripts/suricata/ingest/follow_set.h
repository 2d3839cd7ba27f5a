// FollowSet: which files of a pattern's folder are followed, decided one
// look at the folder at a time, apart from the reading thread and the
// clock (as WatchState is for one file). The reading thread owns it: it
// lists the folder, passes the matching regular files and what the open
// descriptors report, carries out the actions returned, and tells the set
// how far it has read. It opens, reads and closes nothing itself.
//
// A file is known by its device and inode, so one renamed to another
// matching name is renamed, not read again. Of the matching files the
// max_open newest by modification time (then by name) may be open, and
// never more than max_open files in all, those being read to their end
// after a move included. A file
// there at the first look is read from its end (or from the place given
// for it), one that appears later from its first line, and one that was
// there at the start but joins later from its end when it joins. An open
// file read to its end is closed once a newer matching file exists (one
// modified later, or as late but found later) and it has not grown for
// close_after; one that left the newest is closed at
// once; one no longer found under a matching name (moved away or deleted)
// is read on while it grows and closed at the first look after that finds
// it read to its end and the same size as at the look before. A closed file
// that grows is reopened where it was closed, or from its first byte if it
// shrank meanwhile. Files neither matching nor open are forgotten.
#ifndef SURICATA_INGEST_FOLLOW_SET_H_
#define SURICATA_INGEST_FOLLOW_SET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "util/file.h"

namespace quorvane {

// The read-ahead ring of a file opened while `followed` files (itself
// included) are open: the memory of all rings stays bounded however many
// files are followed, since the j-th oldest open ring is never larger than
// RingShare(j).
size_t RingShare(int followed);

// A file, whatever its name.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  static FileKey Of(const FileInfo& f) {
    return {static_cast<uint64_t>(f.device), static_cast<uint64_t>(f.inode)};
  }
  bool operator==(const FileKey&) const = default;
  bool operator<(const FileKey& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

// A regular file of the folder whose name matches, as stat() reports it.
struct FolderEntry {
  std::string name;
  FileInfo info;
};

struct FollowAction {
  enum class Type {
    kTooMany,    // `count` files match; the newest are followed
    kRenamed,    // the open or closed file `key` is now called `name`
    kMovedAway,  // `key` (last called `name`) matches no more: read it to its end
    kTruncated,  // `key` is smaller than what was read: read it again from 0
    kClose,      // close `key`'s descriptor (what was read of it is still
                 // to be taken); call Closed with where to go on
    kOpen,       // open `name` (expected to be `key`) at `offset` from the
                 // start, or from the end when `from_end`
    kReopen,     // open `name` again at `offset`; check it is still `key`
                 // and starts as it did (else Forget it)
  };
  Type type;
  FileKey key{};
  std::string name{};
  int64_t offset = 0;
  bool from_end = false;  // kOpen
  // kOpen: the name was last held by a file that moved away, so this is
  // the file that replaced it.
  bool replaces = false;
  size_t count = 0;  // kTooMany
  bool operator==(const FollowAction&) const = default;
};

class FollowSet {
 public:
  struct Options {
    size_t max_open = 64;
    std::chrono::milliseconds close_after{10000};
    // The least time between two kTooMany while more files match.
    std::chrono::milliseconds too_many_every{60000};
  };

  explicit FollowSet(Options options) : options_(options) {}
  FollowSet() : FollowSet(Options()) {}

  // Before the first look: where to start files there at start that were
  // read before (from a bookmark), instead of from their end.
  void ResumeAt(FileKey key, int64_t offset) { resume_[key] = offset; }

  // Before the first look: the files that were there at start (found by
  // an earlier look of the caller's own), instead of those of the first
  // look. Any other file is taken as one that appeared later.
  void StartedWith(const std::vector<FileKey>& keys) {
    at_start_.insert(keys.begin(), keys.end());
    at_start_known_ = true;
  }

  // One look at the folder at `now` (any steady clock). `matching` are the
  // matching regular files (a file under two names is taken under the first
  // in name order); `open` the fstat() of each open file's descriptor,
  // whatever its name now. Returns what to do, in the order given.
  std::vector<FollowAction> Look(std::vector<FolderEntry> matching,
                                 const std::vector<FileInfo>& open, std::chrono::milliseconds now);

  // The reader's progress in the open file `key`: `read_to` is the file
  // offset of the next read, `line_end` the offset just past the last line
  // feed read (where a reopen would go on). After an kOpen or kReopen, as
  // soon as the descriptor is positioned.
  void Read(FileKey key, int64_t read_to, int64_t line_end);
  // After carrying out kClose, or after failing to carry out kOpen or
  // kReopen: the file is closed, to be reopened at `offset` if it grows.
  void Closed(FileKey key, int64_t offset);

  // After kReopen found another file under `key` (its first line is not
  // the one read before: the inode was given to a new file): the set
  // forgets what it knew of `key`, and the next look takes the file as new,
  // from its first line. The caller has closed it.
  void Forget(FileKey key) { files_.erase(key); }

  size_t open_count() const;

 private:
  struct File {
    std::string name;  // the last matching name
    bool present_at_start = false;
    bool matching = false;  // found under a matching name at the last look
    bool moved_away = false;
    bool open = false;
    bool ever_opened = false;
    int64_t read_to = 0;
    int64_t line_end = 0;
    int64_t size = 0;  // at the last look
    int64_t size_at_close = 0;
    // Closed before it was read to its end (it left the newest): reopened
    // when it is among them again, grown or not.
    bool closed_early = false;
    int64_t mtime_ns = 0;
    int64_t first_look = 0;  // the number of the look that found it
    std::chrono::milliseconds last_growth{0};
  };

  // Whether `a` is newer than `b`: written later, else found later, else
  // named after it.
  static bool Newer(const File& a, const File& b);

  const Options options_;
  std::map<FileKey, File> files_;
  std::map<FileKey, int64_t> resume_;
  std::set<FileKey> at_start_;
  bool at_start_known_ = false;
  bool first_look_ = true;
  int64_t looks_ = 0;
  bool too_many_said_ = false;
  std::chrono::milliseconds too_many_at_{0};
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_FOLLOW_SET_H_
