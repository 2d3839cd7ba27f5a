// The metrics listener with the real binary: scraped while a large file is
// loaded and while the server is away, it tells the same as the table and
// the log lines (rows stored, rows held, the database down and back, the
// file position), /health turns 503 once a hold has lasted 10 s, and the
// output passes promtool and a real Prometheus server stores it. Hostile
// clients of the listener change nothing the loader stores. Without the
// variable no socket listens.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/loopback_connect.h"
#include "support/prometheus_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One HTTP/1.0 request to 127.0.0.1:port; the whole answer.
Reply Http(uint16_t port, const std::string& method, const std::string& path) {
  Reply r;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return r;
  r.status = std::atoi(answer.c_str() + 9);
  const size_t body = answer.find("\r\n\r\n");
  if (body != std::string::npos) r.body = answer.substr(body + 4);
  return r;
}

// How long a test waits for the listener to answer or close a connection;
// it only bounds a wait that would otherwise hang on a broken listener.
constexpr auto kPatience = 60s;

// Everything the peer sends on `fd` until it closes or resets the
// connection; *closed tells whether it did within the patience.
std::string ReadToClose(int fd, bool* closed) {
  *closed = false;
  std::string got;
  char buf[65536];
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Sends `request` as it is (the peer may hang up before it is all sent)
// and returns the status of the answer, 0 when the connection was closed
// without one.
Reply RawExchange(uint16_t port, const std::string& request) {
  Reply r;
  const int fd = ConnectLoopback(port, /*nonblocking=*/false);
  if (fd < 0) return r;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  bool closed = false;
  const std::string answer = ReadToClose(fd, &closed);
  close(fd);
  if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() >= 12)
    r.status = std::atoi(answer.c_str() + 9);
  const size_t body = answer.find("\r\n\r\n");
  if (body != std::string::npos) r.body = answer.substr(body + 4);
  return r;
}

// The value of the sample `name` (with its labels, if any) in a scrape,
// or NaN when it is not there.
double Sample(const std::string& scrape, const std::string& name) {
  const std::string key = "quorvane_eve_loader_" + name + " ";
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return std::nan("");
}

// A port nothing listens on now, in the bed's own network namespace.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

// The inodes of the sockets in a listening state among the lines of a
// /proc/net table: TCP's LISTEN (0A), a Unix socket's __SO_ACCEPTCON flag.
std::set<std::string> ListeningInodes(const std::string& table) {
  std::set<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  const bool unix_table = table.ends_with("/unix");
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> col;
    for (std::string c; f >> c;) col.push_back(c);
    if (unix_table && col.size() >= 7 && col[3] == "00010000") inodes.insert(col[6]);
    if (!unix_table && col.size() >= 10 && col[3] == "0A") inodes.insert(col[9]);
  }
  return inodes;
}

// How many of the process's descriptors are listening sockets.
int ListeningSocketsOf(pid_t pid) {
  std::set<std::string> listening;
  for (const char* t : {"tcp", "tcp6", "unix"}) {
    for (const std::string& i : ListeningInodes("/proc/" + std::to_string(pid) + "/net/" + t)) {
      listening.insert(i);
    }
  }
  int n = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[256];
    const ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string t(target, static_cast<size_t>(len));
    if (t.rfind("socket:[", 0) == 0 && listening.contains(t.substr(8, t.size() - 9))) ++n;
  }
  closedir(d);
  return n;
}

class MetricsTest : public LoaderTest {
 protected:
  void TearDown() override {
    StartServerIfDown();
    LoaderTest::TearDown();
  }

  // Passes `scrape` through `promtool check metrics`, when it is there.
  void ExpectPromtoolPasses(const std::string& scrape) {
    if (system("command -v promtool >/dev/null 2>&1") != 0) {
      std::printf("[ skipped  ] promtool is not installed (tools/deps.sh installs it)\n");
      return;
    }
    const std::string file = dir_ + "/scrape.txt";
    std::ofstream(file) << scrape;
    const std::string cmd = "promtool check metrics < '" + file + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << said;
  }

