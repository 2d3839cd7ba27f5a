// The orderly shutdown when the stop comes while the writer thread is in
// a statement: the write under way ends first (with whatever was handed
// to the writer after it), and only then "Flushing remaining data before
// exit..." is logged and the last batch and the alerts are written. The
// write is held in the server by a table lock that the test releases.
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

class ShutdownOrderTest : public LoaderTest {
 protected:
  // True once a statement of the loader whose text is LIKE `pattern` is
  // running on the server (here: waiting for the table lock).
  bool StatementWaiting(const std::string& pattern) {
    return Eventually([&] {
      return admin_->Count("information_schema.PROCESSLIST WHERE USER = 'loader' AND INFO LIKE '" +
                           pattern + "'") > 0;
    });
  }

  // Sends SIGTERM while `locker` holds suricata_data, then releases it:
  // nothing of the shutdown may be logged before the release, and the
  // loader then ends in order.
  void StopDuringTheHeldWrite(Loader& loader, Admin& locker) {
    loader.Signal(SIGTERM);
    ASSERT_TRUE(loader.WaitForOutput("Shutdown signal received")) << loader.Output();
    // Without the wait for the writer the line follows at once; a slow
    // machine can only make this check miss that, never fail wrongly.
    EXPECT_FALSE(loader.WaitForOutput("Flushing remaining data before exit...", 1s))
        << loader.Output();
    EXPECT_TRUE(loader.Running());
    const auto released = std::chrono::steady_clock::now();
    locker.Exec("UNLOCK TABLES");
    EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
    const auto flushing = loader.OutputTimes("Flushing remaining data before exit...");
    ASSERT_EQ(flushing.size(), 1u) << loader.Output();
    EXPECT_GT(flushing[0], released);
    EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
    EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "0");
  }
};

// One full batch is held in the server; the alert size check's flush was
// handed to the writer behind it.
TEST_F(ShutdownOrderTest, FlushingWaitsForTheBatchAndTheAlertsHandedOver) {
  Configure(3, 3600);
  Loader& loader = StartLoader();
  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_data WRITE");
  // Three signatures fill the batch and reach the size check's count.
  Append(eve_, AlertLine("2024-01-01T10:00:00+0000", 1, "held") +
                   AlertLine("2024-01-01T10:00:01+0000", 2, "held") +
                   AlertLine("2024-01-01T10:00:02+0000", 3, "held"));
  ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%")) << loader.Output();
  StopDuringTheHeldWrite(loader, locker);
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'alert'"), 3);
  EXPECT_EQ(admin_->Scalar("SELECT GROUP_CONCAT(signature_id, ':', count ORDER BY signature_id) "
                           "FROM suricata_alert"),
            "1:1,2:1,3:1");
}

// Both batches are full: the first is held in the server and the loop
// waits with the second handed over behind it, so the stop finds the loop
// inside a line; both batches are stored before the shutdown's own
// writes. The flush timer shows the loop has taken the sixth line: it
// stores every alert count while no event row is in yet.
TEST_F(ShutdownOrderTest, FlushingWaitsForBothFullBatches) {
  Configure(3, 1);
  Loader& loader = StartLoader();
  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_data WRITE");
  std::string lines;
  for (int seq = 0; seq < 6; ++seq) {
    lines += AlertLine("2024-01-01T10:00:00+0000", 7, "both", "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually(
      [&] { return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") == "6"; }, 30s))
      << loader.Output();
  ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%")) << loader.Output();
  StopDuringTheHeldWrite(loader, locker);
  EXPECT_EQ(admin_->Count("suricata_data"), 6);
  EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"), "6");
}

}  // namespace
}  // namespace e2e
