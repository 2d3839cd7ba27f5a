#include "ingest/batch_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/scripted_database.h"

namespace quorvane {
namespace {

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
  BatchWriter w;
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
  EXPECT_EQ(c.args[5].kind, DbValue::Kind::kNull);   // invalid FlowID
  EXPECT_EQ(c.args[7].kind, DbValue::Kind::kNull);   // invalid SrcIP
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

// Captures what the code under test logs to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    char tmpl[] = "/tmp/stderr.XXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    dup2(fd_, 2);
  }
  std::string Take() {
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd_);
    return out;
  }

 private:
  int saved_, fd_;
};

int Lines(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The one retry. A link that broke after the INSERT was sent leaves its fate
// unknown: the server is asked whether the rows are there before anything
// is sent again.
TEST(BatchWriter, RetryRules) {
  std::vector<SuricataLog> batch;
  for (int i = 0; i < 500; ++i) batch.push_back(Record(i + 1));
  Status lost_link = Status::Connection("Lost connection to server during query");
  lost_link.MarkMayHaveRun();
  struct Case {
    const char* name;
    std::deque<Status> script;
    std::vector<Result<uint64_t>> counts;  // answers to the checks, in order
    size_t calls;
    size_t lost;
    const char* lost_line;
  } cases[] = {
      {"first fails unsent, retry succeeds: no check", {Status::Connection("gone")}, {}, 2, 0,
       nullptr},
      {"both fail",
       {Status::Connection("first"), Status::Error("second error")},
       {},
       2,
       500,
       "retry failed, 500 entries lost: second error"},
      {"stored after all: not sent again", {lost_link}, {500}, 1, 0, nullptr},
      {"not stored: sent again", {lost_link}, {0}, 2, 0, nullptr},
      {"the check gets no answer: given up, not sent blind",
       {lost_link},
       {Status::Connection("Can't connect")},
       1,
       500,
       "retry failed, 500 entries lost: Can't connect"},
      {"the check is refused (no SELECT right): the plain retry",
       {lost_link},
       {Status::Error("SELECT command denied")},
       2,
       0,
       nullptr},
      {"the retry breaks too and landed", {lost_link, lost_link}, {0, 500}, 2, 0, nullptr},
      {"the retry breaks too and did not land",
       {lost_link, lost_link},
       {0, 0},
       2,
       500,
       "retry failed, 500 entries lost: Lost connection"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db;
    db.script = c.script;
    size_t answered = 0;
    db.answer = [&](const ScriptedDatabase::Call&, std::vector<DbCell>* row) {
      if (answered >= c.counts.size()) return Status::Error("unexpected query");
      const Result<uint64_t>& r = c.counts[answered++];
      if (!r.ok()) return r.status();
      *row = {DbCell{false, true, std::to_string(r.value())}};
      return Status::OK();
    };
    BatchWriter w;
    StderrCapture cap;
    size_t lost = w.insertBatch(batch, &db);
    std::string log = cap.Take();
    EXPECT_EQ(lost, c.lost);
    ASSERT_EQ(db.calls.size(), c.calls);
    if (c.calls == 2) {
      // The retry sends the very same text and values.
      EXPECT_EQ(db.calls[1].sql, db.calls[0].sql);
      EXPECT_EQ(db.calls[1].args[1].time, db.calls[0].args[1].time);
    }
    EXPECT_EQ(db.queries.size(), c.counts.size());
    for (const ScriptedDatabase::Call& q : db.queries) {
      // Keyed by the batch's json_id and call time.
      ASSERT_EQ(q.args.size(), 3u);
      EXPECT_EQ(q.args[1].i64, 7);
      EXPECT_EQ(q.args[2].time, db.calls[0].args[1].time);
    }
    EXPECT_EQ(Lines(log, "batch insert failed, retrying\n"), 1) << log;
    if (c.lost_line) EXPECT_EQ(Lines(log, c.lost_line), 1) << log;
    if (!c.lost_line) EXPECT_EQ(Lines(log, "lost"), 0) << log;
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
      if (t == "poison") return Status::Data("Incorrect string value");
    }
    stored += c.args.size() / 14;
    return Status::OK();
  };
  BatchWriter w;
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
  BatchWriter w;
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
