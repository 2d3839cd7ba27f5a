#include "ingest/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace quorvane {
namespace {

// The looks the watcher asked for. Never destroyed: the watcher and its
// handlers stay for the life of the test process, and may still take the
// last hangups of a flood while the process exits.
struct Looks {
  std::mutex mu;
  std::condition_variable changed;
  int n = 0;
  void Add() {
    std::lock_guard l(mu);
    ++n;
    changed.notify_all();
  }
  // Blocks until more than `seen` looks were asked for; returns how many.
  int AwaitMoreThan(int seen) {
    std::unique_lock l(mu);
    changed.wait(l, [&] { return n > seen; });
    return n;
  }
};

// A flood of hangups asks for looks and nothing else; the first SIGTERM
// closes the stop; a hangup after it still asks for a look, and a later
// SIGINT ends nothing.
TEST(SignalWatcher, HangupsAskForLooksAndOnlyAStopSignalCloses) {
  static StopSignal& stop = *new StopSignal;
  static Looks& looks = *new Looks;
  ASSERT_TRUE(StartSignalWatcher(&stop, [] { looks.Add(); }).ok());
  for (int i = 0; i < 1000; ++i) raise(SIGHUP);
  const int flood = looks.AwaitMoreThan(0);
  EXPECT_LE(flood, 1000);
  EXPECT_FALSE(stop.IsClosed());

  raise(SIGTERM);
  stop.Wait();
  raise(SIGINT);
  const int before = looks.AwaitMoreThan(-1);
  raise(SIGHUP);
  looks.AwaitMoreThan(before);
  EXPECT_TRUE(stop.IsClosed());
}

}  // namespace
}  // namespace quorvane
