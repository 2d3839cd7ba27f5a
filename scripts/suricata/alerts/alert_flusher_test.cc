#include "alerts/alert_flusher.h"

#include <gtest/gtest.h>

#include <set>

#include "support/scripted_database.h"

namespace quorvane {
namespace {

TEST(AlertFlusher, TemplateIsExact) {
  EXPECT_EQ(kAlertUpsertTemplate.size(), 378u);
  const char* lines[] = {
      "",
      "            INSERT INTO suricata_alert",
      "                (signature_id, signature_name, category, severity,",
      "                 count, last_seen, created_at, updated_at)",
      "            VALUES %s",
      "            ON DUPLICATE KEY UPDATE",
      "                last_seen = GREATEST(last_seen, VALUES(last_seen)),",
      "                count = count + VALUES(count),",
      "                updated_at = ?",
      "        ",
  };
  std::string want;
  for (size_t i = 0; i < std::size(lines); ++i) want += (i ? "\n" : "") + std::string(lines[i]);
  EXPECT_EQ(kAlertUpsertTemplate, want);
}

void Add(AlertTable* t, uint64_t sid, int64_t count) {
  MutexLock l(&t->alertsMu);
  AlertAgg& a = t->alerts[sid];
  a.SignatureID = sid;
  a.Name = "sig " + std::to_string(sid);
  a.Category = "cat";
  a.Severity = 2;
  a.Count = count;
  a.LastSeen.seconds = 1700000000;
  a.LastSeen.offset_seconds = -7 * 3600;
}

TEST(AlertFlusher, ChunksOfBatchSizeWithTheFlushTimeLast) {
  AlertTable table;
  for (uint64_t sid = 1; sid <= 7; ++sid) Add(&table, sid, static_cast<int64_t>(sid));
  ScriptedDatabase db;
  AlertFlusher f(nullptr);
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 0u);
  ASSERT_EQ(db.calls.size(), 3u);
  std::vector<size_t> sizes;
  std::set<uint64_t> seen;
  for (const auto& c : db.calls) {
    sizes.push_back(c.args.size());
    const size_t groups = (c.args.size() - 1) / 8;
    std::string groupsText;
    for (size_t g = 0; g < groups; ++g)
      groupsText += (g ? "," : "") + std::string("(?, ?, ?, ?, ?, ?, ?, ?)");
    std::string want(kAlertUpsertTemplate);
    want.replace(want.find("%s"), 2, groupsText);
    EXPECT_EQ(c.sql, want);
    for (size_t g = 0; g < groups; ++g) {
      EXPECT_EQ(c.args[g * 8].kind, DbValue::Kind::kUint64);
      seen.insert(c.args[g * 8].u64);
      EXPECT_EQ(c.args[g * 8 + 4].i64, static_cast<int64_t>(c.args[g * 8].u64));  // Count
      EXPECT_EQ(c.args[g * 8 + 6].time, c.args.back().time);  // created_at = flush time
      EXPECT_EQ(c.args[g * 8 + 7].time, c.args.back().time);  // updated_at = flush time
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 9}));
  EXPECT_EQ(seen.size(), 7u);
  MutexLock l(&table.alertsMu);
  EXPECT_TRUE(table.alerts.empty());
}

TEST(AlertFlusher, EmptyTableSendsNothingAndFailedChunksAreNotPutBack) {
  AlertTable table;
  ScriptedDatabase db;
  AlertFlusher f(nullptr);
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 0u);
  EXPECT_TRUE(db.calls.empty());

  for (uint64_t sid = 1; sid <= 4; ++sid) Add(&table, sid, 1);
  db.script = {Status::Error("a"), Status::Error("b")};  // the first chunk fails twice
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 3u);
  EXPECT_EQ(db.calls.size(), 3u);  // two attempts, then the next chunk
  MutexLock l(&table.alertsMu);
  EXPECT_TRUE(table.alerts.empty());
}

// The size check's split flush: the table is empty once the job is made,
// so later alerts start new aggregates; the job writes only what it took.
TEST(AlertFlusher, DrainForLaterTakesNowAndWritesWhenRun) {
  AlertTable table;
  for (uint64_t sid = 1; sid <= 2; ++sid) Add(&table, sid, 1);
  ScriptedDatabase db;
  AlertFlusher f(nullptr);
  std::function<void()> job = f.DrainForLater(&table, &db, 500);
  EXPECT_EQ(PendingSignatures(&table), 0u);
  EXPECT_TRUE(db.calls.empty());
  Add(&table, 3, 1);
  job();
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(db.calls[0].args.size(), 2 * 8 + 1u);
  EXPECT_EQ(PendingSignatures(&table), 1u);
}

// A chunk whose link broke after it was sent is looked up by its flush time
// and not sent again when its rows carry it; counts must not be added twice.
TEST(AlertFlusher, ChunkThatMayHaveRunIsNotSentAgainWhenStored) {
  AlertTable table;
  for (uint64_t sid = 1; sid <= 2; ++sid) Add(&table, sid, 1);
  ScriptedDatabase db;
  db.script = {WriteOutcome(Status::Unavailable("Lost connection to server during query"),
                            Delivery::kMayHaveRun)};
  db.answer = [](const ScriptedDatabase::Call&, std::vector<DbCell>* row) {
    *row = {DbCell{false, true, "2"}};
    return Status::OK();
  };
  AlertFlusher f(nullptr);
  EXPECT_EQ(f.flushAlerts(&table, &db, 10), 0u);
  EXPECT_EQ(db.calls.size(), 1u);
  ASSERT_EQ(db.queries.size(), 1u);
  // The flush time in the forms a column may keep, then the signatures.
  ASSERT_EQ(db.queries[0].args.size(), 7u);
  EXPECT_EQ(db.queries[0].args[0].time, db.calls[0].args.back().time);
  EXPECT_EQ(db.queries[0].args[3].time.nanos, 0);
  EXPECT_EQ(db.queries[0].args[5].u64, 1u);
  EXPECT_EQ(db.queries[0].args[6].u64, 2u);
}

// Signatures go in ascending order, so that concurrent upserts of the same
// rows lock them in one order.
TEST(AlertFlusher, SignaturesInAscendingOrder) {
  AlertTable table;
  for (uint64_t sid : {907, 3, 55, 12, 1000, 1}) Add(&table, sid, 1);
  ScriptedDatabase db;
  AlertFlusher f(nullptr);
  EXPECT_EQ(f.flushAlerts(&table, &db, 4), 0u);
  std::vector<uint64_t> sent;
  for (const auto& call : db.calls) {
    for (size_t i = 0; i + 1 < call.args.size(); i += 8) sent.push_back(call.args[i].u64);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 3, 12, 55, 907, 1000}));
}

}  // namespace
}  // namespace quorvane
