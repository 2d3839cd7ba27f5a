/*
 * Replays short sequences of stored and unknown statements into a fresh WrittenIds and compares
 * the whole resulting value, so both the range and the unsure mark are checked in every case.
 */
#include "store/written_ids.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane {
namespace {

TEST(WrittenIdsTest, SpansTheStatementsItWasTold) {
  struct Step {
    int64_t insert_id;  // -1: a statement whose ids are not known
    size_t rows;
  };
  // The range is a span, not a set: pieces 100 to 109 and 300 to 304 give 100 to 304, though ids
  // between them may belong to others.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    WrittenIds want;
  };
  const Case cases[] = {
      {"nothing stored", {}, {0, 0, false}},
      {"one statement", {{100, 50}}, {100, 149, false}},
      {"one row", {{7, 1}}, {7, 7, false}},
      {"pieces in order", {{100, 10}, {110, 5}}, {100, 114, false}},
      // Another writer's rows may lie between two pieces of one write.
      {"a gap between pieces", {{100, 10}, {300, 5}}, {100, 304, false}},
      {"a piece below the first", {{300, 5}, {100, 10}}, {100, 304, false}},
      {"no rows is no statement", {{100, 0}}, {0, 0, false}},
      {"no insert id", {{0, 3}}, {0, 0, true}},
      {"settled after a lost reply", {{100, 10}, {-1, 5}}, {100, 109, true}},
      {"only of unknown ids", {{-1, 5}}, {0, 0, true}},
  };
  for (const Case& c : cases) {
    WrittenIds ids;
    for (const Step& s : c.steps) {
      // The negative id exists only in this table; it selects Unknown, while 0 goes through Stored
      // to test its own handling of a missing id.
      if (s.insert_id < 0) {
        ids.Unknown();
      } else {
        ids.Stored(s.insert_id, s.rows);
      }
    }
    EXPECT_EQ(ids, c.want) << c.name;
    EXPECT_EQ(ids.any(), c.want.first > 0) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
