/*
 * Runs EvaluateHealth over a table of loader states and compares the status and the exact text.
 * The rows sit on both sides of each time limit: holds of 9 s and 10 s, losses of 59 s and 60 s.
 * The last row combines three reasons to pin their order and separator.
 */
#include "util/health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane {
namespace {

using std::chrono::seconds;
using Follower = HealthInputs::Follower;

TEST(Health, Table) {
  // A fixed time instead of the real clock lets the test reach an hour-long hold without sleeping
  // and makes the seconds in the text exact.
  const HealthClock::time_point now = HealthClock::time_point(seconds(100000));
  struct Case {
    const char* name;
    Follower follower;
    // Ages are easier to read in a table than time points; the loop subtracts them from `now`, so
    // 9 s gives a hold that began at 99991 s.
    std::optional<seconds> held_for;  // how long before now the hold began
    uint64_t rows_held;
    std::optional<seconds> loss_ago;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"following", Follower::kFollowing, {}, 0, {}, 200, "ok: following the file and writing\n"},
      {"short hold",
       Follower::kFollowing,
       seconds(9),
       500,
       {},
       200,
       "ok: following the file, the database is slow to take a write\n"},
      {"hold at 10 s",
       Follower::kFollowing,
       seconds(10),
       500,
       {},
       503,
       "unhealthy: database unavailable for 10 s, holding 500 rows\n"},
      {"long hold",
       Follower::kFollowing,
       seconds(3600),
       1000,
       {},
       503,
       "unhealthy: database unavailable for 3600 s, holding 1000 rows\n"},
      {"waiting", Follower::kWaitingForFile, {}, 0, {}, 503, "unhealthy: waiting for the file\n"},
      {"starting",
       Follower::kStarting,
       {},
       0,
       {},
       503,
       "unhealthy: starting: not following the file yet\n"},
      {"loss just now",
       Follower::kFollowing,
       {},
       0,
       seconds(0),
       503,
       "unhealthy: data lost 0 s ago\n"},
      {"loss 59 s ago",
       Follower::kFollowing,
       {},
       0,
       seconds(59),
       503,
       "unhealthy: data lost 59 s ago\n"},
      {"loss 60 s ago",
       Follower::kFollowing,
       {},
       0,
       seconds(60),
       200,
       "ok: following the file and writing\n"},
      {"every reason", Follower::kWaitingForFile, seconds(20), 7, seconds(5), 503,
       "unhealthy: waiting for the file; database unavailable for 20 s, holding 7 rows; data lost "
       "5 s ago\n"},
  };
  for (const Case& c : cases) {
    HealthInputs in;
    in.follower = c.follower;
    if (c.held_for) in.held_since = now - *c.held_for;
    in.rows_held = c.rows_held;
    // Tests whether a value is present, not whether it is zero: seconds(0) means a loss at this
    // very moment and must give 503, while an empty optional means no loss was logged.
    if (c.loss_ago) in.last_loss = now - *c.loss_ago;
    const HealthReport r = EvaluateHealth(in, now);
    EXPECT_EQ(r.http_status, c.status) << c.name;
    // The row's name is printed on failure, since all rows share these two checks.
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
