/*
 * Turns a snapshot of the loader's state into an HTTP status and one line of text. Reasons are
 * gathered in a fixed order (follower, hold, loss), and an empty list is what makes the answer
 * 200. The time is passed in, so the result depends on the arguments alone.
 */
#include "util/health.h"

#include <string_view>

namespace quorvane {
namespace {

// Truncates toward zero: 10.9 s is reported as 10.
int64_t WholeSeconds(HealthClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void AddReason(std::string* text, std::string_view reason) {
  if (!text->empty()) text->append("; ");
  text->append(reason);
}

}  // namespace

HealthReport EvaluateHealth(const HealthInputs& in, HealthClock::time_point now) {
  std::string reasons;
  switch (in.follower) {
    case HealthInputs::Follower::kStarting:
      AddReason(&reasons, "starting: not following the file yet");
      break;
    case HealthInputs::Follower::kWaitingForFile:
      AddReason(&reasons, "waiting for the file");
      break;
    case HealthInputs::Follower::kFollowing:
      break;
  }
  // The grace is inclusive here, so a hold of exactly 10 s is unhealthy, while a loss exactly 60 s
  // old no longer counts below.
  if (in.held_since && now - *in.held_since >= kHealthHoldGrace) {
    AddReason(&reasons, "database unavailable for " +
                            std::to_string(WholeSeconds(now - *in.held_since)) + " s, holding " +
                            std::to_string(in.rows_held) + " rows");
  }
  if (in.last_loss && now - *in.last_loss < kHealthLossWindow) {
    AddReason(&reasons,
              "data lost " + std::to_string(WholeSeconds(now - *in.last_loss)) + " s ago");
  }
  if (reasons.empty()) {
    // A hold still set at this point is shorter than the grace, or it would have added a reason.
    std::string text = in.held_since
                           ? "ok: following the file, the database is slow to take a write\n"
                           : "ok: following the file and writing\n";
    return {200, std::move(text)};
  }
  return {503, "unhealthy: " + reasons + "\n"};
}

}  // namespace quorvane
