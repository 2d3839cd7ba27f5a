// The database on a bad day, against the real server and the real binary:
// the server stopped or killed in mid-stream, a stop during the outage,
// connections closed or killed by the server, a table locked for seconds,
// and several loaders writing into one server. Whatever happens the loader
// stays up, waits for the server instead of giving rows up, and recovers by
// itself: every line stored once. Rows it does give up (at a stop) are
// counted in a "retry failed, N entries lost" line.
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
    StartServerIfDown();
    if (getenv("TESTBED_SOCKET") != nullptr) Testbed("admin -e 'SET GLOBAL wait_timeout = 28800'");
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

// Waits until the loader's first batch after the server's return is stored;
// returns how long that took.
long long RecoveryMs(Admin* admin, Clock::time_point back) {
  const long long before = admin->Count("suricata_data");
  if (!Eventually([&] { return admin->Count("suricata_data") > before; }, 30s)) return -1;
  return Ms(Clock::now() - back);
}

// The server stopped cleanly under a steady writer, for a short and for a
// long outage: the loader holds its batch and reads nothing more (the EVE
// file is the buffer, memory stays flat), then stores everything once the
// server is back: every line once, no loss line.
TEST_F(FaultsDbTest, ServerStoppedUnderASteadyWriterLosesNothing) {
  const long long kBatch = 50;
  for (const auto outage : {5s, 30s}) {
    SCOPED_TRACE(std::to_string(outage.count()) + " s outage");
    ResetSchema(admin_.get());
    Configure(kBatch, 20);
    unlink(eve_.c_str());
    Loader& loader = StartLoader();
    SteadyWriter writer(eve_, {.lines_per_second = 500});
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 500; }));
    const long before = loader.PeakRssKiB();

    ASSERT_EQ(Testbed("stop-server"), 0);
    ASSERT_TRUE(loader.WaitForOutput("database unavailable, holding 50 entries"))
        << loader.Output();
    std::this_thread::sleep_for(outage);
    ASSERT_TRUE(loader.Running()) << loader.Output();
    const long during = loader.PeakRssKiB();
    ASSERT_EQ(Testbed("start-server"), 0);
    const auto back = Clock::now();
    Reconnect();
    const long long recover_ms = RecoveryMs(admin_.get(), back);
    ASSERT_GE(recover_ms, 0) << loader.Output();
    // The longest pause between tries is half a second.
    EXPECT_LT(recover_ms, kSanitizer ? 3000 : 1000);
    ASSERT_TRUE(loader.WaitForOutput("database available again after")) << loader.Output();
    writer.Stop();
    writer.FillUpTo(kBatch);
    ASSERT_TRUE(CaughtUp(loader, writer.written(), kBatch)) << loader.Output();
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0);
    std::printf(
        "[ figures  ] %lld s outage: rows again %lld ms after the server's return; VmHWM %ld KiB "
        "before, %ld KiB at the end of the outage\n",
        static_cast<long long>(outage.count()), recover_ms, before, during);
    if (!kSanitizer) EXPECT_LT(during - before, 8 * 1024);
    ExpectAccounted(loader, writer.written(), "outage");
    EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
  }
}

