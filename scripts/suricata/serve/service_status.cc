#include "serve/service_status.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace quorvane {
namespace {

// How often the registry is read. READY=1 follows the first open by at
// most this; the notifier's own limit keeps STATUS= to one a second.
constexpr std::chrono::milliseconds kLookEvery{200};
// While the stop waits for the database, each look asks for this much
// more time; well above kLookEvery, so that it never runs out between two.
constexpr std::chrono::seconds kStopExtension{5};

}  // namespace

std::string ServiceStatusText(const std::string& path, const StatusInputs& in,
                              HealthClock::time_point now) {
  std::string text;
  if (in.health.held_since) {
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(now - *in.health.held_since);
    text = "holding " + std::to_string(in.health.rows_held) + " rows for " +
           std::to_string(std::max<int64_t>(held.count(), 0)) + " s: database unavailable; ";
  }
  switch (in.health.follower) {
    case HealthInputs::Follower::kStarting:
      text += "starting: " + path;
      break;
    case HealthInputs::Follower::kWaitingForFile:
      text += "waiting for " + path;
      break;
    case HealthInputs::Follower::kFollowing:
      text += "following " + path + " at offset " + std::to_string(in.offset_bytes) + " of " +
              std::to_string(in.size_bytes) + " bytes";
      break;
  }
  text += "; " + std::to_string(in.rows_stored) + " rows stored";
  return text;
}

ServiceStatus::ServiceStatus(ServiceNotifier* notifier, const Metrics* metrics, std::string path)
    : notifier_(notifier), metrics_(metrics), path_(std::move(path)) {
  if (notifier_->enabled()) thread_ = std::thread(&ServiceStatus::Run, this);
}

ServiceStatus::~ServiceStatus() {
  if (!thread_.joinable()) return;
  {
    MutexLock l(&mu_);
    quit_ = true;
  }
  changed_.SignalAll();
  thread_.join();
}

void ServiceStatus::Stopping() {
  notifier_->Stopping();
  MutexLock l(&mu_);
  stopping_ = true;
}

StatusInputs ServiceStatus::Read() const {
  StatusInputs in;
  in.health = metrics_->ReadHealth();
  in.offset_bytes = std::llround(metrics_->file_offset_bytes.Value());
  in.size_bytes = std::llround(metrics_->file_size_bytes.Value());
  in.rows_stored = metrics_->rows_stored.Value();
  return in;
}

void ServiceStatus::Run() {
  bool ready = false;
  std::string sent;
  MutexLock l(&mu_);
  while (!quit_) {
    const bool stopping = stopping_;
    mu_.Unlock();
    const StatusInputs in = Read();
    // Nothing is said before the first open: the first text goes out at
    // once (none was sent within the notifier's second), so that READY=1
    // comes right behind a text that says what the loader is ready for.
    const bool started = in.health.follower != HealthInputs::Follower::kStarting;
    std::string text = ServiceStatusText(path_, in, HealthClock::now());
    if (started && text != sent) {
      notifier_->Status(text);
      sent = std::move(text);
    }
    if (!ready && started) {
      notifier_->Ready();
      ready = true;
    }
    if (stopping && in.health.held_since) notifier_->ExtendTimeout(kStopExtension);
    mu_.Lock();
    if (quit_) break;
    changed_.WaitUntil(&mu_, std::chrono::steady_clock::now() + kLookEvery);
  }
}

}  // namespace quorvane
