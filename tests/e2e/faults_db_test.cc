// The database on a bad day, against the real server and the real binary:
// a restart in mid-stream, a kill in the middle of a 500-row statement,
// connections closed by the server between batches, and a table locked for
// seconds. Whatever happens the loader stays up, recovers by itself, and
// every row it gives up is counted in a "retry failed, N entries lost" line:
// rows stored + rows reported lost = lines written, with no row twice.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class FaultsDbTest : public LoaderTest {
 protected:
  void TearDown() override {
    // A test that stopped or killed the server leaves it running again,
    // with its global settings as they were.
    if (getenv("TESTBED_SOCKET") != nullptr) {
      if (Testbed("admin -e 'SELECT 1'") != 0) Testbed("start-server");
      Testbed("admin -e 'SET GLOBAL wait_timeout = 28800'");
    }
    LoaderTest::TearDown();
  }

  // A fresh admin session, after the server came back.
  void Reconnect() {
    admin_ = std::make_unique<Admin>();
    ASSERT_TRUE(admin_->ok()) << admin_->last_error();
  }

  // Waits until every full batch of `written` lines is stored or reported
  // lost; after SteadyWriter::FillUpTo, until the loader holds no line.
  bool CaughtUp(Loader& loader, long long written, long long batch,
                std::chrono::milliseconds timeout = 60s) {
    return Eventually(
        [&] {
          return admin_->Count("suricata_data") + EntriesLost(loader.Output()) ==
                 written - written % batch;
        },
        timeout);
  }

  // Rows stored + rows reported lost = lines written, no row twice. Prints
  // the figures.
  void ExpectAccounted(Loader& loader, long long written, const char* name) {
    std::map<long long, int> seqs = StoredSeqs(admin_.get());
    long long stored = 0, twice = 0, foreign = 0;
    for (const auto& [seq, n] : seqs) {
      stored += n;
      if (n > 1) twice += n - 1;
      if (seq < 0 || seq >= written) foreign += n;
    }
    const long long lost = EntriesLost(loader.Output());
    std::printf("[ figures  ] %s: written %lld, stored %lld, reported lost %lld, twice %lld\n",
                name, written, stored, lost, twice);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(foreign, 0);
    std::string missing;  // as ranges, for the evidence
    int ranges = 0;
    for (long long s = 0; s < written && ranges < 20; ++s) {
      if (seqs.count(s) != 0) continue;
      long long e = s;
      while (e + 1 < written && seqs.count(e + 1) == 0) ++e;
      missing += " " + std::to_string(s) + ".." + std::to_string(e);
      ++ranges;
      s = e;
    }
    EXPECT_EQ(stored + lost, written) << "missing seqs:" << missing << "\n"
                                      << loader.Output().substr(0, 4000);
  }

  std::string ServerPidFile() { return std::string(getenv("TESTBED_DIR")) + "/mysqld.pid"; }
};

TEST_F(FaultsDbTest, ServerRestartMidStreamLosesOnlyReportedBatches) {
  const long long kBatch = 50;
  Configure(kBatch, 20);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  SteadyWriter writer(eve_, {.lines_per_second = 500});
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 500; }));

  ASSERT_EQ(Testbed("stop-server"), 0);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(loader.Running()) << loader.Output();
  ASSERT_EQ(Testbed("start-server"), 0);
  const auto back = Clock::now();
  Reconnect();
  // Rows flow again: the first batch stored after the server's return.
  const long long before = admin_->Count("suricata_data");
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") > before; }, 5s));
  const long long recover_ms = Ms(Clock::now() - back);
  EXPECT_LT(recover_ms, 1000);
  std::this_thread::sleep_for(2s);
  writer.Stop();
  writer.FillUpTo(kBatch);
  ASSERT_TRUE(CaughtUp(loader, writer.written(), kBatch));
  // Nothing failed once the server was back: its pool mended itself.
  for (auto t : loader.OutputTimes("batch insert failed, retrying")) EXPECT_LT(Ms(t - back), 500);
  EXPECT_GT(EntriesLost(loader.Output()), 0);  // the outage did cost batches
  const long peak = loader.PeakRssKiB();
  ASSERT_TRUE(loader.Running());
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::printf(
      "[ figures  ] restart: recovered %lld ms after the server's return, peak RSS %ld KiB\n",
      recover_ms, peak);
  ExpectAccounted(loader, writer.written(), "restart");
}

