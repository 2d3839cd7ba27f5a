// A sensor that writes a few lines now and then: its rows reach the table
// within the alert flush period, not only once a batch is full; a steady
// feed still gives only full batches.
#include <signal.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

class QuietSensorTest : public LoaderTest {};

TEST_F(QuietSensorTest, RowsOfANotFullBatchWaitAtMostTheFlushPeriod) {
  Configure(500, 2);
  Loader& loader = StartLoader();
  const auto written = std::chrono::steady_clock::now();
  Append(eve_, EveLine("2024-01-01T10:00:00+0000", "dns") +
                   AlertLine("2024-01-01T10:00:01+0000", 9, "quiet") +
                   EveLine("2024-01-01T10:00:02+0000", "flow"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }, 30s));
  const auto stored = std::chrono::steady_clock::now();
  // Two seconds of waiting, then one statement; the bound allows for a
  // busy machine, not for a batch that waits until it is full.
  EXPECT_GE(stored - written, 2s);
  EXPECT_LT(stored - written, 15s);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_alert") == 1; }));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(admin_->Count("suricata_data"), 3);
}

// 2,000 lines a second for three seconds with batches of 500: every
// statement the loader sends while the feed runs carries a full batch.
TEST_F(QuietSensorTest, ASteadyFeedStillGivesFullBatches) {
  Configure(500, 5);
  Append(eve_, "");
  admin_->Exec("SET GLOBAL general_log = 0");
  admin_->Exec("TRUNCATE mysql.general_log", true);
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked"));
  admin_->Exec("SET GLOBAL general_log = 1");
  SteadyWriter::Options o;
  o.lines_per_second = 2000;
  SteadyWriter writer(eve_, o);
  ASSERT_TRUE(Eventually([&] { return writer.written() >= 6000; }, 60s));
  writer.Stop();
  writer.FillUpTo(500);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == writer.written(); }, 60s));
  admin_->Exec("SET GLOBAL general_log = 0");
  admin_->Exec("SET GLOBAL log_output = 'FILE'");
  // Prepared statements are logged as "Execute" with their values spliced
  // in: count the rows of each by the commas between its groups.
  const Rows statements = admin_->Query(
      "SELECT (LENGTH(argument) - LENGTH(REPLACE(argument, '),(', ''))) / 3 + 1 "
      "FROM mysql.general_log WHERE command_type = 'Execute' AND "
      "argument LIKE 'INSERT INTO suricata_data%'");
  ASSERT_FALSE(statements.empty());
  for (const auto& row : statements)
    EXPECT_EQ(row[0], "500.0000") << "a statement of " << row[0] << " rows";
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

}  // namespace
}  // namespace e2e
