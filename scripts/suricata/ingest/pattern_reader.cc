#include "ingest/pattern_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ingest/eve_file_wait.h"
#include "util/log.h"
#include "util/metrics.h"

namespace quorvane {

namespace {

// The most files open at once.
constexpr size_t kMaxFiles = 64;
// The most reads of one file before the others get theirs.
constexpr int kReadsPerTurn = 16;

LineRingSizes SizesFor(size_t ring_bytes) {
  LineRingSizes s;
  s.ring = ring_bytes;
  s.max_read = std::min(ring_bytes, size_t{1} << 20);
  s.refill_room = ring_bytes / 4;
  return s;
}

std::string SeekText(int64_t offset, bool from_end) {
  return "&{Offset:" + std::to_string(offset) + " Whence:" + (from_end ? "2" : "0") + "}";
}

}  // namespace

Lane::Lane(FileKey k, size_t bytes) : key(k), ring_bytes(bytes), ring(SizesFor(bytes)) {}

PatternHandover::PatternHandover() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PatternHandover::~PatternHandover() {
  if (wake_fd >= 0) close(wake_fd);
}

void PatternHandover::WakeReader() {
  if (wake_pending || wake_fd < 0) return;
  const uint64_t one = 1;
  if (write(wake_fd, &one, sizeof one) == sizeof one) wake_pending = true;
}

bool PatternHandover::TakeLine(std::string* line, LineEnd* end) {
  while (!ready.empty()) {
    Lane* l = ready.front();
    ready.pop_front();
    if (!l->ring.TakeLine(line)) {
      l->in_ready = false;
      continue;
    }
    *end = l->ring.taken_end();
    ready.push_back(l);
    if (l->waits_for_room && l->ring.ReadPossible()) WakeReader();
    if (gatherer == l && !l->ring.WouldGather()) {
      gatherer = nullptr;  // another lane may start its long line
      WakeReader();
    }
    return true;
  }
  return false;
}

PatternReader::PatternReader(PatternHandover* handover, NamePattern pattern,
                             Follower::StartPosition loc, const FollowerOptions& options)
    : handover_(handover),
      pattern_(std::move(pattern)),
      poll_interval_(options.poll_interval),
      set_(FollowSet::Options{.max_open = kMaxFiles}) {
  if (loc.whence == Follower::Whence::kEnd) {
    std::vector<FileKey> keys;
    for (const LineEnd& f : options.pattern_at_start) keys.push_back({f.device, f.inode});
    if (!keys.empty()) set_.StartedWith(keys);
  } else {
    set_.StartedWith({});  // waited for: every file is read from its first line
  }
}

PatternReader::~PatternReader() {
  if (notify_fd_ >= 0) close(notify_fd_);
}

void PatternReader::Run() {
  if (pattern_.kind() == NamePattern::Kind::kRefused) {
    Logf("Not following %s: a pattern may not hold \"..\" or \"**\"", pattern_.path());
    Metrics::Get().FollowerWaiting();
  } else {
    // Without it the periodic looks alone serve; the folder's watch is
    // begun by the first look.
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  auto next_look = std::chrono::steady_clock::now();
  for (;;) {
    {
      MutexLock l(&handover_->mu);
      if (handover_->quit) break;
      if (handover_->look_now) look_early_ = true;
      handover_->look_now = false;
    }
    const auto now = std::chrono::steady_clock::now();
    bool more = false;
    if (pattern_.kind() == NamePattern::Kind::kPattern) {
      if (look_early_ || now >= next_look) {
        look_early_ = false;
        Look();
        next_look = now + poll_interval_;
      }
      ReadFiles();
      more = std::any_of(files_.begin(), files_.end(),
                         [](const auto& kv) { return !kv.second.at_end; });
    }
    Wait(more ? now : next_look);
  }
  files_.clear();
  MutexLock l(&handover_->mu);
  for (auto& [key, lane] : handover_->lanes) lane->ring.DropIncompleteLine();
  handover_->ended = true;
  handover_->consumer_cv.SignalAll();
}

void PatternReader::WatchFolder() {
  if (notify_fd_ < 0) return;
  FileInfo folder;
  if (StatPath(pattern_.folder(), &folder) != 0) return;  // gone: watched once it is back
  if (watch_wd_ >= 0 && folder.device == watched_.device && folder.inode == watched_.inode) return;
  // The folder was made again (or another was moved to its name): the old
  // watch reports nothing of it.
  if (watch_wd_ >= 0) inotify_rm_watch(notify_fd_, watch_wd_);
  watch_wd_ = inotify_add_watch(notify_fd_, pattern_.folder().c_str(),
                                IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  if (watch_wd_ >= 0) watched_ = folder;
}

void PatternReader::Look() {
  WatchFolder();
  std::vector<FolderEntry> matching = MatchingFiles(pattern_);
  const bool none = matching.empty();
  std::vector<FileInfo> open;
  std::map<FileKey, int64_t> sizes;
  for (auto& [key, f] : files_) {
    FileInfo info;
    if (StatFd(f.fd.get(), &info) != 0) continue;
    open.push_back(info);
    sizes[key] = info.size;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  for (const FollowAction& a : set_.Look(std::move(matching), open, now)) Carry(a);
  // Growth the folder's notifications did not report (a file moved out of
  // it, a file system that sends none).
  for (auto& [key, f] : files_) {
    const auto s = sizes.find(key);
    if (s == sizes.end() || s->second != f.offset) f.at_end = false;
  }
  if (files_.empty() && none) {
    if (!waiting_said_) {
      Logf("Waiting for %s to appear...", pattern_.path());
      Metrics::Get().FollowerWaiting();
    }
    waiting_said_ = true;
  } else if (!files_.empty()) {
    if (!following_) Metrics::Get().FollowerFollowing();
    waiting_said_ = false;
  }
  following_ = !files_.empty();
  MutexLock l(&handover_->mu);
  ++handover_->looks;
  handover_->files_open = files_.size();
  DropEmptyLanes();
}

void PatternReader::Carry(const FollowAction& a) {
  using Type = FollowAction::Type;
  const auto it = files_.find(a.key);
  switch (a.type) {
    case Type::kTooMany:
      Logf("%d files match %s: following the %d newest by modification time",
           static_cast<int64_t>(a.count), pattern_.path(), static_cast<int64_t>(kMaxFiles));
      return;
    case Type::kRenamed:
      if (it != files_.end()) {
        it->second.name = a.name;
        it->second.moved_away = false;
      }
      return;
    case Type::kMovedAway:
      if (it != files_.end()) {
        it->second.moved_away = true;
        it->second.at_end = false;
      }
      return;
    case Type::kTruncated:
      if (it != files_.end()) Truncated(a.key, &it->second);
      return;
    case Type::kClose:
      CloseFile(a.key);
      return;
    case Type::kOpen:
    case Type::kReopen:
      if (it == files_.end()) OpenFile(a);
      return;
  }
}

bool PatternReader::OpenFile(const FollowAction& a) {
  const std::string path = PathOf(a.name);
  File& f = files_[a.key];
  FileInfo info;
  const auto give_up = [&] {
    files_.erase(a.key);
    set_.Forget(a.key);
    ids_.erase(a.key);
    return false;
  };
  if (OpenForReading(path, &f.fd) != 0 || StatFd(f.fd.get(), &info) != 0 || !S_ISREG(info.mode) ||
      !(FileKey::Of(info) == a.key)) {
    return give_up();  // the name holds another file now: the next look tells
  }
  FileIdentity& id = ids_[a.key];
  if (a.type == FollowAction::Type::kReopen && id.fingerprint_bytes > 0 &&
      !SameContentStart(f.fd.get(), id)) {
    return give_up();  // a new file was given the inode of the one closed
  }
  if (id.fingerprint_bytes == 0) {
    int64_t size = 0;
    IdentifyOpenFile(f.fd.get(), &id, &size);
  }
  int64_t pos = 0;
  if (Seek(f.fd.get(), a.from_end ? 0 : a.offset, a.from_end ? SEEK_END : SEEK_SET, &pos) != 0) {
    files_.erase(a.key);
    set_.Closed(a.key, a.offset);
    return false;
  }
  if (a.type == FollowAction::Type::kOpen) {
    if (a.replaces) {
      Logf("Re-opening moved/deleted file %s ...", path);
      Metrics::Get().file_reopens_moved.Add();
      Logf("Successfully reopened %s", path);
    } else {
      Logf("Seeked %s - %v", path, SeekText(a.from_end ? 0 : a.offset, a.from_end));
    }
  }
  f.name = a.name;
  f.offset = f.line_end = pos;
  f.at_end = false;
  {
    MutexLock l(&handover_->mu);
    std::unique_ptr<Lane>& lane = handover_->lanes[a.key];
    if (lane != nullptr && !lane->in_ready && lane->ring.read_ahead_bytes() == 0 &&
        !lane->ring.WouldGather()) {
      if (handover_->gatherer == lane.get()) handover_->gatherer = nullptr;
      lane.reset();  // empty: a ring of the share that holds now
    }
    if (lane == nullptr)
      lane = std::make_unique<Lane>(a.key, RingShare(static_cast<int>(files_.size())));
    lane->closed = false;
    lane->ring.BeginFile(a.key.device, a.key.inode, pos);
    f.lane = lane.get();
    handover_->files_open = files_.size();
  }
  set_.Read(a.key, pos, pos);
  return true;
}

void PatternReader::Truncated(FileKey key, File* f) {
  const std::string path = PathOf(f->name);
  {
    MutexLock l(&handover_->mu);
    f->lane->ring.DropIncompleteLine();
    ReleaseGatherer(f->lane);
  }
  Logf("Re-opening truncated file %s ...", path);
  Metrics::Get().file_reopens_truncated.Add();
  int64_t pos = 0;
  Seek(f->fd.get(), 0, SEEK_SET, &pos);
  f->offset = f->line_end = 0;
  f->at_end = false;
  ids_.erase(key);  // its first line is a new one
  {
    MutexLock l(&handover_->mu);
    f->lane->ring.BeginFile(key.device, key.inode, 0);
  }
  Logf("Successfully reopened truncated %s", path);
  set_.Read(key, 0, 0);
}

void PatternReader::CloseFile(FileKey key) {
  const auto it = files_.find(key);
  if (it == files_.end()) return;
  // What was written since the look examined the file is taken in first:
  // the writer of a file moved away writes on until it reopens the name.
  ReadFile(key, &it->second);
  {
    MutexLock l(&handover_->mu);
    // Bytes past the last line feed are read again if the file is reopened.
    it->second.lane->ring.DropIncompleteLine();
    it->second.lane->closed = true;
    ReleaseGatherer(it->second.lane);
  }
  set_.Closed(key, it->second.line_end);
  files_.erase(it);
}

void PatternReader::ReleaseGatherer(Lane* lane) {
  if (handover_->gatherer == lane && !lane->ring.WouldGather()) handover_->gatherer = nullptr;
}

void PatternReader::DropEmptyLanes() {
  auto& lanes = handover_->lanes;
  for (auto it = lanes.begin(); it != lanes.end();) {
    Lane* l = it->second.get();
    if (l->closed && !l->in_ready && l->ring.read_ahead_bytes() == 0 && !l->ring.WouldGather()) {
      if (handover_->gatherer == l) handover_->gatherer = nullptr;
      it = lanes.erase(it);
    } else {
      ++it;
    }
  }
}

void PatternReader::ReadFiles() {
  for (auto& [key, f] : files_) {
    if (!f.at_end) ReadFile(key, &f);
  }
}

void PatternReader::ReadFile(FileKey key, File* f) {
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    char* at;
    size_t want;
    {
      MutexLock l(&handover_->mu);
      if (handover_->quit) return;
      Lane* lane = f->lane;
      const bool gathers = lane->ring.WouldGather();
      if ((gathers && handover_->gatherer != nullptr && handover_->gatherer != lane) ||
          !lane->ring.PrepareRead(&at, &want)) {
        lane->waits_for_room = true;
        f->at_end = true;  // until the consumer makes room and wakes the reader
        return;
      }
      lane->waits_for_room = false;
      if (gathers) handover_->gatherer = lane;
    }
    // The room given out is this thread's until it is published.
    size_t n = 0;
    if (ReadSome(f->fd.get(), at, want, &n) != 0) {
      f->at_end = true;  // tried again at the next sign of growth
      return;
    }
    if (n == 0) {
      FileInfo info;
      if (StatFd(f->fd.get(), &info) == 0 && info.size < f->offset) {
        Truncated(key, f);
        continue;
      }
      f->at_end = true;
      // A sensor's write() ends with a line feed, so the hold never starts
      // for it.
      if (f->reads_in_pieces >= 2) {
        hold_until_ =
            std::max(hold_until_, std::chrono::steady_clock::now() + Follower::kPieceHold);
      }
      return;
    }
    f->reads_in_pieces = at[n - 1] == '\n' ? 0 : f->reads_in_pieces + 1;
    if (const void* nl = memrchr(at, '\n', n); nl != nullptr) {
      f->line_end = f->offset + (static_cast<const char*>(nl) - at) + 1;
    }
    f->offset += static_cast<int64_t>(n);
    {
      MutexLock l(&handover_->mu);
      handover_->bytes_read += n;
      Lane* lane = f->lane;
      if (lane->ring.Publish(n)) {
        if (!lane->in_ready) {
          lane->in_ready = true;
          handover_->ready.push_back(lane);
        }
        handover_->consumer_cv.Signal();
      }
      ReleaseGatherer(lane);
    }
    set_.Read(key, f->offset, f->line_end);
  }
}

void PatternReader::Wait(std::chrono::steady_clock::time_point until) {
  struct pollfd fds[2] = {{handover_->wake_fd, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
  const auto now = std::chrono::steady_clock::now();
  // While held, the kernel keeps (and merges) the folder's notifications;
  // the wait ends at the hold's end to take them in.
  const bool held = now < hold_until_;
  int timeout = static_cast<int>(
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
  if (held) {
    timeout = std::min(
        timeout,
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(hold_until_ - now).count()));
  }
  const nfds_t n = notify_fd_ >= 0 && !held ? 2 : 1;
  {
    MutexLock l(&handover_->mu);
    for (auto& [key, lane] : handover_->lanes) {
      // A lane skipped for room that has some again (taken meanwhile).
      if (lane->waits_for_room && lane->ring.ReadPossible() && handover_->gatherer == nullptr) {
        const auto it = files_.find(key);
        if (it != files_.end()) it->second.at_end = false;
      }
    }
    handover_->waits_at_end =
        !files_.empty() &&
        std::all_of(files_.begin(), files_.end(), [](const auto& kv) { return kv.second.at_end; });
  }
  const bool more =
      std::any_of(files_.begin(), files_.end(), [](const auto& kv) { return !kv.second.at_end; });
  poll(fds, n, more ? 0 : timeout);
  {
    MutexLock l(&handover_->mu);
    handover_->waits_at_end = false;
    if (fds[0].revents & POLLIN) {
      handover_->wake_pending = false;
      uint64_t count;
      if (read(handover_->wake_fd, &count, sizeof count) < 0) {
      }
    }
  }
  if (fds[0].revents & POLLIN) {
    // The consumer made room, or a stop or look is asked for: every file
    // skipped for room is tried again.
    for (auto& [key, f] : files_) {
      MutexLock l(&handover_->mu);
      if (f.lane->waits_for_room) f.at_end = false;
    }
  }
  if (n > 1 && (fds[1].revents & POLLIN)) DrainNotifications();
  if (!more &&
      std::any_of(files_.begin(), files_.end(), [](const auto& kv) { return !kv.second.at_end; })) {
    MutexLock l(&handover_->mu);
    ++handover_->wakes_to_read;
  }
}

void PatternReader::DrainNotifications() {
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    const ssize_t got = read(notify_fd_, buf, sizeof buf);
    if (got <= 0) return;
    for (const char* p = buf; p < buf + got;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + e->len;
      if (e->wd != watch_wd_ && !(e->mask & IN_Q_OVERFLOW)) continue;  // a watch given up
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The folder is gone from its path: its files are moved away, and
        // the look watches the folder that holds the path next.
        if (e->mask & IN_IGNORED) watch_wd_ = -1;
        look_early_ = true;
        continue;
      }
      if (e->mask & IN_Q_OVERFLOW) {
        for (auto& [key, f] : files_) f.at_end = false;
        look_early_ = true;
        continue;
      }
      const std::string_view name(e->len > 0 ? e->name : "");
      if (!pattern_.Matches(name)) {
        // Perhaps a followed file renamed away, which the writer may still
        // write to until it reopens: read those now, not at the next look.
        if (e->mask & IN_MODIFY) {
          for (auto& [key, f] : files_) {
            if (f.moved_away) f.at_end = false;
          }
        }
        continue;
      }
      if (e->mask & IN_MODIFY) {
        for (auto& [key, f] : files_) {
          if (f.name == name) f.at_end = false;
        }
      }
      if (e->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) look_early_ = true;
    }
  }
}

}  // namespace quorvane
