/*
 * Folds alert events into one running aggregate per signature id. Whether try_emplace inserted the
 * entry decides if an event also fills in the name, category and severity, or only moves the count
 * and the time.
 */
#include "alerts/alert_table.h"

#include <limits>

#include "alerts/value_render.h"
#include "util/metrics.h"

namespace quorvane {

namespace {

int64_t SeverityOf(const JsonObject& alertData) {
  JsonValue v;
  double x;
  if (!alertData.Find("severity", &v) || !v.GetNumber(&x)) return 0;
  // The truncation fits exactly when -2^63 <= x < 2^63 (false for NaN).
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<int64_t>(x);
  // Out-of-range numbers end here, such as 9223372036854775807, which a double rounds up to 2^63.
  return std::numeric_limits<int64_t>::min();
}

}  // namespace

void recordAlert(AlertTable* table, uint64_t signature_id, const JsonObject& alertData,
                 const TimePoint& event_time, const FilePlace* at) {
  if (signature_id == 0) return;
  MutexLock lock(&table->alertsMu);
  // Set under the same lock as the count below, so a drain cannot take a place whose line is not
  // counted yet.
  if (at != nullptr) table->recorded_to = *at;
  auto [it, created] = table->alerts.try_emplace(signature_id);
  AlertAgg& agg = it->second;
  if (created) {
    agg.SignatureID = signature_id;
    agg.Name = RenderMember(alertData, "signature");
    agg.Category = RenderMember(alertData, "category");
    agg.Severity = SeverityOf(alertData);
    agg.Count = 0;
  }
  agg.Count++;
  agg.LastSeen = event_time;
}

size_t PendingSignatures(AlertTable* table) {
  MutexLock lock(&table->alertsMu);
  Metrics::Get().alert_signatures_pending.Set(static_cast<double>(table->alerts.size()));
  return table->alerts.size();
}

}  // namespace quorvane
