// StopSignal: a one-shot event without a value. Starts open, is closed once
// (by the signal watcher, or by a test); once closed it answers every wait
// at once, then and later. Any number of threads may wait.
//
// Waits that combine the stop with another event (the follower's line
// hand-over, the flush timer) hold a WakeOnStop while they wait on their own
// condition variable: a Close then signals it. Under it lies a waker, a
// callback that Close runs once, on the closing thread, after the state has
// changed; once RemoveWaker has returned, the waker is not running and never
// will, so it may point into its owner.
#ifndef SURICATA_UTIL_STOP_SIGNAL_H_
#define SURICATA_UTIL_STOP_SIGNAL_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include "util/thread_annotations.h"

namespace quorvane {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Closes the signal; later calls do nothing.
  void Close() EXCLUDES(mu_);
  // Takes no lock (a plain load where the processor allows), so that a
  // loop may ask it for every line it handles.
  bool IsClosed() const { return closed_flag_.load(std::memory_order_acquire); }

  // Blocks until closed.
  void Wait() EXCLUDES(mu_);
  // Blocks until closed or `deadline`; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Returns an id for RemoveWaker. The waker must not call back into this
  // StopSignal. Register first, then check IsClosed(), so that a close in
  // between is never missed.
  int AddWaker(std::function<void()> waker) EXCLUDES(mu_);
  // Also waits for a Close that is running the wakers, so the caller must
  // not hold anything a waker takes.
  void RemoveWaker(int id) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  // closed_, stored under mu_ as it is set: a waker added after a Close is
  // refused under mu_, and the IsClosed that follows sees the store.
  std::atomic<bool> closed_flag_{false};
  bool running_wakers_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 0;
  std::map<int, std::function<void()>> wakers_ GUARDED_BY(mu_);
};

// While it lives, closing `stop` signals `cv` under `mu`, so that a thread
// waiting on `cv` for its own condition also wakes for the stop. Make it
// before taking `mu`, then check stop->IsClosed() in the wait loop; the
// caller must not hold `mu` when it is destroyed.
class WakeOnStop {
 public:
  WakeOnStop(StopSignal* stop, Mutex* mu, CondVar* cv);
  ~WakeOnStop();
  WakeOnStop(const WakeOnStop&) = delete;
  WakeOnStop& operator=(const WakeOnStop&) = delete;

 private:
  StopSignal* const stop_;
  const int waker_;
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_STOP_SIGNAL_H_
