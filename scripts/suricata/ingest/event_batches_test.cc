#include "ingest/event_batches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "support/scripted_database.h"

namespace quorvane {
namespace {

constexpr EventBatches::Clock::duration kNoWait = std::chrono::hours(1);

SuricataLog Record(const std::string& raw) {
  SuricataLog r;
  r.Json_id = 7;
  r.RawJSON = raw;
  return r;
}

// The raw_json of every row of a recorded event INSERT, in order: the
// records of Record() have no other text.
std::vector<std::string> RawJsons(const ScriptedDatabase::Call& c) { return c.texts; }

// A ScriptedDatabase whose writes wait at a gate until the test opens it,
// so that a test can hold the writer thread inside a statement.
class GatedDatabase : public ScriptedDatabase {
 public:
  WriteOutcome Write(std::string_view sql, std::span<const DbValue> args) override {
    {
      std::unique_lock l(mu_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(l, [&] { return open_; });
    }
    WriteOutcome out = ScriptedDatabase::Write(sql, args);
    std::lock_guard l(mu_);
    ++finished_;
    return out;
  }
  void AwaitEntered(int n) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int finished() {
    std::lock_guard l(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int finished_ = 0;
};

// A record keeps room for its own line, not for the longest line its
// storage held before: above kKeptLineBytes, at most twice what it needs.
TEST(EventBatches, KeptRecordGivesBackTheRoomOfLongerLines) {
  constexpr size_t kBound = EventBatches::kKeptLineBytes;
  const struct {
    size_t line, room;
    bool given_back;
  } cases[] = {
      {600, kBound, false},             // within the bound
      {600, 4 * kBound, true},          // a long line's room
      {3 * kBound, 4 * kBound, false},  // within twice its need
      {kBound, 3 * kBound, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " bytes in " + std::to_string(c.room));
    ScriptedDatabase db;
    EventBatches batches(2, kNoWait, &db, nullptr);
    SuricataLog* slot = batches.Slot();
    slot->RawJSON.reserve(c.room);
    const size_t room = slot->RawJSON.capacity();
    slot->RawJSON.assign(c.line, 'x');
    batches.Keep();
    EXPECT_EQ(slot->RawJSON, std::string(c.line, 'x'));
    if (c.given_back) {
      EXPECT_LE(slot->RawJSON.capacity(), 2 * (c.line + kJsonPadding));
    } else {
      EXPECT_EQ(slot->RawJSON.capacity(), room);
    }
    EXPECT_GE(slot->RawJSON.capacity(), c.line + kJsonPadding);
  }
}

// A batch that is not full is due once its first record has waited; handed
// over then, it is one statement of what it holds, and the next batch's
// wait starts at its own first record.
TEST(EventBatches, NotFullBatchIsDueAfterItsFirstRecordWaited) {
  ScriptedDatabase db;
  EventBatches batches(500, std::chrono::seconds(2), &db, nullptr);
  EXPECT_EQ(batches.Due(), EventBatches::Clock::time_point::max());
  batches.HandOverNow();  // empty: nothing to write
  const auto before = EventBatches::Clock::now();
  *batches.Slot() = Record("a");
  batches.Keep();
  const auto due = batches.Due();
  EXPECT_GE(due, before + std::chrono::seconds(2));
  EXPECT_LE(due, EventBatches::Clock::now() + std::chrono::seconds(2));
  *batches.Slot() = Record("b");
  batches.Keep();
  EXPECT_EQ(batches.Due(), due);  // the first record's wait counts
  batches.HandOverNow();
  EXPECT_EQ(batches.Due(), EventBatches::Clock::time_point::max());
  EXPECT_EQ(batches.held(), 0u);
  batches.AwaitWrites();
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(RawJsons(db.calls[0]), (std::vector<std::string>{"a", "b"}));
  *batches.Slot() = Record("c");
  batches.Keep();
  EXPECT_GT(batches.Due(), due);
}

// Each full batch is one statement of its records in order; a slot that is
// not kept (a dropped line) is refilled by the next line; the shutdown's
// last batch holds what came after the last full one.
TEST(EventBatches, FullBatchesAndTheLastOne) {
  ScriptedDatabase db;
  EventBatches batches(3, kNoWait, &db, nullptr);
  std::vector<bool> handed;
  for (const char* raw : {"a", "dropped", "b", "c", "d", "e", "f", "g"}) {
    *batches.Slot() = Record(raw);
    if (std::string(raw) == "dropped") continue;
    handed.push_back(batches.Keep());
  }
  EXPECT_EQ(handed, std::vector<bool>({false, false, true, false, false, true, false}));
  EXPECT_EQ(batches.held(), 1u);
  batches.AwaitWrites();
  batches.WriteLast();
  EXPECT_EQ(batches.held(), 0u);
  ASSERT_EQ(db.calls.size(), 3u);
  EXPECT_EQ(RawJsons(db.calls[0]), std::vector<std::string>({"a", "b", "c"}));
  EXPECT_EQ(RawJsons(db.calls[1]), std::vector<std::string>({"d", "e", "f"}));
  EXPECT_EQ(RawJsons(db.calls[2]), std::vector<std::string>({"g"}));

  // Nothing held: the last batch sends nothing.
  batches.WriteLast();
  EXPECT_EQ(db.calls.size(), 3u);
}

// A batch is handed over early once its line text passes the budget (here
// 10 bytes, with room for 100 records); reaching it exactly is not enough.
TEST(EventBatches, TextBudgetHandsABatchOverEarly) {
  const struct {
    const char* name;
    std::vector<size_t> lengths;
    std::vector<size_t> statements;  // rows of each full batch
    size_t held;
  } cases[] = {
      {"short lines stay", {4, 4}, {}, 2},
      {"exactly the budget stays", {5, 5}, {}, 2},
      {"one byte past it goes", {5, 6, 1}, {2}, 1},
      {"one long line goes alone", {11, 3, 3, 3, 3}, {1, 4}, 0},
      {"the text count starts again after an early batch", {4, 4, 4, 1}, {3}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db;
    EventBatches batches(100, kNoWait, &db, nullptr);
    batches.SetTextBudgetForTesting(10);
    for (size_t n : c.lengths) {
      *batches.Slot() = Record(std::string(n, 'x'));
      batches.Keep();
    }
    batches.AwaitWrites();
    std::vector<size_t> rows;
    for (const auto& call : db.calls) rows.push_back(call.texts.size());
    EXPECT_EQ(rows, c.statements);
    EXPECT_EQ(batches.held(), c.held);
  }
}

// While the writer is held inside the first batch's statement, the loop
// fills the second batch; handing that one over waits until the first is
// written, so the loop never decodes into a batch being written.
TEST(EventBatches, SecondFullBatchWaitsForTheFirstWrite) {
  GatedDatabase db;
  EventBatches batches(2, kNoWait, &db, nullptr);
  for (const char* raw : {"a", "b"}) {
    *batches.Slot() = Record(raw);
    batches.Keep();
  }
  db.AwaitEntered(1);
  int finished_when_handed = -1;
  std::thread loop([&] {
    for (const char* raw : {"c", "d"}) {
      *batches.Slot() = Record(raw);
      if (batches.Keep()) finished_when_handed = db.finished();
    }
  });
  db.Open();
  loop.join();
  EXPECT_GE(finished_when_handed, 1);
  batches.AwaitWrites();
  ASSERT_EQ(db.calls.size(), 2u);
  EXPECT_EQ(RawJsons(db.calls[1]), std::vector<std::string>({"c", "d"}));
}

// AwaitWrites returns only once the write under way and every job handed
// over after it have run, in the order handed over; the last batch comes
// after them.
TEST(EventBatches, AwaitWritesWaitsForTheWriteUnderWay) {
  GatedDatabase db;
  EventBatches batches(2, kNoWait, &db, nullptr);
  std::vector<std::string> order;  // written by the jobs, read after AwaitWrites
  for (const char* raw : {"a", "b"}) {
    *batches.Slot() = Record(raw);
    batches.Keep();
  }
  batches.HandOver([&] { order.emplace_back("alerts after a, b"); });
  *batches.Slot() = Record("c");
  batches.Keep();
  db.AwaitEntered(1);
  int finished_when_done = -1;
  std::thread shutdown([&] {
    batches.AwaitWrites();
    finished_when_done = db.finished();
    order.emplace_back("awaited");
    batches.WriteLast();
  });
  db.Open();
  shutdown.join();
  EXPECT_EQ(finished_when_done, 1);
  EXPECT_EQ(order, std::vector<std::string>({"alerts after a, b", "awaited"}));
  ASSERT_EQ(db.calls.size(), 2u);
  EXPECT_EQ(RawJsons(db.calls[0]), std::vector<std::string>({"a", "b"}));
  EXPECT_EQ(RawJsons(db.calls[1]), std::vector<std::string>({"c"}));
}

// A server for several lanes at once: each event INSERT waits at the gate
// of its first line's text until the test opens it (or opens every gate),
// and the texts of every statement are recorded in the order they finish.
class LaneDatabase : public Database {
 public:
  Status Ping() override { return Status::OK(); }
  WriteOutcome Write(std::string_view, std::span<const DbValue> args) override {
    std::vector<std::string> texts;
    for (const DbValue& v : args) {
      if (v.kind == DbValue::Kind::kText) texts.emplace_back(v.text);
    }
    std::unique_lock l(mu_);
    ++entered_;
    most_at_once_ = std::max(most_at_once_, entered_ - finished_);
    changed_.notify_all();
    changed_.wait(l, [&] { return all_open_ || open_.contains(texts[0]); });
    ++finished_;
    WriteOutcome out;
    out.insert_id = next_id_;
    next_id_ += static_cast<int64_t>(texts.size());
    done_.push_back(std::move(texts));
    changed_.notify_all();
    return out;
  }
  Status QueryRow(std::string_view, std::span<const DbValue>, std::vector<DbCell>*) override {
    return NoRow();
  }
  size_t MaxPacketBytes() const override { return 64 << 20; }
  void Close() override {}

  void Open(const std::string& first) {
    std::lock_guard l(mu_);
    open_.insert(first);
    changed_.notify_all();
  }
  void OpenAll() {
    std::lock_guard l(mu_);
    all_open_ = true;
    changed_.notify_all();
  }
  void AwaitEntered(int n) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard l(mu_);
    return entered_;
  }
  int finished() {
    std::lock_guard l(mu_);
    return finished_;
  }
  int most_at_once() {
    std::lock_guard l(mu_);
    return most_at_once_;
  }
  // The statements' texts, sorted by their first line.
  std::vector<std::vector<std::string>> statements() {
    std::lock_guard l(mu_);
    std::vector<std::vector<std::string>> s = done_;
    std::sort(s.begin(), s.end());
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> open_;
  bool all_open_ = false;
  int entered_ = 0;
  int finished_ = 0;
  int most_at_once_ = 0;
  int64_t next_id_ = 1;
  std::vector<std::vector<std::string>> done_;
};

void KeepAll(EventBatches* batches, const std::vector<std::string>& raws) {
  for (const std::string& raw : raws) {
    *batches->Slot() = Record(raw);
    batches->Keep();
  }
}

// A first batch of two, stored whole: the server is seen to answer, which
// batches going beside each other wait for.
void Answered(EventBatches* batches, LaneDatabase* db) {
  db->Open("w");
  KeepAll(batches, {"w", "x"});
  batches->AwaitWrites();
}

// Behind, batches go beside the ones in flight, one statement each, up to
// three at once; the fourth waits for the oldest, so the loop never
// decodes into a batch being written. Every batch is stored once, its rows
// in file order.
TEST(EventBatches, BehindUpToThreeStatementsGoBeside) {
  LaneDatabase db;
  EventBatches batches(2, kNoWait, &db, nullptr, nullptr, {}, EventBatches::kCatchUpLanes);
  Answered(&batches, &db);
  int finished_when_handed = -1;
  std::thread loop([&] {
    KeepAll(&batches, {"a", "b", "c", "d", "e", "f", "g"});
    *batches.Slot() = Record("h");
    batches.Keep();  // the fourth batch: waits for a free one
    finished_when_handed = db.finished();
  });
  db.AwaitEntered(4);
  db.Open("c");  // not the oldest: the loop still waits
  db.Open("a");
  loop.join();
  EXPECT_GE(finished_when_handed, 2);
  db.OpenAll();
  batches.AwaitWrites();
  EXPECT_EQ(db.most_at_once(), 3);
  EXPECT_EQ(db.statements(), (std::vector<std::vector<std::string>>{
                                 {"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}, {"w", "x"}}));
}

// Ways a batch handed over while behind still goes alone: after every
// earlier batch is written, as with one lane.
TEST(EventBatches, BehindABatchGoesAloneWhenItMust) {
  const struct {
    const char* name;
    std::vector<std::string> second;  // the first is {"aa", "bb"}
    size_t text_budget;
    int most_at_once;
    bool answered = true;  // a batch was stored whole before
  } cases[] = {
      {"no line shared", {"cc", "dd"}, 64, 2},
      {"a line of the batch in flight", {"cc", "bb"}, 64, 1},
      // Beside each other, batches take a quarter of the text budget.
      {"past the text budget together", {"cc", "dd"}, 31, 1},
      {"within it together", {"cc", "dd"}, 32, 2},
      {"before the server was seen to answer", {"cc", "dd"}, 64, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneDatabase db;
    EventBatches batches(2, kNoWait, &db, nullptr, nullptr, {}, EventBatches::kCatchUpLanes);
    batches.SetTextBudgetForTesting(c.text_budget);
    if (c.answered) Answered(&batches, &db);
    const int before = c.answered ? 1 : 0;
    KeepAll(&batches, {"aa", "bb"});
    db.AwaitEntered(before + 1);
    std::thread loop([&] { KeepAll(&batches, c.second); });
    if (c.most_at_once == 2) {
      db.AwaitEntered(before + 2);  // beside the first, which is still held
      loop.join();
    }
    db.Open("aa");
    if (c.most_at_once == 1) loop.join();  // waited for the first
    db.OpenAll();
    batches.AwaitWrites();
    EXPECT_EQ(db.most_at_once(), c.most_at_once);
    EXPECT_EQ(db.statements().size(), static_cast<size_t>(before + 2));
  }
}

// An alert flush handed over between batches runs after every batch before
// it is written and before any batch after it is sent, behind or not.
TEST(EventBatches, AlertFlushIsABarrierBetweenBatches) {
  LaneDatabase db;
  EventBatches batches(2, kNoWait, &db, nullptr, nullptr, {}, EventBatches::kCatchUpLanes);
  Answered(&batches, &db);
  KeepAll(&batches, {"a", "b"});
  int entered = -1, finished = -1;  // when the flush ran
  batches.HandOver([&] {
    entered = db.entered();
    finished = db.finished();
  });
  KeepAll(&batches, {"c", "d", "e", "f"});
  db.OpenAll();
  batches.AwaitWrites();
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(db.statements().size(), 4u);
}

}  // namespace
}  // namespace quorvane
