// The database handle against the test bed's real server. Every test skips
// outside the bed (tools/testbed.sh run -- ...), except the one that needs
// no server at all.
#include "store/database.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/connection_pool.h"
#include "store/credentials.h"
#include "store/wire_size.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

// The bed is recognised by its socket variable alone; the user and password variables are taken to
// be set along with it.
bool InBed() { return getenv("TESTBED_SOCKET") != nullptr; }

// A macro, not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper and the test would run on.
#define REQUIRE_BED()                                           \
  do {                                                          \
    if (!InBed()) GTEST_SKIP() << "needs tools/testbed.sh run"; \
  } while (0)

// Call this only after the bed check has passed, as the two variables are read without a null
// check. Host, port and pool limits keep the defaults of ConnectionSettings.
ConnectionSettings BedSettings() {
  ConnectionSettings s;
  s.user = getenv("TESTBED_USER");
  s.password = getenv("TESTBED_PASSWORD");
  return s;
}

// Root on the server's unix socket, beside the pool: breaks its connections
// and looks at them from outside.
class Admin {
 public:
  Admin() {
    m_ = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(m_, "localhost", "root", nullptr, nullptr, 0, getenv("TESTBED_SOCKET"),
                           0) == nullptr) {
      ADD_FAILURE() << "admin connection: " << mysql_error(m_);
    }
  }
  // mysql_init allocated the handle, so it is closed even when the connection attempt failed.
  ~Admin() { mysql_close(m_); }

  // Leaves a result set unread. After a SELECT the caller must store the result before the next
  // Run, or the client library refuses the next statement as out of sync.
  void Run(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(m_);
    }
  }
  bool ConnectionAlive(const std::string& id) {
    Run("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id);
    MYSQL_RES* res = mysql_store_result(m_);
    // COUNT(*) gives one row even when nothing matches, so with a result in hand the fetched row
    // can be read at once; "0" means the server no longer lists the connection.
    bool alive = res != nullptr && std::string(mysql_fetch_row(res)[0]) != "0";
    mysql_free_result(res);
    return alive;
  }
  // Waits until the server has dropped connection `id`.
  void AwaitGone(const std::string& id) {
    // At most 100 rounds of 50 ms, about 5 seconds, before the expectation below reports the
    // connection as still open.
    for (int i = 0; i < 100 && ConnectionAlive(id); ++i) usleep(50 * 1000);
    EXPECT_FALSE(ConnectionAlive(id)) << "connection " << id << " still open";
    // The server's end is closed; its FIN must reach ours before the link
    // looks closed from here.
    for (int i = 0; i < 100 && FinInFlight(); ++i) usleep(50 * 1000);
    EXPECT_FALSE(FinInFlight()) << "a closed link still looks open from here";
  }
  // True while one of this process's TCP links is established on our side
  // and no longer on the server's (its FIN not yet received here).
  static bool FinInFlight() {
    std::set<std::string> ours;  // socket inodes
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // With an error code the call does not throw, so a descriptor whose link cannot be read is
      // just skipped.
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, and 14 - 9 = 5 of
      // them from position 8 give "12345".
      if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
    }
    struct End {
      std::string local, remote, state, inode;
    };
    // Rows of both tables are gathered before any are compared, because the two ends of a link may
    // be listed in either order.
    std::vector<End> ends;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        End end;
        std::string slot, skip;
        // The five skipped columns are the queues, the timer, the retransmit count, the uid and
        // the timeout; the inode follows them.
        fields >> slot >> end.local >> end.remote >> end.state >> skip >> skip >> skip >> skip >>
            skip >> end.inode;
        ends.push_back(end);
      }
    }
    for (const End& mine : ends) {
      // Once the FIN has arrived, our end moves from established to close-wait and is passed over
      // here, which is what ends the wait in AwaitGone.
      if (mine.state != "01" || ours.count(mine.inode) == 0) continue;  // 01: established
      bool peer_established = false;
      for (const End& peer : ends) {
        // The server runs on this host, so its end is a row of its own with local and remote
        // swapped. If that row is missing, peer_established stays false and the link counts as
        // having its FIN in flight.
        if (peer.local == mine.remote && peer.remote == mine.local) {
          peer_established = peer.state == "01";
        }
      }
      if (!peer_established) return true;
    }
    return false;
  }

 private:
  MYSQL* m_;
};

