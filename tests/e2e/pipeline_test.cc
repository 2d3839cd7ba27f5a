// The receive loop, the event batches and the orderly shutdown, driven end
// to end: lines appended to the followed file, rows read back from the
// server, statements read back from its general query log.
#include <signal.h>

#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

class PipelineTest : public LoaderTest {
 protected:
  // Sizes (in groups) of the event INSERTs the server executed, in order.
  std::vector<int> EventStatements() {
    std::vector<int> sizes;
    for (const auto& row :
         admin_->Query("SELECT (LENGTH(argument) - LENGTH(REPLACE(argument, '),(', ''))) / 3 + 1 "
                       "FROM mysql.general_log WHERE command_type = 'Execute' "
                       "AND argument LIKE 'INSERT INTO suricata_data%' ORDER BY event_time")) {
      sizes.push_back(std::stoi(row[0]));
    }
    return sizes;
  }
  void LogStatements() {
    admin_->Exec("SET GLOBAL log_output = 'TABLE'");
    admin_->Exec("SET GLOBAL general_log = 1");
  }
};

TEST_F(PipelineTest, FileAtStartIsFollowedFromItsEndInBatchesOfThree) {
  Append(eve_, EveLine("2024-01-01T10:00:00.000001+0000", "old") +
                   EveLine("2024-01-01T10:00:00.000002+0000", "old") + "{\"timestamp\":\"2024-01");
  LogStatements();
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked " + eve_ + " - &{Offset:0 Whence:2}"))
      << loader.Output();
  // The partial last line's rest arrives as a line of its own: not JSON.
  Append(eve_, "-01T10:00:00.5+0000\"}\n");
  for (int i = 0; i < 4; ++i) {
    Append(eve_, EveLine("2024-01-01T10:00:0" + std::to_string(i) + ".25+0200", "dns"));
  }
  Append(eve_, "not json\n");
  for (int i = 4; i < 6; ++i) {
    Append(eve_, EveLine("2024-01-01T10:00:0" + std::to_string(i) + ".25+0200", "dns"));
  }
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 6; }))
      << admin_->Count("suricata_data") << "\n"
      << loader.Output();
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'old'"), 0);
  EXPECT_EQ(EventStatements(), (std::vector<int>{3, 3}));
  // Every row carries the source's id; times arrive in UTC.
  std::string id = admin_->Scalar("SELECT id FROM suricata_json");
  EXPECT_EQ(admin_->Count("suricata_data WHERE json_id = " + id), 6);
  EXPECT_EQ(admin_->Scalar("SELECT timestamp FROM suricata_data ORDER BY id LIMIT 1"),
            "2024-01-01 08:00:00.250000");
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

TEST_F(PipelineTest, FileAbsentAtStartIsReadFromItsFirstLine) {
  Loader loader;
  ASSERT_TRUE(
      Eventually([&] { return admin_->Count("suricata_json WHERE is_scanning = 1") == 1; }));
  std::this_thread::sleep_for(1500ms);  // the loader keeps looking, silently
  EXPECT_EQ(loader.Output().find("Waiting"), std::string::npos) << loader.Output();
  Append(eve_, EveLine("2024-01-01T10:00:00+0000", "first") +
                   EveLine("2024-01-01T10:00:01+0000", "second") +
                   EveLine("2024-01-01T10:00:02+0000", "third"));
  ASSERT_TRUE(loader.WaitForOutput("Seeked " + eve_ + " - &{Offset:0 Whence:0}"))
      << loader.Output();
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }));
  EXPECT_EQ(admin_->Scalar("SELECT event_type FROM suricata_data ORDER BY id LIMIT 1"), "first");
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

TEST_F(PipelineTest, SigtermWritesHeldRecordsThenClearsTheMarkAndExitsZero) {
  LogStatements();
  Loader& loader = StartLoader();
  Append(eve_,
         EveLine("2024-01-01T10:00:00+0000", "dns") + EveLine("2024-01-01T10:00:01+0000", "dns"));
  ASSERT_TRUE(loader.WaitUntilTaken(eve_)) << "both lines are read and held";
  EXPECT_EQ(admin_->Count("suricata_data"), 0);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::string out = loader.Output();
  size_t got = out.find("Shutdown signal received");
  size_t flushing = out.find("Flushing remaining data before exit...");
  ASSERT_NE(got, std::string::npos) << out;
  ASSERT_NE(flushing, std::string::npos) << out;
  EXPECT_LT(got, flushing);
  EXPECT_EQ(admin_->Count("suricata_data"), 2);
  EXPECT_EQ(EventStatements(), (std::vector<int>{2}));
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "0");
}