  long long FileSize() {
    struct stat st;
    return stat(eve_.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
};

std::string Lines(int n, const std::string& timestamp) {
  std::string text;
  for (int i = 0; i < n; ++i) text += EveLine(timestamp, "dns");
  return text;
}

// 100,000 lines, then a 20 s server stop with one batch held: the scrapes
// agree with the table and the log lines all along.
TEST_F(MetricsTest, ScrapesFollowALoadAndAServerStop) {
  const int kBatch = 1000;
  const int kLines = 100000;
  Configure(kBatch, 1);
  Append(eve_, "");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Loader loader({{"QUORVANE_EVE_LOADER_METRICS", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();

  // Every family from the first scrape, at 0.
  Reply first = Http(port, "GET", "/metrics");
  ASSERT_EQ(first.status, 200) << loader.Output();
  for (const char* name :
       {"lines_read_total", "rows_stored_total", "rows_lost_total", "rows_unknown_fate_total",
        "rows_held", "alert_counts_lost_total", "file_reopens_total{reason=\"moved\"}"}) {
    EXPECT_EQ(Sample(first.body, name), 0) << name << "\n" << first.body;
  }
  EXPECT_EQ(Sample(first.body, "database_up"), 1) << first.body;
  ExpectPromtoolPasses(first.body);
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);

  for (int i = 0; i < 10; ++i) Append(eve_, Lines(kLines / 10, "2026-01-02T03:04:05.25+0000"));
  std::string scrape;
  ASSERT_TRUE(Eventually(
      [&] {
        scrape = Http(port, "GET", "/metrics").body;
        return Sample(scrape, "rows_stored_total") == kLines;
      },
      120s))
      << scrape << loader.Output();
  EXPECT_EQ(admin_->Count("suricata_data"), kLines);
  EXPECT_EQ(Sample(scrape, "lines_read_total"), kLines);
  EXPECT_EQ(Sample(scrape, "file_offset_bytes"), FileSize()) << scrape;
  EXPECT_EQ(Sample(scrape, "file_size_bytes"), FileSize()) << scrape;
  EXPECT_EQ(Sample(scrape, "last_stored_event_timestamp_seconds"), 1767323045.25) << scrape;
  EXPECT_EQ(Sample(scrape, "statement_duration_seconds_count"), kLines / kBatch) << scrape;

  // One full batch while the server is away: held, then stored.
  ASSERT_EQ(Testbed("stop-server"), 0);
  const auto stopped = Clock::now();
  Append(eve_, Lines(kBatch, "2026-01-02T03:04:06+0000"));
  ASSERT_TRUE(loader.WaitForOutput("database unavailable, holding 1000 entries"))
      << loader.Output();
  const auto held = loader.OutputTimes("database unavailable")[0];
  scrape = Http(port, "GET", "/metrics").body;
  EXPECT_EQ(Sample(scrape, "database_up"), 0) << scrape;
  EXPECT_EQ(Sample(scrape, "rows_held"), kBatch) << scrape;
  Reply health = Http(port, "GET", "/health");
  // A hold shorter than 10 s is no reason to alarm (unless this machine
  // took that long to ask).
  if (Clock::now() - held < 9s) EXPECT_EQ(health.status, 200) << health.body;
  ASSERT_TRUE(Eventually([&] { return (health = Http(port, "GET", "/health")).status == 503; }))
      << health.body;
  EXPECT_GE(Clock::now() - held, 10s);
  EXPECT_NE(health.body.find("database"), std::string::npos) << health.body;
  std::this_thread::sleep_until(stopped + 20s);  // the length of the outage, not a wait for it
  ASSERT_EQ(Testbed("start-server"), 0);
  admin_ = std::make_unique<Admin>();
  ASSERT_TRUE(loader.WaitForOutput("database available again after")) << loader.Output();
  ASSERT_TRUE(Eventually(
      [&] {
        scrape = Http(port, "GET", "/metrics").body;
        return Sample(scrape, "rows_stored_total") == kLines + kBatch;
      },
      60s))
      << scrape;
  EXPECT_EQ(admin_->Count("suricata_data"), kLines + kBatch);
  EXPECT_EQ(Sample(scrape, "database_up"), 1) << scrape;
  EXPECT_EQ(Sample(scrape, "rows_held"), 0) << scrape;
  EXPECT_GE(Sample(scrape, "database_unavailable_seconds_total"), 10) << scrape;
  EXPECT_EQ(Sample(scrape, "file_offset_bytes"), Sample(scrape, "file_size_bytes")) << scrape;
  EXPECT_EQ(Sample(scrape, "file_size_bytes"), FileSize()) << scrape;
  EXPECT_EQ(Sample(scrape, "rows_lost_total"), 0) << scrape;
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);
  ExpectPromtoolPasses(scrape);

  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
}

// Lines tagged "seq":first .. first+n-1.
std::string SeqLines(long long first, long long n) {
  std::string text;
  for (long long i = first; i < first + n; ++i) {
    text += EveLine("2026-01-02T03:04:05+0000", "dns", "\"seq\":" + std::to_string(i));
  }
  return text;
}

// What one round of hostile clients saw of the listener.
struct HostileRound {
  int crowd_closed = 0;  // of the crowd, closed by the listener at once
  int huge_line_status = -1;
  int post_status = -1;
  int traversal_status = -1;
  bool traversal_leaked = false;
};

// A crowd of `crowd` connections at once that send nothing: the listener
// holds at most 64 and closes the others; waits until it has closed all
// but 64, or the patience ends. Then a request line of 1 MiB, a POST and a
// path that climbs out of the root.
HostileRound RunHostileRound(uint16_t port, int crowd) {
  HostileRound r;
  std::vector<pollfd> fds;
  for (int i = 0; i < crowd; ++i) {
    const int fd = ConnectLoopback(port, /*nonblocking=*/true);
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  const auto deadline = Clock::now() + kPatience;
  while (r.crowd_closed < crowd - 64 && Clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.events == 0 || p.revents == 0) continue;
      char c;
      const ssize_t n = recv(p.fd, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        p.events = 0;
        ++r.crowd_closed;
      }
    }
  }
  for (const pollfd& p : fds) close(p.fd);
  r.huge_line_status =
      RawExchange(port, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n")
          .status;
  r.post_status = RawExchange(port, "POST /metrics HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi").status;
  const Reply traversal = RawExchange(port, "GET /../etc/passwd HTTP/1.0\r\n\r\n");
  r.traversal_status = traversal.status;
  r.traversal_leaked = traversal.body.find("root:") != std::string::npos;
  return r;
}

// The same load twice, the second time while hostile clients keep at the
// listener: every line is stored once, memory stays bounded, the listener
// answers as before afterwards, and the rate is measured.
TEST_F(MetricsTest, HostileClientsChangeNothingStored) {
  constexpr int kCrowd = 1000;
  constexpr long long kLines = 50000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kCrowd) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * kCrowd);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2 * kCrowd) GTEST_SKIP() << "too few file descriptors";
  }
  Configure(1000, 1);
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Loader& loader =
      StartLoader({{"QUORVANE_EVE_LOADER_METRICS", "127.0.0.1:" + std::to_string(port)}});
  if (HasFatalFailure()) return;

  // Loads `kLines` more lines from `first` on; how long until all are in.
  auto load = [&](long long first) {
    const auto start = Clock::now();
    Append(eve_, SeqLines(first, kLines));
    EXPECT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == first + kLines; }, 300s))
        << loader.Output();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double quiet_seconds = load(0);
  const long quiet_peak_kib = loader.PeakRssKiB();

  // A client that never finishes its request, there all along.
  const int slow = ConnectLoopback(port, /*nonblocking=*/false);
  ASSERT_GE(slow, 0);
  ASSERT_GT(send(slow, "GET /metr", 9, MSG_NOSIGNAL), 0);
  const auto slow_sent = Clock::now();

  std::atomic<bool> stop{false};
  std::atomic<int> rounds_begun{0};
  std::vector<HostileRound> rounds;
  // A round takes about a thousand local ports, each for TIME_WAIT's
  // minute; the rounds stop at a count that cannot run out of them.
  constexpr int kMaxRounds = 10;
  std::thread hostile([&] {
    do {
      ++rounds_begun;
      rounds.push_back(RunHostileRound(port, kCrowd));
    } while (!stop.load() && rounds.size() < kMaxRounds);
  });
  ASSERT_TRUE(Eventually([&] { return rounds_begun.load() > 0; }));
  const double hostile_seconds = load(kLines);
  stop = true;
  hostile.join();
  const long hostile_peak_kib = loader.PeakRssKiB();

  std::map<long long, int> stored = StoredSeqs(admin_.get());
  EXPECT_EQ(stored.size(), static_cast<size_t>(2 * kLines));
  long long not_once = 0;
  for (const auto& [seq, n] : stored) not_once += (n != 1 || seq < 0 || seq >= 2 * kLines);
  EXPECT_EQ(not_once, 0);
  for (const HostileRound& r : rounds) {
    EXPECT_GE(r.crowd_closed, kCrowd - 64) << "the crowd beyond the limit is turned away";
    EXPECT_TRUE(r.huge_line_status == 414 || r.huge_line_status == 0) << r.huge_line_status;
    EXPECT_EQ(r.post_status, 405);
    EXPECT_EQ(r.traversal_status, 404);
    EXPECT_FALSE(r.traversal_leaked);
  }
  // The listener's buffers are per connection and fixed; the crowds and
  // the huge line do not raise the peak the load set.
  if (!kSanitizer) EXPECT_LT(hostile_peak_kib - quiet_peak_kib, 16 * 1024);

  bool cut_off = false;
  EXPECT_EQ(ReadToClose(slow, &cut_off), "");
  EXPECT_TRUE(cut_off) << "the slow client is cut off by the listener's timeout";
  // Held until then, not turned away with the crowds.
  EXPECT_GE(Clock::now() - slow_sent, 9s);
  close(slow);

  const Reply after = Http(port, "GET", "/metrics");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Sample(after.body, "rows_stored_total"), 2 * kLines) << after.body;
  EXPECT_EQ(Http(port, "GET", "/health").status, 200);

  // Measured, not judged: a shared machine's noise is larger than any
  // cost of the listener. The bound only catches a listener that stalls
  // the loader.
  std::printf(
      "[ measured ] %lld lines: %.2f s quiet, %.2f s beside %zu hostile rounds "
      "(ratio %.2f); peak RSS %ld KiB, then %ld KiB\n",
      kLines, quiet_seconds, hostile_seconds, rounds.size(), hostile_seconds / quiet_seconds,
      quiet_peak_kib, hostile_peak_kib);
  RecordProperty("quiet_seconds", std::to_string(quiet_seconds));
  RecordProperty("hostile_seconds", std::to_string(hostile_seconds));
  EXPECT_LT(hostile_seconds, 10 * quiet_seconds + 30);
}