// The date and time are given in UTC; the offset is only stored beside them and does not shift the
// seconds. 10:00 with offset 7200 is thus the instant a clock at +0200 shows as 12:00.
TimePoint Utc(int64_t y, unsigned mo, unsigned d, int h, int mi, int s, int32_t nanos,
              int32_t offset = 0) {
  TimePoint t;
  t.seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// Gives each test a pool and an empty table named after the test, and helpers that record a
// failure but let the test go on. The helpers use the fixture's pool unless another handle is
// passed.
class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!InBed()) GTEST_SKIP() << "needs tools/testbed.sh run";
    // The server allows 64 characters in a table name, so with the prefix a test name may have at
    // most 61. The longest one here has 57 and gives a table name of 60.
    table_ = std::string("qv_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    pool_ = std::make_unique<ConnectionPool>(BedSettings());
    // OR REPLACE clears a table left by a run that ended before TearDown. The column s is kept
    // short so that a nine-character text is already too long, while t has room for values of
    // packet size.
    Must("CREATE OR REPLACE TABLE " + table_ +
         " (id BIGINT AUTO_INCREMENT PRIMARY KEY, u BIGINT UNSIGNED NULL, i BIGINT NULL,"
         " s VARCHAR(8) NULL, t LONGTEXT NULL, ts DATETIME(6) NULL, nn INT NOT NULL DEFAULT 0)"
         " DEFAULT CHARSET=utf8mb4");
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no pool was made. A test that closes the pool
    // must put a working one in its place, or this statement fails.
    if (pool_ != nullptr) Must("DROP TABLE IF EXISTS " + table_);
  }

  void Must(const std::string& sql, std::span<const DbValue> args = {}, Database* db = nullptr) {
    Status st = (db ? db : pool_.get())->Execute(sql, args);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
  }
  // After a failure the returned row may be empty, so check its size before indexing it, or use
  // Scalar, which turns an empty row into "".
  std::vector<DbCell> Row(const std::string& sql, std::span<const DbValue> args = {},
                          Database* db = nullptr) {
    std::vector<DbCell> row;
    Status st = (db ? db : pool_.get())->QueryRow(sql, args, &row);
    EXPECT_TRUE(st.ok()) << sql << ": " << st.message();
    return row;
  }
  std::string Scalar(const std::string& sql, Database* db = nullptr) {
    std::vector<DbCell> row = Row(sql, {}, db);
    return row.empty() ? "" : row[0].text;
  }
  std::string ConnectionId(Database* db = nullptr) { return Scalar("SELECT CONNECTION_ID()", db); }
  // The counter belongs to the server session, so two readings can be compared only if the same
  // connection answered both. The row holds the variable's name and its value; -1 stands for an
  // unexpected shape.
  long PrepareCount() {
    std::vector<DbCell> row = Row("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return row.size() == 2 ? std::stol(row[1].text) : -1;
  }

  void RepeatedStatementRuns();

  std::string table_;
  std::unique_ptr<ConnectionPool> pool_;
};