TEST_F(PipelineTest, TwoQuickSigintsGiveOneOrderlyShutdown) {
  Loader& loader = StartLoader();
  loader.Signal(SIGINT);
  loader.Signal(SIGINT);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(loader.CountOutput("Shutdown signal received"), 1);
  EXPECT_EQ(loader.CountOutput("Flushing remaining data before exit..."), 1);
}

TEST_F(PipelineTest, SigtermWhileWaitingForTheFileEndsAtOnce) {
  Loader loader;
  ASSERT_TRUE(
      Eventually([&] { return admin_->Count("suricata_json WHERE is_scanning = 1") == 1; }));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(5s), 128 + SIGTERM);
  EXPECT_EQ(loader.Output().find("Shutdown signal received"), std::string::npos);
  EXPECT_EQ(loader.Output().find("Flushing"), std::string::npos);
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "1");
}

TEST_F(PipelineTest, LostTableCostsItsBatchAndTheLoaderGoesOn) {
  Loader& loader = StartLoader();
  admin_->Exec("RENAME TABLE suricata_data TO suricata_data_away");
  for (int i = 0; i < 3; ++i) Append(eve_, EveLine("2024-01-01T10:00:00+0000", "lost"));
  ASSERT_TRUE(loader.WaitForOutput("retry failed, 3 entries lost: ")) << loader.Output();
  EXPECT_EQ(loader.CountOutput("batch insert failed, retrying"), 1);
  admin_->Exec("RENAME TABLE suricata_data_away TO suricata_data");
  for (int i = 0; i < 3; ++i) Append(eve_, EveLine("2024-01-01T10:00:00+0000", "kept"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }));
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'kept'"), 3);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

TEST_F(PipelineTest, OnePoisonedLineCostsOnlyItself) {
  Configure(500, 20);
  Loader& loader = StartLoader();
  std::string lines;
  for (int i = 0; i < 500; ++i) {
    if (i == 137) {
      // An event_type longer than its VARCHAR(255): the server refuses the row.
      lines += EveLine("2024-01-01T10:00:00+0000", std::string(300, 'p'));
    } else {
      lines += EveLine("2024-01-01T10:00:00+0000", "good");
    }
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 499; }))
      << admin_->Count("suricata_data") << loader.Output();
  ASSERT_TRUE(loader.WaitForOutput("retry failed, 1 entries lost: "));
  EXPECT_EQ(loader.CountOutput("entries lost"), 1) << loader.Output();
  EXPECT_EQ(loader.CountOutput("batch insert failed, retrying"), 1);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

TEST_F(PipelineTest, HundredThousandLinesAreStoredExactlyOnce) {
  Configure(500, 20);
  Loader& loader = StartLoader();
  const int kLines = 100000;
  std::string chunk;
  for (int i = 0; i < kLines; ++i) {
    chunk += EveLine("2024-01-01T10:00:00+0000", "bulk", "\"seq\":" + std::to_string(i));
    if (chunk.size() > (1 << 20)) {
      Append(eve_, chunk);
      chunk.clear();
    }
  }
  Append(eve_, chunk);
  // Caught up: every full batch written; the rest waits for the shutdown.
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == kLines; }, 120s))
      << admin_->Count("suricata_data");
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(admin_->Count("suricata_data"), kLines);
  EXPECT_EQ(
      admin_->Scalar("SELECT COUNT(DISTINCT JSON_VALUE(raw_json, '$.seq')) FROM suricata_data"),
      std::to_string(kLines));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The next batch is decoded while the last one is written: with
// suricata_data locked, the first full batch waits in the server, yet the
// lines of the second are read and decoded meanwhile; the flush timer shows
// it, since it stores the alert counts of both batches while no event row
// is in yet. Then both batches and the rest arrive, once each.
TEST_F(LoaderTest, NextBatchIsDecodedWhileTheLastIsWritten) {
  const long long kBatch = 100;
  Configure(kBatch, 1);
  Loader& loader = StartLoader();
  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_data WRITE");
  std::string lines;
  for (int seq = 0; seq < 250; ++seq) {
    lines += AlertLine("2024-01-01T10:00:00+0000", 1 + seq % 5, "piped",
                       "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually(
      [&] { return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") == "200"; }, 30s))
      << admin_->Scalar("SELECT SUM(count) FROM suricata_alert") << "\n"
      << loader.Output();
  EXPECT_EQ(admin_->Count("information_schema.PROCESSLIST WHERE USER = 'loader' AND "
                          "INFO LIKE 'INSERT INTO suricata_data%'"),
            1);
  locker.Exec("UNLOCK TABLES");
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 200; }));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(admin_->Count("suricata_data"), 250);
  EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"), "250");
  EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
}

}  // namespace
}  // namespace e2e
