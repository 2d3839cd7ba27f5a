#include "ingest/written_prefix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quorvane {
namespace {

FilePlace EndOf(uint64_t batch) {
  FilePlace p;
  p.file.inode = 7;
  p.offset = static_cast<int64_t>(batch) * 1000;
  return p;
}

// One call: Start(n) expects `floor`; Done(n, first, last, unsure)
// expects a cut through `cut` with `id`, or none when cut is 0.
struct Step {
  enum { kStart, kDone } op;
  uint64_t batch;
  int64_t first = 0, last = 0;
  bool unsure = false;
  uint64_t cut = 0;
  int64_t id = 0;
  int64_t floor = 0;
};

Step Start(uint64_t n, int64_t floor) { return {Step::kStart, n, 0, 0, false, 0, 0, floor}; }
Step Done(uint64_t n, int64_t first, int64_t last, uint64_t cut, int64_t id, bool unsure = false) {
  return {Step::kDone, n, first, last, unsure, cut, id, 0};
}

TEST(WrittenPrefixTest, CutsOnlyWhereEveryRowFallsOnItsSide) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one at a time", {Start(1, 0), Done(1, 1, 10, 1, 10), Start(2, 10), Done(2, 11, 20, 2, 20)}},
      {"in order, overlapping",
       {Start(1, 0), Start(2, 0), Done(1, 1, 10, 0, 0), Done(2, 11, 20, 2, 20)}},
      // 1 is done while 2 runs: 2's rows may lie anywhere above 2's floor.
      {"done while a later one runs",
       {Start(1, 0), Done(1, 1, 10, 1, 10), Start(2, 10), Start(3, 10), Done(3, 11, 20, 0, 0),
        Done(2, 21, 30, 3, 30)}},
      // 2 ran first on the server: its ids lie below 1's.
      {"an inversion", {Start(1, 0), Start(2, 0), Done(2, 1, 10, 0, 0), Done(1, 11, 20, 2, 20)}},
      {"the later batch starts above",
       {Start(1, 0), Start(2, 0), Done(1, 11, 20, 0, 0), Done(2, 21, 30, 2, 30), Start(3, 30),
        Done(3, 31, 40, 3, 40)}},
      // 2 started before 1 was done: its floor says nothing of 1's rows.
      {"a low floor in flight",
       {Start(1, 0), Start(2, 0), Done(1, 1, 10, 0, 0), Start(3, 10), Done(3, 41, 50, 0, 0),
        Done(2, 11, 40, 3, 50)}},
      // 2 started after 1 was done: everything 2 takes is above 10.
      {"a floor above the prefix",
       {Start(1, 0), Done(1, 1, 10, 1, 10), Start(2, 10), Start(3, 10), Done(2, 21, 30, 0, 0),
        Done(3, 11, 20, 3, 30)}},
      // 3 started first and is done; 2 is still to come, above 30.
      {"one below the first of a later done batch",
       {Start(1, 0), Start(3, 0), Done(1, 1, 10, 0, 0), Done(3, 21, 30, 1, 20), Start(2, 30),
        Done(2, 31, 40, 3, 40)}},
      // A later batch's settled rows may lie below its known ones.
      {"unsure later batch falls back to its floor",
       {Start(1, 0), Start(3, 0), Done(1, 1, 10, 0, 0), Done(3, 21, 30, 0, 0, true), Start(2, 30),
        Done(2, 31, 40, 3, 40)}},
      {"unsure later batch with a floor above the prefix",
       {Start(1, 0), Start(2, 0), Done(2, 1, 10, 0, 0), Done(1, 11, 20, 2, 20), Start(3, 20),
        Start(4, 20), Done(4, 0, 0, 0, 0, true), Done(3, 21, 30, 4, 30), Start(5, 30),
        Done(5, 31, 35, 5, 35)}},
      {"all lost",
       {Start(1, 0), Done(1, 0, 0, 1, 0), Start(2, 0), Start(3, 0), Done(3, 0, 0, 0, 0),
        Done(2, 0, 0, 3, 0)}},
      {"a lost batch between stored ones",
       {Start(1, 0), Start(2, 0), Start(3, 0), Done(1, 1, 10, 0, 0), Done(2, 0, 0, 0, 0),
        Done(3, 11, 20, 3, 20)}},
      // Lanes may call Started out of order: 3 before 2.
      {"started out of order",
       {Start(1, 0), Done(1, 1, 10, 1, 10), Start(3, 10), Done(3, 11, 20, 0, 0), Start(2, 20),
        Done(2, 21, 30, 3, 30)}},
      // Nothing is certified while 1 runs, however far the rest go.
      {"the lag behind a slow batch",
       {Start(1, 0), Start(2, 0), Done(2, 1, 10, 0, 0), Start(3, 10), Done(3, 11, 20, 0, 0),
        Start(4, 20), Done(4, 21, 30, 0, 0), Done(1, 31, 40, 4, 40)}},
  };
  for (const Case& c : cases) {
    WrittenPrefix w;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const std::string at = std::string(c.name) + ", step " + std::to_string(i);
      if (s.op == Step::kStart) {
        EXPECT_EQ(w.Started(s.batch), s.floor) << at;
        continue;
      }
      WrittenIds ids;
      ids.first = s.first;
      ids.last = s.last;
      ids.unsure = s.unsure;
      const std::optional<WrittenCut> got = w.Done(s.batch, EndOf(s.batch), ids);
      if (s.cut == 0) {
        EXPECT_FALSE(got.has_value()) << at << ": cut through " << got->batch;
      } else if (!got) {
        ADD_FAILURE() << at << ": no cut";
      } else {
        EXPECT_EQ(*got, (WrittenCut{s.cut, EndOf(s.cut), s.id}))
            << at << ": through " << got->batch << ", id " << got->last_id;
      }
    }
  }
}

