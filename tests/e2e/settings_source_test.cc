// The settings tables and the source row, seen from outside: what the
// loader logs, which batch size its statements carry, which path it
// registers and follows, and what it does to the row of suricata_json.
#include <signal.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace e2e {
namespace {

// The same text is expected whether suricata_config or suricata_scan could not be used, so it does
// not show which of the two failed.
const char kWarning[] = "Failed to load config from database, reverting to defaults. Error:  ";

class SettingsTest : public LoaderTest {};

// Each case starts from batch size 3, flush time 1 and the path in eve_, then spoils one setting.
// A result of 3 or eve_ means the stored value survived; 500 or the default path means the loader
// fell back. The settings are judged in order: a NULL flush time still leaves a batch size of 1000
// in force, yet the path falls back, while a NULL path leaves the batch size at 3.
TEST_F(SettingsTest, TableOfSettingsCases) {
  // The variable must be set, because a std::string cannot be built from the null pointer getenv
  // returns for a missing name.
  const std::string def = getenv("TESTBED_DEFAULT_EVE");
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // run after the tables were made afresh
    // True where a table is missing or a value cannot be converted, such as NULL or '750 ' with
    // its trailing space. Empty tables and numbers out of range give no warning.
    bool warning;
    long long batch;          // the batch size the statements must show
    // True in every case with a warning, and also when both tables are empty. A number out of
    // range replaces only itself, so the path of suricata_scan stays.
    bool default_path;        // else the path of suricata_scan
    // Used for numbers out of range, which are reported one by one with the value taken instead.
    const char* also_logged;  // a further line, or nullptr
  } cases[] = {
      {"both empty",
       {"DELETE FROM suricata_config", "DELETE FROM suricata_scan"},
       false,
       500,
       true,
       nullptr},
      {"config missing",
       {"RENAME TABLE suricata_config TO suricata_config_away"},
       true,
       500,
       true,
       nullptr},
      {"1000/30, scan missing",
       {"UPDATE suricata_config SET batch_size = 1000, alert_flush_time = 30",
        "RENAME TABLE suricata_scan TO suricata_scan_away"},
       true,
       1000,
       true,
       nullptr},
      {"flush time NULL",
       {"UPDATE suricata_config SET batch_size = 1000, alert_flush_time = NULL"},
       true,
       1000,
       true,
       nullptr},
      {"batch size NULL",
       {"UPDATE suricata_config SET batch_size = NULL"},
       true,
       500,
       true,
       nullptr},
      {"path NULL", {"UPDATE suricata_scan SET current_eve_log = NULL"}, true, 3, true, nullptr},
      {"batch size text 750",
       {"ALTER TABLE suricata_config MODIFY batch_size VARCHAR(16)",
        "UPDATE suricata_config SET batch_size = '750'"},
       false,
       750,
       false,
       nullptr},
      {"batch size text '750 '",
       {"ALTER TABLE suricata_config MODIFY batch_size VARCHAR(16)",
        "UPDATE suricata_config SET batch_size = '750 '"},
       true,
       500,
       true,
       nullptr},
      {"two rows",
       {"INSERT INTO suricata_config (batch_size, alert_flush_time) VALUES (9, 1)"},
       false,
       3,
       false,
       nullptr},
      {"batch size 0",
       {"UPDATE suricata_config SET batch_size = 0"},
       false,
       500,
       false,
       "batch_size 0 is outside 1 to 4681, using 500"},
      {"batch size 100000",
       {"UPDATE suricata_config SET batch_size = 100000"},
       false,
       500,
       false,
       "batch_size 100000 is outside 1 to 4681, using 500"},
      {"flush time 0",
       {"UPDATE suricata_config SET alert_flush_time = 0"},
       false,
       3,
       false,
       "alert_flush_time 0 is outside 1 to 9223372036 seconds, using 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before Configure: it undoes the renamed tables and changed column types of the
    // case before.
    ResetSchema(admin_.get());
    unlink(def.c_str());
    Configure(3, 1);
    for (const auto& sql : c.sql) admin_->Exec(sql);
    const std::string path = c.default_path ? def : eve_;
    unlink(path.c_str());
    Append(path, "");
    {
      Loader loader;
      // A file present at the start is followed from its end, so lines appended before this
      // message could be skipped.
      ASSERT_TRUE(loader.WaitForOutput("Seeked " + path)) << loader.Output();
      EXPECT_EQ(loader.CountOutput(kWarning), c.warning ? 1 : 0) << loader.Output();
      if (c.also_logged != nullptr)
        EXPECT_EQ(loader.CountOutput(c.also_logged), 1) << loader.Output();
      EXPECT_EQ(admin_->Scalar("SELECT path FROM suricata_json"), path);
      // Exactly one batch's worth of lines makes exactly one statement.
      std::string lines;
      for (long long i = 0; i < c.batch; ++i) lines += EveLine("2024-01-01T10:00:00+0000", "dns");
      Append(path, lines);
      ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == c.batch; }, 20s))
          << admin_->Count("suricata_data");
      // The rows of one INSERT share their created_at. With a batch size of 3, 500 lines would
      // need 167 statements, each with a time of its own.
      EXPECT_EQ(admin_->Scalar("SELECT COUNT(DISTINCT created_at) FROM suricata_data"), "1");
      loader.Signal(SIGTERM);
      EXPECT_EQ(loader.WaitExit(), 0);
    }
    // The loader has exited by now, so the file is not taken away from under it.
    unlink(path.c_str());
  }
}

