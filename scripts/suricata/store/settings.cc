/*
 * Loads the loader's settings from the database and makes them fit to use. LoadConfig starts from
 * the built-in defaults and overlays what the two tables hold, passing each numeric column through
 * WholeNumber, which parses strictly rather than guessing. Ranges are not checked during the load:
 * ReplaceUnusableSettings is a separate pass, to be run on the loaded values before they are used.
 */
#include "store/settings.h"

#include <charconv>

#include "util/log.h"

namespace quorvane {

Result<int64_t> WholeNumber(const DbCell& cell, const char* column) {
  if (cell.is_null) {
    return Status::Error(std::string("column ") + column + ": NULL is not a whole number");
  }
  const std::string& t = cell.text;
  const char* p = t.data();
  const char* end = p + t.size();
  bool neg = false;
  if (p != end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
  }
  // from_chars takes a leading "-" but no "+", and no blanks on either side.
  uint64_t magnitude = 0;
  // The sign is already consumed and the target is unsigned, so a second sign as in "+-5" fails
  // here. Parsing stops at the first non-digit: "750 " leaves last short of end and is refused
  // below.
  auto [last, ec] = std::from_chars(p, end, magnitude);
  bool whole = p != end && ec == std::errc() && last == end;
  if (whole && !neg && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(magnitude);
  }
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted only
  // with a minus.
  if (whole && neg && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
    // Subtracting in unsigned arithmetic wraps instead of overflowing, so INT64_MIN, whose
    // magnitude has no positive int64 counterpart, comes out right.
    return static_cast<int64_t>(0 - magnitude);
  }
  return Status::Error(std::string("column ") + column + ": \"" + t +
                       "\" is not a whole number in the signed 64-bit range");
}

Status LoadConfig(Database* db, SuricataConfig* cfg) {
  *cfg = SuricataConfig();
  std::vector<DbCell> row;
  Status s =
      db->QueryRow("SELECT batch_size, alert_flush_time FROM suricata_config LIMIT 1", {}, &row);
  // A missing row is not a failure: the defaults stay and the second table is still read.
  if (!s.ok() && !s.IsNotFound()) return s;
  if (s.ok()) {
    if (row.size() < 2) return Status::Error("suricata_config: expected two columns");
    Result<int64_t> batch = WholeNumber(row[0], "batch_size");
    if (!batch.ok()) return batch.status();
    cfg->BatchSize = *batch;
    Result<int64_t> flush = WholeNumber(row[1], "alert_flush_time");
    if (!flush.ok()) return flush.status();
    cfg->AlertFlushTime = *flush;
  }
  s = db->QueryRow("SELECT current_eve_log FROM suricata_scan LIMIT 1", {}, &row);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  if (row.empty() || row[0].is_null) {
    return Status::Error("column current_eve_log: NULL is not a path");
  }
  cfg->SuricataEvePath = row[0].text;
  return Status::OK();
}

void ReplaceUnusableSettings(SuricataConfig* cfg) {
  const SuricataConfig defaults;
  // An unusable value is replaced by the default, not clamped to the nearest bound: 4682 becomes
  // 500, not 4681. The two settings are judged independently.
  if (cfg->BatchSize < 1 || cfg->BatchSize > kMaxBatchSize) {
    Logf("batch_size %d is outside 1 to %d, using %d", cfg->BatchSize, kMaxBatchSize,
         defaults.BatchSize);
    cfg->BatchSize = defaults.BatchSize;
  }
  if (cfg->AlertFlushTime < 1 || cfg->AlertFlushTime > kMaxAlertFlushTime) {
    Logf("alert_flush_time %d is outside 1 to %d seconds, using %d", cfg->AlertFlushTime,
         kMaxAlertFlushTime, defaults.AlertFlushTime);
    cfg->AlertFlushTime = defaults.AlertFlushTime;
  }
}

}  // namespace quorvane
