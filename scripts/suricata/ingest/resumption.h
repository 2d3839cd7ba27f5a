// Resumption: where the loader takes up its file, and which lines still
// need a row or an alert count.
//
// Without a state folder (STATE_DIRECTORY of the service manager, as the
// process was started) the loader starts as it always has: a file already
// there is followed from its end, one that turns up later from its first
// line, and every line read needs both. With one, it keeps a bookmark
// there (BookmarkKeeper) and, at start, takes up the last run's: it reads
// on from where the rows stored and the counts merged end (also through a
// rotation while it was down: ResumePlan), settles what a kill left under
// way (the rows of the batch being written, found in the table after the
// last id known; the alert chunk being sent, by its counts) and judges
// each line read again (ResumeFilter).
//
// Made and used by main on its thread: Prepare at start-up, Route for every
// line, AlreadyStored and CountsAlert for the decoded record.
#ifndef SURICATA_INGEST_RESUMPTION_H_
#define SURICATA_INGEST_RESUMPTION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ingest/bookmark.h"
#include "ingest/bookmark_keeper.h"
#include "ingest/follower.h"
#include "ingest/resume.h"
#include "store/database.h"
#include "util/file_identity.h"

namespace quorvane {

class Resumption {
 public:
  // What a line needs: its row, its alert count (see ResumeFilter), and
  // where it ends, for the bookmark.
  struct Route {
    FilePlace place;
    bool row = true;
    ResumeFilter::Alert alert = ResumeFilter::Alert::kYes;
  };

  // After registerSource: waits for the path as the loader always has, and
  // when `state_dir` is not empty (by default the service's state folder,
  // StateDirectoryFromEnvironment), reads the bookmark there and settles it
  // against the tables (a failure to read or keep it is logged, and the
  // loader starts as without one).
  static std::unique_ptr<Resumption> Prepare(
      Database* db, int64_t source_id, const std::string& path, int64_t batchsize,
      const std::string& state_dir = StateDirectoryFromEnvironment());

  // Where and how to start the follower.
  const Follower::StartPosition& start() const { return start_; }
  const FollowerOptions& follower_options() const { return options_; }

  // The keeper of the bookmark, or null without a state folder.
  BookmarkKeeper* keeper() { return keeper_.get(); }

  // For the line just handed over, which ends at `end`.
  const Route& Next(const LineEnd& end, std::string_view line);

  // Whether the row of a needed line is in the table already: stored by
  // the last run after its bookmark was saved. Each stored row answers for
  // one line, in file order.
  bool AlreadyStored(std::string_view raw_json);

  // Whether an alert line of signature `sid` is to be counted.
  bool CountsAlert(const Route& route, uint64_t sid) const {
    return route.alert == ResumeFilter::Alert::kYes ||
           (route.alert == ResumeFilter::Alert::kUnlessDone && !merged_.contains(sid));
  }

 private:
  Resumption() = default;
  void Resume(Database* db, int64_t source_id, const std::string& path, int64_t batchsize,
              const Bookmark& b);
  void SettleAlertChunk(Database* db, const Bookmark& b);
  static void AwaitStatementsOfTheLastRun(Database* db);
  void FetchRowsAfter(Database* db, int64_t source_id, int64_t last_id, size_t most);
  FilePlace PlaceOf(const LineEnd& end, std::string_view line);

  std::string path_;
  Follower::StartPosition start_;
  FollowerOptions options_;
  std::unique_ptr<BookmarkFile> file_;
  std::unique_ptr<BookmarkKeeper> keeper_;
  std::optional<ResumeFilter> filter_;
  std::unordered_set<uint64_t> merged_;  // of the flush cut short
  // Rows the last run stored after its bookmark, in id order, and how far
  // the lines read again have matched them.
  std::vector<std::string> stored_after_;
  size_t matched_ = 0;
  size_t unmatched_lines_ = 0;
  size_t give_up_after_ = 0;
  // The files lines came from lately, with their fingerprints.
  std::vector<FileIdentity> known_;
  Route route_;
};

}  // namespace quorvane

#endif  // SURICATA_INGEST_RESUMPTION_H_
