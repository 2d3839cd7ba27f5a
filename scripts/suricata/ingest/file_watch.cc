#include "ingest/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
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

namespace {

// What makes the kernel report the followed file: writes (and truncation),
// a new modification time set from outside, and its leaving the path.
constexpr uint32_t kNotifyMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

FileWatch::FileWatch(std::string path, const FileInfo& file, int64_t size,
                     std::chrono::milliseconds poll_interval)
    : path_(std::move(path)),
      poll_interval_(poll_interval),
      state_(file, size),
      next_look_(std::chrono::steady_clock::now() + poll_interval) {
  // The inotify watch names whatever file the path leads to now; if that is
  // no longer `file`, the first periodic look finds the path moved anyway.
  notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ >= 0 && inotify_add_watch(notify_fd_, path_.c_str(), kNotifyMask) < 0) {
    close(notify_fd_);
    notify_fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (notify_fd_ >= 0) close(notify_fd_);
}

FileChange FileWatch::Wait(int wake_fd, bool* woken) {
  *woken = false;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look_ - now);
    if (left.count() <= 0) return Look(/*periodic=*/true);
    // While held, only the wake descriptor or the clock ends the wait.
    const bool held = now < hold_early_until_;
    const auto wait =
        held ? std::min(left, std::chrono::ceil<std::chrono::milliseconds>(hold_early_until_ - now))
             : left;
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {notify_fd_, POLLIN, 0}};
    const int r = poll(fds, notify_fd_ >= 0 && !held ? 2 : 1, static_cast<int>(wait.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Not expected: wait out the pause, then the periodic look.
      std::this_thread::sleep_for(left);
      continue;
    }
    if (fds[0].revents != 0) {
      *woken = true;
      return FileChange::kNone;
    }
    if (notify_fd_ >= 0 && !held && fds[1].revents != 0) {
      DrainNotifications();
      return FileChange::kNotified;
    }
  }
}

void FileWatch::HoldEarlyLooks(std::chrono::steady_clock::time_point until) {
  hold_early_until_ = std::max(hold_early_until_, until);
}

FileChange FileWatch::LookNow() { return Look(/*periodic=*/true); }

FileChange FileWatch::LookEarly() { return Look(/*periodic=*/false); }

FileChange FileWatch::Poll() {
  if (std::chrono::steady_clock::now() >= next_look_) return Look(/*periodic=*/true);
  if (notify_fd_ < 0) return FileChange::kNone;
  pollfd fd = {notify_fd_, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0) return FileChange::kNone;
  DrainNotifications();
  return Look(/*periodic=*/false);
}

FileChange FileWatch::Look(bool periodic) {
  if (periodic) next_look_ = std::chrono::steady_clock::now() + poll_interval_;
  FileInfo now;
  const int err = StatPath(path_, &now);
  if (err != 0 && err != ENOENT) {
    LogStatFailure(path_, err);
    return FileChange::kFailed;
  }
  const FileChange change = state_.Look(err == 0, now);
  if (!periodic && change == FileChange::kMoved)
    return FileChange::kNone;  // left to the periodic look
  return change;
}

void FileWatch::DrainNotifications() {
  // The events of a watched file carry no name: 16 bytes each, so a read
  // that does not fill the buffer has emptied the queue, and a second
  // read() per wake-up to be told so is spared. Were one left, the next
  // poll() would return at once.
  alignas(inotify_event) char events[4096];
  while (read(notify_fd_, events, sizeof events) == static_cast<ssize_t>(sizeof events)) {
  }
}

void LogStatFailure(const std::string& path, int err) {
  Logf("FATAL -- Failed to stat file %v: %v", path, ErrnoText(err));
  LogBacktrace();
}

}  // namespace quorvane
