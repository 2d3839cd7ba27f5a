// The end-to-end harness: runs the built loader as a child process against
// the test bed's server (tools/testbed.sh), captures its standard error,
// sends it signals, and reads the tables through an admin connection on the
// server's unix socket. Tests using it skip when no test bed is around.
#ifndef TESTS_E2E_HARNESS_H_
#define TESTS_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct st_mysql;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define E2E_SANITIZER 1
#endif
#endif
#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && !defined(E2E_SANITIZER)
#define E2E_SANITIZER 1
#endif

namespace e2e {

using namespace std::chrono_literals;

// True when this build (and so the loader under test) has AddressSanitizer
// or ThreadSanitizer: their shadow memory and ASan's quarantine of freed
// memory inflate the resident set, so memory bounds do not hold, and
// everything runs a few times slower.
#ifdef E2E_SANITIZER
inline constexpr bool kSanitizer = true;
#else
inline constexpr bool kSanitizer = false;
#endif

using Rows = std::vector<std::vector<std::string>>;

// An admin session (root over the unix socket), for set-up and reading back.
class Admin {
 public:
  Admin();
  // On the server at `socket` (another node of the cluster bed, say).
  explicit Admin(const std::string& socket);
  ~Admin();
  bool ok() const { return conn_ != nullptr; }
  // Runs a statement; fails the test on error unless `may_fail`.
  bool Exec(const std::string& sql, bool may_fail = false);
  Rows Query(const std::string& sql);
  std::string Scalar(const std::string& sql);  // first column of the first row, "NULL" or ""
  long long Count(const std::string& table_and_where);  // SELECT COUNT(*) FROM ...
  std::string last_error() const { return error_; }

 private:
  void Connect(const char* socket);
  st_mysql* conn_ = nullptr;
  std::string error_;
};

// The loader as a child process.
class Loader {
 public:
  // `env` entries are added to (or, with an empty value and `unset`, removed
  // from) the child's environment.
  explicit Loader(const std::map<std::string, std::string>& env = {},
                  const std::vector<std::string>& unset = {});
  // A loader of its own sensor: it runs in a mount namespace of its own, in
  // which the file `own_eve` is bind-mounted over `eve_path` (which must
  // exist), so that several loaders with the same settings follow
  // different files.
  static std::unique_ptr<Loader> OfSensor(const std::string& own_eve, const std::string& eve_path);
  // A sensor's loader on a host of its own with a database node of its own
  // (tools/galera.sh): as OfSensor, and in a network namespace of its own
  // whose 127.0.0.1:3306 is a bridge (socat) to the server socket
  // `node_socket`. The loader starts once the bridge listens; the bridge
  // ends with the loader.
  static std::unique_ptr<Loader> OfNode(const std::string& own_eve, const std::string& eve_path,
                                        const std::string& node_socket);
  ~Loader();  // SIGKILL if still running

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // True once `text` has appeared in stderr `times` times.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s,
                     int times = 1);
  int CountOutput(const std::string& text);
  std::string Output();
  // Waits for exit and for all of its output; returns the exit status,
  // 128+N for a signal, -1 on timeout.
  int WaitExit(std::chrono::milliseconds timeout = 30s);
  bool Running();
  // Peak resident set size so far, in KiB (from /proc, while running).
  long PeakRssKiB();
  // Resident set size now, in KiB (VmRSS, while running).
  long RssKiB();
  // When each occurrence of `text` in stderr had arrived (steady clock, as
  // seen by the reading thread: within a millisecond or so of the write).
  std::vector<std::chrono::steady_clock::time_point> OutputTimes(const std::string& text);
  // True once the loader holds `path` open with its read position at
  // `size` or beyond (from /proc/PID/fdinfo). The follower reads ahead of
  // the main thread, so this says the bytes were read, not that their
  // lines were taken, let alone stored.
  bool WaitUntilRead(const std::string& path, off_t size, std::chrono::milliseconds timeout = 20s);
  // True once every thread of the loader has been seen asleep over one
  // interval in which none of them ran: whatever the loader had to do with
  // what it had read is done, up to a wait (on a line, a tick, the server).
  bool WaitUntilQuiet(std::chrono::milliseconds timeout = 20s);
  // Both: the loader has read `path` to its current size and has taken
  // every line of it; what its settings hold back is held.
  bool WaitUntilTaken(const std::string& path, std::chrono::milliseconds timeout = 20s);

 private:
  Loader(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
         const std::string& own_eve, const std::string& eve_path,
         const std::string& node_socket = "");
  long StatusKiB(const char* field);
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  // (size of output_ after a read, time of that read), in order.
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> arrivals_;
};

// Runs a subcommand of tools/testbed.sh (start-server, stop-server, ...), or
// of tools/galera.sh inside the cluster bed (kill-node N, start-node N, ...).
int Testbed(const std::string& args);

// Starts the bed's server again if a test left it stopped or killed; for
// the TearDown of tests that stop it. Does nothing outside the bed.
void StartServerIfDown();

