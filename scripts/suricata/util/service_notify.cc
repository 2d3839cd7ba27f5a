/*
 * Sends state notices to the service manager and limits how often status texts go out. Status
 * escapes a text and offers it to the throttle under mu_; a text let through is sent by the
 * caller, one kept back by the SendKeptBack thread when it is due. Both send with mu_ released, so
 * a slow send does not block other callers.
 */
#include "util/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "util/log.h"

namespace quorvane {

std::optional<std::string> StatusThrottle::Offer(std::string_view text, Clock::time_point now) {
  if (!last_sent_ || now - *last_sent_ >= interval_) {
    last_sent_ = now;
    // The text now going out is newer than a kept one, which would otherwise follow it.
    pending_.reset();
    return std::string(text);
  }
  pending_ = std::string(text);
  return std::nullopt;
}

std::optional<std::string> StatusThrottle::TakeDue(Clock::time_point now) {
  if (!pending_ || now < due()) return std::nullopt;
  last_sent_ = now;
  std::optional<std::string> text = std::move(pending_);
  // A moved-from optional still holds a value; without the reset pending() would stay true.
  pending_.reset();
  return text;
}

namespace {

bool NotifySocketSet() {
  const char* s = getenv("NOTIFY_SOCKET");
  return s != nullptr && *s != '\0';
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::chrono::milliseconds status_interval)
    : enabled_(NotifySocketSet()), throttle_(status_interval) {
  if (enabled_) thread_ = std::thread(&ServiceNotifier::SendKeptBack, this);
}

ServiceNotifier::~ServiceNotifier() {
  if (!thread_.joinable()) return;
  {
    // Setting quit_ under mu_ keeps the thread from missing it between its test and its wait.
    MutexLock l(&mu_);
    quit_ = true;
  }
  changed_.SignalAll();
  thread_.join();
}

void ServiceNotifier::Send(const std::string& state) {
  // A manager that does not listen costs the loader nothing: the result is
  // of no use to it.
  (void)sd_notify(0, state.c_str());
}

void ServiceNotifier::Ready() {
  if (enabled_) Send("READY=1");
}

void ServiceNotifier::Stopping() {
  if (enabled_) Send("STOPPING=1");
}

void ServiceNotifier::ExtendTimeout(std::chrono::microseconds usec) {
  if (enabled_) Send("EXTEND_TIMEOUT_USEC=" + std::to_string(usec.count()));
}

void ServiceNotifier::Status(std::string_view text) {
  if (!enabled_) return;
  // A line feed would end the assignment and start another (a path could
  // say READY=1).
  std::string escaped = EscapeControls(text);
  std::optional<std::string> now;
  {
    MutexLock l(&mu_);
    now = throttle_.Offer(escaped, StatusThrottle::Clock::now());
  }
  if (now) {
    Send("STATUS=" + *now);
  } else {
    changed_.SignalAll();
  }
}

void ServiceNotifier::SendKeptBack() {
  MutexLock l(&mu_);
  while (!quit_) {
    if (!throttle_.pending()) {
      changed_.Wait(&mu_);
      continue;
    }
    // A newer text or the stop can end this wait early, so TakeDue checks the time again.
    changed_.WaitUntil(&mu_, throttle_.due());
    if (quit_) break;
    std::optional<std::string> due = throttle_.TakeDue(StatusThrottle::Clock::now());
    if (!due) continue;
    mu_.Unlock();
    Send("STATUS=" + *due);
    mu_.Lock();
  }
}

}  // namespace quorvane
