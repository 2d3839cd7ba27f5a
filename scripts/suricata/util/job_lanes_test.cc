#include "util/job_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// Jobs that wait at their own gate until the test opens it, and tell which
// of them have started, so that a test can see which ones run at once.
class Gates {
 public:
  explicit Gates(int n) : open_(static_cast<size_t>(n), false) {}

  JobLanes::Job Job(int i) {
    return [this, i](int lane) {
      std::unique_lock l(mu_);
      started_.push_back(i);
      lanes_.push_back(lane);
      changed_.notify_all();
      changed_.wait(l, [&] { return open_[static_cast<size_t>(i)]; });
    };
  }
  void Open(int i) {
    std::lock_guard l(mu_);
    open_[static_cast<size_t>(i)] = true;
    changed_.notify_all();
  }
  void AwaitStarted(size_t n) {
    std::unique_lock l(mu_);
    changed_.wait(l, [&] { return started_.size() >= n; });
  }
  // Which jobs have started, in the order of their number: those that go
  // beside each other race to record it.
  std::vector<int> started() {
    std::lock_guard l(mu_);
    std::vector<int> s = started_;
    std::sort(s.begin(), s.end());
    return s;
  }
  std::vector<int> lanes() {
    std::lock_guard l(mu_);
    return lanes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<bool> open_;
  std::vector<int> started_;
  std::vector<int> lanes_;
};

using Runs = JobLanes::Runs;

// Beside jobs start in the order posted, at most as many at once as there
// are lanes, each on a lane of its own; one that waits for room starts as
// soon as any job is done, and AwaitDone waits for its own job only.
TEST(JobLanes, BesideJobsShareTheLanesInOrder) {
  Gates gates(5);
  JobLanes lanes(3);
  uint64_t t[5];
  for (int i = 0; i < 5; ++i) t[i] = lanes.Post(Runs::kBeside, gates.Job(i));
  EXPECT_EQ(t[0], 1u);
  EXPECT_EQ(t[4], 5u);
  gates.AwaitStarted(3);
  EXPECT_TRUE(lanes.Busy());
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1, 2}));
  std::vector<int> used = gates.lanes();
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<int>{0, 1, 2}));

  gates.Open(1);  // out of order
  lanes.AwaitDone(t[1]);
  EXPECT_TRUE(lanes.Done(t[1]));
  EXPECT_FALSE(lanes.Done(t[0]));
  gates.AwaitStarted(4);
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1, 2, 3}));
  for (int i : {0, 2, 3, 4}) gates.Open(i);
  lanes.AwaitAll();
  EXPECT_FALSE(lanes.Busy());
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(lanes.Done(0));
}

// A kAlone job waits until every job before it is done, and no later job
// starts before it is done.
TEST(JobLanes, AloneJobIsABarrier) {
  Gates gates(4);
  JobLanes lanes(3);
  lanes.Post(Runs::kBeside, gates.Job(0));
  lanes.Post(Runs::kBeside, gates.Job(1));
  const uint64_t alone = lanes.Post(Runs::kAlone, gates.Job(2));
  lanes.Post(Runs::kBeside, gates.Job(3));
  gates.AwaitStarted(2);
  gates.Open(0);
  lanes.AwaitDone(1);
  // Job 1 still runs: the alone job has not started, nor the one after it.
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1}));
  gates.Open(1);
  gates.AwaitStarted(3);
  gates.Open(3);  // ready, but must wait for the alone job
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lanes.Done(alone));
  gates.Open(2);
  lanes.AwaitAll();
  EXPECT_EQ(gates.started(), (std::vector<int>{0, 1, 2, 3}));
}

// Finish runs what is still queued, in order on one lane as on several;
// later calls do nothing.
TEST(JobLanes, FinishRunsWhatIsQueued) {
  for (int k : {1, 3}) {
    SCOPED_TRACE(k);
    std::mutex mu;
    std::vector<int> ran;
    {
      JobLanes lanes(k);
      for (int i = 0; i < 50; ++i) {
        lanes.Post(i % 7 == 0 ? Runs::kAlone : Runs::kBeside, [&, i](int) {
          std::lock_guard l(mu);
          ran.push_back(i);
        });
      }
      lanes.Finish();
      lanes.Finish();
    }
    ASSERT_EQ(ran.size(), 50u);
    if (k == 1) {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
    }
  }
}

}  // namespace
}  // namespace quorvane
