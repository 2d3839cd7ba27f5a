/*
 * Closes once and wakes the threads waiting here and, through registered wakers, those waiting on
 * condition variables of their own. WakeOnStop keeps such a waker registered for its lifetime.
 */
#include "util/stop_signal.h"

#include <utility>

namespace quorvane {

void StopSignal::Close() {
  std::map<int, std::function<void()>> wakers;
  {
    MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    wakers.swap(wakers_);
    running_wakers_ = !wakers.empty();
    cv_.SignalAll();
  }
  if (wakers.empty()) return;
  // Outside mu_: a waker takes its owner's lock, whose holder may be asking
  // IsClosed() meanwhile.
  for (auto& [id, waker] : wakers) waker();
  MutexLock l(&mu_);
  running_wakers_ = false;
  cv_.SignalAll();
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
  // After the close the waker is dropped uncalled, so the caller must check for the close itself.
  if (!closed_) wakers_.emplace(id, std::move(waker));
  return id;
}

// Waits for running wakers, so what they use may be destroyed afterwards. Calling this from a
// waker, or while holding a lock one needs, would deadlock.
void StopSignal::RemoveWaker(int id) {
  MutexLock l(&mu_);
  wakers_.erase(id);
  while (running_wakers_) cv_.Wait(&mu_);
}

WakeOnStop::WakeOnStop(StopSignal* stop, Mutex* mu, CondVar* cv)
    : stop_(stop), waker_(stop->AddWaker([mu, cv] {
        MutexLock l(mu);
        cv->SignalAll();
      })) {}

WakeOnStop::~WakeOnStop() { stop_->RemoveWaker(waker_); }

}  // namespace quorvane
