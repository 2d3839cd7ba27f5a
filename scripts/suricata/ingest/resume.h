// Resuming where the last run was. At start, main plans from the bookmark
// of the last run where the follower begins (PlanResume: a few stats, and a
// read of the first line of each file of the path's folder that may hold
// the bookmarked lines), starts the follower with that plan, and asks a
// ResumeFilter, on the consumer's thread, which of the lines read again
// still need their row stored and their alert counted.
//
// A bookmark has places, each a file identity and an offset just past a
// line: `stored` (rows), `alerts` (merged counts) and, while an alert flush
// was under way, `alerts_drained`. Reading starts at the earliest of them.
// A place's file is looked for at the path (same device, inode and first
// line, at least as long as the offset) and else in the same folder: the
// same file renamed (a rename rotation), or a copy of it, another inode with
// the same first line (a copy-and-truncate rotation). A place whose file is
// found nowhere (deleted, compressed, rewritten) cannot be resumed: what is
// left is read from its first line, and one log line says so.
#ifndef SURICATA_INGEST_RESUME_H_
#define SURICATA_INGEST_RESUME_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/bookmark.h"
#include "ingest/follower.h"

namespace quorvane {

struct ResumePlan {
  std::vector<BacklogFile> backlog;  // older files to read first (their rest)
  // Whence kStart with the offset, or kStart/0; kEnd/0 when the bookmark is
  // of another path.
  Follower::StartPosition at_path{0, Follower::Whence::kStart};
  // Non-empty: one log line saying what could not be resumed.
  std::string not_resumed;

  // What the filter needs: the file at the path when the plan was made
  // (0/0: none), and each place as the file it was found in and its offset
  // there (0/0: not found, or an empty place; every line lies past it).
  LineEnd path_file;
  LineEnd stored_at;
  LineEnd alerts_at;
  LineEnd drained_at;
};

// Where to start, given the bookmark of the last run and the path followed
// now.
ResumePlan PlanResume(const Bookmark& b, const std::string& path);

// Which of the re-read lines still need their row stored and their alert
// counted. The consumer's thread: the lines must be judged in the order
// they are read. A line of a file the plan does not know (a rotation after
// the start), or a file read again from before where it was (a truncation
// after the start), is past every place, and so is every line after the
// first one past every place.
class ResumeFilter {
 public:
  ResumeFilter(const ResumePlan& plan, const Bookmark& b);

  enum class Alert {
    kNo,          // its count is merged
    kUnlessDone,  // drained by a flush cut short: counted only for the
                  // signatures that flush did not merge
    kYes,
  };
  struct Needs {
    bool row;
    Alert alert;
    bool operator==(const Needs&) const = default;
  };

  // For the line that ends at `end` (LastLineEnd of the follower): needed
  // iff it lies past the place.
  Needs Judge(const LineEnd& end) const;

 private:
  // A place as the rank of its file in reading order (-1: before every
  // file) and its offset there.
  struct Place {
    int rank = -1;
    int64_t offset = 0;
  };
  Place PlaceOf(const LineEnd& at) const;
  int RankOf(const LineEnd& end) const;  // kUnknownFile when not in files_
  static bool Past(const Place& place, int rank, int64_t offset);

  static constexpr int kUnknownFile = 1 << 30;

  std::vector<LineEnd> files_;  // the plan's files in reading order (offsets unused)
  Place stored_;
  Place alerts_;
  Place drained_;
  bool alert_flush_;
  // Where the last line judged ended, and whether it was past every place.
  mutable int last_rank_ = -1;
  mutable int64_t last_offset_ = 0;
  mutable bool past_all_ = false;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_RESUME_H_