class SourceTest : public LoaderTest {};

// Two rows carry the same path, and the one with the lower id, 42, must be taken. The old dates
// make any write to updated_at visible.
TEST_F(SourceTest, ExistingRowIsReusedAndOnlyItsMarkAndUpdateTimeChange) {
  admin_->Exec(
      "INSERT INTO suricata_json (id, path, is_scanning, created_at, updated_at) VALUES "
      "(42, '" +
      eve_ +
      "', 0, '2020-01-01 00:00:00', '2020-01-01 00:00:00'), "
      "(43, '" +
      eve_ + "', 0, '2020-01-01 00:00:00', '2020-01-01 00:00:00')");
  Loader& loader = StartLoader();
  EXPECT_EQ(admin_->Count("suricata_json"), 2);
  // Row 42 gets the mark and a new updated_at but keeps its created_at; row 43 stays as inserted.
  EXPECT_EQ(
      admin_->Query("SELECT is_scanning, created_at, updated_at > '2021-01-01' FROM "
                    "suricata_json ORDER BY id"),
      (Rows{{"1", "2020-01-01 00:00:00.000000", "1"}, {"0", "2020-01-01 00:00:00.000000", "0"}}));
  for (int i = 0; i < 3; ++i) Append(eve_, EveLine("2024-01-01T10:00:00+0000", "dns"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }));
  EXPECT_EQ(admin_->Count("suricata_data WHERE json_id = 42"), 3);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json WHERE id = 42"), "0");
}

// SIGKILL cannot be caught, so no shutdown code runs to clear the mark. A set mark therefore does
// not prove that a loader is running.
TEST_F(SourceTest, NewPathGetsOneRowAndSigkillLeavesTheMarkSet) {
  // Logging must be on before the loader starts, or its insert into suricata_json would not be
  // recorded.
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  admin_->Exec("SET GLOBAL general_log = 1");
  Loader& loader = StartLoader();
  EXPECT_EQ(admin_->Count("suricata_json"), 1);
  // Setting the mark also moves updated_at, so the table can only show that created_at is not
  // later. Equality has to be read from the logged insert.
  EXPECT_EQ(
      admin_->Scalar("SELECT created_at <= updated_at AND is_scanning = 1 FROM suricata_json"),
      "1");
  // The insert itself wrote created_at equal to updated_at.
  std::string insert = admin_->Scalar(
      "SELECT argument FROM mysql.general_log WHERE command_type = 'Execute' AND argument LIKE "
      "'INSERT INTO suricata_json%'");
  // This separator ends the quoted path, so the text after its four characters begins with the
  // first time.
  size_t a = insert.find("', '");
  ASSERT_NE(a, std::string::npos) << insert;
  std::string times = insert.substr(a + 4);
  size_t b = times.find("', '");
  ASSERT_NE(b, std::string::npos) << insert;
  // b is the length of the first time, and the second starts four characters after its end: for a
  // time of 19 characters, at offset 23.
  EXPECT_EQ(times.substr(0, b), times.substr(b + 4, b)) << insert;
  loader.Signal(SIGKILL);
  loader.WaitExit();
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "1");
}

