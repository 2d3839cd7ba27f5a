#include "alerts/flush_timer.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TickSchedule, FirstTickAfterOnePeriodAndAtMostOnePending) {
  const Clock::time_point t0{std::chrono::hours(1)};
  TickSchedule schedule(t0, 100ms);
  EXPECT_FALSE(schedule.TakeTick(t0 + 99ms));
  EXPECT_TRUE(schedule.TakeTick(t0 + 100ms));
  EXPECT_FALSE(schedule.TakeTick(t0 + 100ms));
  // A "flush" that outlasts two periods: one tick at once, then the
  // schedule of whole periods from the start again.
  EXPECT_TRUE(schedule.TakeTick(t0 + 350ms));
  EXPECT_FALSE(schedule.TakeTick(t0 + 351ms));
  EXPECT_EQ(schedule.next(), t0 + 400ms);
}

// A period of centuries puts the next tick at the end of the clock's range
// instead of wrapping it into the past (which would tick at once, forever).
TEST(TickSchedule, HugePeriodDoesNotWrapTheClock) {
  const Clock::time_point t0{std::chrono::hours(1)};
  TickSchedule schedule(t0, std::chrono::seconds(9223372036));
  EXPECT_EQ(schedule.next(), Clock::time_point::max());
  EXPECT_FALSE(schedule.TakeTick(t0 + std::chrono::hours(24 * 365 * 100)));
  TickSchedule late(Clock::time_point::max() - 1s, 2s);
  EXPECT_EQ(late.next(), Clock::time_point::max());
}

TEST(Ticker, TicksAfterItsPeriod) {
  StopSignal stop;
  const auto start = Clock::now();
  Ticker ticker(50ms);
  ASSERT_TRUE(ticker.WaitTick(&stop));
  EXPECT_GE(Clock::now() - start, 50ms);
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

// Also a ticker whose next tick lies at the end of time waits for the stop.
TEST(Ticker, StopEndsTheWaitOfAHugePeriod) {
  StopSignal stop;
  Ticker ticker(std::chrono::seconds(9223372036));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    stop.Close();
  });
  EXPECT_FALSE(ticker.WaitTick(&stop));
  closer.join();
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
