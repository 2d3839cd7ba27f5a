// Tells the service manager how the loader is doing, through sd_notify:
// ready, a status text, the orderly stop, more time for the stop. Without
// NOTIFY_SOCKET in the environment when it is made (a plain process, or a
// unit that asks for no notices) it does nothing at all.
//
// Made once by main, before the credentials file is read; its calls are
// safe from any thread. It owns a thread that sends a status text the
// once-a-second limit kept back, and joins it when destroyed.
#ifndef SURICATA_UTIL_SERVICE_NOTIFY_H_
#define SURICATA_UTIL_SERVICE_NOTIFY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/thread_annotations.h"

namespace quorvane {

// Status texts at most once per interval: a text offered within the
// interval after the last one sent is kept back, the latest kept text
// replacing an earlier one, and is due once the interval has passed.
// A value; the caller serialises.
class StatusThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StatusThrottle(Clock::duration interval) : interval_(interval) {}

  // The text to send at `now`, or nothing when it is kept back.
  std::optional<std::string> Offer(std::string_view text, Clock::time_point now);
  // The kept text once it is due at `now`, else nothing.
  std::optional<std::string> TakeDue(Clock::time_point now);
  bool pending() const { return pending_.has_value(); }
  // When the kept text is due; only while pending().
  Clock::time_point due() const { return *last_sent_ + interval_; }

 private:
  const Clock::duration interval_;
  std::optional<Clock::time_point> last_sent_;
  std::optional<std::string> pending_;
};

class ServiceNotifier {
 public:
  explicit ServiceNotifier(std::chrono::milliseconds status_interval = std::chrono::seconds(1));
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Whether notices are sent (NOTIFY_SOCKET was set).
  bool enabled() const { return enabled_; }

  void Ready();                                        // READY=1
  void Status(std::string_view text);                  // STATUS=text, throttled; controls escaped
  void Stopping();                                     // STOPPING=1
  void ExtendTimeout(std::chrono::microseconds usec);  // EXTEND_TIMEOUT_USEC=usec

 private:
  void Send(const std::string& state);
  void SendKeptBack();  // the thread: sends kept-back texts when due

  const bool enabled_;
  Mutex mu_;
  CondVar changed_;
  StatusThrottle throttle_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_SERVICE_NOTIFY_H_
