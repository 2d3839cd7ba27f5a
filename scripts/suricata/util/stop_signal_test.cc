#include "util/stop_signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace quorvane {
namespace {

// The scheduler's state letter of thread `tid` of this process ('S' while
// it sleeps, in a wait on a lock or a condition, say), or '?' once gone.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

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
  std::atomic<pid_t> remover_tid{0};
  bool finished_when_removed = false;
  std::thread remover([&] {
    remover_tid = gettid();
    stop.RemoveWaker(id);
    finished_when_removed = finished;
    removed = true;
  });
  // The remover goes to sleep inside RemoveWaker while the waker runs; one
  // that did not wait would return instead.
  while (remover_tid == 0) std::this_thread::yield();
  while (!removed && ThreadState(remover_tid) != 'S') std::this_thread::yield();
  EXPECT_FALSE(removed) << "RemoveWaker returned while its waker ran";
  release = true;
  remover.join();
  closer.join();
  EXPECT_TRUE(finished_when_removed);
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
  // After the close nothing will signal cv: a waiter that starts now finds
  // the stop closed and does not wait, and a waker added now never runs.
  std::future<void> late = std::async(std::launch::async, [&] {
    const WakeOnStop wake(&stop, &mu, &cv);
    MutexLock l(&mu);
    while (!stop.IsClosed()) cv.Wait(&mu);
  });
  EXPECT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::atomic<bool> ran{false};
  const int id = stop.AddWaker([&] { ran = true; });
  stop.Close();
  stop.RemoveWaker(id);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvane
