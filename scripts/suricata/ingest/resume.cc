#include "ingest/resume.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "util/file.h"
#include "util/file_identity.h"

namespace quorvane {

namespace {

bool IsEmpty(const BookmarkPlace& p) { return p.file.device == 0 && p.file.inode == 0; }

bool SameInode(const FileInfo& info, const FileIdentity& id) {
  return static_cast<uint64_t>(info.device) == id.device &&
         static_cast<uint64_t>(info.inode) == id.inode;
}

// What a regular file holds of a place.
enum class Holds {
  kNotRegular,  // or cannot be opened
  kOtherStart,  // its first line is not the place file's
  kTooShort,    // the same first line, but shorter than the offset
  kPlace,
};

// Whether `file` holds the place's lines up to its offset: the same first
// line and at least as long. A place taken before its file had a whole
// first line (offset 0, no fingerprint) is told by its inode alone.
Holds Examine(const std::string& file, const BookmarkPlace& place, FileInfo* info) {
  ScopedFd fd;
  if (OpenForReading(file, &fd) != 0 || StatFd(fd.get(), info) != 0 || !S_ISREG(info->mode)) {
    return Holds::kNotRegular;
  }
  if (place.file.fingerprint_bytes == 0) {
    if (place.offset != 0 || !SameInode(*info, place.file)) return Holds::kOtherStart;
  } else if (!SameContentStart(fd.get(), place.file)) {
    return Holds::kOtherStart;
  }
  return info->size < place.offset ? Holds::kTooShort : Holds::kPlace;
}

struct Found {
  bool ok = false;
  bool at_path = false;
  std::string file;  // where the place's lines are now
  FileInfo info;
  std::string why;  // when not ok
};

std::string Dirname(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The regular files of `dir` but `skip`, by name.
std::vector<std::string> FolderFiles(const std::string& dir, const std::string& skip) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    if (full != skip) names.push_back(full);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Found Locate(const BookmarkPlace& place, const std::string& path) {
  Found f;
  FileInfo info;
  const Holds at_path = Examine(path, place, &info);
  if (at_path == Holds::kPlace && SameInode(info, place.file)) {
    f.ok = f.at_path = true;
    f.file = path;
    f.info = info;
    return f;
  }
  // A file renamed away keeps its inode: it is preferred to a copy. The
  // file at the path is never one of them, whatever name (a link, "./")
  // the folder gives it.
  FileInfo path_info;
  const bool path_there = StatPath(path, &path_info) == 0;
  Found copy;
  for (const std::string& file : FolderFiles(Dirname(path), path)) {
    FileInfo seen;
    if (StatPath(file, &seen) != 0 || !S_ISREG(seen.mode) || seen.size < place.offset) continue;
    if (path_there && seen.SameFile(path_info)) continue;
    if (Examine(file, place, &info) != Holds::kPlace) continue;
    if (SameInode(info, place.file)) {
      f.ok = true;
      f.file = file;
      f.info = info;
      return f;
    }
    if (!copy.ok) {
      copy.ok = true;
      copy.file = file;
      copy.info = info;
    }
  }
  if (copy.ok) return copy;
  const bool same_file_there = path_there && SameInode(path_info, place.file);
  if (same_file_there && at_path == Holds::kTooShort) {
    f.why = "the file there holds only " + std::to_string(path_info.size) + " bytes now";
  } else if (same_file_there && at_path == Holds::kOtherStart) {
    f.why = "the file there was rewritten (its first line differs)";
  } else {
    f.why = "its file is gone (device " + std::to_string(place.file.device) + " inode " +
            std::to_string(place.file.inode) + ")";
  }
  return f;
}

LineEnd EndIn(const FileInfo& info, int64_t offset) {
  return LineEnd{static_cast<uint64_t>(info.device), static_cast<uint64_t>(info.inode), offset};
}

// One file to read, holding one place or more.
struct ToRead {
  std::string file;
  FileInfo info;
  bool at_path;
  int64_t from;  // the earliest place in it
};

}  // namespace

ResumePlan PlanResume(const Bookmark& b, const std::string& path) {
  ResumePlan plan;
  if (b.path != path) {
    plan.at_path = {0, Follower::Whence::kEnd};
    plan.not_resumed = "not resuming " + path + ": the bookmark is of " + b.path;
    return plan;
  }
  FileInfo now;
  if (StatPath(path, &now) == 0 && S_ISREG(now.mode)) plan.path_file = EndIn(now, 0);

  std::vector<BookmarkPlace> places = {b.stored, b.alerts};
  std::vector<LineEnd*> ats = {&plan.stored_at, &plan.alerts_at};
  if (b.alert_flush) {
    places.push_back(b.alerts_drained);
    ats.push_back(&plan.drained_at);
  }
  std::vector<ToRead> files;
  std::vector<std::string> lost;
  for (size_t i = 0; i < places.size(); ++i) {
    const BookmarkPlace& place = places[i];
    if (IsEmpty(place)) continue;
    const Found f = Locate(place, path);
    if (!f.ok) {
      std::string text =
          "cannot resume " + path + " at offset " + std::to_string(place.offset) + ": " + f.why;
      if (std::find(lost.begin(), lost.end(), text) == lost.end()) lost.push_back(std::move(text));
      continue;
    }
    *ats[i] = EndIn(f.info, place.offset);
    auto same = std::find_if(files.begin(), files.end(),
                             [&](const ToRead& r) { return r.info.SameFile(f.info); });
    if (same == files.end()) {
      files.push_back({f.file, f.info, f.at_path, place.offset});
    } else {
      same->from = std::min(same->from, place.offset);
    }
  }

  // The file at the path is the newest; the others by modification time.
  std::stable_sort(files.begin(), files.end(), [](const ToRead& x, const ToRead& y) {
    if (x.at_path != y.at_path) return y.at_path;
    return x.info.mtime_ns < y.info.mtime_ns;
  });
  // Past the earliest place, a file is read from its first line; so is
  // every file when a place was lost, as it lies before them all.
  bool first = lost.empty();
  for (const ToRead& r : files) {
    const int64_t from = first ? r.from : 0;
    first = false;
    if (r.at_path) {
      plan.at_path = {from, Follower::Whence::kStart};
    } else {
      plan.backlog.push_back({r.file, from, static_cast<uint64_t>(r.info.device),
                              static_cast<uint64_t>(r.info.inode)});
    }
  }

  if (!lost.empty()) {
    for (const std::string& text : lost) {
      if (!plan.not_resumed.empty()) plan.not_resumed += "; ";
      plan.not_resumed += text;
    }
    plan.not_resumed += "; reading ";
    for (const BacklogFile& older : plan.backlog) {
      plan.not_resumed += older.path + " from its first line, then ";
    }
    plan.not_resumed += "it from its first line";
  }
  return plan;
}

ResumeFilter::ResumeFilter(const ResumePlan& plan, const Bookmark& b)
    : alert_flush_(b.alert_flush) {
  for (const BacklogFile& older : plan.backlog) {
    files_.push_back(LineEnd{older.device, older.inode, 0});
  }
  if (plan.path_file.device != 0 || plan.path_file.inode != 0) files_.push_back(plan.path_file);
  stored_ = PlaceOf(plan.stored_at);
  alerts_ = PlaceOf(plan.alerts_at);
  drained_ = PlaceOf(plan.drained_at);
}

ResumeFilter::Place ResumeFilter::PlaceOf(const LineEnd& at) const {
  Place p;
  if (at.device == 0 && at.inode == 0) return p;
  const int rank = RankOf(at);
  if (rank == kUnknownFile) return p;
  p.rank = rank;
  p.offset = at.offset;
  return p;
}

int ResumeFilter::RankOf(const LineEnd& end) const {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].device == end.device && files_[i].inode == end.inode) return static_cast<int>(i);
  }
  return kUnknownFile;
}

bool ResumeFilter::Past(const Place& place, int rank, int64_t offset) {
  return rank > place.rank || (rank == place.rank && offset > place.offset);
}

ResumeFilter::Needs ResumeFilter::Judge(const LineEnd& end) const {
  constexpr Needs kAll{true, Alert::kYes};
  if (past_all_) return kAll;
  const int rank = RankOf(end);
  // Lines come in reading order: a file of the plan met again, or met at
  // or before where it was, was truncated or taken again since the start,
  // and holds new lines only.
  if (rank == kUnknownFile || rank < last_rank_ ||
      (rank == last_rank_ && end.offset <= last_offset_)) {
    past_all_ = true;
    return kAll;
  }
  last_rank_ = rank;
  last_offset_ = end.offset;
  Needs n;
  n.row = Past(stored_, rank, end.offset);
  if (!Past(alerts_, rank, end.offset)) {
    n.alert = Alert::kNo;
  } else if (alert_flush_ && !Past(drained_, rank, end.offset)) {
    n.alert = Alert::kUnlessDone;
  } else {
    n.alert = Alert::kYes;
  }
  if (n == kAll) past_all_ = true;
  return n;
}

}  // namespace quorvane