// SIGKILL of the server while one of the loader's 500-row INSERTs runs: the
// cut statement's fate is settled once the server is back (committed or
// rolled back by crash recovery), before anything is sent again; also with
// created_at/updated_at kept to whole seconds, where time alone cannot tell
// batches apart. Every line once, alert counts exact, no loss line.
TEST_F(FaultsDbTest, ServerKilledInTheMiddleOfA500RowStatementLosesNothing) {
  const long long kBatch = 500;
  for (const char* type : {"DATETIME(6)", "DATETIME", "TIMESTAMP"}) {
    SCOPED_TRACE(type);
    ResetSchema(admin_.get());
    for (const char* table : {"suricata_data", "suricata_alert"}) {
      admin_->Exec(std::string("ALTER TABLE ") + table + " MODIFY created_at " + type +
                   " NULL DEFAULT NULL, MODIFY updated_at " + type + " NULL DEFAULT NULL");
    }
    Configure(kBatch, 1);
    unlink(eve_.c_str());
    Loader& loader = StartLoader();
    // 2 KB lines: a 500-row statement is a megabyte and takes a while.
    SteadyWriter writer(eve_, {.lines_per_second = 4000, .pad_bytes = 2000, .alert_every = 3});
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 2000; }));

    std::string pid_text;
    std::ifstream(ServerPidFile()) >> pid_text;
    const pid_t server = static_cast<pid_t>(std::atol(pid_text.c_str()));
    ASSERT_GT(server, 0);
    // Kill it the moment one of the loader's inserts is being executed.
    bool mid_statement = false;
    const auto deadline = Clock::now() + 30s;
    while (!mid_statement && Clock::now() < deadline) {
      mid_statement = admin_->Count(
                          "information_schema.PROCESSLIST WHERE USER = 'loader' AND "
                          "INFO LIKE 'INSERT INTO suricata_data%'") > 0;
    }
    ASSERT_EQ(kill(server, SIGKILL), 0);
    EXPECT_TRUE(mid_statement);
    while (kill(server, 0) == 0) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(loader.WaitForOutput("database unavailable, holding")) << loader.Output();
    ASSERT_TRUE(loader.Running()) << loader.Output();
    ASSERT_EQ(Testbed("start-server"), 0);  // crash recovery included
    const auto back = Clock::now();
    Reconnect();
    const long long recover_ms = RecoveryMs(admin_.get(), back);
    ASSERT_GE(recover_ms, 0) << loader.Output();
    EXPECT_LT(recover_ms, kSanitizer ? 3000 : 1000);
    writer.Stop();
    writer.FillUpTo(kBatch);
    ASSERT_TRUE(CaughtUp(loader, writer.written(), kBatch)) << loader.Output();
    // The last alert flush of the timer comes within a second or two.
    EXPECT_TRUE(Eventually([&] {
      return admin_->Scalar("SELECT SUM(count) FROM suricata_alert") ==
             std::to_string(writer.alerts_written());
    }));
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0);
    std::printf("[ figures  ] kill (%s): rows again %lld ms after the server's return\n", type,
                recover_ms);
    ExpectAccounted(loader, writer.written(), type);
    EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
    EXPECT_EQ(loader.CountOutput("unknown fate"), 0) << loader.Output();
    EXPECT_EQ(admin_->Scalar("SELECT SUM(count) FROM suricata_alert"),
              std::to_string(writer.alerts_written()));
  }
}

