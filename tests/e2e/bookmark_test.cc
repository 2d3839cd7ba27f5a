// The bookmark under the service (STATE_DIRECTORY): a loader killed at any
// moment, or stopped, and started again takes up its file where it left
// off; every line is stored once and counted once.
#include <signal.h>
#include <sys/stat.h>

#include <random>

#include "e2e/harness.h"

namespace e2e {
namespace {

class BookmarkTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    state_ = dir_ + "/state";
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
  }
  std::unique_ptr<Loader> Start() {
    auto loader =
        std::make_unique<Loader>(std::map<std::string, std::string>{{"STATE_DIRECTORY", state_}});
    EXPECT_TRUE(loader->WaitForOutput("Seeked")) << loader->Output();
    return loader;
  }
  // Every line of `writer` stored once and every alert counted once, after
  // an orderly stop of `loader`.
  void ExpectEachLineOnce(std::unique_ptr<Loader> loader, const SteadyWriter& writer) {
    // Resumed where the run before left off, not at the end of the file.
    EXPECT_NE(loader->Output().find("Whence:0}"), std::string::npos) << loader->Output();
    // Every row stored (a batch that is not full goes within the flush
    // period) before the stop, whose last flush merges the counts.
    EXPECT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= writer.written(); }, 60s))
        << admin_->Count("suricata_data") << " of " << writer.written() << "\n"
        << loader->Output();
    loader->Signal(SIGTERM);
    EXPECT_EQ(loader->WaitExit(), 0) << loader->Output();
    const std::map<long long, int> seqs = StoredSeqs(admin_.get());
    long long missing = 0, doubled = 0;
    for (long long seq = 0; seq < writer.written(); ++seq) {
      auto it = seqs.find(seq);
      if (it == seqs.end()) {
        ++missing;
      } else if (it->second > 1) {
        ++doubled;
      }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(admin_->Count("suricata_data"), writer.written());
    EXPECT_EQ(admin_->Scalar("SELECT COALESCE(SUM(count), 0) FROM suricata_alert"),
              std::to_string(writer.alerts_written()));
  }
  std::string state_;
};

SteadyWriter::Options Feed() {
  SteadyWriter::Options o;
  o.lines_per_second = 1000;
  o.alert_every = 3;
  o.seed = 11;
  o.signatures = 40;
  return o;
}

TEST_F(BookmarkTest, KilledAtRandomMomentsUnderASteadyWriterStoresEveryLineOnce) {
  Configure(100, 1);
  Append(eve_, "");
  std::unique_ptr<Loader> loader = Start();
  SteadyWriter writer(eve_, Feed());
  std::mt19937 rng(20261217);
  for (int kill = 0; kill < 20; ++kill) {
    const long long before = admin_->Count("suricata_data");
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") > before; }, 30s))
        << loader->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    // Once, the kill comes while a batch's INSERT waits on a table lock:
    // it is committed after the loader has gone.
    std::unique_ptr<Admin> locker;
    if (kill == 10) {
      locker = std::make_unique<Admin>();
      locker->Exec("LOCK TABLES suricata_data WRITE");
      ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%"));
    }
    loader->Signal(SIGKILL);
    loader->WaitExit();
    if (locker) locker->Exec("UNLOCK TABLES");
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
    loader = Start();
  }
  writer.Stop();
  ExpectEachLineOnce(std::move(loader), writer);
}

// Rotations while the loader is down: the rest of the old file is read
// first, then the new file at the path from its first line.
TEST_F(BookmarkTest, RotationsWhileDownAreTakenUp) {
  struct Case {
    const char* name;
    const char* rotate;  // run with the EVE path as $1
  } cases[] = {
      {"rename", "mv \"$1\" \"$1.1\""},
      {"copy and truncate", "cp \"$1\" \"$1.1\" && : > \"$1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSchema(admin_.get());
    Configure(100, 1);
    unlink(eve_.c_str());
    unlink((eve_ + ".1").c_str());
    unlink((state_ + "/bookmark").c_str());
    Append(eve_, "");
    std::unique_ptr<Loader> loader = Start();
    SteadyWriter::Options o = Feed();
    o.lines_per_second = 500;
    auto writer = std::make_unique<SteadyWriter>(eve_, o);
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 300; }, 30s));
    loader->Signal(SIGKILL);
    loader->WaitExit();
    writer->Stop();
    const long long first = writer->written();
    const std::string cmd = std::string("sh -c '") + c.rotate + "' sh " + eve_;
    ASSERT_EQ(system(cmd.c_str()), 0);
    o.seq_base = first;
    SteadyWriter second(eve_, o);
    ASSERT_TRUE(Eventually([&] { return second.written() >= 200; }, 30s));
    loader = Start();
    ASSERT_TRUE(Eventually([&] { return second.written() >= 600; }, 30s));
    second.Stop();
    EXPECT_TRUE(Eventually(
        [&] { return admin_->Count("suricata_data") >= first + second.written(); }, 60s));
    loader->Signal(SIGTERM);
    EXPECT_EQ(loader->WaitExit(), 0) << loader->Output();
    const std::map<long long, int> seqs = StoredSeqs(admin_.get());
    long long wrong = 0;
    for (long long seq = 0; seq < first + second.written(); ++seq) {
      auto it = seqs.find(seq);
      wrong += it == seqs.end() || it->second != 1;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(admin_->Count("suricata_data"), first + second.written());
  }
}

// An orderly stop with lines read but not yet stored: the next start
// stores them, once.
TEST_F(BookmarkTest, AStopAndAStartStoreTheLinesReadAheadOnce) {
  Configure(100, 1);
  Append(eve_, "");
  std::unique_ptr<Loader> loader = Start();
  SteadyWriter writer(eve_, Feed());
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 500; }, 30s));
  loader->Signal(SIGTERM);
  EXPECT_EQ(loader->WaitExit(), 0) << loader->Output();
  std::this_thread::sleep_for(300ms);  // lines written while it is down
  loader = Start();
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= 1500; }, 30s));
  writer.Stop();
  writer.FillUpTo(100);
  ExpectEachLineOnce(std::move(loader), writer);
}

}  // namespace
}  // namespace e2e
