#include "alerts/alert_flusher.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/metrics.h"
#include "util/time_point.h"

namespace quorvane {

const std::string_view kAlertUpsertTemplate =
    "\n"
    "            INSERT INTO suricata_alert\n"
    "                (signature_id, signature_name, category, severity,\n"
    "                 count, last_seen, created_at, updated_at)\n"
    "            VALUES %s\n"
    "            ON DUPLICATE KEY UPDATE\n"
    "                last_seen = GREATEST(last_seen, VALUES(last_seen)),\n"
    "                count = count + VALUES(count),\n"
    "                updated_at = ?\n"
    "        ";

namespace {

// Values of one row: signature_id, signature_name, category, severity,
// count, last_seen, created_at, updated_at.
constexpr size_t kAlertValues = 8;

constexpr size_t kCount = 4;

// The counts of a chunk's signatures, as "COUNT(*)" and "id:count,..." in
// ascending id order. group_concat_max_len (1 MiB by default in MariaDB)
// holds some 30,000 signatures; a shorter one shows as a count mismatch.
std::string CountsQuery(size_t signatures) {
  std::string sql =
      "SELECT COUNT(*), GROUP_CONCAT(signature_id, ':', count ORDER BY signature_id "
      "SEPARATOR ',') FROM suricata_alert WHERE signature_id IN (";
  for (size_t i = 0; i < signatures; ++i) sql += i == 0 ? "?" : ", ?";
  return sql + ")";
}

std::vector<DbValue> Signatures(std::span<const DbValue> rows) {
  std::vector<DbValue> sids;
  for (size_t i = 0; i < rows.size(); i += kAlertValues) sids.push_back(rows[i]);
  return sids;
}

// Parses what CountsQuery read into signature id -> count.
Result<std::map<uint64_t, int64_t>> ParseCounts(const std::vector<DbCell>& cells) {
  std::map<uint64_t, int64_t> counts;
  if (cells.size() != 2) return Status::Error("the count query gave no counts");
  const std::string& list = cells[1].text;
  for (size_t at = 0; !cells[1].is_null && at < list.size();) {
    size_t colon = list.find(':', at);
    size_t end = std::min(list.find(',', at), list.size());
    if (colon == std::string::npos || colon > end) return Status::Error("unreadable counts");
    uint64_t sid = 0;
    int64_t count = 0;
    auto [p1, e1] = std::from_chars(list.data() + at, list.data() + colon, sid);
    auto [p2, e2] = std::from_chars(list.data() + colon + 1, list.data() + end, count);
    if (e1 != std::errc() || e2 != std::errc() || p1 != list.data() + colon ||
        p2 != list.data() + end) {
      return Status::Error("unreadable counts");
    }
    counts[sid] = count;
    at = end + 1;
  }
  if (std::to_string(counts.size()) != cells[0].text) {
    return Status::Error("the counts of the signatures were cut short (group_concat_max_len)");
  }
  return counts;
}

// Right before an upsert: the counts of its signatures.
Status CountsBefore(Database* db, std::span<const DbValue> rows, std::vector<DbCell>* before) {
  const size_t n = rows.size() / kAlertValues;
  const std::vector<DbValue> sids = Signatures(rows);
  Status s = db->QueryRow(CountsQuery(n), sids, before);
  if (s.ok()) s = ParseCounts(*before).status();
  return s;
}

// Whether an upsert chunk that may have run is stored: it added its
// pending count to every one of its signatures (a new row holds just
// that), so each count is then the count read right before it plus the
// pending one; untouched, each count is as it was. Any other mix means
// another writer changed the same signatures meanwhile, and nothing can
// tell whether this chunk's counts are among them.
SettleOutcome SettleAlerts(Database* db, std::span<const DbValue> rows, const WriteMark& mark) {
  if (mark.before.empty()) {
    return SettleOutcome::Unknown(Status::Error("no counts were read before the upsert"));
  }
  Result<std::map<uint64_t, int64_t>> before = ParseCounts(mark.before);
  if (!before.ok()) return SettleOutcome::Unknown(before.status());
  std::vector<DbCell> cells;
  const std::vector<DbValue> sids = Signatures(rows);
  Status s = db->QueryRow(CountsQuery(sids.size()), sids, &cells);
  if (!s.ok()) return SettleOutcome::Unknown(s);
  Result<std::map<uint64_t, int64_t>> after = ParseCounts(cells);
  if (!after.ok()) return SettleOutcome::Unknown(after.status());
  bool added = true, untouched = true;
  for (size_t i = 0; i < rows.size(); i += kAlertValues) {
    const uint64_t sid = rows[i].u64;
    const int64_t was = before->contains(sid) ? before->at(sid) : 0;
    const int64_t is = after->contains(sid) ? after->at(sid) : 0;
    added = added && is == was + rows[i + kCount].i64;
    untouched = untouched && is == was && before->contains(sid) == after->contains(sid);
  }
  if (added && !untouched) return SettleOutcome::Stored();
  if (untouched) return SettleOutcome::NotStored();
  return SettleOutcome::Undecided("another writer changed the counts of the same signatures");
}

RowStatementShape UpsertShape() {
  const size_t at = kAlertUpsertTemplate.find("%s");
  return RowStatementShape{
      kAlertUpsertTemplate.substr(0, at),
      "(?, ?, ?, ?, ?, ?, ?, ?)",
      kAlertUpsertTemplate.substr(at + 2),
      kAlertValues,
      "alert flush failed, retrying",
      "retry failed, %d alerts lost: %v",
      "alerts",
      SettleAlerts,
      CountsBefore,
  };
}

}  // namespace

// Tells the journal what each attempt sends, with the counts read right
// before it, and when a chunk's fate is decided.
class AlertFlusher::Observer final : public RowWriteObserver {
 public:
  explicit Observer(AlertJournal* journal) : journal_(journal) {}
  void Sending(std::span<const DbValue> rows, const WriteMark& mark) override {
    Result<std::map<uint64_t, int64_t>> before = ParseCounts(mark.before);
    chunk_.clear();
    for (size_t i = 0; i < rows.size(); i += kAlertValues) {
      const uint64_t sid = rows[i].u64;
      int64_t was = 0;
      if (before.ok() && before->contains(sid)) was = before->at(sid);
      chunk_.push_back({sid, was, rows[i + kCount].i64});
    }
    journal_->Sending(chunk_);
  }
  void Decided(std::span<const DbValue>) override { journal_->Decided(); }