TEST_F(FaultsDbTest, ServerKilledInTheMiddleOfA500RowStatement) {
  const long long kBatch = 500;
  Configure(kBatch, 20);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  // 2 KB lines: a 500-row statement is a megabyte and takes a while.
  SteadyWriter writer(eve_, {.lines_per_second = 4000, .pad_bytes = 2000});
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 2000; }));

  std::string pid_text;
  std::ifstream(ServerPidFile()) >> pid_text;
  const pid_t server = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(server, 0);
  // Kill it the moment one of the loader's inserts is being executed.
  bool mid_statement = false;
  const auto deadline = Clock::now() + 10s;
  while (!mid_statement && Clock::now() < deadline) {
    mid_statement = admin_->Count(
                        "information_schema.PROCESSLIST WHERE USER = 'loader' AND "
                        "INFO LIKE 'INSERT INTO suricata_data%'") > 0;
  }
  ASSERT_EQ(kill(server, SIGKILL), 0);
  EXPECT_TRUE(mid_statement);
  while (kill(server, 0) == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(loader.Running()) << loader.Output();
  ASSERT_EQ(Testbed("start-server"), 0);  // crash recovery included
  const auto back = Clock::now();
  Reconnect();
  const long long before = admin_->Count("suricata_data");
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") > before; }, 5s));
  const long long recover_ms = Ms(Clock::now() - back);
  EXPECT_LT(recover_ms, 1000);
  std::this_thread::sleep_for(2s);
  writer.Stop();
  writer.FillUpTo(kBatch);
  ASSERT_TRUE(CaughtUp(loader, writer.written(), kBatch));
  EXPECT_GT(EntriesLost(loader.Output()), 0);
  const long peak = loader.PeakRssKiB();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::printf("[ figures  ] kill: recovered %lld ms after the server's return, peak RSS %ld KiB\n",
              recover_ms, peak);
  ExpectAccounted(loader, writer.written(), "kill");
}

// Between batches the server drops the loader's idle connections, by
// wait_timeout or by KILL: the next statement goes out on a new connection,
// with no row lost and no error line.
TEST_F(FaultsDbTest, ConnectionsClosedByTheServerBetweenBatchesCostNothing) {
  const long long kBatch = 3;
  struct Case {
    const char* name;
    bool short_wait_timeout;
  } cases[] = {{"wait_timeout 1 s, idle 2 s", true}, {"KILL from an admin session", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSchema(admin_.get());
    Configure(kBatch, 20);
    unlink(eve_.c_str());
    Append(eve_, "");
    // Sessions take wait_timeout from the global value when they log in.
    admin_->Exec(c.short_wait_timeout ? "SET GLOBAL wait_timeout = 1"
                                      : "SET GLOBAL wait_timeout = 28800");
    Loader loader;
    ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
    long long seq = 0, dropped = 0;
    for (int round = 0; round < 4; ++round) {
      std::string lines;
      // Alerts too: with 3 signatures pending the main thread flushes them.
      for (long long i = 0; i < kBatch; ++i, ++seq) {
        lines += AlertLine("2024-01-01T10:00:00+0000", 100 + static_cast<unsigned long long>(i),
                           "closed", "\"seq\":" + std::to_string(seq));
      }
      Append(eve_, lines);
      ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == seq; }, 10s))
          << loader.Output();
      ASSERT_TRUE(Eventually(
          [&] {
            return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") == std::to_string(seq);
          },
          10s))
          << loader.Output();
      if (c.short_wait_timeout) {
        std::this_thread::sleep_for(2s);
        // The server has closed them all.
        EXPECT_EQ(admin_->Count("information_schema.PROCESSLIST WHERE USER = 'loader'"), 0);
      } else {
        Rows ids =
            admin_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'loader'");
        EXPECT_FALSE(ids.empty());
        for (const auto& id : ids) dropped += admin_->Exec("KILL CONNECTION " + id[0], true);
        // Gone before the next batch: a KILL that lands on a statement is
        // another case (see below).
        EXPECT_TRUE(Eventually(
            [&] {
              return admin_->Count("information_schema.PROCESSLIST WHERE USER = 'loader'") == 0;
            },
            5s));
      }
    }
    if (!c.short_wait_timeout) EXPECT_GE(dropped, 4);
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0);
    EXPECT_EQ(loader.CountOutput("failed"), 0) << loader.Output();
    EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
    EXPECT_EQ(
        admin_->Scalar("SELECT COUNT(DISTINCT JSON_VALUE(raw_json, '$.seq')) FROM suricata_data"),
        std::to_string(seq));
    std::printf("[ figures  ] %s: written %lld, stored %lld, reported lost %lld\n", c.name, seq,
                admin_->Count("suricata_data"), EntriesLost(loader.Output()));
    admin_->Exec("SET GLOBAL wait_timeout = 28800");
  }
}

