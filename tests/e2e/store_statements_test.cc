// What the database code sends and how it settles a statement whose link
// broke, read back from the server: the source lookup's text in the general
// query log; a cut INSERT that still runs inside a trigger of another
// account when the loader asks what became of it; and cut statements that
// never ran while another writer touched the same rows, which must be sent
// again or reported, never taken as stored.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

class StoreStatementsTest : public LoaderTest {
 protected:
  // Tears down the loader's links to the server; false when ss cannot.
  static bool CutLinks() {
    // ss lists the sockets it tore down.
    return system("ss -K -H dst 127.0.0.1 dport = 3306 2>/dev/null | grep -q .") == 0;
  }
  // The id of the loader's connection running a statement that begins
  // with `text`, once there is one.
  std::string RunningStatement(const std::string& text) {
    std::string id;
    Eventually([&] {
      id = admin_->Scalar(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'loader' AND "
          "TRIM(INFO) LIKE '" +
          text + "%'");
      return !id.empty() && id != "NULL";
    });
    return id;
  }

  void TearDown() override {
    if (admin_ != nullptr && admin_->ok()) admin_->Exec("DROP TRIGGER IF EXISTS qv_slow", true);
    LoaderTest::TearDown();
  }
};

TEST_F(StoreStatementsTest, SourceLookupIsSentAsItsPlainText) {
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  admin_->Exec("SET GLOBAL general_log = 1");
  Loader& loader = StartLoader();
  // A prepared statement is logged with its "?" when prepared.
  EXPECT_EQ(admin_->Query("SELECT argument FROM mysql.general_log WHERE command_type = 'Prepare' "
                          "AND argument LIKE 'SELECT id FROM suricata_json%'"),
            (Rows{{"SELECT id FROM suricata_json WHERE path = ?"}}));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

// The INSERT of a batch runs for seconds in a trigger whose DEFINER is
// root, so the process list shows root, not the loader, as its user; the
// loader's link to the server is torn down meanwhile (ss -K), and the
// server goes on to commit the statement. The loader must wait for the
// statement to end before it looks for its rows, and store each line once.
TEST_F(StoreStatementsTest, CutInsertInsideAnotherAccountsTriggerIsStoredOnce) {
  Configure(3, 20);
  Loader& loader = StartLoader();
  admin_->Exec(
      "CREATE DEFINER = 'root'@'localhost' TRIGGER qv_slow BEFORE INSERT ON suricata_data "
      "FOR EACH ROW SET NEW.interface = IF(SLEEP(1) = 0, NEW.interface, NEW.interface)");
  std::string lines;
  for (int seq = 0; seq < 3; ++seq) {
    lines += EveLine("2024-01-01T10:00:00+0000", "dns", "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually([&] {
    return admin_->Count(
               "information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO suricata_data%'") > 0;
  }));
  if (!CutLinks()) GTEST_SKIP() << "ss -K cannot tear down sockets here";
  // Waits for the statement (and a resent one) to end.
  admin_->Exec("DROP TRIGGER qv_slow");
  // A later batch is written only once the cut one is settled.
  lines.clear();
  for (int seq = 3; seq < 6; ++seq) {
    lines += EveLine("2024-01-01T10:00:00+0000", "dns", "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 6; })) << loader.Output();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::map<long long, int> want;
  for (long long seq = 0; seq < 6; ++seq) want[seq] = 1;
  EXPECT_EQ(StoredSeqs(admin_.get()), want) << loader.Output();
  EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
}

// An alert upsert waits for a row lock of another writer, its link is
// torn down, and it is killed before it ran; meanwhile that writer adds to
// the same signature's count and stamps it. The loader must not take the
// chunk as stored: it sends it again or says its fate is unknown.
TEST_F(StoreStatementsTest, CutUpsertThatNeverRanBesideAnotherWriterIsNeverTakenAsStored) {
  Configure(100, 1);
  Loader& loader = StartLoader();
  Append(eve_, AlertLine("2024-01-01T10:00:00+0000", 1, "sig") +
                   AlertLine("2024-01-01T10:00:01+0000", 1, "sig"));
  ASSERT_TRUE(Eventually([&] { return admin_->Scalar("SELECT count FROM suricata_alert") == "2"; }))
      << loader.Output();
  Admin other;
  ASSERT_TRUE(other.ok()) << other.last_error();
  other.Exec("BEGIN");
  other.Query("SELECT count FROM suricata_alert WHERE signature_id = 1 FOR UPDATE");
  std::string lines;
  for (int i = 0; i < 3; ++i) lines += AlertLine("2024-01-01T10:00:02+0000", 1, "sig");
  Append(eve_, lines);
  const std::string id = RunningStatement("INSERT INTO suricata_alert");
  ASSERT_FALSE(id.empty()) << loader.Output();
  if (!CutLinks()) {
    other.Exec("ROLLBACK");
    GTEST_SKIP() << "ss -K cannot tear down sockets here";
  }
  other.Exec(
      "UPDATE suricata_alert SET count = count + 5, updated_at = UTC_TIMESTAMP() "
      "WHERE signature_id = 1");
  admin_->Exec("KILL QUERY " + id, true);
  other.Exec("COMMIT");
  // Sent again (2 + 5 + 3), or its one aggregate reported: never 7
  // without a line.
  ASSERT_TRUE(Eventually([&] {
    return admin_->Scalar("SELECT count FROM suricata_alert") == "10" ||
           loader.CountOutput("1 alerts of unknown fate") == 1;
  })) << admin_->Scalar("SELECT count FROM suricata_alert")
      << "\n"
      << loader.Output();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  const std::string count = admin_->Scalar("SELECT count FROM suricata_alert");
  if (count == "10") {
    EXPECT_EQ(loader.CountOutput("unknown fate"), 0) << loader.Output();
  } else {
    EXPECT_EQ(count, "7");
    EXPECT_EQ(loader.CountOutput("1 alerts of unknown fate"), 1) << loader.Output();
  }
  std::printf("[ figures  ] cut upsert beside another writer: count %s\n", count.c_str());
}

// An event INSERT waits behind another writer's gap lock, its link is torn
// down, and it is killed before it ran; meanwhile that writer stores a
// byte-identical copy of the batch's last line. The batch must be sent
// again: each of its lines once, the copy beside.
TEST_F(StoreStatementsTest, CutInsertThatNeverRanBesideACopyOfItsLastLineIsSentAgain) {
  Configure(3, 20);
  Loader& loader = StartLoader();
  Admin other;
  ASSERT_TRUE(other.ok()) << other.last_error();
  other.Exec("BEGIN");
  // Locks the gap above the newest row: the loader's insert waits.
  other.Query("SELECT id FROM suricata_data WHERE id > 0 FOR UPDATE");
  std::vector<std::string> lines;
  for (int seq = 0; seq < 3; ++seq) {
    lines.push_back(EveLine("2024-01-01T10:00:00+0000", "dns", "\"seq\":" + std::to_string(seq)));
  }
  Append(eve_, lines[0] + lines[1] + lines[2]);
  const std::string id = RunningStatement("INSERT INTO suricata_data");
  ASSERT_FALSE(id.empty()) << loader.Output();
  if (!CutLinks()) {
    other.Exec("ROLLBACK");
    GTEST_SKIP() << "ss -K cannot tear down sockets here";
  }
  const std::string source = admin_->Scalar("SELECT id FROM suricata_json");
  std::string last = lines[2].substr(0, lines[2].size() - 1);  // without its line feed
  other.Exec(
      "INSERT INTO suricata_data (json_id, created_at, updated_at, timestamp, "
      "signature_id, raw_json) VALUES (" +
      source + ", UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), 0, '" + last + "')");
  admin_->Exec("KILL QUERY " + id, true);
  other.Exec("COMMIT");
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 4; })) << loader.Output();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(StoredSeqs(admin_.get()), (std::map<long long, int>{{0, 1}, {1, 1}, {2, 2}}))
      << loader.Output();
  EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
}

}  // namespace
}  // namespace e2e
