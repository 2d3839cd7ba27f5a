// The loader behind: several batches read and written at once, each on a
// connection of its own. A table lock holds three of its INSERTs in flight
// while the fault comes (the server killed, the loader stopped, the loader
// killed and started again); every line is still stored once, every alert
// counted once, nothing reported lost, and the rows of each statement keep
// their lines' order.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kBatch = 100;

class CatchupTest : public LoaderTest {
 protected:
  void TearDown() override {
    StartServerIfDown();
    LoaderTest::TearDown();
  }

  // Lines seq [from, to), every third an alert of one of 7 signatures.
  static std::string Lines(long long from, long long to) {
    std::string text;
    for (long long seq = from; seq < to; ++seq) {
      const std::string tag = "\"seq\":" + std::to_string(seq);
      text += seq % 3 == 0 ? AlertLine("2024-01-01T10:00:00+0000", 1 + seq % 7, "behind", tag)
                           : EveLine("2024-01-01T10:00:00+0000", "behind", tag);
    }
    return text;
  }
  static long long Alerts(long long lines) { return (lines + 2) / 3; }

  long long LoaderInserts() {
    return admin_->Count(
        "information_schema.PROCESSLIST WHERE USER = 'loader' AND INFO LIKE "
        "'INSERT INTO suricata_data%'");
  }

  // Appends two batches and waits for their rows (batches go beside each
  // other only once the server is seen to answer, and by the time the
  // second is stored the first has been seen whole); then locks
  // suricata_data from a session of its own, appends the rest of `lines`
  // lines at once and waits until three INSERTs of the loader wait on the
  // lock.
  std::unique_ptr<Admin> ThreeInFlight(long long lines) {
    Append(eve_, Lines(0, kBatch));
    EXPECT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == kBatch; }));
    Append(eve_, Lines(kBatch, 2 * kBatch));
    EXPECT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 2 * kBatch; }));
    auto locker = std::make_unique<Admin>();
    EXPECT_TRUE(locker->Exec("LOCK TABLES suricata_data WRITE")) << locker->last_error();
    Append(eve_, Lines(2 * kBatch, lines));
    EXPECT_TRUE(Eventually([&] { return LoaderInserts() >= 3; }, 30s))
        << LoaderInserts() << " INSERTs in flight";
    std::printf("[ figures  ] %lld INSERTs of the loader wait on the lock\n", LoaderInserts());
    return locker;
  }

  // Every seq of [0, lines) stored once but for `dropped` read ahead and
  // reported at the stop, the alerts among them counted once, no line
  // given up or of unknown fate; within each batch of the file, rows in id
  // order follow their lines.
  void ExpectEachLineOnce(const std::string& output, long long lines, long long dropped = 0) {
    const std::map<long long, int> seqs = StoredSeqs(admin_.get());
    long long missing = 0, doubled = 0;
    for (long long seq = 0; seq < lines; ++seq) {
      auto it = seqs.find(seq);
      if (it == seqs.end()) {
        ++missing;
      } else if (it->second > 1) {
        ++doubled;
      }
    }
    EXPECT_EQ(missing, dropped) << output.substr(0, 4000);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(admin_->Count("suricata_data"), lines - dropped);
    EXPECT_EQ(admin_->Scalar("SELECT COALESCE(SUM(count), 0) FROM suricata_alert"),
              std::to_string(admin_->Count("suricata_data WHERE event_type = 'alert'")));
    if (dropped == 0) {
      EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'alert'"), Alerts(lines));
    }
    EXPECT_EQ(EntriesLost(output), 0) << output.substr(0, 4000);
    EXPECT_EQ(output.find("unknown fate"), std::string::npos) << output.substr(0, 4000);
    std::map<long long, long long> last_seq;  // of each batch, in id order
    long long out_of_order = 0;
    for (const auto& row :
         admin_->Query("SELECT JSON_VALUE(raw_json, '$.seq') FROM suricata_data ORDER BY id")) {
      const long long seq = std::atoll(row[0].c_str());
      auto [it, first] = last_seq.emplace(seq / kBatch, seq);
      if (!first && seq < it->second) ++out_of_order;
      it->second = seq;
    }
    EXPECT_EQ(out_of_order, 0);
  }
};

