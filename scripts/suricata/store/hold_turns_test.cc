#include "store/hold_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

TEST(HoldTurnsTest, OnlyTheLowestHeldKeyTries) {
  // Join(+key) or Leave(-key), then which of keys 1..4 may try.
  struct Step {
    int change;
    bool stopped;
    const char* may_try;  // of keys 1..4: 'y' may try, '.' waits, '-' not holding
    bool passed = false;  // what Leave returned
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nobody holds", {{0, false, "----"}}},
      {"one holds", {{+3, false, "--y-"}}},
      {"the lowest of three", {{+2, false, "-y--"}, {+4, false, "-y-."}, {+3, false, "-y.."}}},
      {"the turn passes in key order",
       {{+2, false, "-y--"},
        {+3, false, "-y.-"},
        {+4, false, "-y.."},
        {-2, false, "--y.", true},
        {-3, false, "---y", true},
        {-4, false, "----", false}}},
      // A later writer leaving (given up) takes no turn from the lowest.
      {"a higher key leaves",
       {{+2, false, "-y--"}, {+3, false, "-y.-"}, {-3, false, "-y--", false}}},
      // A lower key that starts holding takes the turn from the one trying.
      {"a lower key joins", {{+3, false, "--y-"}, {+1, false, "y-.-"}, {-1, false, "--y-", true}}},
      {"a stop lets every writer try",
       {{+1, false, "y---"}, {+2, false, "y.--"}, {+3, false, "y..-"}, {0, true, "yyy-"}}},
  };
  for (const Case& c : cases) {
    HoldTurns turns;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::string at = std::string(c.name) + ", step " + std::to_string(i);
      if (s.change > 0) turns.Join(static_cast<uint64_t>(s.change));
      if (s.change < 0) EXPECT_EQ(turns.Leave(static_cast<uint64_t>(-s.change)), s.passed) << at;
      std::string got;
      for (uint64_t key = 1; key <= 4; ++key) {
        got += !turns.Holds(key) ? '-' : turns.MayTry(key, s.stopped) ? 'y' : '.';
      }
      EXPECT_EQ(got, s.may_try) << at;
    }
  }
}

}  // namespace
}  // namespace quorvane
