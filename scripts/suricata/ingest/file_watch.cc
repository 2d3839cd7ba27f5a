#include "ingest/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "util/log.h"

namespace quorvane {

FileChange WatchState::Look(bool exists, const FileInfo& now) {
  if (!exists || !now.SameFile(file_)) return FileChange::kMoved;
  const int64_t last = last_size_;
  last_size_ = now.size;
  if (last > 0 && now.size < last) return FileChange::kTruncated;
  if (last > 0 && now.size > last) return FileChange::kModified;
  if (!have_mtime_ || now.mtime_ns != last_mtime_ns_) {
    have_mtime_ = true;
    last_mtime_ns_ = now.mtime_ns;
    return FileChange::kModified;
  }
  return FileChange::kNone;
}

FileWatch::FileWatch(std::string path, const FileInfo& file, int64_t size,
                     std::chrono::milliseconds poll_interval, Notify notify)
    : path_(std::move(path)),
      poll_interval_(poll_interval),
      notify_(std::move(notify)),
      state_(file, size) {}

namespace {

// What makes the kernel report the followed file: writes (and truncation),
// a new modification time set from outside, and its leaving the path.
constexpr uint32_t kNotifyMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path, const FileInfo& file,
                                                    int64_t size,
                                                    std::chrono::milliseconds poll_interval,
                                                    Notify notify) {
  std::unique_ptr<FileWatch> w(new FileWatch(path, file, size, poll_interval, std::move(notify)));
  // The inotify watch names whatever file the path leads to now; if that is
  // no longer `file`, the first look finds the path moved anyway.
  w->notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->notify_fd_ >= 0) w->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_fd_ < 0 || inotify_add_watch(w->notify_fd_, path.c_str(), kNotifyMask) < 0) {
    if (w->wake_fd_ >= 0) close(w->wake_fd_);
    if (w->notify_fd_ >= 0) close(w->notify_fd_);
    w->notify_fd_ = w->wake_fd_ = -1;
  }
  try {
    w->thread_ = std::thread([p = w.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    return Status::Error(std::string("cannot start the file watch: ") + e.what());
  }
  return w;
}

namespace {

void Wake(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  // Cannot fail short of a full counter, which one write never reaches.
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

void FileWatch::LookNow() {
  MutexLock l(&mu_);
  if (look_now_) return;  // the look asked for has not begun: it takes this call in
  look_now_ = true;
  cv_.SignalAll();
  Wake(wake_fd_);
}

void FileWatch::HoldEarlyLooks(std::chrono::steady_clock::time_point until) {
  MutexLock l(&mu_);
  hold_early_until_ = std::max(hold_early_until_, until);
}

FileWatch::~FileWatch() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  Wake(wake_fd_);
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (notify_fd_ >= 0) close(notify_fd_);
}

bool FileWatch::WaitForLook(std::chrono::steady_clock::time_point* next, bool* early) {
  const auto deadline = *next;
  *early = false;
  if (notify_fd_ >= 0) {
    // A notification seen while early looks are held back: the look comes
    // when the hold ends (or with the periodic look, if that is sooner).
    bool noticed = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point hold;
      {
        MutexLock l(&mu_);
        hold = hold_early_until_;
      }
      if (noticed && now >= hold) {
        *early = true;
        break;
      }
      // While held, only the destructor or LookNow ends the wait early;
      // the kernel keeps (and merges) the file's notifications meanwhile.
      const bool held = now < hold;
      const auto until = held ? std::min(deadline, hold) : deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (left.count() <= 0) {
        if (until == deadline) break;
        continue;
      }
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
      const int r = poll(fds, held ? 1 : 2, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) break;  // not expected: wait out the pause below
      if (r > 0 && fds[0].revents != 0) {
        // The destructor or LookNow: the flags below say which.
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof count);
        break;
      }
      if (r > 0 && !held && fds[1].revents != 0) {
        // Only that something happened matters; the look finds out what.
        alignas(inotify_event) char events[4096];
        while (read(notify_fd_, events, sizeof events) > 0) {
        }
        noticed = true;  // a look at once, unless a hold began meanwhile
      }
    }
  }
  MutexLock l(&mu_);
  if (look_now_) *early = false;  // asked for: a periodic look, only sooner
  if (!*early) {
    while (!stopping_ && !look_now_ && cv_.WaitUntil(&mu_, deadline)) {
    }
    look_now_ = false;
    *next = std::chrono::steady_clock::now() + poll_interval_;
  }
  return !stopping_;
}

void FileWatch::Run() {
  auto next = std::chrono::steady_clock::now() + poll_interval_;
  for (;;) {
    bool early;
    if (!WaitForLook(&next, &early)) return;
    FileInfo now;
    const int err = StatPath(path_, &now);
    if (err != 0 && err != ENOENT) {
      LogStatFailure(path_, err);
      notify_(FileChange::kFailed);
      return;
    }
    FileChange change;
    {
      MutexLock l(&mu_);
      if (stopping_) return;
      change = state_.Look(err == 0, now);
    }
    if (early && change == FileChange::kMoved) continue;  // left to the periodic look
    if (change != FileChange::kNone) notify_(change);
    if (change == FileChange::kMoved) return;
  }
}

void LogStatFailure(const std::string& path, int err) {
  Logf("FATAL -- Failed to stat file %v: %v", path, ErrnoText(err));
  LogBacktrace();
}

}  // namespace quorvane
