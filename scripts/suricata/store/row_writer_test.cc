#include "store/row_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/hold_turns.h"

namespace quorvane {
namespace {

// A server that takes no statement until it is "back", then stores them
// and records the first value of each, from any thread.
class OutageDatabase : public Database {
 public:
  Status Ping() override { return Status::OK(); }
  WriteOutcome Write(std::string_view, std::span<const DbValue> args) override {
    std::lock_guard l(mu_);
    if (!back_) return {Status::Unavailable("gone"), Delivery::kNotSent};
    stored_.push_back(args[0].i64);
    return {};
  }
  Status QueryRow(std::string_view, std::span<const DbValue>, std::vector<DbCell>*) override {
    return NoRow();
  }
  size_t MaxPacketBytes() const override { return 1 << 20; }
  void Close() override {}

  void Back() {
    std::lock_guard l(mu_);
    back_ = true;
  }
  std::vector<int64_t> stored() {
    std::lock_guard l(mu_);
    return stored_;
  }

 private:
  std::mutex mu_;
  bool back_ = false;
  std::vector<int64_t> stored_;
};

const RowStatementShape kShape = {"INSERT INTO t VALUES ", "(?)", "", 1, "retrying",
                                  "%d rows lost: %v",      "rows"};

// Writers held by one outage take turns by key: once the server is back
// their statements are stored in key order, whatever order they began to
// hold in; and once the stop closes, each makes its last try at once.
TEST(RowWriter, HeldWritersTryInKeyOrder) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped while held" : "server back");
    OutageDatabase db;
    StopSignal stop;
    HeldWriters turns;
    const RetryPolicy fast{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 10,
                           std::chrono::seconds(60)};
    std::vector<size_t> lost(3, 0);
    std::vector<std::thread> writers;
    for (int key : {3, 1, 2}) {
      writers.emplace_back([&, key] {
        RowWriter w(kShape, &stop, fast);
        w.SetOrder(&turns, static_cast<uint64_t>(key));
        lost[static_cast<size_t>(key - 1)] = w.Write(
            &db, 1, [key](size_t, std::vector<DbValue>* a) { a->push_back(DbValue::Int(key)); },
            {});
      });
    }
    // Every writer holds: only key 1 keeps trying.
    while (turns.holding() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stop_first) {
      stop.Close();
    } else {
      db.Back();
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(turns.holding(), 0u);
    if (stop_first) {
      EXPECT_EQ(lost, (std::vector<size_t>{1, 1, 1}));
      EXPECT_TRUE(db.stored().empty());
    } else {
      EXPECT_EQ(lost, (std::vector<size_t>{0, 0, 0}));
      EXPECT_EQ(db.stored(), (std::vector<int64_t>{1, 2, 3}));
    }
  }
}

}  // namespace
}  // namespace quorvane
