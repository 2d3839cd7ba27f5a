// What the database code sends and how it settles a statement whose link
// broke, read back from the server: the source lookup's text in the general
// query log, and a cut INSERT that still runs inside a trigger of another
// account when the loader asks what became of it.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

class StoreStatementsTest : public LoaderTest {
 protected:
  void TearDown() override {
    if (admin_ != nullptr && admin_->ok()) admin_->Exec("DROP TRIGGER IF EXISTS qv_slow", true);
    LoaderTest::TearDown();
  }
};

TEST_F(StoreStatementsTest, SourceLookupIsSentAsItsPlainText) {
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  admin_->Exec("SET GLOBAL general_log = 1");
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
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
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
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
  // ss lists the sockets it tore down.
  if (system("ss -K -H dst 127.0.0.1 dport = 3306 2>/dev/null | grep -q .") != 0) {
    GTEST_SKIP() << "ss -K cannot tear down sockets here";
  }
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

}  // namespace
}  // namespace e2e
