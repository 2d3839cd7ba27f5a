// One loader per sensor on a 3-node Galera cluster (tools/galera.sh): each
// loader follows its own EVE file at the configured path and stores through
// its own node, their alert upserts meeting on the same rows of every node.
// Skipped outside the cluster bed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr int kNodes = 3;
// Each writer's "seq" tags start at its own base.
constexpr long long kSeqBase = 1000000000;

std::string NodeSocket(int n) {
  const char* s = getenv(("GALERA_SOCKET_" + std::to_string(n)).c_str());
  return s == nullptr ? "" : s;
}

class ClusterTest : public LoaderTest {
 protected:
  void SetUp() override {
    if (getenv("GALERA_DIR") == nullptr) GTEST_SKIP() << "needs the cluster bed (tools/galera.sh)";
    LoaderTest::SetUp();
    if (HasFatalFailure()) return;
    for (int n = 1; n <= kNodes; ++n) {
      nodes_.push_back(NodeAdmin(n));
      ASSERT_TRUE(nodes_.back()->ok()) << "node " << n << ": " << nodes_.back()->last_error();
    }
  }

  // An admin session on node n whose reads wait until the node has applied
  // what the cluster committed before them.
  static std::unique_ptr<Admin> NodeAdmin(int n) {
    auto admin = std::make_unique<Admin>(NodeSocket(n));
    if (admin->ok()) admin->Exec("SET SESSION wsrep_sync_wait = 1");
    return admin;
  }

  // Until every node has applied the tables and settings written through
  // node 1 (the other nodes apply them a little later), so that no loader
  // starts on an older view of them.
  void WaitSettingsEverywhere() {
    for (auto& node : nodes_) {
      ASSERT_TRUE(Eventually(
          [&] {
            return node->Count(
                       "information_schema.tables WHERE table_schema = 'quorvane' AND "
                       "table_name IN ('suricata_config', 'suricata_scan')") == 2 &&
                   node->Scalar("SELECT current_eve_log FROM suricata_scan") == eve_ &&
                   node->Count("suricata_config") == 1;
          },
          60s));
    }
  }

  // One loader per node, each on its own file, all started before any
  // has registered the path; then one writer per file.
  void StartSensors(int lines_per_second, unsigned signatures) {
    WaitSettingsEverywhere();
    Append(eve_, "");
    for (int k = 0; k < kNodes; ++k) {
      files_.push_back(dir_ + "/sensor" + std::to_string(k) + ".json");
      Append(files_.back(), "");
    }
    for (int k = 0; k < kNodes; ++k) {
      loaders_.push_back(Loader::OfNode(files_[static_cast<size_t>(k)], eve_, NodeSocket(k + 1)));
    }
    for (auto& l : loaders_) ASSERT_TRUE(l->WaitForOutput("Seeked", 120s)) << l->Output();
    for (int k = 0; k < kNodes; ++k) {
      writers_.push_back(
          std::make_unique<SteadyWriter>(files_[static_cast<size_t>(k)],
                                         SteadyWriter::Options{.lines_per_second = lines_per_second,
                                                               .alert_every = 1,
                                                               .seed = static_cast<unsigned>(k + 1),
                                                               .signatures = signatures,
                                                               .seq_base = k * kSeqBase}));
    }
  }

  // Stops the writers once each has written `lines`, each on a full batch.
  void StopWriters(long long lines, long long batch) {
    for (auto& w : writers_) {
      ASSERT_TRUE(Eventually([&] { return w->written() >= lines; }, 300s));
      w->Stop();
      w->FillUpTo(batch);
    }
  }

  long long Written() {
    long long n = 0;
    for (auto& w : writers_) n += w->written();
    return n;
  }

