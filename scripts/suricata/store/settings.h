// Runtime settings: how many rows one insert carries, how often alert
// aggregates are flushed, and which EVE log is followed. Read once at start
// on the main thread, from the web application's suricata_config and
// suricata_scan tables; built-in defaults stand in for what they don't give.
#ifndef SURICATA_STORE_SETTINGS_H_
#define SURICATA_STORE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/database.h"
#include "store/types.h"
#include "store/value.h"
#include "util/status.h"

namespace quorvane {

struct SuricataConfig {
  int64_t BatchSize = 500;
  int64_t AlertFlushTime = 20;  // seconds
  std::string SuricataEvePath = "/usr/local/var/log/suricata/eve.json";
};

// Values one event row of suricata_data binds, one per column.
inline constexpr size_t kValuesPerEventRow = 14;
// Largest batch whose rows' values stay within what one statement can carry.
inline constexpr int64_t kMaxBatchSize = kMaxValuesPerStatement / kValuesPerEventRow;
// Largest flush period whose nanoseconds fit in a signed 64-bit integer.
inline constexpr int64_t kMaxAlertFlushTime = INT64_MAX / 1000000000;

// Fills *cfg (defaults first) from the two tables, in order. No row keeps
// the defaults. The first failing read ends the load and is returned; what
// was read before it stays in *cfg.
Status LoadConfig(Database* db, SuricataConfig* cfg);

// Replaces a setting the rest of the loader cannot work with (a batch size
// outside 1..kMaxBatchSize, a flush period outside 1..kMaxAlertFlushTime)
// by its default, logging one line that names the setting, the value found
// and the value used.
void ReplaceUnusableSettings(SuricataConfig* cfg);

// A whole number from a column: an integer column, or a text that is a
// decimal integer with an optional sign and nothing else, within int64.
Result<int64_t> WholeNumber(const DbCell& cell, const char* column);

}  // namespace quorvane

#endif  // SURICATA_STORE_SETTINGS_H_