// A KILL that lands while a statement runs cuts the link after the server
// may have committed it ("Lost connection to server during query"). A
// blind retry would then store the batch a second time (before the check
// was there, this test stored 52,500 rows for 40,500 lines) or report lost
// a batch that is stored. Now the loader waits until the server is done
// with the cut statement and asks whether its rows are there before it
// sends it again: every row once, alert counts exact, and a batch whose
// retry is cut too is reported lost only when it is not stored.
TEST_F(FaultsDbTest, ConnectionsKilledDuringStatementsStoreNothingTwice) {
  const long long kBatch = 500;
  Configure(kBatch, 1);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  SteadyWriter writer(eve_, {.lines_per_second = 4000, .pad_bytes = 2000, .alert_every = 3});
  int kills = 0;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    for (const auto& id : admin_->Query("SELECT ID FROM information_schema.PROCESSLIST WHERE "
                                        "USER = 'loader' AND COMMAND <> 'Sleep'")) {
      kills += admin_->Exec("KILL CONNECTION " + id[0], true);
    }
  }
  writer.Stop();
  writer.FillUpTo(kBatch);
  // Rows stored twice make the count overshoot.
  ASSERT_TRUE(Eventually(
      [&] {
        return admin_->Count("suricata_data") + EntriesLost(loader.Output()) >= writer.written();
      },
      30s));
  std::this_thread::sleep_for(1s);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::printf("[ figures  ] KILL during statements: %d kills\n", kills);
  ExpectAccounted(loader, writer.written(), "KILL during statements");
  EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"),
            std::to_string(writer.alerts_written()));
}

// A stalled database (suricata_data locked for 10 s; 10 rather than 30 to
// keep CI time down: reading stops within the first blocked batch, so a
// longer stall would show the same flat line): the loader stops reading
// instead of queueing, so its memory stays where it was, and it catches up
// once the lock is gone, losing nothing. The writer makes 8 MB a second, so
// a loader that queued would grow by some 80 MB.
TEST_F(FaultsDbTest, StalledDatabaseKeepsMemoryFlatAndLosesNothing) {
  const long long kBatch = 500;
  Configure(kBatch, 1);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  SteadyWriter writer(eve_, {.lines_per_second = 4000, .pad_bytes = 2000, .alert_every = 10});
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 8000; }));
  const long before = loader.PeakRssKiB();

  Admin locker;
  ASSERT_TRUE(locker.ok());
  locker.Exec("LOCK TABLES suricata_data WRITE");
  const long long at_lock = writer.written();
  std::this_thread::sleep_for(10s);
  const long during = loader.PeakRssKiB();
  const long long backlog = writer.written() - at_lock;
  locker.Exec("UNLOCK TABLES");
  const auto unlocked = Clock::now();
  const long long target = writer.written() - writer.written() % kBatch;
  // Caught up with what was written up to the unlock.
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= target; }, 60s))
      << admin_->Count("suricata_data") << " of " << target;
  const long long catch_up_ms = Ms(Clock::now() - unlocked);
  writer.Stop();
  writer.FillUpTo(kBatch);
  ASSERT_TRUE(CaughtUp(loader, writer.written(), kBatch));
  const long after = loader.PeakRssKiB();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  std::printf(
      "[ figures  ] stall: backlog %lld lines (%lld MB) in 10 s; VmHWM %ld KiB before, "
      "%ld KiB at the end of the stall, %ld KiB after catching up in %lld ms\n",
      backlog, backlog * 2150 / 1000000, before, during, after, catch_up_ms);
  // One batch is about 1 MB of rows here; allow a few of it, far below the
  // backlog. (Catching up churns memory, which ASan's quarantine keeps.)
  EXPECT_LT(during - before, 8 * 1024);
  if (!kSanitizer) EXPECT_LT(after - before, 16 * 1024);
  EXPECT_EQ(loader.CountOutput("failed"), 0) << loader.Output();
  ExpectAccounted(loader, writer.written(), "stall");
  EXPECT_EQ(EntriesLost(loader.Output()), 0);
  EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"),
            std::to_string(writer.alerts_written()));
}

}  // namespace
}  // namespace e2e
