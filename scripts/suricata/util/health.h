// Health: whether the loader does its job now, as a pure value. The inputs
// are what the loader knows of itself (where its follower is, since when a
// write has been held for an unavailable database, when it last logged a
// loss); EvaluateHealth turns them and the time now into what GET /health
// answers. A HealthSource gives the inputs; it is read from the listener's
// thread, so an implementation reads only atomics or takes its own lock.
#ifndef SURICATA_UTIL_HEALTH_H_
#define SURICATA_UTIL_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

using HealthClock = std::chrono::steady_clock;

struct HealthInputs {
  enum class Follower {
    kStarting,        // not yet following: start-up, before the first open
    kWaitingForFile,  // the path is absent or not a regular file
    kFollowing,       // the file is open and read
  };
  Follower follower = Follower::kStarting;
  // Since when writes have been held because the database is unavailable;
  // empty while it takes them.
  std::optional<HealthClock::time_point> held_since;
  uint64_t rows_held = 0;  // event rows waiting in that hold
  // When a loss (rows or alert counts given up, rows of unknown fate) was
  // last logged; empty when never.
  std::optional<HealthClock::time_point> last_loss;
};

struct HealthReport {
  int http_status = 200;  // 200 or 503
  std::string text;       // one line, with its line feed
};

// A hold shorter than this is an ordinary hiccup of the server.
inline constexpr std::chrono::seconds kHealthHoldGrace{10};
// How long a loss keeps the loader unhealthy.
inline constexpr std::chrono::seconds kHealthLossWindow{60};

// 200 "ok: ..." while following and writing; otherwise 503 with every
// reason that applies, joined by "; ".
HealthReport EvaluateHealth(const HealthInputs& in, HealthClock::time_point now);

class HealthSource {
 public:
  virtual ~HealthSource() = default;
  virtual HealthInputs ReadHealth() const = 0;
};

}  // namespace quorvane

#endif  // SURICATA_UTIL_HEALTH_H_
