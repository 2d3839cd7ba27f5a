#include "ingest/batch_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "store/wire_size.h"
#include "support/scripted_database.h"
#include "support/stderr_capture.h"
#include "util/metrics.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

const char kHead[] =
    "INSERT INTO suricata_data\n"
    "        (json_id, created_at, updated_at, interface, timestamp, flow_id, event_type, src_ip, "
    "src_port, dest_ip, dest_port, protocol, signature_id, raw_json)\n"
    "        VALUES ";
const char kGroup[] = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

SuricataLog Record(int n) {
  SuricataLog r;
  r.Json_id = 7;
  r.Interface = {"eth0", true};
  r.Timestamp.seconds = 1700000000 + n;
  r.FlowID = {n, n != 0};
  r.EventType = {"dns", true};
  r.SrcPort = {53, true};
  r.SignatureID = 0;
  r.RawJSON = "{\"n\":" + std::to_string(n) + "}";
  return r;
}

TEST(BatchWriter, StatementTextAndArgumentsInColumnOrder) {
  ScriptedDatabase db;
  BatchWriter w(nullptr);
  std::vector<SuricataLog> batch = {Record(0), Record(1), Record(2)};
  EXPECT_EQ(w.insertBatch(batch, &db), 0u);
  ASSERT_EQ(db.calls.size(), 1u);
  const auto& c = db.calls[0];
  EXPECT_EQ(c.sql, std::string(kHead) + kGroup + "," + kGroup + "," + kGroup);
  ASSERT_EQ(c.args.size(), 42u);
  // The first record's fourteen values come first.
  EXPECT_EQ(c.args[0].kind, DbValue::Kind::kInt64);
  EXPECT_EQ(c.args[0].i64, 7);
  EXPECT_EQ(c.args[4].time.seconds, 1700000000);
  EXPECT_EQ(c.args[5].kind, DbValue::Kind::kNull);     // invalid FlowID
  EXPECT_EQ(c.args[7].kind, DbValue::Kind::kNull);     // invalid SrcIP
  EXPECT_EQ(c.args[12].kind, DbValue::Kind::kUint64);  // signature 0 is 0, not NULL
  EXPECT_EQ(c.args[12].u64, 0u);
  EXPECT_EQ(c.texts.back(), "{\"n\":2}");
  EXPECT_EQ(c.args[14 + 5].i64, 1);
  // One clock reading for every created_at and updated_at of the call.
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(c.args[r * 14 + 1].time, c.args[1].time);
    EXPECT_EQ(c.args[r * 14 + 2].time, c.args[1].time);
  }

  db.calls.clear();
  w.insertBatch(std::vector<SuricataLog>{Record(5)}, &db);
  ASSERT_EQ(db.calls.size(), 1u);
  EXPECT_EQ(db.calls[0].sql, std::string(kHead) + kGroup);
  EXPECT_EQ(db.calls[0].args.size(), 14u);

  db.calls.clear();
  w.insertBatch({}, &db);  // an empty batch sends nothing
  EXPECT_TRUE(db.calls.empty());
}

