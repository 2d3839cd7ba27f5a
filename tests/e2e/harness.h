// The end-to-end harness: runs the built loader as a child process against
// the test bed's server (tools/testbed.sh), captures its standard error,
// sends it signals, and reads the tables through an admin connection on the
// server's unix socket. Tests using it skip when no test bed is around.
#ifndef TESTS_E2E_HARNESS_H_
#define TESTS_E2E_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

struct st_mysql;

namespace e2e {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// An admin session (root over the unix socket), for set-up and reading back.
class Admin {
 public:
  Admin();
  ~Admin();
  bool ok() const { return conn_ != nullptr; }
  // Runs a statement; fails the test on error unless `may_fail`.
  bool Exec(const std::string& sql, bool may_fail = false);
  Rows Query(const std::string& sql);
  std::string Scalar(const std::string& sql);  // first column of the first row, "NULL" or ""
  long long Count(const std::string& table_and_where);  // SELECT COUNT(*) FROM ...
  std::string last_error() const { return error_; }

 private:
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
  ~Loader();  // SIGKILL if still running

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // True once `text` has appeared in stderr `times` times.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s,
                     int times = 1);
  int CountOutput(const std::string& text);
  std::string Output();
  // Waits for exit; returns the exit status, 128+N for a signal, -1 on timeout.
  int WaitExit(std::chrono::milliseconds timeout = 30s);
  bool Running();
  // Peak resident set size so far, in KiB (from /proc, while running).
  long PeakRssKiB();

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// Runs a subcommand of tools/testbed.sh (start-server, stop-server, ...).
int Testbed(const std::string& args);

// Appends text to a file (created when absent) in one write.
void Append(const std::string& path, const std::string& text);

// An EVE line with the given fields; `extra` is spliced in as more members.
std::string EveLine(const std::string& timestamp, const std::string& event_type,
                    const std::string& extra = "");
std::string AlertLine(const std::string& timestamp, unsigned long long sid,
                      const std::string& signature, const std::string& extra = "");

// Polls `cond` every 50 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);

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
  std::string dir_;
  std::string eve_;
  std::unique_ptr<Admin> admin_;
};

}  // namespace e2e

#endif  // TESTS_E2E_HARNESS_H_
