#include "ingest/resumption.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "ingest/eve_file_wait.h"
#include "ingest/name_pattern.h"
#include "util/log.h"

namespace quorvane {

namespace {

// How many of the last run's rows after its bookmark are fetched to settle
// the batch it was writing: that batch, and more than enough for another
// writer's rows beside it.
size_t RowsToSettle(int64_t batchsize) { return static_cast<size_t>(4 * batchsize + 1000); }

}  // namespace

std::unique_ptr<Resumption> Resumption::Prepare(Database* db, int64_t source_id,
                                                const std::string& path, int64_t batchsize,
                                                const std::string& state_dir) {
  std::unique_ptr<Resumption> r(new Resumption());
  r->path_ = path;
  if (const NamePattern pattern = NamePattern::Parse(path);
      pattern.kind() != NamePattern::Kind::kLiteral) {
    // A pattern keeps no bookmark yet: it starts as without a state folder,
    // and what a stop leaves unread is counted as lost.
    r->start_ = WaitForEveFiles(pattern, &r->options_.pattern_at_start);
    if (!state_dir.empty()) {
      Logf(
          "no bookmark kept for the pattern %s: its files are followed from their end, as "
          "without a state folder",
          path);
    }
    return r;
  }
  r->start_ = WaitForEveFile(path);
  if (state_dir.empty()) return r;
  Result<std::unique_ptr<BookmarkFile>> file = BookmarkFile::Open(state_dir);
  if (!file.ok()) {
    Logf("no bookmark kept in %s: %v", state_dir, file.status());
    return r;
  }
  r->file_ = std::move(*file);
  Bookmark b;
  Result<std::optional<Bookmark>> loaded = r->file_->Load();
  if (!loaded.ok()) {
    Logf("bookmark %s cannot be read, following %s as without one: %v", r->file_->path(), path,
         loaded.status());
  } else if (loaded->has_value() && (*loaded)->path != path) {
    Logf("bookmark %s is of %s, not of %s: following it as without one", r->file_->path(),
         (*loaded)->path, path);
  } else if (loaded->has_value()) {
    b = **loaded;
    r->Resume(db, source_id, path, batchsize, b);
  }
  if (!r->filter_) {
    // No bookmark to take up: the loader starts as it always has, and the
    // first bookmark names where that is.
    b = Bookmark();
    b.path = path;
    if (r->start_.whence == Follower::Whence::kEnd) {
      int64_t size = 0;
      if (IdentifyFile(path, &b.stored.file, &size) == 0) b.stored.offset = size;
    }
    b.alerts = b.stored;
    uint64_t newest = 0;
    if (QueryCount(db, "SELECT COALESCE(MAX(id), 0) FROM suricata_data", {}, &newest).ok()) {
      b.last_id = static_cast<int64_t>(newest);
    }
  } else {
    b.alerts_done.assign(r->merged_.begin(), r->merged_.end());
    b.alerts_in_flight.clear();
  }
  r->keeper_ = std::make_unique<BookmarkKeeper>(r->file_.get(), std::move(b));
  return r;
}

void Resumption::Resume(Database* db, int64_t source_id, const std::string& path, int64_t batchsize,
                        const Bookmark& b) {
  ResumePlan plan = PlanResume(b, path);
  if (!plan.not_resumed.empty()) Logf("%s", plan.not_resumed);
  start_ = plan.at_path;
  options_.backlog = plan.backlog;
  filter_.emplace(plan, b);
  for (const FilePlace* at : {&b.stored, &b.alerts}) {
    if (at->file.device != 0 || at->file.inode != 0) known_.push_back(at->file);
  }
  if (b.alert_flush) {
    merged_.insert(b.alerts_done.begin(), b.alerts_done.end());
    SettleAlertChunk(db, b);
  }
  AwaitStatementsOfTheLastRun(db);
  FetchRowsAfter(db, source_id, b.last_id, RowsToSettle(batchsize));
  give_up_after_ = stored_after_.size() + 2 * static_cast<size_t>(batchsize);
}

// The chunk a kill cut short: stored when every count grew by its pending
// one, not stored when none changed; anything else is another writer's
// doing and cannot be told, and is not counted again.
void Resumption::SettleAlertChunk(Database* db, const Bookmark& b) {
  if (b.alerts_in_flight.empty()) return;
  bool stored = true, untouched = true;
  Status failed;
  for (const SignatureCount& c : b.alerts_in_flight) {
    uint64_t count = 0;
    const DbValue sid[] = {DbValue::Uint(c.signature_id)};
    Status s =
        QueryCount(db, "SELECT count FROM suricata_alert WHERE signature_id = ?", sid, &count);
    if (s.code() == Status::Code::kNotFound) {
      count = 0;
    } else if (!s.ok()) {
      failed = s;
      break;
    }
    stored = stored && static_cast<int64_t>(count) == c.before + c.pending;
    untouched = untouched && static_cast<int64_t>(count) == c.before;
  }
  if (failed.ok() && untouched) return;  // counted again from the lines
  if (!failed.ok() || !stored) {
    Logf("%d alerts of unknown fate: the loader was killed while storing them: %v",
         static_cast<int64_t>(b.alerts_in_flight.size()),
         failed.ok() ? Status::Error("another writer changed the counts of the same signatures")
                     : failed);
  }
  for (const SignatureCount& c : b.alerts_in_flight) merged_.insert(c.signature_id);
}

// A statement of a run that was killed goes on on the server until it is
// done (a table lock may hold it there): its rows must be in the table, or
// never be, before they are looked for. The process list shows the
// statements of this login; those of another loader with the same login
// are waited for too, which costs a moment.
void Resumption::AwaitStatementsOfTheLastRun(Database* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    uint64_t running = 0;
    Status s = QueryCount(db,
                          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                          "ID <> CONNECTION_ID() AND USER = SUBSTRING_INDEX(USER(), '@', 1) AND "
                          "(INFO LIKE 'INSERT INTO suricata_data%' OR "
                          "INFO LIKE 'INSERT INTO suricata_alert%')",
                          {}, &running);
    if (!s.ok() || running == 0) return;
    if (std::chrono::steady_clock::now() > deadline) {
      Logf(
          "a statement of this login is still running after 30 s; settling the last run's "
          "rows without waiting for it");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The rows of this source after `last_id`, in id order: what the last run
// stored after its bookmark was saved.
void Resumption::FetchRowsAfter(Database* db, int64_t source_id, int64_t last_id, size_t most) {
  int64_t after = last_id;
  std::vector<DbCell> row;
  while (stored_after_.size() < most) {
    const DbValue args[] = {DbValue::Int(after), DbValue::Int(source_id)};
    Status s = db->QueryRow(
        "SELECT id, raw_json FROM suricata_data WHERE id > ? AND json_id = ? ORDER BY id LIMIT 1",
        args, &row);
    if (s.code() == Status::Code::kNotFound) return;
    if (!s.ok() || row.size() != 2) {
      Logf("rows after the bookmark not read, lines may be stored twice: %v", s);
      return;
    }
    after = std::strtoll(row[0].text.c_str(), nullptr, 10);
    stored_after_.push_back(std::move(row[1].text));
  }
  Logf("more than %d rows of %s after the bookmark: only those are matched",
       static_cast<int64_t>(most), path_);
}

bool Resumption::AlreadyStored(std::string_view raw_json) {
  if (matched_ >= stored_after_.size()) return false;
  if (++unmatched_lines_ > give_up_after_) {
    stored_after_.clear();  // past anything the last run could have stored
    return false;
  }
  for (size_t j = matched_; j < stored_after_.size(); ++j) {
    if (stored_after_[j] == raw_json) {
      matched_ = j + 1;
      return true;
    }
  }
  return false;
}

FilePlace Resumption::PlaceOf(const LineEnd& end, std::string_view line) {
  for (const FileIdentity& id : known_) {
    if (id.device == end.device && id.inode == end.inode) return {id, end.offset};
  }
  FileIdentity id;
  id.device = end.device;
  id.inode = end.inode;
  const int64_t len = static_cast<int64_t>(line.size()) + 1;
  if (end.offset == len) {
    // The file's first line: its fingerprint.
    std::string first(line.substr(0, kFingerprintBytes));
    first += '\n';
    SetFingerprint(first, &id);
  } else {
    FileIdentity at_path;
    int64_t size = 0;
    if (IdentifyFile(path_, &at_path, &size) == 0 && at_path.device == id.device &&
        at_path.inode == id.inode) {
      id = at_path;
    }
  }
  if (known_.size() >= 4) known_.erase(known_.begin());
  known_.push_back(id);
  return {id, end.offset};
}

const Resumption::Route& Resumption::Next(const LineEnd& end, std::string_view line) {
  if (keeper_ == nullptr) return route_;  // every line needs both
  route_.place = PlaceOf(end, line);
  if (filter_) {
    const ResumeFilter::Needs needs = filter_->Judge(end);
    route_.row = needs.row;
    route_.alert = needs.alert;
  }
  return route_;
}

}  // namespace quorvane
