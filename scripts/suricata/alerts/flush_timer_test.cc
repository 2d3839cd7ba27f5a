#include "alerts/flush_timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, FirstTickAfterOnePeriodAndAtMostOnePending) {
  StopSignal stop;
  const auto start = Clock::now();
  Ticker ticker(100ms);
  ASSERT_TRUE(ticker.WaitTick(&stop));
  EXPECT_GE(Clock::now() - start, 100ms);
  // A "flush" that outlasts two periods: one tick at once, then the schedule.
  std::this_thread::sleep_for(250ms);
  auto before = Clock::now();
  ASSERT_TRUE(ticker.WaitTick(&stop));
  EXPECT_LT(Clock::now() - before, 30ms);
  ASSERT_TRUE(ticker.WaitTick(&stop));
  // Ticks stay on whole periods from the start: the next one is at 400 ms.
  auto since = Clock::now() - start;
  EXPECT_GE(since, 395ms);
  EXPECT_LT(since, 480ms);
}

TEST(Ticker, StopEndsTheWaitWithoutATick) {
  StopSignal stop;
  Ticker ticker(std::chrono::seconds(3600));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    stop.Close();
  });
  EXPECT_FALSE(ticker.WaitTick(&stop));
  closer.join();
  EXPECT_FALSE(ticker.WaitTick(&stop));  // closed stays closed
}

TEST(Ticker, HugePeriodDoesNotWrapTheClock) {
  StopSignal stop;
  Ticker ticker(std::chrono::seconds(9223372036));
  stop.Close();
  EXPECT_FALSE(ticker.WaitTick(&stop));
}

TEST(FlushTimerThread, JoinsPromptlyAfterTheStop) {
  StopSignal stop;
  Ticker ticker(std::chrono::seconds(3600));
  AlertTable table;
  FlushTimer timer(&ticker, &table, nullptr, 10, &stop);
  auto before = Clock::now();
  stop.Close();
  timer.Join();
  EXPECT_LT(Clock::now() - before, 1s);
}

}  // namespace
}  // namespace quorvane