TEST_F(DatabaseTest, ValuesArriveUnchanged) {
  struct Case {
    const char* name;
    TimePoint ts;
    const char* want_ts;
  };
  const Case cases[] = {
      {"exactly midnight, sent as the date alone", Utc(2024, 5, 1, 0, 0, 0, 0),
       "2024-05-01 00:00:00.000000"},
      {"12:00:00.5 at +0200 is 10:00:00.5 UTC", Utc(2024, 5, 1, 10, 0, 0, 500000000, 7200),
       "2024-05-01 10:00:00.500000"},
      {"microseconds kept", Utc(1999, 12, 31, 23, 59, 59, 123456000), "1999-12-31 23:59:59.123456"},
  };
  // Ten bytes for seven characters: one character takes two bytes and one takes three, so a wrong
  // character set or a length counted in characters would show.
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The largest unsigned and the smallest signed 64-bit values: a detour through the other
    // signedness or through a double would change them.
    DbValue args[] = {DbValue::Uint(UINT64_MAX), DbValue::Int(INT64_MIN), DbValue::Text(""),
                      DbValue::Text(text), DbValue::Time(c.ts)};
    int64_t id = 0;
    Status st = pool_->Execute("INSERT INTO " + table_ + " (u, i, s, t, ts) VALUES (?, ?, ?, ?, ?)",
                               args, &id);
    ASSERT_TRUE(st.ok()) << st.message();
    // The rows are read back by this id, so without a positive one the checks below would mean
    // nothing.
    ASSERT_GT(id, 0);
    // Read back once through a prepared query, once as plain text.
    DbValue key[] = {DbValue::Int(id)};
    std::vector<DbCell> prepared =
        Row("SELECT u, i, s, t, ts, nn, NULL FROM " + table_ + " WHERE id = ?", key);
    std::vector<DbCell> plain =
        Row("SELECT u, i, s, t, ts, nn, NULL FROM " + table_ + " WHERE id = " + std::to_string(id));
    // Both ways of reading must give the same text and flags. The column nn was not inserted and
    // holds its default, and the seventh cell is the literal NULL of the query.
    for (const std::vector<DbCell>* row : {&prepared, &plain}) {
      ASSERT_EQ(row->size(), 7u);
      EXPECT_EQ((*row)[0].text, "18446744073709551615");
      EXPECT_TRUE((*row)[0].is_integer);
      EXPECT_EQ((*row)[1].text, "-9223372036854775808");
      EXPECT_FALSE((*row)[2].is_null);  // an empty text is not NULL
      EXPECT_EQ((*row)[2].text, "");
      EXPECT_EQ((*row)[3].text, text);
      EXPECT_FALSE((*row)[3].is_integer);
      EXPECT_EQ((*row)[4].text, c.want_ts);
      EXPECT_TRUE((*row)[5].is_integer);
      EXPECT_TRUE((*row)[6].is_null);
    }
  }
  DbValue nulls[] = {DbValue::Null(), DbValue::Null()};
  Must("INSERT INTO " + table_ + " (u, s) VALUES (?, ?)", nulls);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table_ + " WHERE u IS NULL AND s IS NULL"), "1");
}

// One cached statement run again and again: values of new lengths, NULLs
// that come and go, and another statement in between must each arrive as
// given, whether the binds of the last run are reused (the types stay the
// same) or made afresh.
TEST_F(DatabaseTest, RepeatedStatementStoresEachRunsValues) { RepeatedStatementRuns(); }

void DatabaseTest::RepeatedStatementRuns() {
  const std::string insert = "INSERT INTO " + table_ + " (u, i, s, t, ts) VALUES (?, ?, ?, ?, ?)";
  const std::string other = "INSERT INTO " + table_ + " (t, s) VALUES (?, ?)";
  const std::string long_text(5000, 'L');
  const std::string other_text(300, 'o');
  struct Run {
    DbValue u, i, s, t, ts;
    const char* want;  // u|i|s|t|ts as stored, "-" for NULL
  };
  const TimePoint t1 = Utc(2024, 1, 1, 1, 1, 1, 1000);
  const TimePoint t2 = Utc(2025, 2, 2, 2, 2, 2, 0);
  const std::string want_long = "2|-2|bbbbbbbb|" + long_text + "|2025-02-02 02:02:02.000000";
  const Run runs[] = {
      {DbValue::Uint(1), DbValue::Int(-1), DbValue::Text("a"), DbValue::Text("short"),
       DbValue::Time(t1), "1|-1|a|short|2024-01-01 01:01:01.000001"},
      {DbValue::Uint(2), DbValue::Int(-2), DbValue::Text("bbbbbbbb"), DbValue::Text(long_text),
       DbValue::Time(t2), want_long.c_str()},
      {DbValue::Null(), DbValue::Int(-3), DbValue::Text(""), DbValue::Text("x"), DbValue::Time(t1),
       "-|-3||x|2024-01-01 01:01:01.000001"},
      {DbValue::Uint(4), DbValue::Null(), DbValue::Text("cc"), DbValue::Text("yy"), DbValue::Null(),
       "4|-|cc|yy|-"},
      {DbValue::Uint(5), DbValue::Int(-5), DbValue::Text("d"), DbValue::Text("zz"),
       DbValue::Time(t2), "5|-5|d|zz|2025-02-02 02:02:02.000000"},
      {DbValue::Uint(6), DbValue::Int(-6), DbValue::Text("e"), DbValue::Text(""), DbValue::Time(t1),
       "6|-6|e||2024-01-01 01:01:01.000001"},
  };
  std::vector<std::string> want;
  // Six runs in three pairs, each pair followed by one row of the other statement, so want ends up
  // with nine entries in insertion order.
  for (size_t n = 0; n < std::size(runs); ++n) {
    const Run& r = runs[n];
    const DbValue args[] = {r.u, r.i, r.s, r.t, r.ts};
    Must(insert, args);
    want.emplace_back(r.want);
    // Runs in pairs, so that each second run binds like the one before;
    // between two pairs another statement of other types and lengths.
    if (n % 2 == 0) continue;
    const DbValue between[] = {DbValue::Text(other_text), DbValue::Text("o")};
    Must(other, between);
    want.push_back("-|-|o|" + other_text + "|-");
  }
  // CONCAT_WS leaves out NULL arguments, so without IFNULL the third run would lose its first
  // field and read "-3||x|..." instead of "-|-3||x|...". Ordering by id matches the order of want.
  std::vector<DbCell> row =
      Row("SELECT GROUP_CONCAT(CONCAT_WS('|', IFNULL(u, '-'), IFNULL(i, '-'), IFNULL(s, '-'),"
          " IFNULL(t, '-'), IFNULL(ts, '-')) ORDER BY id SEPARATOR '\\n') FROM " +
          table_);
  std::string joined;
  for (const std::string& w : want) joined += (joined.empty() ? "" : "\n") + w;
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].text, joined);
}