// Three lanes against a server that hands out ids in rising order to the
// statements of this loader and of another writer, with the batches
// taken in order, then started, sent and finished in a shuffled order. Every cut must split
// the rows exactly, rise, and the last must take in every batch.
TEST(WrittenPrefixTest, EveryCutSplitsTheRowsOfShuffledLanes) {
  std::mt19937 rng(31337);  // fixed: the same runs every time
  for (int run = 0; run < 300; ++run) {
    constexpr uint64_t kBatches = 40;
    constexpr size_t kLanes = 3;
    WrittenPrefix w;
    int64_t next_id = 1;
    struct Lane {
      uint64_t batch = 0;
      int pieces_left = 0;
      WrittenIds ids;
      bool started = false;  // a lane takes its batch, then starts it
      int64_t floor = 0;
    };
    std::vector<Lane> lanes(kLanes);
    struct Row {
      int64_t id;
      bool known;  // told to the prefix through WrittenIds
    };
    std::vector<std::vector<Row>> rows(kBatches + 1);  // of each batch
    uint64_t posted = 0, done = 0;
    std::optional<WrittenCut> last;
    auto check = [&](const WrittenCut& cut) {
      for (uint64_t b = 1; b <= kBatches; ++b) {
        for (const Row& r : rows[b]) {
          const int64_t id = r.id;
          if (b <= cut.batch) {
            // Rows stored whose ids were not told are not bounded.
            if (r.known) {
              ASSERT_LE(id, cut.last_id) << "run " << run << " batch " << b << " cut " << cut.batch;
            }
          } else {
            ASSERT_GT(id, cut.last_id) << "run " << run << " batch " << b << " cut " << cut.batch;
          }
        }
      }
      if (last) {
        ASSERT_GT(cut.batch, last->batch) << "run " << run;
        ASSERT_GE(cut.last_id, last->last_id) << "run " << run;
      }
      last = cut;
    };
    std::vector<std::pair<uint64_t, int64_t>> pending;  // cuts to check once all rows are known
    while (done < kBatches) {
      Lane& lane = lanes[rng() % kLanes];
      const int move = static_cast<int>(rng() % 4);
      if (move == 0) next_id += static_cast<int64_t>(rng() % 3);  // another writer's rows
      if (lane.batch == 0) {
        if (posted == kBatches) continue;
        lane = Lane{++posted, static_cast<int>(rng() % 3), {}, false, 0};
        continue;
      }
      if (!lane.started) {
        lane.started = true;
        lane.floor = w.Started(lane.batch);
        continue;
      }
      if (lane.pieces_left > 0) {
        --lane.pieces_left;
        const size_t n = 1 + rng() % 4;
        const int fate = static_cast<int>(rng() % 8);
        if (fate == 0) continue;  // lost: no rows
        for (size_t i = 0; i < n; ++i) {
          ASSERT_GT(next_id, lane.floor);
          rows[lane.batch].push_back({next_id + static_cast<int64_t>(i), fate != 1});
        }
        if (fate == 1) {
          lane.ids.Unknown();  // stored, but its reply was lost
        } else {
          lane.ids.Stored(next_id, n);
        }
        next_id += static_cast<int64_t>(n);
        continue;
      }
      std::optional<WrittenCut> cut = w.Done(lane.batch, EndOf(lane.batch), lane.ids);
      ++done;
      lane.batch = 0;
      if (cut) {
        ASSERT_EQ(cut->place, EndOf(cut->batch));
        pending.emplace_back(cut->batch, cut->last_id);
      }
    }
    // Rows of batches started after a cut are known only now.
    for (auto [batch, id] : pending) {
      check(WrittenCut{batch, EndOf(batch), id});
      if (testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->batch, kBatches) << "run " << run;
    EXPECT_EQ(w.certified(), kBatches);
  }
}

}  // namespace
}  // namespace quorvane
