// StopSignal: a one-shot event without a value. Starts open, is closed once
// (by the signal watcher, or by a test); once closed it answers every wait
// at once, then and later. Any number of threads may wait.
//
// Waits that combine the stop with another event (the follower's line
// hand-over, the flush timer) register a waker: a callback that Close runs
// once, on the closing thread, after the state has changed. Register first,
// then check IsClosed(), so that a close in between is never missed.
#ifndef SURICATA_UTIL_STOP_SIGNAL_H_
#define SURICATA_UTIL_STOP_SIGNAL_H_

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
  bool IsClosed() EXCLUDES(mu_);

  // Blocks until closed.
  void Wait() EXCLUDES(mu_);
  // Blocks until closed or `deadline`; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

  // Returns an id for RemoveWaker. The waker must not call back into this
  // StopSignal.
  int AddWaker(std::function<void()> waker) EXCLUDES(mu_);
  void RemoveWaker(int id) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 0;
  std::map<int, std::function<void()>> wakers_ GUARDED_BY(mu_);
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_STOP_SIGNAL_H_