// The expected codes agree with ClassifyDbError: refused values are kInvalidData, while a missing
// table or bad syntax falls through to kError. Years outside the accepted range must give the same
// code as values the server refuses.
TEST_F(DatabaseTest, ErrorsAreClassified) {
  const std::string insert_s = "INSERT INTO " + table_ + " (s) VALUES (?)";
  const std::string insert_ts = "INSERT INTO " + table_ + " (ts) VALUES (?)";
  struct Case {
    const char* name;
    std::string sql;
    std::vector<DbValue> args;
    Status::Code want;
  };
  const Case cases[] = {
      {"invalid UTF-8 for utf8mb4",
       insert_s,
       {DbValue::Text("ab\xFF\xFE")},
       Status::Code::kInvalidData},
      {"text too long for the column",
       insert_s,
       {DbValue::Text("123456789")},
       Status::Code::kInvalidData},
      {"NULL into NOT NULL",
       "INSERT INTO " + table_ + " (nn) VALUES (?)",
       {DbValue::Null()},
       Status::Code::kInvalidData},
      {"year 10000, refused before sending",
       insert_ts,
       {DbValue::Time(Utc(10000, 1, 1, 0, 0, 0, 0))},
       Status::Code::kInvalidData},
      {"year 0, refused before sending",
       insert_ts,
       {DbValue::Time(Utc(0, 12, 31, 0, 0, 0, 0))},
       Status::Code::kInvalidData},
      {"missing table",
       "INSERT INTO qv_no_such_table (s) VALUES (?)",
       {DbValue::Text("x")},
       Status::Code::kError},
      {"missing table, plain text",
       "INSERT INTO qv_no_such_table (s) VALUES ('x')",
       {},
       Status::Code::kError},
      {"syntax", "INSERT INTO", {}, Status::Code::kError},
      {"wrong number of values",
       insert_s,
       {DbValue::Text("a"), DbValue::Text("b")},
       Status::Code::kError},
  };
  const std::string before = ConnectionId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = pool_->Execute(c.sql, c.args);
    EXPECT_EQ(st.code(), c.want) << st.message();
    EXPECT_FALSE(st.message().empty());
  }
  // A failed insert must leave no row behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table_), "0");
  EXPECT_EQ(ConnectionId(), before);  // none of them cost the connection

  std::vector<DbCell> row;
  // An empty result is reported as NotFound, not as success with an empty row, by the plain and
  // the prepared query alike.
  EXPECT_TRUE(pool_->QueryRow("SELECT s FROM " + table_, {}, &row).IsNotFound());
  DbValue key[] = {DbValue::Text("x")};
  EXPECT_TRUE(pool_->QueryRow("SELECT s FROM " + table_ + " WHERE s = ?", key, &row).IsNotFound());
}

