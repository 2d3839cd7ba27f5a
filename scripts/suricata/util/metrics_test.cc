/*
 * Drives metrics registries through their public calls and checks what a scraper or a health check
 * would see. Each test makes a registry of its own, so none sees another's counts. The rendering
 * tests count into it, call RenderPrometheusText and pick single values out of the text with
 * Sample, which builds on LinesStartingWith. Time is passed in as an argument, so holds of seconds
 * or an hour need no sleeping.
 */
#include "util/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using std::chrono::seconds;

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// The value of one series as text, taken after the last space: "quorvane_eve_loader_rows_held 500"
// gives "500". The space added to the prefix keeps longer names and labelled series from matching.
// An absent or repeated series gives "<0 lines>" or "<2 lines>", which equals no expected value
// and shows up in the failure.
std::string Sample(const std::string& text, const std::string& series) {
  std::vector<std::string> lines = LinesStartingWith(text, "quorvane_eve_loader_" + series + " ");
  return lines.size() == 1 ? lines[0].substr(lines[0].rfind(' ') + 1)
                           : "<" + std::to_string(lines.size()) + " lines>";
}

// Every family is there from the start, with its labelled series at 0.
TEST(Metrics, FreshRegistryRendersEveryFamilyAtZero) {
  Metrics m("1.2.3", 1797500000.5);
  const std::string text = RenderPrometheusText(m, HealthClock::now());
  struct Case {
    const char* series;
    const char* value;
  };
  const Case cases[] = {
      {"lines_read_total", "0"},
      {"lines_dropped_total", "0"},
      {"lines_skipped_total", "0"},
      {"rows_stored_total", "0"},
      {"rows_lost_total", "0"},
      {"rows_unknown_fate_total", "0"},
      {"rows_held", "0"},
      {"alert_counts_merged_total", "0"},
      {"alert_counts_lost_total", "0"},
      {"alert_signatures_pending", "0"},
      {"database_up", "1"},
      {"database_unavailable_seconds_total", "0"},
      {"statement_duration_seconds_bucket{le=\"0.001\"}", "0"},
      {"statement_duration_seconds_bucket{le=\"+Inf\"}", "0"},
      {"statement_duration_seconds_sum", "0"},
      {"statement_duration_seconds_count", "0"},
      {"file_offset_bytes", "0"},
      {"file_size_bytes", "0"},
      {"file_reopens_total{reason=\"moved\"}", "0"},
      {"file_reopens_total{reason=\"truncated\"}", "0"},
      {"last_stored_event_timestamp_seconds", "0"},
      {"start_time_seconds", "1797500000.5"},
      {"build_info{version=\"1.2.3\"}", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.series), c.value) << c.series;
  // Each family has its help and type once.
  EXPECT_EQ(LinesStartingWith(text, "# TYPE ").size(), 19u);
  // The 23 cases above make 19 families: the four histogram series count as one, and so do the two
  // file_reopens_total reasons. A new family changes both totals.
  EXPECT_EQ(LinesStartingWith(text, "# HELP ").size(), 19u);
  EXPECT_EQ(LinesStartingWith(text, "# TYPE quorvane_eve_loader_statement_duration_seconds ")[0],
            "# TYPE quorvane_eve_loader_statement_duration_seconds histogram");
}

