// SIGHUP asks the loader to look at the EVE file again: a line in the log
// and nothing else. A thousand of them in a burst neither end the loader
// nor start its shutdown, lines go on being stored, and SIGTERM still
// gives the orderly shutdown.
#include <signal.h>

#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

// True once the process `pid` catches `signo` (its SigCgt mask in /proc):
// the "Seeked" line may come before the signal watcher is set up.
bool Catches(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1) & 1) != 0;
    }
  }
  return false;
}

TEST_F(LoaderTest, ThousandHangupsChangeNothing) {
  Configure(3, 20);
  Loader& loader = StartLoader();
  ASSERT_TRUE(Eventually([&] { return Catches(loader.pid(), SIGHUP); })) << loader.Output();
  for (int i = 0; i < 1000; ++i) loader.Signal(SIGHUP);
  ASSERT_TRUE(loader.WaitForOutput("Received signal hangup, looking at the EVE file again"))
      << loader.Output();
  Append(eve_, EveLine("2024-01-01T10:00:00+0000", "after") +
                   EveLine("2024-01-01T10:00:01+0000", "after") +
                   EveLine("2024-01-01T10:00:02+0000", "after"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; })) << loader.Output();
  EXPECT_TRUE(loader.Running());
  EXPECT_EQ(loader.CountOutput("Shutdown signal received"), 0) << loader.Output();
  EXPECT_EQ(loader.CountOutput("Flushing"), 0) << loader.Output();
  EXPECT_LE(loader.CountOutput("Received signal hangup"), 1000);

  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  EXPECT_EQ(loader.CountOutput("Shutdown signal received"), 1) << loader.Output();
  EXPECT_EQ(loader.CountOutput("Flushing remaining data before exit..."), 1) << loader.Output();
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'after'"), 3);
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "0");
}

}  // namespace
}  // namespace e2e
