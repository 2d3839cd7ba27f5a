// Lines with bytes that are not UTF-8: the server would refuse them for
// raw_json and with them their whole statement; the loader stores them with
// U+FFFD in place of each such byte, in the batch's one statement.
#include <signal.h>

#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

class NotUtf8Test : public LoaderTest {};

TEST_F(NotUtf8Test, FourBatchesWithABadLineEachTakeNoHalving) {
  constexpr int kBatch = 5;
  constexpr int kBatches = 4;
  Configure(kBatch, 60);
  admin_->Exec("SET GLOBAL log_output = 'TABLE'");
  admin_->Exec("SET GLOBAL general_log = 1");
  Loader& loader = StartLoader();
  // A lone FF, a cut three-byte sequence, an encoded surrogate and an
  // overlong slash, each in a member the record does not read.
  const std::string bad[kBatches] = {"\xFF", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF"};
  std::string lines;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      const int seq = b * kBatch + i;
      std::string extra = "\"seq\":" + std::to_string(seq);
      if (i == 2) extra += ",\"payload\":\"a" + bad[b] + "z\"";
      lines += EveLine("2024-01-01T10:00:00+0000", "dns", extra);
    }
  }
  Append(eve_, lines);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == kBatch * kBatches; }))
      << admin_->Count("suricata_data") << "\n"
      << loader.Output();
  // One statement per batch, give or take a retry; halving to find one row
  // takes more than twice as many.
  EXPECT_LE(admin_->Count("mysql.general_log WHERE command_type = 'Execute' AND "
                          "argument LIKE 'INSERT INTO suricata_data%'"),
            2 * kBatches);
  EXPECT_EQ(admin_->Scalar("SELECT GROUP_CONCAT(HEX(JSON_VALUE(raw_json, '$.payload')) "
                           "ORDER BY id SEPARATOR ' ') FROM suricata_data "
                           "WHERE JSON_VALUE(raw_json, '$.payload') IS NOT NULL"),
            "61EFBFBD7A 61EFBFBDEFBFBD7A 61EFBFBDEFBFBDEFBFBD7A 61EFBFBDEFBFBD7A");
  for (const auto& [seq, copies] : StoredSeqs(admin_.get())) EXPECT_EQ(copies, 1) << seq;
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
  EXPECT_EQ(loader.CountOutput("lost"), 0) << loader.Output();
  EXPECT_EQ(loader.CountOutput("retrying"), 0) << loader.Output();
}

}  // namespace
}  // namespace e2e