// Loaders that start at once on a new path agree on one row. Its id comes
// after every id in use, also one that only event rows of a deleted source
// still carry.
TEST_F(SourceTest, LoadersStartingAtOnceOnANewPathShareOneRow) {
  // With a batch size of 1, each loader writes its single line without waiting for more.
  Configure(1, 1);
  Append(eve_, "");
  const int kLoaders = 4;
  for (int trial = 0; trial < 6; ++trial) {
    admin_->Exec("DELETE FROM suricata_json");
    admin_->Exec("DELETE FROM suricata_data");
    admin_->Exec("INSERT INTO suricata_json (id, path) VALUES (7, '/elsewhere.json')");
    // No source row has id 500, but this event row still uses it. The highest id in use is thus
    // 500, not 7, and the new source must get 501.
    admin_->Exec("INSERT INTO suricata_data (json_id, raw_json) VALUES (500, '{}')");
    std::vector<std::unique_ptr<Loader>> loaders;
    // All are started before any is waited for, so that their registrations can overlap.
    for (int k = 0; k < kLoaders; ++k) loaders.push_back(std::make_unique<Loader>());
    for (auto& l : loaders) ASSERT_TRUE(l->WaitForOutput("Seeked")) << l->Output();
    ASSERT_EQ(
        admin_->Query("SELECT id, is_scanning FROM suricata_json WHERE path = '" + eve_ + "'"),
        (Rows{{"501", "1"}}))
        << "trial " << trial;
    Append(eve_, EveLine("2024-01-01T10:00:00+0000", "dns"));
    // Each loader follows the file on its own, so one line gives four rows, all under the shared
    // id.
    ASSERT_TRUE(Eventually([&] {
      return admin_->Count("suricata_data WHERE json_id = 501") == kLoaders;
    })) << admin_->Count("suricata_data");
    for (auto& l : loaders) {
      l->Signal(SIGTERM);
      EXPECT_EQ(l->WaitExit(), 0);
    }
  }
}

// Unlike a missing settings table, which only brings the defaults, a missing source table ends the
// loader with status 1.
TEST_F(SourceTest, MissingSourceTableEndsTheStartWithTheErrorAlone) {
  admin_->Exec("DROP TABLE suricata_json");
  Loader loader;
  EXPECT_EQ(loader.WaitExit(), 1);
  EXPECT_NE(loader.Output().find(" Table 'quorvane.suricata_json' doesn't exist\n"),
            std::string::npos)
      << loader.Output();
}

TEST_F(SourceTest, TableWithoutMarkLogsTheFlagLineAndRunsOn) {
  admin_->Exec("ALTER TABLE suricata_json DROP COLUMN is_scanning");
  Loader& loader = StartLoader();
  // Counted before SIGTERM, since an orderly shutdown writes the mark too and could fail in the
  // same way.
  EXPECT_EQ(loader.CountOutput("failed to update scanning flag: Unknown column 'is_scanning'"), 1)
      << loader.Output();
  // Three lines fill one batch of the fixture's usual size, which shows that events are still
  // stored without the mark.
  for (int i = 0; i < 3; ++i) Append(eve_, EveLine("2024-01-01T10:00:00+0000", "dns"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 3; }));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

}  // namespace
}  // namespace e2e
