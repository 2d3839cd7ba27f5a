/*
 * Checks how repeated, ignored and drained events show up in an alert table, and how unusual JSON
 * values end up in its fields. The fixture parses JSON text, records it through recordAlert and
 * copies aggregates out under the lock. Each test gets its own fixture and so starts with an empty
 * table.
 */
#include "alerts/alert_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvane {
namespace {

// Parses alert objects; each stays valid until the next Alert call.
class AlertTableTest : public ::testing::Test {
 protected:
  const JsonObject& Alert(const std::string& json) {
    JsonValue root;
    EXPECT_TRUE(reader_.Parse(json, &root) && root.GetObject(&alert_)) << json;
    return alert_;
  }

  // No line end is passed, so recorded_to stays untouched in these tests.
  void Record(uint64_t sid, const std::string& json, const TimePoint& t) {
    recordAlert(&table_, sid, Alert(json), t);
  }

  // Returns a copy, so the caller's checks run without the lock. A missing signature fails the
  // test and yields a zeroed aggregate instead of dereferencing end().
  AlertAgg Get(uint64_t sid) {
    MutexLock lock(&table_.alertsMu);
    auto it = table_.alerts.find(sid);
    EXPECT_NE(it, table_.alerts.end()) << sid;
    return it == table_.alerts.end() ? AlertAgg{} : it->second;
  }

  // What the flusher does with the table.
  void Drain() {
    MutexLock lock(&table_.alertsMu);
    table_.alerts.clear();
  }

  static TimePoint At(int64_t seconds, int32_t offset = 0) {
    TimePoint t;
    t.seconds = seconds;
    t.nanos = 5;
    t.offset_seconds = offset;
    return t;
  }

  AlertTable table_;

 private:
  JsonReader reader_;
  JsonObject alert_;
};

TEST_F(AlertTableTest, FirstEventNamesTheAggregateLastEventDatesIt) {
  Record(42, R"({"signature":"first","category":"Misc","severity":2})", At(200, 3600));
  Record(42, R"({"signature":"second","category":"Other","severity":1})", At(300));
  // Has no category or severity, yet the checks below still expect "Misc" and 2, since only the
  // creating event is read for them.
  Record(42, R"({"signature":"third"})", At(100, -18000));  // earlier, still the last
  ASSERT_EQ(PendingSignatures(&table_), 1u);
  AlertAgg a = Get(42);
  EXPECT_EQ(a.SignatureID, 42u);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.Name, "first");
  EXPECT_EQ(a.Category, "Misc");
  EXPECT_EQ(a.Severity, 2);
  EXPECT_EQ(a.LastSeen, At(100, -18000));
}

// An id of 0 has to be turned away before try_emplace, which would otherwise create an entry under
// key 0 and make the size 1.
TEST_F(AlertTableTest, SignatureZeroChangesNothing) {
  Record(0, R"({"signature":"x"})", At(1));
  EXPECT_EQ(PendingSignatures(&table_), 0u);
}

TEST_F(AlertTableTest, DrainedSignatureStartsAFreshAggregate) {
  Record(7, R"({"signature":"old","severity":3})", At(1));
  Record(7, R"({"signature":"old","severity":3})", At(2));
  Record(8, R"({"signature":"other"})", At(2));
  EXPECT_EQ(PendingSignatures(&table_), 2u);
  Drain();
  EXPECT_EQ(PendingSignatures(&table_), 0u);
  // Name, category and severity all differ from the drained ones, so a leftover would show; the
  // count restarts at 1 instead of reaching 3.
  Record(7, R"({"signature":"new","category":"c","severity":1})", At(3));
  AlertAgg a = Get(7);
  EXPECT_EQ(a.Count, 1);
  EXPECT_EQ(a.Name, "new");
  EXPECT_EQ(a.Category, "c");
  EXPECT_EQ(a.Severity, 1);
  EXPECT_EQ(a.LastSeen, At(3));
}

TEST_F(AlertTableTest, RenderingsAndSeverityOfTheCreatingEvent) {
  // Expected for numbers that do not fit in 64 bits; -2^63 itself fits and gives the same value.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    const char* alert;
    const char* name;
    const char* category;
    int64_t severity;
  } cases[] = {
      {R"({})", "<nil>", "<nil>", 0},
      {R"({"signature":null,"category":null,"severity":null})", "<nil>", "<nil>", 0},
      {R"({"signature":2500000,"category":"","severity":"3"})", "2.5e+06", "", 0},
      {R"({"signature":["a",1],"category":{"b":true,"a":-0},"severity":"high"})", "[a 1]",
       "map[a:-0 b:true]", 0},
      {R"({"signature":-0,"category":-0.0,"severity":-0})", "-0", "-0", 0},
      {R"({"severity":2.7})", "<nil>", "<nil>", 2},
      {R"({"severity":-2.9})", "<nil>", "<nil>", -2},
      {R"({"severity":-0.5})", "<nil>", "<nil>", 0},
      {R"({"severity":9223372036854774784})", "<nil>", "<nil>", 9223372036854774784},  // below 2^63
      {R"({"severity":9223372036854775807})", "<nil>", "<nil>", kMin},   // reads as 2^63
      {R"({"severity":-9223372036854775808})", "<nil>", "<nil>", kMin},  // fits
      {R"({"severity":1e300})", "<nil>", "<nil>", kMin},
      {R"({"severity":-1e300})", "<nil>", "<nil>", kMin},
      {R"({"severity":1,"severity":"1"})", "<nil>", "<nil>", 0},  // the later member counts
  };
  // Ids run from 101, one per case: with a shared id, only the first case would set the fields
  // checked below.
  uint64_t sid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    Record(++sid, c.alert, At(1));
    AlertAgg a = Get(sid);
    EXPECT_EQ(a.Name, c.name);
    EXPECT_EQ(a.Category, c.category);
    EXPECT_EQ(a.Severity, c.severity);
    EXPECT_EQ(a.Count, 1);
  }
}

}  // namespace
}  // namespace quorvane