// The server killed while three statements wait on the lock: the loader
// holds them all, then stores them once the server is back, in file order.
TEST_F(CatchupTest, ServerKilledWithThreeStatementsInFlightLosesNothing) {
  Configure(kBatch, 1);
  Loader& loader = StartLoader();
  std::unique_ptr<Admin> locker = ThreeInFlight(6 * kBatch);
  std::string pid_text;
  std::ifstream(std::string(getenv("TESTBED_DIR")) + "/mysqld.pid") >> pid_text;
  const pid_t server = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  while (kill(server, 0) == 0) std::this_thread::sleep_for(10ms);
  // All three hold before the server is back.
  ASSERT_TRUE(Eventually([&] { return loader.CountOutput("database unavailable, holding") >= 3; }))
      << loader.Output();
  locker.reset();
  ASSERT_EQ(Testbed("start-server"), 0);
  admin_ = std::make_unique<Admin>();
  ASSERT_TRUE(admin_->ok());
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 6 * kBatch; }, 60s))
      << loader.Output();
  EXPECT_TRUE(Eventually([&] {
    return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") ==
           std::to_string(Alerts(6 * kBatch));
  }));
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  ExpectEachLineOnce(loader.Output(), 6 * kBatch);
  // The held batches went again in file order.
  EXPECT_EQ(admin_->Scalar("SELECT JSON_VALUE(raw_json, '$.seq') FROM suricata_data WHERE id > "
                           "(SELECT MAX(id) FROM suricata_data WHERE JSON_VALUE(raw_json, '$.seq') "
                           "< 200) ORDER BY id LIMIT 1"),
            "200");
}

// The orderly stop with three statements in flight and more batches
// waiting: every statement in flight and the last batch are stored before
// the exit; the lines read ahead and not taken are reported.
TEST_F(CatchupTest, StopWithThreeStatementsInFlightFinishesThem) {
  const long long lines = 7 * kBatch + 50;
  Configure(kBatch, 3600);
  Loader& loader = StartLoader();
  std::unique_ptr<Admin> locker = ThreeInFlight(lines);
  loader.Signal(SIGTERM);
  locker->Exec("UNLOCK TABLES");
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  const long long dropped = CountsBefore(loader.Output(), " lines read but not stored");
  EXPECT_GE(admin_->Count("suricata_data"), 5 * kBatch);
  ExpectEachLineOnce(loader.Output(), lines, dropped);
}

// The loader killed with three statements in flight, which the server
// commits after it has gone; started again on its bookmark, it stores
// every line once.
TEST_F(CatchupTest, KilledWithThreeStatementsInFlightStoresEveryLineOnce) {
  const std::string state = dir_ + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::map<std::string, std::string> env = {{"STATE_DIRECTORY", state}};
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed after the kill" : "never committed");
    ResetSchema(admin_.get());
    Configure(kBatch, 1);
    unlink(eve_.c_str());
    unlink((state + "/bookmark").c_str());
    Append(eve_, "");
    auto loader = std::make_unique<Loader>(env);
    ASSERT_TRUE(loader->WaitForOutput("Seeked")) << loader->Output();
    std::unique_ptr<Admin> locker = ThreeInFlight(7 * kBatch);
    loader->Signal(SIGKILL);
    loader->WaitExit();
    if (!commit) {
      // The INSERTs go with their connections.
      for (const auto& row :
           admin_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'loader'")) {
        admin_->Exec("KILL " + row[0], true);
      }
    }
    locker.reset();
    loader = std::make_unique<Loader>(env);
    ASSERT_TRUE(loader->WaitForOutput("Seeked")) << loader->Output();
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 7 * kBatch; }, 60s))
        << loader->Output();
    EXPECT_TRUE(Eventually([&] {
      return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") ==
             std::to_string(Alerts(7 * kBatch));
    }));
    loader->Signal(SIGTERM);
    EXPECT_EQ(loader->WaitExit(), 0) << loader->Output();
    ExpectEachLineOnce(loader->Output(), 7 * kBatch);
  }
}

}  // namespace
}  // namespace e2e
