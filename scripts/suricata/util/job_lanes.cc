#include "util/job_lanes.h"

#include <utility>

namespace quorvane {

JobLanes::JobLanes(int lanes) : most_(lanes < 1 ? 1 : lanes) {
  threads_.reserve(static_cast<size_t>(most_));
  for (int i = 0; i < most_; ++i) threads_.emplace_back(&JobLanes::Run, this, i);
}

JobLanes::~JobLanes() { Finish(); }

uint64_t JobLanes::Post(Runs runs, Job job) {
  MutexLock l(&mu_);
  queue_.push_back({runs, std::move(job)});
  work_.Signal();
  return ++posted_;
}

bool JobLanes::DoneLocked(uint64_t ticket) const {
  return ticket <= all_done_to_ || done_after_.contains(ticket);
}

void JobLanes::AwaitDone(uint64_t ticket) {
  MutexLock l(&mu_);
  while (!DoneLocked(ticket)) done_.Wait(&mu_);
}

void JobLanes::AwaitAll() {
  MutexLock l(&mu_);
  while (all_done_to_ < posted_) done_.Wait(&mu_);
}

bool JobLanes::Done(uint64_t ticket) {
  MutexLock l(&mu_);
  return DoneLocked(ticket);
}

bool JobLanes::Busy() {
  MutexLock l(&mu_);
  return all_done_to_ < posted_;
}

void JobLanes::Finish() {
  {
    MutexLock l(&mu_);
    finishing_ = true;
    work_.SignalAll();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool JobLanes::FrontMayStart() const {
  if (queue_.empty() || alone_running_) return false;
  if (queue_.front().runs == Runs::kAlone) return running_ == 0;
  return running_ < most_;
}

void JobLanes::Run(int lane) {
  for (;;) {
    Queued job;
    uint64_t ticket = 0;
    {
      MutexLock l(&mu_);
      while (!FrontMayStart() && !(finishing_ && queue_.empty())) {
        work_.Wait(&mu_);
      }
      if (queue_.empty()) {
        work_.SignalAll();  // the others end too
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ticket = ++started_;
      ++running_;
      alone_running_ = job.runs == Runs::kAlone;
      // One wake-up per job posted: the next one may start beside this one
      // on a lane that slept through its Post.
      if (FrontMayStart()) work_.Signal();
    }
    job.job(lane);
    MutexLock l(&mu_);
    --running_;
    alone_running_ = false;
    done_after_.insert(ticket);
    while (!done_after_.empty() && *done_after_.begin() == all_done_to_ + 1) {
      all_done_to_ = *done_after_.begin();
      done_after_.erase(done_after_.begin());
    }
    // This lane looks at the queue again itself: a job that waited for
    // room, or for the lanes to itself, needs no other wake-up.
    done_.SignalAll();
  }
}

}  // namespace quorvane
