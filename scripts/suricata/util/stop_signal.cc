#include "util/stop_signal.h"

#include <utility>
#include <vector>

namespace quorvane {

void StopSignal::Close() {
  std::map<int, std::function<void()>> wakers;
  {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    wakers.swap(wakers_);
    cv_.SignalAll();
  }
  for (auto& [id, waker] : wakers) waker();
}

bool StopSignal::IsClosed() {
  MutexLock l(&mu_);
  return closed_;
}

void StopSignal::Wait() {
  MutexLock l(&mu_);
  while (!closed_) cv_.Wait(&mu_);
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock l(&mu_);
  while (!closed_) {
    if (!cv_.WaitUntil(&mu_, deadline)) break;
  }
  return closed_;
}

int StopSignal::AddWaker(std::function<void()> waker) {
  MutexLock l(&mu_);
  int id = next_id_++;
  if (!closed_) wakers_.emplace(id, std::move(waker));
  return id;
}

void StopSignal::RemoveWaker(int id) {
  MutexLock l(&mu_);
  wakers_.erase(id);
}

}  // namespace quorvane
