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
  AlertFlusher f;
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 0u);
  ASSERT_EQ(db.calls.size(), 3u);
  std::vector<size_t> sizes;
  std::set<uint64_t> seen;
  for (const auto& c : db.calls) {
    sizes.push_back(c.args.size());
    const size_t groups = (c.args.size() - 1) / 8;
    std::string groupsText;
    for (size_t g = 0; g < groups; ++g) groupsText += (g ? "," : "") + std::string("(?, ?, ?, ?, ?, ?, ?, ?)");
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
  AlertFlusher f;
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 0u);
  EXPECT_TRUE(db.calls.empty());

  for (uint64_t sid = 1; sid <= 4; ++sid) Add(&table, sid, 1);
  db.script = {Status::Connection("a"), Status::Connection("b")};  // the first chunk fails twice
  EXPECT_EQ(f.flushAlerts(&table, &db, 3), 3u);
  EXPECT_EQ(db.calls.size(), 3u);  // two attempts, then the next chunk
  MutexLock l(&table.alertsMu);
  EXPECT_TRUE(table.alerts.empty());
}

// A chunk whose link broke after it was sent is looked up by its flush time
// and not sent again when its rows carry it; counts must not be added twice.
TEST(AlertFlusher, ChunkThatMayHaveRunIsNotSentAgainWhenStored) {
  AlertTable table;
  for (uint64_t sid = 1; sid <= 2; ++sid) Add(&table, sid, 1);
  ScriptedDatabase db;
  Status lost_link = Status::Connection("Lost connection to server during query");
  lost_link.MarkMayHaveRun();
  db.script = {lost_link};
  db.answer = [](const ScriptedDatabase::Call&, std::vector<DbCell>* row) {
    *row = {DbCell{false, true, "2"}};
    return Status::OK();
  };
  AlertFlusher f;
  EXPECT_EQ(f.flushAlerts(&table, &db, 10), 0u);
  EXPECT_EQ(db.calls.size(), 1u);
  ASSERT_EQ(db.queries.size(), 1u);
  ASSERT_EQ(db.queries[0].args.size(), 1u);
  EXPECT_EQ(db.queries[0].args[0].time, db.calls[0].args.back().time);
}

}  // namespace
}  // namespace quorvane
