#include "ingest/follow_set.h"

#include <algorithm>
#include <set>

namespace quorvane {

size_t RingShare(int followed) {
  if (followed <= 4) return size_t{4} << 20;
  if (followed <= 16) return size_t{1} << 20;
  return size_t{512} << 10;
}

std::vector<FollowAction> FollowSet::Look(std::vector<FolderEntry> matching,
                                          const std::vector<FileInfo>& open,
                                          std::chrono::milliseconds now) {
  using Type = FollowAction::Type;
  std::vector<FollowAction> out;

  // One entry per file, under its first name; then newest first.
  std::sort(matching.begin(), matching.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  std::set<FileKey> seen;
  std::erase_if(matching,
                [&seen](const FolderEntry& e) { return !seen.insert(FileKey::Of(e.info)).second; });
  std::stable_sort(
      matching.begin(), matching.end(),
      [](const FolderEntry& a, const FolderEntry& b) { return a.info.mtime_ns > b.info.mtime_ns; });
  const size_t newest = std::min(matching.size(), options_.max_open);

  if (matching.size() > options_.max_open &&
      (!too_many_said_ || now - too_many_at_ >= options_.too_many_every)) {
    out.push_back({.type = Type::kTooMany, .count = matching.size()});
    too_many_said_ = true;
    too_many_at_ = now;
  }

  for (auto& [key, f] : files_) f.matching = false;
  std::set<FileKey> among_newest;
  for (size_t i = 0; i < matching.size(); ++i) {
    const FolderEntry& e = matching[i];
    const FileKey key = FileKey::Of(e.info);
    if (i < newest) among_newest.insert(key);
    auto [it, inserted] = files_.try_emplace(key);
    File& f = it->second;
    if (inserted) {
      f.name = e.name;
      // Taken at its first sight: once the file is gone, its inode may be
      // given to a new file, which must be read from its first line.
      f.present_at_start = at_start_known_ ? at_start_.erase(key) != 0 : first_look_;
      f.first_look = looks_;
      f.size = e.info.size;
      f.last_growth = now;
    } else if (f.name != e.name) {
      out.push_back({.type = Type::kRenamed, .key = key, .name = e.name});
      f.name = e.name;
    }
    f.matching = true;
    f.moved_away = false;
    f.mtime_ns = e.info.mtime_ns;
    if (!f.open) f.size = e.info.size;
  }
  // The newest file, which no other supersedes. A writer that moves to a
  // new name often creates it within the clock tick of its last write to
  // the old one, so equal modification times are common: the file the set
  // saw later is the newer, and of two seen together the greater name.
  const File* newest_file = nullptr;
  for (const auto& [key, f] : files_) {
    if (f.matching && (newest_file == nullptr || Newer(f, *newest_file))) newest_file = &f;
  }

  // What the descriptors report of the open files, moved away or not.
  std::map<FileKey, int64_t> open_size;
  for (const FileInfo& i : open) open_size[FileKey::Of(i)] = i.size;
  for (const FolderEntry& e : matching) open_size.try_emplace(FileKey::Of(e.info), e.info.size);

  for (auto& [key, f] : files_) {
    if (!f.open) continue;
    const auto found = open_size.find(key);
    const int64_t size = found == open_size.end() ? f.size : found->second;
    // A file found moved away is given one look more: its writer may go on
    // writing to it until it is told to reopen the name.
    const bool was_moved = f.moved_away;
    if (!f.matching && !f.moved_away) {
      f.moved_away = true;
      out.push_back({.type = Type::kMovedAway, .key = key, .name = f.name});
    }
    if (size < f.read_to) {
      out.push_back({.type = Type::kTruncated, .key = key, .name = f.name});
      f.read_to = f.line_end = 0;
      f.size = size;
      f.last_growth = now;
      continue;
    }
    const int64_t before = f.size;
    f.size = size;
    if (size > before) f.last_growth = now;
    const bool at_end = f.read_to >= size;
    bool close = false;
    if (f.moved_away) {
      close = was_moved && at_end && size == before;
    } else if (among_newest.count(key) == 0) {
      close = true;
    } else {
      close = at_end && &f != newest_file && now - f.last_growth >= options_.close_after;
    }
    if (close) {
      out.push_back({.type = Type::kClose, .key = key, .name = f.name});
      f.open = false;
      f.size_at_close = size;
      f.closed_early = !at_end;
    }
  }

  // A name that a file still being read to its end held: the file that
  // holds it now replaces that one.
  std::set<std::string> moved_names;
  for (const auto& [key, f] : files_) {
    if (f.moved_away && f.open) moved_names.insert(f.name);
  }
  std::erase_if(files_, [](const auto& kv) { return !kv.second.matching && !kv.second.open; });

  size_t open_now = open_count();
  for (size_t i = 0; i < newest && open_now < options_.max_open; ++i) {
    const FileKey key = FileKey::Of(matching[i].info);
    File& f = files_[key];
    if (f.open) continue;
    FollowAction a{.type = Type::kOpen, .key = key, .name = f.name};
    if (!f.ever_opened) {
      const auto r = resume_.find(key);
      if (f.present_at_start && r != resume_.end()) {
        a.offset = r->second;
      } else {
        a.from_end = f.present_at_start;
      }
      a.replaces = moved_names.count(f.name) != 0;
      f.read_to = f.line_end = a.from_end ? f.size : a.offset;
    } else if (f.size < f.size_at_close) {
      a.type = Type::kReopen;
      f.read_to = f.line_end = 0;
    } else if (f.size > f.size_at_close || f.closed_early) {
      a.type = Type::kReopen;
      a.offset = f.line_end;
      f.read_to = f.line_end;
    } else {
      continue;  // closed, and nothing new to read
    }
    out.push_back(a);
    f.open = f.ever_opened = true;
    f.last_growth = now;
    ++open_now;
  }

  first_look_ = false;
  ++looks_;
  return out;
}

bool FollowSet::Newer(const File& a, const File& b) {
  if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
  if (a.first_look != b.first_look) return a.first_look > b.first_look;
  return a.name > b.name;
}

void FollowSet::Read(FileKey key, int64_t read_to, int64_t line_end) {
  const auto it = files_.find(key);
  if (it == files_.end() || !it->second.open) return;
  it->second.read_to = read_to;
  it->second.line_end = line_end;
}

void FollowSet::Closed(FileKey key, int64_t offset) {
  const auto it = files_.find(key);
  if (it == files_.end()) return;
  File& f = it->second;
  if (f.open) {  // an open or reopen that failed
    f.open = false;
    f.size_at_close = f.size;
    f.closed_early = f.read_to < f.size;
  }
  f.line_end = offset;
}

size_t FollowSet::open_count() const {
  return static_cast<size_t>(
      std::count_if(files_.begin(), files_.end(), [](const auto& kv) { return kv.second.open; }));
}

}  // namespace quorvane
