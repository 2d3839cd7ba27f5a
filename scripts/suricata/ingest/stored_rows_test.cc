#include "ingest/stored_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

// Each row answers for one line, whatever the order of the rows: those of
// batches written at once interleave by id.
TEST(StoredRows, MatchesLinesAgainstRowsInAnyOrder) {
  const struct {
    const char* name;
    std::vector<std::string> rows;   // in id order
    std::vector<std::string> lines;  // read again, in file order
    std::vector<bool> stored;
  } cases[] = {
      {"in file order", {"a", "b", "c"}, {"a", "b", "c", "d"}, {true, true, true, false}},
      {"two batches interleaved",
       {"c", "d", "a", "b"},
       {"a", "b", "c", "d"},
       {true, true, true, true}},
      {"a batch not stored between two that are",
       {"e", "f", "a", "b"},
       {"a", "b", "c", "d", "e", "f"},
       {true, true, false, false, true, true}},
      {"a line twice, one row", {"a"}, {"a", "a"}, {true, false}},
      {"a line twice, two rows", {"a", "b", "a"}, {"a", "a", "b"}, {true, true, true}},
      {"no rows", {}, {"a"}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredRows rows;
    for (const std::string& r : c.rows) rows.Add(r);
    EXPECT_EQ(rows.size(), c.rows.size());
    std::vector<bool> stored;
    for (const std::string& l : c.lines) stored.push_back(rows.Take(l));
    EXPECT_EQ(stored, c.stored);
    size_t matched = 0;
    for (bool s : c.stored) matched += s ? 1 : 0;
    EXPECT_EQ(rows.left(), c.rows.size() - matched);
  }
}

}  // namespace
}  // namespace quorvane
