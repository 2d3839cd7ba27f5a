#include "ingest/event_batches.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace quorvane