TEST_F(DatabaseTest, StatementLargerThanMaxAllowedPacketIsRefusedBeforeSending) {
  ASSERT_TRUE(pool_->Ping().ok());
  const size_t max = pool_->MaxPacketBytes();
  ASSERT_EQ(std::to_string(max), Scalar("SELECT @@max_allowed_packet"));
  const std::string id = ConnectionId();
  // The largest value that fits, by our count, is accepted by the server...
  std::string big(max, 'x');
  DbValue arg[] = {DbValue::Text("")};
  size_t overhead = ExecutePacketBytes(arg);
  // The overhead was measured with an empty text, whose length prefix is one byte. From 65536 to
  // 16777215 bytes the prefix takes four, hence the 3. A server limit that moves the text out of
  // this range needs another correction, which the assertion below would reveal.
  big.resize(max - overhead - 3);  // 3 more bytes of length prefix at this size
  arg[0] = DbValue::Text(big);
  ASSERT_EQ(ExecutePacketBytes(arg), max);
  const std::string sql = "INSERT INTO " + table_ + " (t) VALUES (?)";
  Status st = pool_->Execute(sql, arg);
  EXPECT_TRUE(st.ok()) << st.message();
  // ...one byte more is refused here, and the connection lives on.
  big.push_back('x');
  arg[0] = DbValue::Text(big);
  st = pool_->Execute(sql, arg);
  EXPECT_TRUE(st.IsInvalidData()) << st.message();
  // ClassifyDbError's file lists an oversized packet among the errors after which the server drops
  // the link, so an unchanged id shows that the statement was not sent.
  EXPECT_EQ(ConnectionId(), id);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table_), "1");
}

TEST_F(DatabaseTest, StatementCachePreparesEachTextOnce) {
  const std::string id = ConnectionId();
  // The number sits in an SQL comment: it makes a new text, and so a new cache entry, without
  // changing what the statement does.
  auto insert = [&](int n, std::string_view value = "v") {
    DbValue arg[] = {DbValue::Text(value)};
    return pool_->Execute(
        "INSERT INTO " + table_ + " (s) VALUES (?) /* " + std::to_string(n) + " */", arg);
  };
  long p0 = PrepareCount();
  ASSERT_TRUE(insert(0).ok());
  ASSERT_TRUE(insert(0).ok());
  EXPECT_EQ(PrepareCount(), p0 + 1);
  // Eight more texts fill the cache and push out the least recently used.
  for (int n = 1; n <= static_cast<int>(Connection::kStatementCacheSize); ++n) {
    ASSERT_TRUE(insert(n).ok());
  }
  EXPECT_EQ(PrepareCount(), p0 + 9);
  // Text 8 is still cached, so nothing is prepared. This use also keeps it recent, so that
  // bringing text 0 back does not push it out.
  ASSERT_TRUE(insert(8).ok());
  EXPECT_EQ(PrepareCount(), p0 + 9);
  ASSERT_TRUE(insert(0).ok());
  EXPECT_EQ(PrepareCount(), p0 + 10);
  // A failed execution closes its statement: the next run prepares afresh.
  EXPECT_TRUE(insert(8, "far too long for s").IsInvalidData());
  // The failed run used the cached statement and prepared nothing, so only this run adds one, from
  // p0 + 10 to p0 + 11.
  ASSERT_TRUE(insert(8).ok());
  EXPECT_EQ(PrepareCount(), p0 + 11);
  // An unchanged id confirms that the counts came from one session.
  EXPECT_EQ(ConnectionId(), id);
}

