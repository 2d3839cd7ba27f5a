// The main thread recording alerts while the flush timer thread flushes,
// against the real server: every recorded event ends up counted exactly
// once. Run under ThreadSanitizer by tools/test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "alerts/alert_flusher.h"
#include "alerts/alert_table.h"
#include "json/json_reader.h"
#include "store/credentials.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

TEST(AlertConcurrency, RecordingWhileTheTimerThreadFlushes) {
  if (getenv("TESTBED_SOCKET") == nullptr) GTEST_SKIP() << "needs the test bed";
  std::unique_ptr<Database> db = openDB(kCredentialsPath, ConnectionSettings());
  // Start from an empty table, since the totals at the end cover every row in it.
  ASSERT_TRUE(db->Execute("DELETE FROM suricata_alert", {}).ok());

  AlertTable table;
  std::atomic<bool> done{false};
  std::thread timer([&] {
    // Each thread has its own flusher; flushAlerts holds the table's write_mu from drain to last
    // write, so the two never write at once.
    AlertFlusher flusher(nullptr);
    while (!done.load()) {
      flusher.flushAlerts(&table, db.get(), 7);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const int kEvents = 5000;
  JsonReader reader;
  JsonValue alert_value;
  JsonObject alert;
  ASSERT_TRUE(reader.Parse("{\"signature\":\"s\",\"severity\":1}", &alert_value));
  ASSERT_TRUE(alert_value.GetObject(&alert));
  const TimePoint seen = NowUtc();
  AlertFlusher main_flusher(nullptr);
  for (int i = 0; i < kEvents; ++i) {
    // Ids cycle through 1 to 37: 5000 = 135 * 37 + 5, so ids 1 to 5 get 136 events and the rest
    // 135.
    recordAlert(&table, static_cast<uint64_t>(1 + i % 37), alert, seen);
    // 30 pending signatures go out as chunks of 7, 7, 7, 7 and 2.
    if (PendingSignatures(&table) >= 30) main_flusher.flushAlerts(&table, db.get(), 7);
  }
  done.store(true);
  timer.join();
  // Stores whatever was recorded after the last drain by either thread.
  main_flusher.flushAlerts(&table, db.get(), 7);

  std::vector<DbCell> row;
  ASSERT_TRUE(db->QueryRow("SELECT SUM(count), COUNT(*) FROM suricata_alert", {}, &row).ok());
  // A lost chunk would make the sum smaller, one added twice larger.
  EXPECT_EQ(row[0].text, std::to_string(kEvents));
  EXPECT_EQ(row[1].text, "37");
  db->Close();
}

}  // namespace
}  // namespace quorvane