 private:
  AlertJournal* const journal_;
  std::vector<SignatureCount> chunk_;
};

AlertFlusher::AlertFlusher(StopSignal* stop, RetryPolicy policy, AlertJournal* journal)
    : journal_(journal),
      observer_(journal == nullptr ? nullptr : std::make_unique<Observer>(journal)),
      writer_(UpsertShape(), stop, policy) {
  writer_.SetObserver(observer_.get());
}

AlertFlusher::~AlertFlusher() = default;

std::vector<AlertAgg> DrainAlerts(AlertTable* table, FilePlace* to) {
  std::vector<AlertAgg> drained;
  MutexLock l(&table->alertsMu);
  drained.reserve(table->alerts.size());
  for (auto& [id, agg] : table->alerts) drained.push_back(std::move(agg));
  table->alerts.clear();
  Metrics::Get().alert_signatures_pending.Set(0);
  if (to != nullptr) *to = table->recorded_to;
  return drained;
}

size_t AlertFlusher::flushAlerts(AlertTable* table, Database* db, int64_t batchsize) {
  MutexLock writing(&table->write_mu);
  FilePlace drained_to;
  std::vector<AlertAgg> drained = DrainAlerts(table, &drained_to);
  if (drained.empty()) return 0;
  if (journal_ != nullptr) journal_->FlushBegins(drained_to);
  const size_t lost = WriteDrained(table, std::move(drained), db, batchsize);
  if (journal_ != nullptr) journal_->FlushEnded();
  return lost;
}

std::function<void()> AlertFlusher::FlushLater(AlertTable* table, Database* db, int64_t batchsize) {
  if (later_pending_.exchange(true)) return {};
  return [this, table, db, batchsize] {
    later_pending_ = false;  // alerts recorded from here on may ask again
    flushAlerts(table, db, batchsize);
  };
}

size_t AlertFlusher::WriteDrained([[maybe_unused]] AlertTable* table, std::vector<AlertAgg> drained,
                                  Database* db, int64_t batchsize) {
  // Upserts that meet the same rows lock them in one order, so concurrent
  // flushes (of this loader or another's) queue instead of deadlocking.
  std::sort(drained.begin(), drained.end(),
            [](const AlertAgg& a, const AlertAgg& b) { return a.SignatureID < b.SignatureID; });
  const size_t step = static_cast<size_t>(std::max<int64_t>(batchsize, 1));
  size_t lost = 0;
  for (size_t i = 0; i < drained.size(); i += step) {
    const size_t end = std::min(i + step, drained.size());
    const TimePoint flushed = NowUtc();
    const DbValue trailing[] = {DbValue::Time(flushed)};
    const size_t chunk_lost = writer_.Write(
        db, end - i,
        [&](size_t j, std::vector<DbValue>* args) {
          const AlertAgg& a = drained[i + j];
          args->push_back(DbValue::Uint(a.SignatureID));
          args->push_back(DbValue::Text(a.Name));
          args->push_back(DbValue::Text(a.Category));
          args->push_back(DbValue::Int(a.Severity));
          args->push_back(DbValue::Int(a.Count));
          args->push_back(DbValue::Time(a.LastSeen));
          args->push_back(DbValue::Time(flushed));
          args->push_back(DbValue::Time(flushed));
        },
        trailing);
    // Which signatures a partial loss took is not known: only a chunk
    // stored whole counts as merged.
    if (chunk_lost == 0) {
      uint64_t merged = 0;
      for (size_t j = i; j < end; ++j) merged += static_cast<uint64_t>(drained[j].Count);
      Metrics::Get().alert_counts_merged.Add(merged);
    }
    lost += chunk_lost;
  }
  return lost;
}

}  // namespace quorvane
