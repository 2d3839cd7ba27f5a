#include "util/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace quorvane {
namespace {

// Jobs run one at a time in the order posted, off the posting thread, and
// AwaitDone returns only once its job and all before it have run; Finish
// runs what is still queued.
TEST(JobThread, RunsJobsInOrderAndAwaitsThem) {
  std::vector<int> ran;  // touched by jobs only, read after AwaitDone
  std::atomic<bool> release{false};
  std::atomic<bool> first_running{false};
  const std::thread::id owner = std::this_thread::get_id();
  bool off_owner = true;
  JobThread jobs;
  EXPECT_EQ(jobs.Post([&] {
    first_running = true;
    while (!release) std::this_thread::yield();
    off_owner = std::this_thread::get_id() != owner;
    ran.push_back(1);
  }),
            1u);
  const uint64_t second = jobs.Post([&] { ran.push_back(2); });
  jobs.AwaitDone(0);
  // The owner goes on while the first job runs.
  while (!first_running) std::this_thread::yield();
  release = true;
  jobs.AwaitDone(second);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_TRUE(off_owner);
  for (int i = 3; i <= 50; ++i) jobs.Post([&ran, i] { ran.push_back(i); });
  jobs.Finish();
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i + 1);
  jobs.Finish();  // again: nothing
}

}  // namespace
}  // namespace quorvane
