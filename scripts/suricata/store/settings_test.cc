/*
 * Table-driven checks of the settings rules that need no database: the strict parsing of whole
 * numbers, and the replacement of values outside their range by the defaults.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The long digit strings sit on the edges of int64: the maximum passes, one more fails, and that
// same magnitude passes with a minus sign as INT64_MIN.
TEST(Settings, WholeNumberFromAColumn) {
  struct Case {
    bool is_null, is_integer;
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {false, true, "1000", true, 1000},
      {false, false, "750", true, 750},
      {false, false, "+750", true, 750},
      {false, false, "-3", true, -3},
      {false, false, "750 ", false, 0},
      {false, false, " 750", false, 0},
      {false, false, "7.5", false, 0},
      {false, false, "", false, 0},
      {false, false, "-", false, 0},
      {false, false, "9223372036854775807", true, INT64_MAX},
      {false, false, "-9223372036854775808", true, INT64_MIN},
      {false, false, "9223372036854775808", false, 0},
      {true, false, "", false, 0},
  };
  for (const Case& c : cases) {
    DbCell cell{c.is_null, c.is_integer, c.text};
    Result<int64_t> r = WholeNumber(cell, "batch_size");
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The upper bounds are derived: 65535 / 14 gives 4681 rows, and INT64_MAX / 1000000000 gives
// 9223372036 seconds. Each is tried at the limit, which is kept, and one above, which falls back
// to 500 or 20.
TEST(Settings, UnusableValuesFallBackToTheirDefaults) {
  struct Case {
    int64_t batch, flush, want_batch, want_flush;
  } cases[] = {
      {1, 1, 1, 1},      {4681, 9223372036, 4681, 9223372036},
      {0, 0, 500, 20},   {4682, 9223372037, 500, 20},
      {-5, -1, 500, 20},
  };
  for (const Case& c : cases) {
    SuricataConfig cfg;
    cfg.BatchSize = c.batch;
    cfg.AlertFlushTime = c.flush;
    ReplaceUnusableSettings(&cfg);
    EXPECT_EQ(cfg.BatchSize, c.want_batch);
    EXPECT_EQ(cfg.AlertFlushTime, c.want_flush);
  }
}

}  // namespace
}  // namespace quorvane
