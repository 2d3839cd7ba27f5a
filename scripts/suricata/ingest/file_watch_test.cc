#include "ingest/file_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvane {
namespace {

FileInfo File(ino_t inode, int64_t size, int64_t mtime) {
  FileInfo f;
  f.device = 1;
  f.inode = inode;
  f.size = size;
  f.mtime_ns = mtime;
  return f;
}

// Successive looks of one watch, started at read position 100 on inode 7.
TEST(WatchState, CasesAreTakenInOrder) {
  struct Look {
    bool exists;
    FileInfo now;
    FileChange want;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"the first look always sees a new modification time",
       {{true, File(7, 100, 5), FileChange::kModified},
        {true, File(7, 100, 5), FileChange::kNone},
        {true, File(7, 100, 6), FileChange::kModified}}},
      {"growth, then a truncation, then the same size",
       {{true, File(7, 150, 5), FileChange::kModified},
        {true, File(7, 40, 6), FileChange::kTruncated},
        // The truncating look noted no time yet.
        {true, File(7, 40, 6), FileChange::kModified},
        {true, File(7, 40, 6), FileChange::kNone}}},
      {"truncated and grown past the old size between looks reads on",
       {{true, File(7, 120, 5), FileChange::kModified}}},
      {"another file at the path wins over a size change",
       {{true, File(8, 10, 5), FileChange::kMoved}}},
      {"absent", {{false, FileInfo(), FileChange::kMoved}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchState w(File(7, 0, 0), 100);
    for (size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_EQ(w.Look(c.looks[i].exists, c.looks[i].now), c.looks[i].want) << "look " << i;
    }
  }
}

TEST(WatchState, EmptyStartSeesGrowthOnlyThroughTheModificationTime) {
  WatchState w(File(7, 0, 0), 0);
  EXPECT_EQ(w.Look(true, File(7, 0, 5)), FileChange::kModified);
  EXPECT_EQ(w.Look(true, File(7, 30, 9)), FileChange::kModified);
  // From a known size above 0 on, a smaller file is a truncation.
  EXPECT_EQ(w.Look(true, File(7, 10, 9)), FileChange::kTruncated);
}

// What the reader read since the last look counts as a size seen: a file
// cut to below the read position, though above the size the last look saw,
// is a truncation (else the next reads would come from its middle).
TEST(WatchState, ReadPositionIsASizeSeen) {
  WatchState w(File(7, 0, 0), 100);
  EXPECT_EQ(w.Look(true, File(7, 100, 5)), FileChange::kModified);
  w.ReadTo(400);
  w.ReadTo(300);  // never lowers it
  EXPECT_EQ(w.Look(true, File(7, 250, 6)), FileChange::kTruncated);
  w.ReadTo(250);
  EXPECT_EQ(w.Look(true, File(7, 250, 6)), FileChange::kModified);  // the time the cut left
  EXPECT_EQ(w.Look(true, File(7, 250, 6)), FileChange::kNone);
}

}  // namespace
}  // namespace quorvane
