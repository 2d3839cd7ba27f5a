// The idle benchmark, figures rather than a check (bench/idle.sh runs it in
// the test bed): the processor time of a loader that follows a file nobody
// writes, over BENCH_IDLE_SECONDS (60 by default), and how long a line
// written at a low rate takes to be stored with batch size 1.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of process `pid`, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

class IdleBench : public LoaderTest {};

TEST_F(IdleBench, CostAndLatency) {
  const char* env = getenv("BENCH_IDLE_SECONDS");
  const std::chrono::seconds idle(env != nullptr ? std::atoi(env) : 60);
  Configure(1, 20);
  Loader& loader = StartLoader();
  // The start-up's work is done before the idle window opens.
  ASSERT_TRUE(loader.WaitUntilQuiet());
  const long long t0 = CpuTicks(loader.pid());
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(idle);
  const long long ticks = CpuTicks(loader.pid()) - t0;
  const double secs = std::chrono::duration<double>(Clock::now() - w0).count();
  const double per_hour =
      static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) * 3600 / secs;
  // Lines at irregular intervals, each while the loader waits for the next.
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 37 * i));
    const long long before = admin_->Count("suricata_data");
    const auto at = Clock::now();
    Append(eve_,
           EveLine("2024-01-01T10:00:00.000000+0000", "latency", "\"seq\":" + std::to_string(i)));
    // Polled every millisecond: Eventually's 50 ms would be the figure.
    while (admin_->Count("suricata_data") == before) {
      ASSERT_LT(Clock::now() - at, 20s) << "line " << i << " not stored";
      std::this_thread::sleep_for(1ms);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "[ figures  ] idle: %lld ticks in %.1f s = %.2f s of processor time per hour; a line "
      "stored after %.1f ms median, %.1f ms max (20 lines, batch size 1)\n",
      ticks, secs, per_hour, ms[ms.size() / 2], ms.back());
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

}  // namespace
}  // namespace e2e