// A real Prometheus server scrapes the loader, and its query API answers
// the rows the loader stored.
TEST_F(MetricsTest, PrometheusServerScrapesTheLoader) {
  if (!quorvane::PrometheusServer::Installed()) GTEST_SKIP() << "no prometheus";
  Configure(100, 1);
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Loader& loader =
      StartLoader({{"QUORVANE_EVE_LOADER_METRICS", "127.0.0.1:" + std::to_string(port)}});
  if (HasFatalFailure()) return;
  Append(eve_, SeqLines(0, 300));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 300; })) << loader.Output();

  quorvane::PrometheusServer prometheus;
  const uint16_t api = prometheus.Start(port, "loader", kPatience);
  ASSERT_NE(api, 0) << prometheus.Log();
  const std::string query =
      "/api/v1/query?query=quorvane_eve_loader_rows_stored_total%7Bjob%3D%22loader%22%7D";
  Reply r;
  EXPECT_TRUE(Eventually(
      [&] {
        r = Http(api, "GET", query);
        return r.body.find("\"300\"]") != std::string::npos;
      },
      kPatience))
      << r.body << prometheus.Log();
  EXPECT_NE(r.body.find("\"__name__\":\"quorvane_eve_loader_rows_stored_total\""),
            std::string::npos)
      << r.body;
}

