// JobThread: a thread of its own that runs the jobs handed to it one at a
// time, in the order they were handed. The receive loop gives it the
// database side of its work (an event batch, a drained set of alert
// aggregates), so that it can decode the next batch while the last one is
// being written.
//
// Post and AwaitDone are called from one thread, the owner; jobs run on the
// job thread. A job must not call back into its JobThread. Everything a job
// touches is handed over by Post and back by AwaitDone (both synchronise),
// so the owner may reuse a job's data once AwaitDone for it has returned.
#ifndef SURICATA_UTIL_JOB_THREAD_H_
#define SURICATA_UTIL_JOB_THREAD_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "util/thread_annotations.h"

namespace quorvane {

class JobThread {
 public:
  JobThread();
  ~JobThread();  // Finish()
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues `job` and returns at once with its ticket: 1 for the first job,
  // then 2, 3 and so on.
  uint64_t Post(std::function<void()> job) EXCLUDES(mu_);

  // Blocks until the job of `ticket`, and every job before it, has run.
  // Ticket 0 is done from the start.
  void AwaitDone(uint64_t ticket) EXCLUDES(mu_);

  // Runs what is queued, then ends the thread. Later calls do nothing.
  void Finish() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar changed_;  // a job was queued or done, or the end was asked for
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  uint64_t posted_ GUARDED_BY(mu_) = 0;
  uint64_t done_ GUARDED_BY(mu_) = 0;
  bool finishing_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_JOB_THREAD_H_