  // Every node ends with every row and every count, each line of each
  // writer stored once, and one source row for the shared path.
  void ExpectAllStoredOnce() {
    const long long written = Written();
    const std::string want =
        std::to_string(written) + " rows, " + std::to_string(written) + " alert counts";
    for (int n = 0; n < kNodes; ++n) {
      Admin* node = nodes_[static_cast<size_t>(n)].get();
      auto counts = [&] {
        return std::to_string(node->Count("suricata_data")) + " rows, " +
               node->Scalar("SELECT SUM(count) FROM suricata_alert") + " alert counts";
      };
      EXPECT_TRUE(Eventually([&] { return counts() == want; }, 300s))
          << "node " << n + 1 << ": " << counts() << " of " << want;
    }
    for (auto& l : loaders_) {
      l->Signal(SIGTERM);
      EXPECT_EQ(l->WaitExit(60s), 0) << l->Output();
      EXPECT_EQ(l->CountOutput("lost"), 0) << l->Output();
      EXPECT_EQ(l->CountOutput("unknown fate"), 0) << l->Output();
    }
    long long wrong = 0;
    for (const auto& [seq, n] : StoredSeqs(admin_.get())) {
      const long long k = seq / kSeqBase;
      const bool written_by_k =
          seq >= 0 && k < kNodes && seq % kSeqBase < writers_[static_cast<size_t>(k)]->written();
      wrong += n != (written_by_k ? 1 : 0);
    }
    EXPECT_EQ(wrong, 0) << "lines stored other than once";
    EXPECT_EQ(admin_->Count("suricata_json WHERE path = '" + eve_ + "'"), 1);
    EXPECT_EQ(admin_->Count("suricata_data WHERE json_id <> (SELECT MIN(id) FROM suricata_json)"),
              0);
  }

  std::vector<std::unique_ptr<Admin>> nodes_;
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<Loader>> loaders_;
  std::vector<std::unique_ptr<SteadyWriter>> writers_;
};

// Three sensors start at once, one per node, every line an alert of one of
// 100 shared signatures: the nodes certify conflicting upserts of the same
// alert rows against each other, and still every row and count arrives once.
TEST_F(ClusterTest, OneLoaderPerNodeStoresEveryLineAndCountOnce) {
  const long long kBatch = 100;
  const long long kLines = 5000;
  Configure(kBatch, 1);
  StartSensors(1000, 100);
  if (HasFatalFailure()) return;
  StopWriters(kLines, kBatch);
  ExpectAllStoredOnce();
  int retried = 0;
  for (auto& l : loaders_) retried += l->CountOutput("retrying");
  std::printf("[ figures  ] cluster, three sensors: %lld lines, %d retries\n", Written(), retried);
}

// Node 2 is SIGKILLed while the sensors write and started again: its loader
// holds its batch while the node is down and while it rejoins, then stores
// everything once; the loaders of the other nodes lose nothing.
TEST_F(ClusterTest, NodeKilledAndRestartedDuringTheFeedLosesNothing) {
  const long long kBatch = 100;
  const long long kLines = 8000;
  Configure(kBatch, 1);
  StartSensors(500, 100);
  if (HasFatalFailure()) return;
  Loader& victim = *loaders_[1];
  Admin& victim_node = *nodes_[1];
  ASSERT_TRUE(Eventually(
      [&] {
        return victim_node.Count("suricata_data WHERE JSON_VALUE(raw_json, '$.seq') >= " +
                                 std::to_string(kSeqBase)) >= 1000;
      },
      120s))
      << victim.Output();
  ASSERT_EQ(Testbed("kill-node 2"), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(victim.WaitForOutput("database unavailable, holding", 120s)) << victim.Output();
  nodes_[1].reset();
  ASSERT_EQ(Testbed("start-node 2"), 0);  // returns once all three are synced
  const auto synced = std::chrono::steady_clock::now();
  nodes_[1] = NodeAdmin(2);
  ASSERT_TRUE(nodes_[1]->ok()) << nodes_[1]->last_error();
  StopWriters(kLines, kBatch);
  EXPECT_TRUE(victim.WaitForOutput("database available again after", 120s)) << victim.Output();
  ExpectAllStoredOnce();
  std::printf(
      "[ figures  ] cluster, node killed: %lld lines, node 2 back and synced %lld s after "
      "the kill\n",
      Written(),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(synced - killed).count()));
  // What the killed node's loader said while it waited.
  std::istringstream out(victim.Output());
  for (std::string line; std::getline(out, line);) {
    if (line.find("vailable") != std::string::npos || line.find("retrying") != std::string::npos) {
      std::printf("[ figures  ]   %s\n", line.c_str());
    }
  }
}

}  // namespace
}  // namespace e2e
