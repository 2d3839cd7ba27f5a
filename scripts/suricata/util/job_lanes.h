// JobLanes: a few threads ("lanes") that run the jobs handed to them in
// the order they were handed. A kBeside job may start while other kBeside
// jobs run, at most `lanes` at once; a kAlone job starts once every job
// before it is done, and no job after it starts before it is done. The
// receive loop gives it the database side of its work (event batches,
// which go beside each other only while it is behind; alert flushes, which
// go alone), so that it can decode the next batch while others are written.
//
// Post, AwaitDone, AwaitAll, Done and Busy are called from one thread, the
// owner; jobs run on the lanes and are told their lane's index (0 ..
// lanes-1), so that state of one lane needs no lock. A job must not call
// back into its JobLanes. Everything a job touches is handed over by Post
// and back by AwaitDone or AwaitAll (both synchronise), so the owner may
// reuse a job's data once it has been awaited.
#ifndef SURICATA_UTIL_JOB_LANES_H_
#define SURICATA_UTIL_JOB_LANES_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "util/thread_annotations.h"

namespace quorvane {

class JobLanes {
 public:
  enum class Runs { kBeside, kAlone };
  using Job = std::function<void(int lane)>;

  explicit JobLanes(int lanes);
  ~JobLanes();  // Finish()
  JobLanes(const JobLanes&) = delete;
  JobLanes& operator=(const JobLanes&) = delete;

  // Queues `job` and returns at once with its ticket: 1 for the first job,
  // then 2, 3 and so on. Wakes one idle lane.
  uint64_t Post(Runs runs, Job job) EXCLUDES(mu_);

  // Blocks until the job of `ticket` has run (those before it may still
  // run, when they went beside it). Ticket 0 is done from the start.
  void AwaitDone(uint64_t ticket) EXCLUDES(mu_);
  // Blocks until every job posted has run.
  void AwaitAll() EXCLUDES(mu_);

  // Whether the job of `ticket` has run; it does not wait.
  bool Done(uint64_t ticket) EXCLUDES(mu_);
  // Whether some job is queued or running.
  bool Busy() EXCLUDES(mu_);

  // Runs what is queued, then ends the lanes. Later calls do nothing.
  void Finish() EXCLUDES(mu_);

  int lanes() const { return static_cast<int>(threads_.size()); }

 private:
  struct Queued {
    Runs runs;
    Job job;
  };

  void Run(int lane) EXCLUDES(mu_);
  bool FrontMayStart() const REQUIRES(mu_);
  bool DoneLocked(uint64_t ticket) const REQUIRES(mu_);

  const int most_;
  Mutex mu_;
  CondVar work_;  // a job was queued, or may start now, or the end was asked for
  CondVar done_;  // a job was done
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;
  uint64_t started_ GUARDED_BY(mu_) = 0;  // jobs taken from the queue
  int running_ GUARDED_BY(mu_) = 0;
  bool alone_running_ GUARDED_BY(mu_) = false;
  uint64_t all_done_to_ GUARDED_BY(mu_) = 0;       // every ticket up to it is done
  std::set<uint64_t> done_after_ GUARDED_BY(mu_);  // done tickets above all_done_to_
  bool finishing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is set up
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_JOB_LANES_H_
