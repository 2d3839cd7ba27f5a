/*
 * Checks by table the two decisions on sending a batch while others are in flight. MayGoBeside is
 * given plain numbers on both sides of each bound, and SharesALine is given fingerprints taken
 * from raw line texts. A failed row prints its name.
 */
#include "ingest/beside_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(BesideRuleTest, GoesBesideOnlyWhileBehindAndWithinBounds) {
  constexpr size_t kBudget = 1000;
  struct Case {
    const char* name;
    Backlog b;
    bool want;
  };
  // With the limit 4, the second and third numbers may differ by 5 (6 and 1) but not by 6 (7 and
  // 1). The last two count together against the budget: 400 + 600 passes, 401 + 600 does not.
  const Case cases[] = {
      {"no backlog", {false, 5, 4, 10, 0}, false},
      {"behind", {true, 5, 4, 10, 20}, true},
      {"the first batch beside a flush", {true, 1, 0, 10, 0}, true},
      {"the cut as far behind as allowed", {true, 6, 1, 10, 20}, true},
      {"the cut too far behind", {true, 7, 1, 10, 20}, false},
      {"text up to the budget", {true, 5, 4, 400, 600}, true},
      {"text over the budget", {true, 5, 4, 401, 600}, false},
      {"one line over the budget alone", {true, 5, 4, kBudget + 1, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayGoBeside(c.b, {kBudget, 4}), c.want) << c.name;
  }
}

// Sets only RawJSON in each record, so the fingerprints under test depend on the line's text
// alone.
LineFingerprints Of(const std::vector<std::string>& lines) {
  std::vector<SuricataLog> records(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) records[i].RawJSON = lines[i];
  LineFingerprints f;
  f.Take(records);
  return f;
}

TEST(BesideRuleTest, ARepeatedLineKeepsABatchApart) {
  const LineFingerprints a = Of({R"({"n":1})", R"({"n":2})", R"({"n":3})"});
  const LineFingerprints b = Of({R"({"n":4})", R"({"n":5})"});
  const LineFingerprints c = Of({R"({"n":9})", R"({"n":3})"});
  const LineFingerprints twice = Of({R"({"n":7})", R"({"n":7})"});  // within one batch: its own
  const LineFingerprints none = Of({});
  // These parse to the same values as the lines of b but differ by one blank each, so a match must
  // come from the bytes and not from the JSON.
  const LineFingerprints near = Of({R"({"n":4} )", R"({"n":5 })"});
  struct Case {
    const char* name;
    const LineFingerprints* batch;
    std::vector<const LineFingerprints*> in_flight;
    bool want;
  };
  const Case cases[] = {
      {"nothing in flight", &a, {}, false},
      {"distinct lines", &a, {&b}, false},
      {"a line of the second in flight", &c, {&b, &a}, true},
      {"the same the other way", &a, {&c}, true},
      {"a line twice in its own batch", &twice, {&a, &b}, false},
      {"an empty batch", &none, {&a}, false},
      {"nearly the same line", &b, {&near}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharesALine(*c.batch, c.in_flight), c.want) << c.name;
  }
  EXPECT_TRUE(a.known());
  // Clear works on a copy, which leaves the fingerprints of a as they were.
  LineFingerprints cleared = a;
  cleared.Clear();
  EXPECT_FALSE(cleared.known());
}

}  // namespace
}  // namespace quorvane
