#include "ingest/file_watch.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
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

FileWatch::FileWatch(std::string path, const FileInfo& file, int64_t size, Notify notify)
    : path_(std::move(path)), notify_(std::move(notify)), state_(file, size) {}

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path,
                                                    const FileInfo& file, int64_t size,
                                                    Notify notify) {
  std::unique_ptr<FileWatch> w(new FileWatch(path, file, size, std::move(notify)));
  try {
    w->thread_ = std::thread([p = w.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    return Status::Error(std::string("cannot start the file watch: ") + e.what());
  }
  return w;
}

FileWatch::~FileWatch() {
  {
    MutexLock l(&mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  if (thread_.joinable()) thread_.join();
}

void FileWatch::Run() {
  for (;;) {
    {
      MutexLock l(&mu_);
      const auto deadline = std::chrono::steady_clock::now() + kPollInterval;
      while (!stopping_ && cv_.WaitUntil(&mu_, deadline)) {
      }
      if (stopping_) return;
    }
    FileInfo now;
    const int err = StatPath(path_, &now);
    if (err != 0 && err != ENOENT) FatalStatFailure(path_, err);
    FileChange change;
    {
      MutexLock l(&mu_);
      if (stopping_) return;
      change = state_.Look(err == 0, now);
    }
    if (change != FileChange::kNone) notify_(change);
    if (change == FileChange::kMoved) return;
  }
}

void FatalStatFailure(const std::string& path, int err) {
  Logf("FATAL -- Failed to stat file %v: %v", path, ErrnoText(err));
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(1);
}

}  // namespace quorvane