// Appends text to a file (created when absent) in one write.
void Append(const std::string& path, const std::string& text);

// An EVE line with the given fields; `extra` is spliced in as more members.
std::string EveLine(const std::string& timestamp, const std::string& event_type,
                    const std::string& extra = "");
std::string AlertLine(const std::string& timestamp, unsigned long long sid,
                      const std::string& signature, const std::string& extra = "");

// Polls `cond` every 50 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);
// Polls `cond` every 50 ms until it holds, for as long as `progress` (a
// count that only grows, the rows stored say) moved within the last
// `stall`: a slow machine delays the end, only a stuck loader fails it.
bool EventuallyWhileMoving(const std::function<bool()>& cond,
                           const std::function<long long()>& progress,
                           std::chrono::milliseconds stall = 60s);

// The sum of N over the lines "retry failed, N entries lost: ..." of `output`:
// the event rows the loader reports as given up.
long long EntriesLost(const std::string& output);

// The sum of N over the lines of `output` in which N comes just before
// `tail` (" entries of unknown fate: ", say).
long long CountsBefore(const std::string& output, const std::string& tail);

// How often each "seq" member of raw_json is stored in suricata_data (rows
// without one count under -1).
std::map<long long, int> StoredSeqs(Admin* admin);

// A sensor stand-in: appends EVE lines tagged "seq":0,1,2,... to `path` at a
// steady rate from a thread of its own, through one descriptor opened with
// O_APPEND (created when absent), in a write every 5 ms. Stops when told or
// destroyed; written() is exact once Stop() has returned.
class SteadyWriter {
 public:
  struct Options {
    int lines_per_second = 500;
    size_t pad_bytes = 0;  // a "pad" member of that many bytes per line
    int alert_every = 0;   // every Nth line an alert (sid 1..5), 0: none
    // With a seed, alerts draw their sid at random from 1..signatures.
    unsigned seed = 0;
    unsigned signatures = 5;
    std::string event_type = "steady";
    // Added to every "seq" tag, so that the rows of several writers can
    // be told apart.
    long long seq_base = 0;
    // Each line in write()s of this many bytes, back to back, as a
    // buffered or byte-wise writer makes them; 0: the lines due in one.
    size_t piece_bytes = 0;
  };
  SteadyWriter(const std::string& path, Options options);
  ~SteadyWriter();
  void Stop();
  // After Stop(): appends lines until written() is a multiple of `batch`,
  // so that a loader that has taken every line holds none of them.
  void FillUpTo(long long batch);
  long long written() const { return written_.load(); }
  long long alerts_written() const { return alerts_.load(); }
  // Once Pause() returns, no write is under way and none starts until
  // Resume(); written() is exact meanwhile. The time paused does not count
  // towards the rate, so no burst follows.
  void Pause();
  void Resume();
  // Writes from now on go to `path` (opened as the first one was), as a
  // sensor does once it is told to reopen its file. Returns how many lines
  // went to the files before.
  long long Reopen(const std::string& path);

 private:
  void Run();
  // Line `seq`, with its line feed; counts it in alerts_ when an alert.
  std::string Line(long long seq);
  const std::string path_;
  const Options options_;
  std::mutex mu_;  // held over each write
  int fd_ = -1;
  bool paused_ = false;
  std::chrono::steady_clock::time_point paused_at_;
  std::chrono::steady_clock::duration paused_for_{0};
  std::atomic<bool> stop_{false};
  std::atomic<long long> written_{0};
  std::atomic<long long> alerts_{0};
  std::thread thread_;
};

// True once a statement of the loader (user `loader`) whose text is LIKE
// `pattern` is running on the server, say waiting for a table lock.
bool StatementWaiting(Admin* admin, const std::string& pattern,
                      std::chrono::milliseconds timeout = 20s);

// Drops the application's tables (and the renamed copies tests make) and
// creates them afresh from tests/schema.sql.
void ResetSchema(Admin* admin);

// Base fixture: a fresh temp folder, emptied tables, and the settings rows
// (batch size, flush period, the EVE path in the temp folder).
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Rewrites the settings rows.
  void Configure(long long batch_size, long long flush_seconds);
  // The common start: creates the EVE file when absent, starts a loader
  // and waits for its "Seeked" line (so lines appended from now on are
  // read). The fixture owns the loader: one at a time, so starting another
  // (in a loop of cases, say) kills the one before, and TearDown kills it.
  // A loader that does not get to follow the file fails the test, and the
  // reference is then to one that has been killed.
  Loader& StartLoader(const std::map<std::string, std::string>& env = {});
  // As the free function, with this test's admin session.
  bool StatementWaiting(const std::string& pattern, std::chrono::milliseconds timeout = 20s) {
    return e2e::StatementWaiting(admin_.get(), pattern, timeout);
  }
  std::string dir_;
  std::string eve_;
  std::unique_ptr<Admin> admin_;
  std::unique_ptr<Loader> started_;
};

}  // namespace e2e

#endif  // TESTS_E2E_HARNESS_H_
