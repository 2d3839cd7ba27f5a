// Settings columns of every type the web application could give them, with
// awkward values: the loader never crashes; it logs the config warning or
// the out-of-range line and runs with the defaults, or with the value when
// the value converts to a whole number.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

const char kWarning[] = "Failed to load config from database, reverting to defaults. Error:  ";

class FaultsSettingsTest : public LoaderTest {};

TEST_F(FaultsSettingsTest, EveryColumnTypeAndAwkwardValues) {
  struct Case {
    const char* column_type;  // "column TYPE" for ALTER ... MODIFY
    const char* value;        // SQL literal
    bool warning;
    long long batch;          // the batch size the loader must run with
    const char* also_logged;  // a further line, or nullptr
  } cases[] = {
      {"batch_size VARCHAR(32)", "'12abc'", true, 500, "\"12abc\" is not a whole number"},
      {"batch_size VARCHAR(32)", "'-9223372036854775808'", false, 500,
       "batch_size -9223372036854775808 is outside 1 to 4681, using 500"},
      {"batch_size DOUBLE", "1e3", false, 1000, nullptr},
      {"batch_size DOUBLE", "2.5", true, 500, nullptr},
      {"batch_size DOUBLE", "-1e300", true, 500, nullptr},
      {"batch_size DECIMAL(20,0)", "12", false, 12, nullptr},
      {"batch_size DECIMAL(10,2)", "7", true, 500, "\"7.00\" is not a whole number"},
      {"batch_size BIGINT UNSIGNED", "18446744073709551615", true, 500, nullptr},
      {"batch_size BIGINT UNSIGNED", "7", false, 7, nullptr},
      {"batch_size DATETIME", "'2024-01-01'", true, 500, "\"2024-01-01 00:00:00\""},
      {"batch_size BLOB", "0x00", true, 500, nullptr},
      {"batch_size BLOB", "'9'", false, 9, nullptr},
      // The batch size is read before the failing flush period and stays.
      {"alert_flush_time DOUBLE", "1e300", true, 3, nullptr},
      {"alert_flush_time BIGINT UNSIGNED", "9223372036854775807", false, 3,
       "alert_flush_time 9223372036854775807 is outside 1 to 9223372036 seconds, using 20"},
      {"alert_flush_time DATETIME", "'2024-01-01'", true, 3, nullptr},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.column_type) + " = " + c.value;
    SCOPED_TRACE(name);
    ResetSchema(admin_.get());
    Configure(3, 1);
    const std::string column =
        std::string(c.column_type).substr(0, std::string(c.column_type).find(' '));
    // Emptied first: the old value need not convert to the new type.
    admin_->Exec("UPDATE suricata_config SET " + column + " = NULL");
    admin_->Exec(std::string("ALTER TABLE suricata_config MODIFY ") + c.column_type);
    admin_->Exec("UPDATE suricata_config SET " + column + " = " + c.value);
    // A failed read ends the load before the path is read: the default.
    const std::string path = c.warning ? getenv("TESTBED_DEFAULT_EVE") : eve_;
    unlink(path.c_str());
    Append(path, "");
    Loader loader;
    ASSERT_TRUE(loader.WaitForOutput("Seeked " + path)) << loader.Output();
    EXPECT_EQ(loader.CountOutput(kWarning), c.warning ? 1 : 0) << loader.Output();
    if (c.also_logged != nullptr)
      EXPECT_EQ(loader.CountOutput(c.also_logged), 1) << loader.Output();
    // One line short of a batch stays held; the next makes the statement.
    std::string lines;
    for (long long i = 0; i + 1 < c.batch; ++i) lines += EveLine("2024-01-01T10:00:00+0000", "dns");
    Append(path, lines);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(admin_->Count("suricata_data"), 0);
    Append(path, EveLine("2024-01-01T10:00:00+0000", "dns"));
    EXPECT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == c.batch; }, 10s))
        << admin_->Count("suricata_data");
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
    unlink(path.c_str());
  }
}

// A path that is a NUL byte (a BLOB column): registered as it is; as a
// file name it is empty and never examinable, so the loader waits for it,
// silently and for ever.
TEST_F(FaultsSettingsTest, PathWithANulByteIsWaitedFor) {
  admin_->Exec("ALTER TABLE suricata_scan MODIFY current_eve_log BLOB");
  admin_->Exec("UPDATE suricata_scan SET current_eve_log = 0x00");
  Loader loader;
  ASSERT_TRUE(
      Eventually([&] { return admin_->Count("suricata_json WHERE is_scanning = 1") == 1; }));
  EXPECT_EQ(admin_->Scalar("SELECT HEX(path) FROM suricata_json"), "00");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(loader.Running());
  EXPECT_EQ(loader.CountOutput(kWarning), 0) << loader.Output();
  EXPECT_EQ(loader.Output(), "");
  loader.Signal(SIGTERM);  // still in the start-up: the default effect
  EXPECT_EQ(loader.WaitExit(), 128 + SIGTERM);
}

}  // namespace
}  // namespace e2e
