#include "alerts/alert_flusher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_database.h"
#include "support/stderr_capture.h"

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
    std::string groups_text;
    for (size_t g = 0; g < groups; ++g)
      groups_text += (g ? "," : "") + std::string("(?, ?, ?, ?, ?, ?, ?, ?)");
    std::string want(kAlertUpsertTemplate);
    want.replace(want.find("%s"), 2, groups_text);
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

// The size check's flush for the writer thread: one job at a time is asked
// for, and when it runs it drains and writes what the table holds then.
TEST(AlertFlusher, FlushLaterAsksForOneJobAndDrainsWhenRun) {
  AlertTable table;
  for (uint64_t sid = 1; sid <= 2; ++sid) Add(&table, sid, 1);
  ScriptedDatabase db;
  AlertFlusher f(nullptr);
  std::function<void()> job = f.FlushLater(&table, &db, 500);
  ASSERT_TRUE(job);
  EXPECT_FALSE(f.FlushLater(&table, &db, 500));  // one is pending
  EXPECT_TRUE(db.calls.empty());
  Add(&table, 3, 1);
  job();
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(db.calls[0].args.size(), 3 * 8 + 1u);
  EXPECT_EQ(PendingSignatures(&table), 0u);
  EXPECT_TRUE(f.FlushLater(&table, &db, 500));
}

// A chunk whose link broke after it was sent is settled by the counts of
// its signatures, read right before it and again after: each count grown
// by its pending one means stored, none changed means not stored (sent
// again), and any other mix, another writer's work, is reported as of
// unknown fate, never taken as stored.
TEST(AlertFlusher, ChunkThatMayHaveRunIsSettledByItsCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> answers;  // COUNT(*), the list
    size_t calls;
    size_t lost;
    const char* line;
  } cases[] = {
      {"grown by the pending counts: stored", {{"2", "1:10,2:20"}, {"2", "1:12,2:23"}}, 1, 0, ""},
      {"new rows with the pending counts: stored", {{"0", nullptr}, {"2", "1:2,2:3"}}, 1, 0, ""},
      {"unchanged: sent again",
       {{"2", "1:10,2:20"}, {"2", "1:10,2:20"}, {"2", "1:10,2:20"}},
       2,
       0,
       ""},
      {"another writer's count on one signature: unknown fate",
       {{"2", "1:10,2:20"}, {"2", "1:11,2:20"}},
       1,
       2,
       "2 alerts of unknown fate: another writer changed the counts of the same signatures\n"},
      {"stored, and another writer's count beside: unknown fate",
       {{"2", "1:10,2:20"}, {"2", "1:13,2:23"}},
       1,
       2,
       "2 alerts of unknown fate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlertTable table;
    Add(&table, 1, 2);
    Add(&table, 2, 3);
    ScriptedDatabase db;
    db.script = {WriteOutcome(Status::Unavailable("Lost connection to server during query"),
                              Delivery::kMayHaveRun)};
    size_t asked = 0;
    db.answer = [&](const ScriptedDatabase::Call&, std::vector<DbCell>* row) {
      if (asked >= c.answers.size()) return Status::Error("unexpected query");
      const auto& [n, list] = c.answers[asked++];
      *row = {DbCell{false, true, n}, DbCell{list == nullptr, false, list ? list : ""}};
      return Status::OK();
    };
    AlertFlusher f(nullptr);
    StderrCapture cap;
    EXPECT_EQ(f.flushAlerts(&table, &db, 10), c.lost);
    const std::string log = cap.Take();
    EXPECT_EQ(db.calls.size(), c.calls);
    EXPECT_EQ(asked, c.answers.size());
    for (const auto& q : db.queries) {
      // The chunk's signatures, in order.
      ASSERT_EQ(q.args.size(), 2u);
      EXPECT_EQ(q.args[0].u64, 1u);
      EXPECT_EQ(q.args[1].u64, 2u);
    }
    if (*c.line != 0) EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (c.lost == 0) EXPECT_EQ(log.find("lost"), std::string::npos) << log;
  }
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