// SIGTERM while a batch is held: one last try, then the held rows are given
// up with their true count and the loader exits 0 within 5 seconds.
TEST_F(FaultsDbTest, StopDuringAnOutageGivesUpTheHeldRowsAndExits) {
  const long long kBatch = 100;
  // A flush period longer than the test: the batch that is not full waits
  // in the loop instead of going to the writer on its own.
  Configure(kBatch, 3600);
  Loader& loader = StartLoader();
  std::string lines;
  for (int seq = 0; seq < 250; ++seq) {
    lines += AlertLine("2024-01-01T10:00:00+0000", 1 + seq % 7, "held",
                       "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 200; }));
  ASSERT_EQ(Testbed("stop-server"), 0);
  lines.clear();
  for (int seq = 250; seq < 300; ++seq) {
    lines += AlertLine("2024-01-01T10:00:00+0000", 1 + seq % 7, "held",
                       "\"seq\":" + std::to_string(seq));
  }
  Append(eve_, lines);
  // The partial batch of 50 and the 50 new lines fill the batch that is
  // held: every line has been read by then.
  ASSERT_TRUE(loader.WaitForOutput("database unavailable, holding 100 entries")) << loader.Output();
  const auto stopped = Clock::now();
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
  const long long exit_ms = Ms(Clock::now() - stopped);
  std::printf("[ figures  ] stop during an outage: exited %lld ms after SIGTERM\n", exit_ms);
  EXPECT_LT(exit_ms, 5000);
  EXPECT_EQ(EntriesLost(loader.Output()), 100) << loader.Output();
  EXPECT_EQ(loader.CountOutput("retry failed, 100 entries lost: "), 1) << loader.Output();
  ASSERT_EQ(Testbed("start-server"), 0);
  Reconnect();
  EXPECT_EQ(admin_->Count("suricata_data"), 200);
}

// Several sensors, one database: four loaders, each following its own EVE
// file at the configured path, every line an alert of one of 2,000 shared
// signatures, batches of 100 and a flush every second. Their upserts meet
// on the same rows; every row and every count arrives, with no loss line.
TEST_F(FaultsDbTest, FourSensorsIntoOneDatabaseStoreEveryLineAndCount) {
  const long long kBatch = 100;
  const int kSensors = 4;
  const long long kLines = 10000;
  Configure(kBatch, 1);
  Append(eve_, "");
  std::vector<std::string> files;
  std::vector<std::unique_ptr<Loader>> loaders;
  for (int k = 0; k < kSensors; ++k) {
    files.push_back(dir_ + "/sensor" + std::to_string(k) + ".json");
    Append(files.back(), "");
    loaders.push_back(Loader::OfSensor(files.back(), eve_));
    ASSERT_TRUE(loaders.back()->WaitForOutput("Seeked")) << loaders.back()->Output();
  }
  std::vector<std::unique_ptr<SteadyWriter>> writers;
  for (int k = 0; k < kSensors; ++k) {
    writers.push_back(std::make_unique<SteadyWriter>(
        files[static_cast<size_t>(k)], SteadyWriter::Options{.lines_per_second = 1000,
                                                             .alert_every = 1,
                                                             .seed = static_cast<unsigned>(k + 1),
                                                             .signatures = 2000}));
  }
  for (auto& w : writers) {
    ASSERT_TRUE(Eventually([&] { return w->written() >= kLines; }, 120s));
    w->Stop();
    w->FillUpTo(kBatch);
  }
  long long written = 0;
  for (auto& w : writers) written += w->written();
  auto counts = [&] {
    return std::to_string(admin_->Count("suricata_data")) + " rows, " +
           admin_->Scalar("SELECT SUM(count) FROM suricata_alert") + " alert counts";
  };
  const std::string want =
      std::to_string(written) + " rows, " + std::to_string(written) + " alert counts";
  EXPECT_TRUE(Eventually([&] { return counts() == want; }, 120s)) << counts() << " of " << want;
  for (auto& l : loaders) {
    l->Signal(SIGTERM);
    EXPECT_EQ(l->WaitExit(), 0);
    EXPECT_EQ(l->CountOutput("lost"), 0) << l->Output();
  }
  EXPECT_EQ(counts(), want);
  // Each sensor's line k is stored once: line k once per sensor that wrote it.
  long long wrong = 0;
  for (const auto& [seq, n] : StoredSeqs(admin_.get())) {
    int want_n = 0;
    for (auto& w : writers) want_n += seq < w->written();
    wrong += n != want_n;
  }
  EXPECT_EQ(wrong, 0);
  int retried = 0;
  for (auto& l : loaders) retried += l->CountOutput("alert flush failed, retrying");
  std::printf("[ figures  ] four sensors: %lld lines, %d alert flushes retried\n", written,
              retried);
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
    // Sessions take wait_timeout from the global value when they log in.
    admin_->Exec(c.short_wait_timeout ? "SET GLOBAL wait_timeout = 1"
                                      : "SET GLOBAL wait_timeout = 28800");
    Loader& loader = StartLoader();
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
// blind retry would store such a batch a second time, and a retry cut too
// could report lost a batch that is stored; so every row must be there
// once, the alert counts exact, and the rows reported lost must be exactly
// the ones missing.
TEST_F(FaultsDbTest, ConnectionsKilledDuringStatementsStoreNothingTwice) {
  const long long kBatch = 500;
  Configure(kBatch, 1);
  Loader& loader = StartLoader();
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
  Loader& loader = StartLoader();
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