TEST_F(DatabaseTest, LostIdleConnectionIsReplacedUnseen) {
  Admin admin;
  struct Case {
    const char* name;
    bool kill;  // else the server's idle timeout
  };
  for (Case c : {Case{"idle timeout", false}, Case{"KILL", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = ConnectionId();
    if (c.kill) {
      admin.Run("KILL " + id);
    } else {
      // The setting applies to this session only: the server closes the connection after one idle
      // second, and the pool's other connections keep their timeout.
      Must("SET SESSION wait_timeout = 1");
    }
    admin.AwaitGone(id);
    DbValue arg[] = {DbValue::Text(c.name)};
    Status st = pool_->Execute("INSERT INTO " + table_ + " (t) VALUES (?)", arg);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_NE(ConnectionId(), id);
    // The dead connection must have left the pool's count when its replacement was opened.
    EXPECT_EQ(pool_->OpenCount(), 1u);
  }
  // One row per case: the write was neither lost nor run twice.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table_), "2");
}

// Below the pool: after the server dropped the link, only a statement that
// failed while being prepared may be sent again; one whose execution was
// written may have run.
TEST_F(DatabaseTest, OnlyUnsentStatementsMayBeResent) {
  Admin admin;
  const std::string insert = "INSERT INTO " + table_ + " (s) VALUES (?)";
  // The cases hold spans into this array, so it must outlive them.
  DbValue arg[] = {DbValue::Text("x")};
  struct Case {
    const char* name;
    std::string sql;
    std::span<const DbValue> args;
    Delivery want;
  };
  // A new text fails while being prepared, which FailedDelivery calls with executing false and
  // maps to kNotSent. For the other two the write itself can still succeed on a link closed by the
  // server; the loss shows only when the answer is read, so the statement may have run.
  const Case cases[] = {
      {"a text not prepared yet", insert + " /* new */", arg, Delivery::kNotSent},
      {"a cached prepared statement", insert, arg, Delivery::kMayHaveRun},
      {"plain text", "DO 1", {}, Delivery::kMayHaveRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each case, as each case ends with it broken.
    Result<std::unique_ptr<Connection>> conn = Connection::Open(BedSettings());
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    // Puts the text of insert in the statement cache. The second case relies on this, while the
    // first adds a comment to get a text that is not cached.
    ASSERT_TRUE((*conn)->Execute(insert, arg).status.ok());
    std::vector<DbCell> row;
    ASSERT_TRUE((*conn)->QueryRow("SELECT CONNECTION_ID()", {}, &row).ok());
    admin.Run("KILL " + row[0].text);
    admin.AwaitGone(row[0].text);
    WriteOutcome w = (*conn)->Execute(c.sql, c.args);
    EXPECT_TRUE(w.status.IsUnavailable()) << w.status.message();
    EXPECT_EQ(w.delivery, c.want);
    EXPECT_TRUE((*conn)->broken());
  }
}

TEST_F(DatabaseTest, TwoThreadsShareTheHandle) {
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  auto work = [&](int thread) {
    for (int n = 0; n < kPerThread; ++n) {
      DbValue args[] = {DbValue::Int(thread), DbValue::Int(n)};
      if (!pool_->Execute("INSERT INTO " + table_ + " (i, u) VALUES (?, ?)", args).ok()) ++failures;
      std::vector<DbCell> row;
      DbValue key[] = {DbValue::Int(thread)};
      if (!pool_->QueryRow("SELECT COUNT(*) FROM " + table_ + " WHERE i = ?", key, &row).ok()) {
        ++failures;
      }
    }
  };
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM " + table_), std::to_string(2 * kPerThread));
  // Each thread runs one statement at a time, so no more than two connections are needed at once.
  EXPECT_LE(pool_->OpenCount(), 2u);
}

TEST_F(DatabaseTest, PoolLimits) {
  // One connection at most: a second user waits for it instead of dialing.
  ConnectionSettings one = BedSettings();
  one.max_open = 1;
  ConnectionPool single(one);
  std::string ids[2];
  // The sleep keeps the connection busy long enough for the two threads to overlap. Each thread
  // writes only its own slot of ids, so no lock is needed.
  auto sleepy = [&](int k) {
    ids[k] = Row("SELECT CONNECTION_ID(), SLEEP(0.3)", {}, &single)[0].text;
  };
  std::thread a(sleepy, 0), b(sleepy, 1);
  a.join();
  b.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(single.OpenCount(), 1u);

  // One idle kept: of three at once, two are closed when given back.
  ConnectionSettings idle = BedSettings();
  idle.max_idle = 1;
  ConnectionPool few(idle);
  std::vector<std::thread> threads;
  for (int k = 0; k < 3; ++k) threads.emplace_back([&] { Row("SELECT SLEEP(0.3)", {}, &few); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(few.IdleCount(), 1u);
  EXPECT_EQ(few.OpenCount(), 1u);

  // A connection past its lifetime is replaced.
  ConnectionSettings brief = BedSettings();
  brief.max_lifetime = std::chrono::seconds(1);
  ConnectionPool aging(brief);
  const std::string first = ConnectionId(&aging);
  // Well within the second, the same connection is used again; this rules out a pool that dials
  // anew for each statement.
  EXPECT_EQ(ConnectionId(&aging), first);
  sleep(1);
  EXPECT_NE(ConnectionId(&aging), first);
  EXPECT_EQ(aging.OpenCount(), 1u);
}

// After Close a statement fails with kError instead of dialing again. It is not kUnavailable, the
// code for a server that cannot be reached.
TEST_F(DatabaseTest, CloseEndsTheHandle) {
  ASSERT_TRUE(pool_->Ping().ok());
  pool_->Close();
  Status st = pool_->Execute("DO 1", {});
  EXPECT_EQ(st.code(), Status::Code::kError);
  pool_ = std::make_unique<ConnectionPool>(BedSettings());  // for TearDown
}

// openDB's fatal lines are the whole of standard error.
std::string FatalLine(const std::string& message_regex) {
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex + "\n$";
}

class OpenDbDeathTest : public testing::Test {
 protected:
  // In this style the child starts the test binary anew instead of only forking, so threads of the
  // parent do not matter.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::string WriteEnv(const std::string& text) {
    char path[] = "/tmp/database_test_env.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    paths_.emplace_back(path);
    return path;
  }
  void TearDown() override {
    for (const std::string& p : paths_) unlink(p.c_str());
  }
  std::vector<std::string> paths_;
};

// Runs openDB in the child with a clean environment for the credentials.
#define OPEN_DB(...)         \
  do {                       \
    unsetenv("DB_USERNAME"); \
    unsetenv("DB_PASSWORD"); \
    openDB(__VA_ARGS__);     \
    exit(0);                 \
  } while (0)

TEST_F(OpenDbDeathTest, NoServerListening) {
  ConnectionSettings s;
  s.port = 1;  // nothing listens there
  std::string env = WriteEnv("DB_USERNAME=loader\nDB_PASSWORD=x\n");
  EXPECT_EXIT(
      OPEN_DB(env, s), testing::ExitedWithCode(1),
      FatalLine("DB ping failed:Can't connect to server on '127\\.0\\.0\\.1' \\([0-9]+\\)"));
}

TEST_F(OpenDbDeathTest, HandleThatCannotBeCreated) {
  ConnectionSettings s;
  // Port 0 is refused when the handle is made, before any ping, which is why the message lacks "DB
  // ping failed:". The file has no password, and getting this far shows that a missing one is not
  // fatal by itself.
  s.port = 0;
  std::string env = WriteEnv("DB_USERNAME=loader\n");
  EXPECT_EXIT(OPEN_DB(env, s), testing::ExitedWithCode(1),
              FatalLine("database settings: invalid port 0"));
}

TEST_F(OpenDbDeathTest, WrongPasswordAndTheRealOne) {
  // This fixture does not skip in SetUp, because its other two tests need no server.
  REQUIRE_BED();
  // The message expected below names the user loader, so the bed's user must have that name.
  std::string env =
      WriteEnv(std::string("DB_USERNAME=") + getenv("TESTBED_USER") + "\nDB_PASSWORD=wrong\n");
  // OPEN_DB ends with exit(0), so a log-in that wrongly succeeded would miss the expected code 1.
  // The last check turns this round: code 0 and an empty standard error mean openDB returned.
  EXPECT_EXIT(OPEN_DB(env, ConnectionSettings()), testing::ExitedWithCode(1),
              FatalLine("DB ping failed:Access denied for user 'loader'@'127\\.0\\.0\\.1' "
                        "\\(using password: YES\\)"));
  // The bed's own credentials file, at the default path.
  EXPECT_EXIT(OPEN_DB(), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace quorvane
