#include "util/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvane {
namespace {

// A waker that Close is running is waited for by RemoveWaker, so that the
// waker's owner may go away as soon as RemoveWaker returns.
TEST(StopSignal, RemoveWakerWaitsForARunningWaker) {
  StopSignal stop;
  std::atomic<bool> entered{false}, release{false}, finished{false};
  const int id = stop.AddWaker([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread closer([&] { stop.Close(); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> removed{false};
  bool finished_when_removed = false;
  std::thread remover([&] {
    stop.RemoveWaker(id);
    finished_when_removed = finished;
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  release = true;
  remover.join();
  closer.join();
  EXPECT_TRUE(finished_when_removed);
  EXPECT_TRUE(stop.IsClosed());
}

// A thread waiting on its own condition variable under WakeOnStop wakes
// when the signal closes; a WakeOnStop made after the close needs no wake.
TEST(StopSignal, WakeOnStopWakesAWaiterOfAnotherCondition) {
  StopSignal stop;
  Mutex mu;
  CondVar cv;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    const WakeOnStop wake(&stop, &mu, &cv);
    MutexLock l(&mu);
    waiting = true;
    while (!stop.IsClosed()) cv.Wait(&mu);
  });
  while (!waiting) std::this_thread::yield();
  stop.Close();
  waiter.join();
  const WakeOnStop late(&stop, &mu, &cv);
  EXPECT_TRUE(stop.IsClosed());
}

}  // namespace
}  // namespace quorvane
