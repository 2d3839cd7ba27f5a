/*
 * Runs the real loader as a child process against a test database and gives tests the means to
 * feed it and watch it. A test writes EVE lines to a file, the child reads them and stores rows,
 * and the test polls those rows over its own root connection. The child's stderr goes through a
 * pipe to a reading thread, which shares the collected text with the waiting methods under one
 * mutex. The fixture resets the schema and writes the settings first, because a test starts its
 * loader only after that.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <mysql.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/process_state.h"

extern char** environ;

namespace e2e {

// Without TESTBED_SOCKET no connection is made, so a test checks ok() before it runs statements.
Admin::Admin() {
  const char* sock = getenv("TESTBED_SOCKET");
  if (sock != nullptr) Connect(sock);
}

Admin::Admin(const std::string& socket) { Connect(socket.c_str()); }

void Admin::Connect(const char* sock) {
  MYSQL* m = mysql_init(nullptr);
  if (mysql_real_connect(m, nullptr, "root", nullptr, "quorvane", 0, sock, 0) == nullptr) {
    // The message lives in the handle, so it is copied before the handle is closed.
    error_ = mysql_error(m);
    mysql_close(m);
    return;
  }
  mysql_set_character_set(m, "utf8mb4");
  conn_ = m;
}

Admin::~Admin() {
  if (conn_ != nullptr) mysql_close(conn_);
}

// With may_fail an error still returns false and fills error_, but does not fail the test.
bool Admin::Exec(const std::string& sql, bool may_fail) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    error_ = mysql_error(conn_);
    if (!may_fail) ADD_FAILURE() << "admin statement failed: " << sql << ": " << error_;
    return false;
  }
  // A result set has to be fetched even when nobody wants it: until then the connection refuses
  // the next statement as out of sync.
  MYSQL_RES* r = mysql_store_result(conn_);
  if (r != nullptr) mysql_free_result(r);
  return true;
}

// A failed query fails the test and returns no rows, so a caller may go on with an empty result.
Rows Admin::Query(const std::string& sql) {
  Rows rows;
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
    error_ = mysql_error(conn_);
    ADD_FAILURE() << "admin query failed: " << sql << ": " << error_;
    return rows;
  }
  MYSQL_RES* r = mysql_store_result(conn_);
  if (r == nullptr) {
    // A null result is normal for a statement that yields no rows by nature; only the error number
    // tells that from a failed fetch.
    if (mysql_errno(conn_) != 0) {
      error_ = mysql_error(conn_);
      ADD_FAILURE() << "admin query failed reading its result: " << sql << ": " << error_;
    }
    return rows;
  }
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i) {
      // SQL NULL becomes the text "NULL", the same as a stored string "NULL". The explicit length
      // keeps values with NUL bytes whole.
      out.push_back(row[i] == nullptr ? "NULL" : std::string(row[i], len[i]));
    }
    rows.push_back(std::move(out));
  }
  mysql_free_result(r);
  return rows;
}

// Gives "" when there is no row, but "NULL" when the row's first column is NULL.
std::string Admin::Scalar(const std::string& sql) {
  Rows rows = Query(sql);
  if (rows.empty() || rows[0].empty()) return "";
  return rows[0][0];
}

// The argument is pasted after FROM, so it may carry a WHERE clause. A failed query also counts as
// 0, next to the failure Query records.
long long Admin::Count(const std::string& table_and_where) {
  return std::atoll(Scalar("SELECT COUNT(*) FROM " + table_and_where).c_str());
}

Loader::Loader(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset)
    : Loader(env, unset, "", "") {}

// The loader sees own_eve under the name eve_path through a bind mount of its own, so several
// loaders can follow one path and read different files.
std::unique_ptr<Loader> Loader::OfSensor(const std::string& own_eve, const std::string& eve_path) {
  return std::unique_ptr<Loader>(new Loader({}, {}, own_eve, eve_path));
}

std::unique_ptr<Loader> Loader::OfNode(const std::string& own_eve, const std::string& eve_path,
                                       const std::string& node_socket) {
  return std::unique_ptr<Loader>(new Loader({}, {}, own_eve, eve_path, node_socket));
}

namespace {

// In the child, between fork and exec: brings the loopback of a fresh
// network namespace up (system calls only: the parent has threads).
bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  memcpy(ifr.ifr_name, "lo", 3);
  // The present flags are read first, so that setting IFF_UP keeps the others; if the read fails,
  // nothing is set.
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// True once something listens on 127.0.0.1:3306 in this network namespace.
bool PortListens() {
  // Reads the kernel's table instead of connecting, since a test connection would make socat open
  // one to the server. Runs after fork, hence plain system calls and a stack buffer.
  int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return strstr(buf, "0100007F:0CEA 00000000:0000 0A") != nullptr;
}

}  // namespace

Loader::Loader(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset,
               const std::string& own_eve, const std::string& eve_path,
               const std::string& node_socket) {
  // Everything that allocates is built before fork: another thread of the parent may hold the
  // heap's lock at that moment, and in the child nobody would release it. Names in unset are
  // erased last, so they win over env.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& k : unset) vars.erase(k);
  std::vector<std::string> flat;
  for (const auto& [k, v] : vars) flat.push_back(k + "=" + v);
  // These pointers lead into the strings of flat, which must not change from here on.
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bridge_to = "UNIX-CONNECT:" + node_socket;
  char socat[] = "/usr/bin/socat";
  char listen[] = "TCP-LISTEN:3306,bind=127.0.0.1,reuseaddr,fork";
  char* socat_argv[] = {socat, listen, bridge_to.data(), nullptr};

  int fds[2];
  // Close-on-exec keeps the write end out of other programs started meanwhile; one that held it
  // would delay the end of file the reading thread waits for. The copy dup2 makes on stderr does
  // not have the flag and survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    // The child starts with default signal dispositions and an empty mask.
    sigset_t none;
    // Both the mask and ignored signals would otherwise pass through exec to the loader.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // The mounts are made private before the bind, or it could spread to the parent's namespace.
    // The file eve_path must already exist, as a bind needs a target.
    if (!own_eve.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(own_eve.c_str(), eve_path.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
      // _exit skips the exit handlers and buffered output copied from the test process. Status 126
      // means the mounts failed, 125 the network or bridge, 127 the exec.
      _exit(126);
    }
    if (!node_socket.empty()) {
      if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) _exit(125);
      const pid_t loader = getpid();
      const pid_t bridge = fork();
      if (bridge < 0) _exit(125);
      if (bridge == 0) {
        // Ends with the loader (which this process becomes).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the loader died before prctl took effect, no death signal would ever come; a changed
        // parent shows that.
        if (getppid() != loader) _exit(0);
        // Otherwise socat would write into the loader's captured output and hold the pipe open
        // after the loader has ended.
        dup2(devnull, STDERR_FILENO);
        execve(socat_argv[0], socat_argv, envp.data());
        _exit(127);
      }
      // socat is up within milliseconds; a minute covers a machine that is
      // very busy.
      for (int i = 0; !PortListens(); ++i) {
        // 60000 rounds of 1 ms make the minute. A nonzero waitpid means the bridge has already
        // ended, so waiting longer is pointless.
        if (i == 60000 || waitpid(bridge, nullptr, WNOHANG) != 0) _exit(125);
        usleep(1000);
      }
    }
    // E2E_LOADER_BINARY runs another build of the loader (for comparisons).
    const char* binary = getenv("E2E_LOADER_BINARY");
    if (binary == nullptr) binary = LOADER_BINARY;
    char* argv[] = {const_cast<char*>(binary), nullptr};
    execve(binary, argv, envp.data());
    _exit(127);
  }
  // While the parent holds a write end the reading thread gets no end of file, and the join in
  // WaitExit would hang.
  close(fds[1]);
  reader_ = std::thread(&Loader::ReadLoop, this, fds[0]);
}

// The kill comes before the join, because the reading thread ends only when the pipe closes.
Loader::~Loader() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    WaitExit(10s);
  }
  if (reader_.joinable()) reader_.join();
}

void Loader::ReadLoop(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> l(mu_);
    output_.append(buf, static_cast<size_t>(n));
    // Notes the total length after each read with its time; OutputTimes maps text positions back
    // to times through this.
    arrivals_.emplace_back(output_.size(), std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  close(fd);
}

void Loader::Signal(int signo) {
  // A failed fork leaves -1 here, and kill with -1 would signal every process it may.
  if (pid_ > 0) kill(pid_, signo);
}

static int Occurrences(const std::string& hay, const std::string& needle) {
  int n = 0;
  // The search moves on by one byte, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Counts over everything logged since the start, so text that came before the call satisfies it at
// once. To wait for a repeat, pass a higher times.
bool Loader::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int times) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return Occurrences(output_, text) >= times; });
}

int Loader::CountOutput(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  return Occurrences(output_, text);
}

std::string Loader::Output() {
  std::lock_guard<std::mutex> l(mu_);
  return output_;
}

// Also reaps the child: waitpid reports an exit only once, so the status is kept for later calls.
// Death by a signal gives 128 plus its number, 143 for SIGTERM.
bool Loader::Running() {
  if (exited_ || pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Returns -1 on timeout and leaves the loader running.
int Loader::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  // The exit can be seen before the reading thread has taken the last
  // lines from the pipe; its end of file comes once they are all read.
  if (reader_.joinable()) reader_.join();
  return status_;
}

long Loader::PeakRssKiB() { return StatusKiB("VmHWM:"); }

long Loader::RssKiB() { return StatusKiB("VmRSS:"); }

// The field includes its colon. Gives -1 when the line is absent, as it is once the process has
// been reaped.
long Loader::StatusKiB(const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// An occurrence gets the time at which its last byte arrived. With arrivals ending at 10 and 25, a
// 6-byte text at offset 8 ends at 14 and takes the second time. Ends only grow, so next never has
// to go back.
std::vector<std::chrono::steady_clock::time_point> Loader::OutputTimes(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::chrono::steady_clock::time_point> times;
  size_t next = 0;  // first arrival that may hold the occurrence's end
  for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
    const size_t end = at + text.size();
    while (next < arrivals_.size() && arrivals_[next].first < end) ++next;
    if (next < arrivals_.size()) times.push_back(arrivals_[next].second);
  }
  return times;
}

bool Loader::WaitUntilRead(const std::string& path, off_t size, std::chrono::milliseconds timeout) {
  return Eventually([&] { return ReadPosition(pid_, path) >= size; }, timeout);
}

// False also when the loader exits, so a crash ends the wait early.
bool Loader::WaitUntilQuiet(std::chrono::milliseconds timeout) {
  // Two looks with every thread asleep and none switched in between: each
  // slept from its first look to its second, and the first looks all came
  // before the second, so at one moment they all slept at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    const auto first = LookAtThreads(pid_);
    if (AllAsleep(first) && LookAtThreads(pid_) == first) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The size is taken once, so append before calling. The position alone does not show that the
// lines were processed, hence the wait for quiet; each wait has the full timeout.
bool Loader::WaitUntilTaken(const std::string& path, std::chrono::milliseconds timeout) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return WaitUntilRead(path, st.st_size, timeout) && WaitUntilQuiet(timeout);
}

// Returns the raw status from system(), where 0 is success. The arguments pass through a shell, so
// they carry their own quotes.
int Testbed(const std::string& args) {
  const char* sh = getenv("TESTBED_SH");
  if (sh == nullptr) return -1;
  std::string cmd = std::string(sh) + " " + args + " >/dev/null 2>&1";
  return system(cmd.c_str());
}

void StartServerIfDown() {
  if (getenv("TESTBED_SOCKET") != nullptr && Testbed("admin -e 'SELECT 1'") != 0) {
    Testbed("start-server");
  }
}

// An empty text just creates the file. A failed assertion returns from here only, not from the
// calling test.
void Append(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  size_t off = 0;
  // A write may take only part of the text, so the rest is retried.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// extra holds raw JSON members without a leading comma; nothing is escaped.
std::string EveLine(const std::string& timestamp, const std::string& event_type,
                    const std::string& extra) {
  std::string s = "{\"timestamp\":\"" + timestamp +
                  "\",\"flow_id\":1234567,\"in_iface\":\"eth0\",\"event_type\":\"" + event_type +
                  "\",\"src_ip\":\"10.0.0.1\",\"src_port\":5353,\"dest_ip\":\"10.0.0.2\","
                  "\"dest_port\":53,\"proto\":\"UDP\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}\n";
}

std::string AlertLine(const std::string& timestamp, unsigned long long sid,
                      const std::string& signature, const std::string& extra) {
  std::string alert =
      "\"alert\":{\"action\":\"allowed\",\"gid\":1,\"signature_id\":" + std::to_string(sid) +
      ",\"rev\":1,\"signature\":\"" + signature +
      "\",\"category\":\"Test Category\",\"severity\":2}";
  // Goes beside the alert object, not into it, so a "seq" given here is found at $.seq by
  // StoredSeqs.
  if (!extra.empty()) alert += "," + extra;
  return EveLine(timestamp, "alert", alert);
}

// The condition is tested before the deadline, so it runs at least once, and once more after the
// last sleep.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Adds up the numbers: "retry failed, 12 entries lost: " and "retry failed, 3 entries lost: " give
// 15. A match without a number or with other words after it adds nothing.
long long EntriesLost(const std::string& output) {
  static const std::string kLost = "retry failed, ";
  long long n = 0;
  for (size_t at = output.find(kLost); at != std::string::npos; at = output.find(kLost, at + 1)) {
    const char* p = output.c_str() + at + kLost.size();
    char* end = nullptr;
    long long k = std::strtoll(p, &end, 10);
    if (end != p && std::strncmp(end, " entries lost: ", 15) == 0) n += k;
  }
  return n;
}

// Sums the digits standing directly before each tail: with " rows", the text "42 rows, 8 rows"
// gives 50. The tail must include the space after the number.
long long CountsBefore(const std::string& output, const std::string& tail) {
  long long n = 0;
  for (size_t at = output.find(tail); at != std::string::npos; at = output.find(tail, at + 1)) {
    size_t start = at;
    while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9') --start;
    if (start < at) n += std::atoll(output.substr(start, at - start).c_str());
  }
  return n;
}

// Maps each seq to its number of rows: a missing key is a line not stored, a count above 1 a
// duplicate. Rows without a seq gather under -1.
std::map<long long, int> StoredSeqs(Admin* admin) {
  std::map<long long, int> seqs;
  for (const auto& row : admin->Query(
           "SELECT JSON_VALUE(raw_json, '$.seq') AS s, COUNT(*) FROM suricata_data GROUP BY s")) {
    seqs[row[0] == "NULL" ? -1 : std::atoll(row[0].c_str())] += std::atoi(row[1].c_str());
  }
  return seqs;
}

SteadyWriter::SteadyWriter(const std::string& path, Options options)
    : path_(path), options_(std::move(options)) {
  // Started in the body, when path_ and options_ that Run reads are already set.
  thread_ = std::thread(&SteadyWriter::Run, this);
}

SteadyWriter::~SteadyWriter() { Stop(); }

// May be called repeatedly. Run finishes its current chunk first, so the file ends on a whole line
// unless a write failed.
void SteadyWriter::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Counts the alert it makes, so each seq should be built once. seq_base shifts only the tag, not
// the choice of alerts.
std::string SteadyWriter::Line(long long seq) {
  std::string tag = "\"seq\":" + std::to_string(options_.seq_base + seq);
  if (options_.pad_bytes > 0) tag += ",\"pad\":\"" + std::string(options_.pad_bytes, 'p') + "\"";
  if (options_.alert_every > 0 && seq % options_.alert_every == 0) {
    ++alerts_;
    // Cycles through 1 to 5: with alert_every 10, seq 30 gives 4 and seq 50 gives 1 again.
    unsigned long long sid = 1 + (seq / options_.alert_every) % 5;
    if (options_.seed != 0) {
      // splitmix64 of (seed, seq): the same lines on every run.
      uint64_t z = (static_cast<uint64_t>(options_.seed) << 32 ^ static_cast<uint64_t>(seq)) +
                   0x9e3779b97f4a7c15ull;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      // Falls in 1 to signatures, which must not be 0 when a seed is set.
      sid = 1 + (z ^ (z >> 31)) % options_.signatures;
    }
    return AlertLine("2024-01-01T10:00:00.000000+0000", sid, "steady alert", tag);
  }
  return EveLine("2024-01-01T10:00:00.000000+0000", options_.event_type, tag);
}

void SteadyWriter::Run() {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "SteadyWriter cannot open " << path_;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string chunk;
  long long seq = 0;
  while (!stop_) {
    const auto now = std::chrono::steady_clock::now();
    // Computed from the start, not from the last round, so a late wake-up is made good. At 2000
    // lines a second, 5000 microseconds make 10 lines due.
    const long long due =
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() *
        options_.lines_per_second / 1000000;
    chunk.clear();
    for (long long i = seq; i < due; ++i) chunk += Line(i);
    size_t off = 0;
    while (off < chunk.size()) {
      // A piece size cuts lines across writes, so the reader can meet half a line.
      const size_t want = options_.piece_bytes == 0
                              ? chunk.size() - off
                              : std::min(options_.piece_bytes, chunk.size() - off);
      ssize_t n = write(fd, chunk.data() + off, want);
      if (n <= 0) {
        ADD_FAILURE() << "SteadyWriter write failed";
        close(fd);
        return;
      }
      off += static_cast<size_t>(n);
    }
    if (due > seq) {
      // Set only after the whole chunk is in the file, so it never counts a line still to be
      // written.
      written_ = due;
      seq = due;
    }
    std::this_thread::sleep_for(5ms);
  }
  close(fd);
}

// Completes the last batch: with 1234 written and a batch of 500 it adds 266 lines, up to 1500.
// Call it after Stop, as Run changes the same counters and file.
void SteadyWriter::FillUpTo(long long batch) {
  std::string rest;
  long long seq = written_;
  for (; seq % batch != 0; ++seq) rest += Line(seq);
  Append(path_, rest);
  written_ = seq;
}

// Matches any statement in progress, blocked or not; a test holds a table lock to keep it there.
// The admin connects as root, so this query does not match itself.
bool StatementWaiting(Admin* admin, const std::string& pattern, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        return admin->Count("information_schema.PROCESSLIST WHERE USER = 'loader' AND INFO LIKE '" +
                            pattern + "'") > 0;
      },
      timeout);
}

// Drops and creates the tables anew instead of emptying them, since tests also change column
// types.
void ResetSchema(Admin* admin) {
  for (const char* t :
       {"suricata_config", "suricata_scan", "suricata_json", "suricata_data", "suricata_alert",
        "suricata_data_away", "suricata_config_away", "suricata_scan_away", "suricata_json_away"}) {
    admin->Exec(std::string("DROP TABLE IF EXISTS ") + t);
  }
  std::ifstream f(std::string(LOADER_TEST_DATA) + "/../schema.sql");
  std::stringstream all;
  all << f.rdbuf();
  std::string text = all.str(), stmt;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    // A statement ends only at a line whose last character is the semicolon, so schema.sql must
    // keep to that.
    if (!line.empty() && line.back() == ';') {
      admin->Exec(stmt);
      stmt.clear();
    }
  }
}

void LoaderTest::SetUp() {
  // Skipping returns from SetUp, but TearDown still runs.
  if (getenv("TESTBED_SOCKET") == nullptr) GTEST_SKIP() << "needs the test bed (tools/testbed.sh)";
  admin_ = std::make_unique<Admin>();
  ASSERT_TRUE(admin_->ok()) << admin_->last_error();
  char tmpl[] = "/tmp/loader-e2e.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  eve_ = dir_ + "/eve.json";
  ResetSchema(admin_.get());
  if (const char* def = getenv("TESTBED_DEFAULT_EVE")) unlink(def);
  // These are server-wide and outlast the schema reset, so a log left on by one test would reach
  // the next.
  admin_->Exec("SET GLOBAL general_log = 0");
  admin_->Exec("TRUNCATE TABLE mysql.general_log");
  Configure(3, 1);
}

// Replaces the rows, leaving exactly one in each table.
void LoaderTest::Configure(long long batch_size, long long flush_seconds) {
  admin_->Exec("DELETE FROM suricata_config");
  admin_->Exec("DELETE FROM suricata_scan");
  admin_->Exec("INSERT INTO suricata_config (batch_size, alert_flush_time) VALUES (" +
               std::to_string(batch_size) + ", " + std::to_string(flush_seconds) + ")");
  admin_->Exec("INSERT INTO suricata_scan (current_eve_log) VALUES ('" + eve_ + "')");
}

// The loader belongs to the fixture: the reference is good until the next StartLoader or TearDown.
// An earlier loader is ended before the new one starts.
Loader& LoaderTest::StartLoader(const std::map<std::string, std::string>& env) {
  started_.reset();
  if (access(eve_.c_str(), F_OK) != 0) Append(eve_, "");
  started_ = std::make_unique<Loader>(env);
  Loader& loader = *started_;
  if (!loader.WaitForOutput("Seeked")) {
    // FAIL() returns without a value, which a function returning a reference cannot do, so it sits
    // in a lambda.
    [&] { FAIL() << "the loader did not start following " << eve_ << ":\n" << loader.Output(); }();
    loader.Signal(SIGKILL);
  }
  return loader;
}

void LoaderTest::TearDown() {
  // The loader goes first, so it is not using the directory while it is removed.
  started_.reset();
  // Empty when SetUp stopped before making the directory.
  if (!dir_.empty()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
  }
}

}  // namespace e2e
