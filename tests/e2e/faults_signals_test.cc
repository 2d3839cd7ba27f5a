// Signals on a bad day: a thousand at once, one that comes while the
// shutdown's own writes are blocked, one that comes while the flush timer
// thread is writing. Every time: exit status 0, one "Shutdown signal
// received", one "Flushing remaining data before exit...", and everything
// held is written.
#include <signal.h>

#include <cstdio>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

class FaultsSignalsTest : public LoaderTest {
 protected:
  void ExpectOneOrderlyShutdown(Loader& loader) {
    EXPECT_EQ(loader.CountOutput("Shutdown signal received"), 1) << loader.Output();
    EXPECT_EQ(loader.CountOutput("Flushing remaining data before exit..."), 1) << loader.Output();
    EXPECT_EQ(loader.CountOutput("failed"), 0) << loader.Output();
    EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "0");
  }

  static void Burst(Loader& loader, int signo, int n) {
    for (int i = 0; i < n; ++i) loader.Signal(signo);
  }
};

TEST_F(FaultsSignalsTest, ThousandSigtermsAtOnceGiveOneShutdown) {
  Configure(500, 1);
  Loader& loader = StartLoader();
  std::string lines;
  for (int i = 0; i < 10; ++i) {
    lines += AlertLine("2024-01-01T10:00:00+0000", 7, "burst", "\"seq\":" + std::to_string(i));
  }
  Append(eve_, lines);
  ASSERT_TRUE(loader.WaitUntilTaken(eve_)) << "read and held";
  Burst(loader, SIGTERM, 1000);
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  ExpectOneOrderlyShutdown(loader);
  EXPECT_EQ(admin_->Count("suricata_data"), 10);
  EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"), "10");
}

// The shutdown's last batch waits on a locked table; SIGINT and a thousand
// SIGTERMs land on a process blocked in a database read.
TEST_F(FaultsSignalsTest, SignalsDuringTheFinalWritesChangeNothing) {
  Configure(500, 20);
  Loader& loader = StartLoader();
  Append(eve_,
         EveLine("2024-01-01T10:00:00+0000", "held") + EveLine("2024-01-01T10:00:01+0000", "held"));
  ASSERT_TRUE(loader.WaitUntilTaken(eve_)) << "both lines held";
  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_data WRITE");
  loader.Signal(SIGTERM);
  ASSERT_TRUE(loader.WaitForOutput("Flushing remaining data before exit..."));
  ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%"));
  loader.Signal(SIGINT);
  Burst(loader, SIGTERM, 1000);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(loader.Running());
  locker.Exec("UNLOCK TABLES");
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  ExpectOneOrderlyShutdown(loader);
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'held'"), 2);
}

// The flush timer thread's flush waits on a locked suricata_alert when
// SIGTERM comes: the shutdown writes the events, waits for that flush to
// end, and the aggregates it drained are stored.
TEST_F(FaultsSignalsTest, SigtermWhileTheFlushTimerWrites) {
  Configure(500, 1);
  Loader& loader = StartLoader();
  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_alert WRITE");
  Append(eve_, AlertLine("2024-01-01T10:00:00+0000", 11, "timer") +
                   AlertLine("2024-01-01T10:00:01+0000", 11, "timer") +
                   AlertLine("2024-01-01T10:00:02+0000", 12, "timer"));
  // The upsert, or the read of its signatures' counts right before it.
  ASSERT_TRUE(StatementWaiting("%suricata_alert%"));
  // One more alert after the drain: the shutdown's own flush takes it.
  Append(eve_, AlertLine("2024-01-01T10:00:03+0000", 13, "late"));
  ASSERT_TRUE(loader.WaitUntilTaken(eve_)) << "the late alert is counted";
  loader.Signal(SIGTERM);
  ASSERT_TRUE(loader.WaitForOutput("Flushing remaining data before exit..."));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 4; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(loader.Running());  // waiting for the timer's flush
  locker.Exec("UNLOCK TABLES");
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  ExpectOneOrderlyShutdown(loader);
  EXPECT_EQ(admin_->Scalar("SELECT GROUP_CONCAT(signature_id, ':', count ORDER BY signature_id) "
                           "FROM suricata_alert"),
            "11:2,12:1,13:1");
}

}  // namespace
}  // namespace e2e