// No variable, no listening socket; with it, exactly one.
// After a reopen the offset is the new file's, before any line of it.
TEST_F(MetricsTest, OffsetGaugeFollowsTheReopenedFile) {
  Configure(1, 1);
  Append(eve_, "");
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  Loader loader({{"QUORVANE_EVE_LOADER_METRICS", "127.0.0.1:" + std::to_string(port)}});
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  Append(eve_, Lines(3, "2026-01-02T03:04:05+0000"));
  std::string scrape;
  const auto stored = [&](int rows) {
    return Eventually([&] {
      scrape = Http(port, "GET", "/metrics").body;
      return Sample(scrape, "rows_stored_total") == rows;
    });
  };
  ASSERT_TRUE(stored(3)) << scrape << loader.Output();
  EXPECT_EQ(Sample(scrape, "file_offset_bytes"), FileSize()) << scrape;

  ASSERT_EQ(truncate(eve_.c_str(), 0), 0);
  ASSERT_TRUE(loader.WaitForOutput("Successfully reopened truncated")) << loader.Output();
  scrape = Http(port, "GET", "/metrics").body;
  EXPECT_EQ(Sample(scrape, "file_offset_bytes"), 0) << scrape;
  EXPECT_EQ(Sample(scrape, "file_size_bytes"), 0) << scrape;

  Append(eve_, Lines(2, "2026-01-02T03:04:06+0000"));
  ASSERT_TRUE(stored(5)) << scrape << loader.Output();
  EXPECT_EQ(Sample(scrape, "file_offset_bytes"), FileSize()) << scrape;
  EXPECT_EQ(Sample(scrape, "file_size_bytes"), FileSize()) << scrape;
}

TEST_F(MetricsTest, OnlyTheVariableOpensAListeningSocket) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "listener on" : "listener off");
    Append(eve_, EveLine("2026-01-02T03:04:06+0000", "dns"));
    const std::string variable = "QUORVANE_EVE_LOADER_METRICS";
    const std::map<std::string, std::string> env = {
        {variable, "127.0.0.1:" + std::to_string(FreePort())}};
    auto loader = on ? std::make_unique<Loader>(env)
                     : std::make_unique<Loader>(std::map<std::string, std::string>{},
                                                std::vector<std::string>{variable});
    ASSERT_TRUE(loader->WaitForOutput("Seeked")) << loader->Output();
    EXPECT_EQ(ListeningSocketsOf(loader->pid()), on ? 1 : 0);
    loader->Signal(SIGTERM);
    EXPECT_EQ(loader->WaitExit(), 0) << loader->Output();
  }
}

}  // namespace
}  // namespace e2e