TEST(Metrics, RendersWhatWasCounted) {
  Metrics m("0.1.0", 0);
  m.lines_read.Add(1000);
  m.lines_dropped.Add(3);
  m.lines_skipped.Add();
  m.rows_stored.Add(500);
  m.RowsLost(20);
  m.RowsLost(5);
  m.RowsUnknownFate(7);
  m.alert_counts_merged.Add(40);
  m.AlertCountsLost(2);
  m.alert_signatures_pending.Set(12);
  // Values this large need all their digits: six significant digits, a common default for doubles,
  // would print 1e+12 for both and hide the 4096 between them.
  m.file_offset_bytes.Set(1e12);
  m.file_size_bytes.Set(1e12 + 4096);
  m.file_reopens_moved.Add(2);
  m.file_reopens_truncated.Add();
  m.EventStoredAt(1797500000.25);
  m.EventStoredAt(1797400000);          // an older row does not go back
  m.statement_duration.Observe(0.001);  // on a bound: counted in it
  // 0.003 lies above the bound 0.0025, so it first counts at 0.005. The 100 exceeds the largest
  // bound, 30, and counts only at +Inf. Read cumulatively, that gives 1, 1, 2, 2 and 3 in the
  // cases below.
  m.statement_duration.Observe(0.003);
  m.statement_duration.Observe(100);
  const std::string text = RenderPrometheusText(m, HealthClock::now());
  struct Case {
    const char* series;
    const char* value;
  };
  const Case cases[] = {
      {"lines_read_total", "1000"},
      {"lines_dropped_total", "3"},
      {"lines_skipped_total", "1"},
      {"rows_stored_total", "500"},
      {"rows_lost_total", "25"},
      {"rows_unknown_fate_total", "7"},
      {"alert_counts_merged_total", "40"},
      {"alert_counts_lost_total", "2"},
      {"alert_signatures_pending", "12"},
      {"file_offset_bytes", "1000000000000"},
      {"file_size_bytes", "1000000004096"},
      {"file_reopens_total{reason=\"moved\"}", "2"},
      {"file_reopens_total{reason=\"truncated\"}", "1"},
      {"last_stored_event_timestamp_seconds", "1797500000.25"},
      {"statement_duration_seconds_bucket{le=\"0.001\"}", "1"},
      {"statement_duration_seconds_bucket{le=\"0.0025\"}", "1"},
      {"statement_duration_seconds_bucket{le=\"0.005\"}", "2"},
      {"statement_duration_seconds_bucket{le=\"30\"}", "2"},
      {"statement_duration_seconds_bucket{le=\"+Inf\"}", "3"},
      {"statement_duration_seconds_sum", "100.004"},
      {"statement_duration_seconds_count", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sample(text, c.series), c.value) << c.series;
}

// database_up is 0 from the first held write until a write succeeds, and
// the time in between adds up, also while a hold lasts; two writers may
// hold at once.
TEST(Metrics, HoldsAndTheirHealth) {
  Metrics m("0.1.0", 0);
  // A new registry is in kStarting; leaving that state first means the hold alone accounts for the
  // 503 further down.
  m.FollowerFollowing();
  EXPECT_EQ(EvaluateHealth(m.ReadHealth(), HealthClock::now()).http_status, 200);

  m.HoldBegan(500);
  m.HoldBegan(0);  // an alert flush joins the hold; the time is the first's
  HealthInputs in = m.ReadHealth();
  ASSERT_TRUE(in.held_since.has_value());
  EXPECT_EQ(in.rows_held, 500u);
  // Counting from the recorded start, not from a fresh clock reading, makes the hold exactly 12
  // seconds long, so the text can be compared with "12".
  const HealthClock::time_point later = *in.held_since + seconds(12);
  std::string text = RenderPrometheusText(m, later);
  EXPECT_EQ(Sample(text, "database_up"), "0");
  EXPECT_EQ(Sample(text, "rows_held"), "500");
  EXPECT_EQ(Sample(text, "database_unavailable_seconds_total"), "12");
  EXPECT_EQ(EvaluateHealth(in, later).http_status, 503);

  m.WriteSucceeded();
  m.HoldEnded(500);
  m.HoldEnded(0);
  in = m.ReadHealth();
  EXPECT_FALSE(in.held_since.has_value());
  EXPECT_EQ(in.rows_held, 0u);
  // Rendering an hour ahead exposes a hold that is still open: it would add about 3600 seconds and
  // exceed the limit of 60 below.
  text = RenderPrometheusText(m, HealthClock::now() + seconds(3600));
  EXPECT_EQ(Sample(text, "database_up"), "1");
  EXPECT_EQ(Sample(text, "rows_held"), "0");
  // The hold lasted as long as this test took: not an hour.
  EXPECT_LT(std::stod(Sample(text, "database_unavailable_seconds_total")), 60);

  m.FollowerWaiting();
  EXPECT_EQ(m.ReadHealth().follower, HealthInputs::Follower::kWaitingForFile);
  m.FollowerFollowing();
  // The file is followed and no hold is open, so this loss alone must turn the health to 503.
  m.RowsUnknownFate(1);
  EXPECT_EQ(EvaluateHealth(m.ReadHealth(), HealthClock::now()).http_status, 503);
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m("0.1.0", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        m.lines_read.Add();
        m.statement_duration.Observe(0.01);
      }
    });
  }
  // Joining first makes the threads' relaxed additions visible to the reads below, so the totals
  // can be exact: 4 times 100000.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(m.lines_read.Value(), 400000u);
  EXPECT_EQ(m.statement_duration.CumulativeCount(Histogram::kBounds.size()), 400000u);
  // 0.01 has no exact binary form, so 400000 additions gather rounding error; the expected 4000
  // gets a tolerance.
  EXPECT_NEAR(m.statement_duration.Sum(), 4000, 1e-6);
}

// The Prometheus tools' own linter, when it is installed.
TEST(Metrics, PromtoolAcceptsTheOutput) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  Metrics m("0.1.0", 1797500000.123);
  m.RowsLost(3);
  m.statement_duration.Observe(0.02);
  char path[] = "/tmp/metrics_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = RenderPrometheusText(m, HealthClock::now());
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Error output is joined in, so that warnings reach `said` and fail the last check even when the
  // exit status is 0.
  const std::string cmd = std::string("promtool check metrics <") + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) said += buf;
  // pclose gives the wait status, which is 0 only for a normal exit with code 0.
  const int rc = pclose(p);
  unlink(path);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace quorvane
