/*
 * Checks when a buffer counts as outgrown, and that both ways of shrinking one report the capacity
 * they freed.
 */
#include "util/buffer_size.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(BufferSize, OutgrownOnlyAboveTheKeptSizeAndTwiceTheNeed) {
  struct Case {
    size_t capacity;
    size_t need;
    bool want;
  };
  const Case cases[] = {
      {kKeptBufferBytes, 0, false},  // kept whatever comes next
      {kKeptBufferBytes + 1, 0, true}, {4 << 20, (2 << 20) - 1, true},
      {4 << 20, 2 << 20, false},  // half used is worth keeping
      {4 << 20, 8 << 20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outgrown(c.capacity, c.need), c.want) << c.capacity << " for " << c.need;
  }
}

// Covers both outcomes of each function: the buffer kept, with 0 returned, and the buffer given
// up, with its former capacity returned.
TEST(BufferSize, ReleaseAndFitReportWhatTheyGaveBack) {
  std::string s(1 << 20, 'x');
  const size_t big = s.capacity();
  // Half the capacity is not less than the need, so nothing is freed.
  EXPECT_EQ(ReleaseOutgrown(&s, big / 2), 0u);
  EXPECT_EQ(s.size(), size_t{1} << 20);
  EXPECT_EQ(ReleaseOutgrown(&s, 10), big);
  EXPECT_TRUE(s.empty());
  EXPECT_LE(s.capacity(), kKeptBufferBytes);

  std::string t(1 << 20, 'y');
  // Shrinking the text leaves the capacity, which makes the buffer outgrown for a need of 200.
  t.resize(100);
  const size_t before = t.capacity();
  EXPECT_EQ(FitKeepingText(&t, 200), before);
  EXPECT_EQ(t, std::string(100, 'y'));
  EXPECT_GE(t.capacity(), 200u);
  EXPECT_LE(t.capacity(), kKeptBufferBytes);
  // The fitted buffer is below the kept size, so it only grows.
  EXPECT_EQ(FitKeepingText(&t, 1000), 0u);
  EXPECT_GE(t.capacity(), 1000u);
}

}  // namespace
}  // namespace quorvane