int Lines(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Waits short enough for a unit test; the rules are the daemon's.
const RetryPolicy kQuick = {std::chrono::milliseconds(1), std::chrono::milliseconds(4), 10,
                            std::chrono::seconds(60)};

WriteOutcome Down() {
  return {Status::Unavailable("Can't connect to server on '127.0.0.1' (111)"), Delivery::kNotSent};
}
WriteOutcome Cut() {
  return {Status::Unavailable("Lost connection to server during query"), Delivery::kMayHaveRun};
}
WriteOutcome Deadlock() {
  return {Status::Transient("Deadlock found when trying to get lock; try restarting transaction")};
}

// Answers the settling questions: the next id before each statement, then
// each count in turn.
void AnswerCounts(ScriptedDatabase* db, const std::vector<Result<uint64_t>>& counts,
                  size_t* asked) {
  db->answer = [counts, asked](const ScriptedDatabase::Call& q, std::vector<DbCell>* row) {
    std::string value = "1001";
    if (q.sql.find("AUTO_INCREMENT") == std::string::npos) {
      if (*asked >= counts.size()) return Status::Error("unexpected query");
      const Result<uint64_t>& r = counts[(*asked)++];
      if (!r.ok()) return r.status();
      value = std::to_string(r.value());
    }
    *row = {DbCell{false, true, value}};
    return Status::OK();
  };
}

// The retry at once; holding while the server cannot be reached; back-off
// on deadlocks; and a statement cut after it was sent is settled by asking
// the server before anything is sent again.
// A sample of the loader's registry as a scrape shows it.
double Scraped(const std::string& sample) {
  const std::string text = RenderPrometheusText(Metrics::Get(), HealthClock::now());
  const std::string key = "\nquorvane_eve_loader_" + sample + " ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

TEST(BatchWriter, RetryRules) {
  std::vector<SuricataLog> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(Record(i + 1));
  std::vector<WriteOutcome> deadlocks(12, Deadlock());
  struct Case {
    const char* name;
    std::vector<WriteOutcome> script;
    std::vector<Result<uint64_t>> counts;  // answers to the settling counts
    size_t calls;
    size_t lost;
    std::vector<std::string> lines;  // each logged exactly once
  } cases[] = {
      {"first fails unsent, retry succeeds", {Down()}, {}, 2, 0, {}},
      {"a failure waiting cannot mend",
       {Down(), Status::Error("INSERT command denied")},
       {},
       2,
       500,
       {"retry failed, 500 entries lost: INSERT command denied\n"}},
      {"the server down for a while: held, then stored",
       {Down(), Down(), Down(), Down()},
       {},
       5,
       0,
       {"database unavailable, holding 500 entries: Can't connect",
        "database available again after "}},
      {"stored after all: not sent again", {Cut()}, {500}, 1, 0, {}},
      {"not stored: sent again", {Cut()}, {0}, 2, 0, {}},
      {"another writer's copy of a line, not the batch: sent again", {Cut()}, {1}, 2, 0, {}},
      {"more of its lines than it holds: another writer's too, unknown fate",
       {Cut()},
       {501},
       1,
       500,
       {"500 entries of unknown fate: another writer stored the same lines meanwhile\n"}},
      {"no answer to the question at first: held until there is",
       {Cut()},
       {Status::Unavailable("Can't connect"), Status::Unavailable("Can't connect"), 500},
       1,
       0,
       {"database unavailable, holding 500 entries"}},
      {"the question refused (no SELECT right): the plain retry",
       {Cut()},
       {Status::Error("SELECT command denied")},
       2,
       0,
       {}},
      {"the retry cut too, and landed", {Cut(), Cut()}, {0, 500}, 2, 0, {}},
      {"deadlocks: tried again", {Deadlock(), Deadlock(), Deadlock()}, {}, 4, 0, {}},
      {"deadlocks that do not end: given up after ten more tries",
       deadlocks,
       {},
       12,
       500,
       {"retry failed, 500 entries lost: Deadlock found"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db;
    db.script = {c.script.begin(), c.script.end()};
    size_t asked = 0;
    AnswerCounts(&db, c.counts, &asked);
    BatchWriter w(nullptr, kQuick);
    const double stored_before = Scraped("rows_stored_total");
    const double lost_before = Scraped("rows_lost_total");
    const double unknown_before = Scraped("rows_unknown_fate_total");
    StderrCapture cap;
    size_t lost = w.insertBatch(batch, &db);
    std::string log = cap.Take();
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(asked, c.counts.size());
    // The metrics say what the lines say; a hold's rows are not held after it.
    const bool unknown = Lines(log, "of unknown fate") > 0;
    EXPECT_EQ(Scraped("rows_stored_total") - stored_before, 500 - c.lost);
    EXPECT_EQ(Scraped("rows_lost_total") - lost_before, unknown ? 0 : c.lost);
    EXPECT_EQ(Scraped("rows_unknown_fate_total") - unknown_before, unknown ? c.lost : 0);
    EXPECT_EQ(Scraped("rows_held"), 0);
    if (c.lost == 0) EXPECT_EQ(Scraped("database_up"), 1);
    ASSERT_EQ(db.calls.size(), c.calls);
    for (const ScriptedDatabase::Call& call : db.calls) {
      // Every attempt sends the very same text and values.
      EXPECT_EQ(call.sql, db.calls[0].sql);
      EXPECT_EQ(call.args[1].time, db.calls[0].args[1].time);
    }
    for (const ScriptedDatabase::Call& q : db.queries) {
      if (q.sql.find("AUTO_INCREMENT") != std::string::npos) continue;
      // Every line of the batch, by its source, among the rows from the
      // next id read right before the statement on.
      ASSERT_EQ(q.args.size(), 4u + 500u);
      EXPECT_EQ(q.args[0].i64, 1000);
      EXPECT_EQ(q.args[1].i64, 7);
      EXPECT_EQ(q.args[4].text, "{\"n\":1}");
      EXPECT_EQ(q.args.back().text, "{\"n\":500}");
    }
    // A cut statement found stored was not retried, and says nothing.
    EXPECT_EQ(Lines(log, "batch insert failed, retrying\n"), c.calls > 1 ? 1 : 0) << log;
    for (const std::string& line : c.lines) EXPECT_EQ(Lines(log, line), 1) << line << "\n" << log;
    if (c.lost == 0) EXPECT_EQ(Lines(log, "lost"), 0) << log;
  }
}

// A stop ends a hold: one last try, then the rows are given up with their
// true count, or, when the server took the statement and cannot be asked
// what became of it, reported apart as of unknown fate.
TEST(BatchWriter, StopEndsAHold) {
  std::vector<SuricataLog> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(Record(i + 1));
  struct Case {
    const char* name;
    WriteOutcome first;
    const char* line;
  } cases[] = {
      {"the server down", Down(), "retry failed, 50 entries lost: Can't connect"},
      {"cut, and the server down since", Cut(), "50 entries of unknown fate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db;
    std::atomic<size_t> tries{0};  // statements and questions
    bool first = true;
    db.refuse = [&](const ScriptedDatabase::Call&) {
      ++tries;
      return std::exchange(first, false) ? c.first : Down();
    };
    // The next id before each statement is read; the question after a
    // cut finds the server gone.
    db.answer = [&](const ScriptedDatabase::Call& q, std::vector<DbCell>* row) {
      if (q.sql.find("AUTO_INCREMENT") != std::string::npos) {
        *row = {DbCell{false, true, "1001"}};
        return Status::OK();
      }
      ++tries;
      return Status::Unavailable("Can't connect");
    };
    StopSignal stop;
    BatchWriter w(&stop, kQuick);
    StderrCapture cap;
    std::thread stopper([&] {
      // Stop once the writer has been waiting a while.
      while (tries.load() < 5) std::this_thread::sleep_for(1ms);
      stop.Close();
    });
    size_t lost = w.insertBatch(batch, &db);
    stopper.join();
    std::string log = cap.Take();
    EXPECT_EQ(lost, 50u);
    EXPECT_EQ(Lines(log, "database unavailable, holding 50 entries"), 1) << log;
    EXPECT_EQ(Lines(log, c.line), 1) << log;

    // Stopped already: the retry at once is the last try.
    db.calls.clear();
    StderrCapture again;
    EXPECT_EQ(w.insertBatch(batch, &db), 50u);
    EXPECT_EQ(db.calls.size(), 2u);
    EXPECT_EQ(Lines(again.Take(), "retry failed, 50 entries lost: Can't connect"), 1);
  }
}

TEST(BatchWriter, RefusedRowsAreIsolatedAndOnlyTheyAreLost) {
  std::vector<SuricataLog> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(Record(i + 1));
  batch[137].RawJSON = "poison";
  batch[400].RawJSON = "poison";
  ScriptedDatabase db;
  size_t stored = 0;
  db.refuse = [&](const ScriptedDatabase::Call& c) {
    for (const auto& t : c.texts) {
      if (t == "poison") return Status::InvalidData("Incorrect string value");
    }
    stored += c.args.size() / 14;
    return Status::OK();
  };
  BatchWriter w(nullptr);
  StderrCapture cap;
  EXPECT_EQ(w.insertBatch(batch, &db), 2u);
  std::string log = cap.Take();
  EXPECT_EQ(stored, 498u);
  EXPECT_EQ(Lines(log, "batch insert failed, retrying\n"), 1) << log;
  EXPECT_EQ(Lines(log, "retry failed, 1 entries lost: Incorrect string value\n"), 2) << log;
  EXPECT_LT(db.calls.size(), 40u);
}

TEST(BatchWriter, BatchLargerThanThePacketLimitIsCutBeforeSending) {
  std::vector<SuricataLog> batch;
  for (int i = 0; i < 10; ++i) {
    batch.push_back(Record(i + 1));
    batch.back().RawJSON.assign(1000, 'x');
  }
  ScriptedDatabase db;
  db.max_packet = 3500;  // room for three rows of ~1.1 KB
  BatchWriter w(nullptr);
  StderrCapture cap;
  EXPECT_EQ(w.insertBatch(batch, &db), 0u);
  EXPECT_EQ(cap.Take(), "");
  size_t rows = 0;
  for (const auto& c : db.calls) {
    EXPECT_LE(ExecutePacketBytes(c.args), db.max_packet);
    rows += c.args.size() / 14;
  }
  EXPECT_EQ(rows, 10u);
  EXPECT_GT(db.calls.size(), 3u);
}

}  // namespace
}  // namespace quorvane
