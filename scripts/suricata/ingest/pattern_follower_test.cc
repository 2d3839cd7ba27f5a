#include "ingest/pattern_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/follow_set.h"
#include "ingest/follower.h"
#include "ingest/follower_testing.h"
#include "util/stop_signal.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A safety net on a busy machine, never what a verdict depends on.
constexpr std::chrono::milliseconds kDeadline = 30s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pattern_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Append(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// Standard error (where the follower logs) into a file while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string file) : file_(std::move(file)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  int Count(const std::string& message) const {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::ifstream in(file_);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += std::regex_replace(line, kPrefix, "") == message;
    }
    return n;
  }
  bool WaitFor(const std::string& message) const {
    const auto deadline = Clock::now() + kDeadline;
    while (Count(message) == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::string file_;
  int saved_;
};

FollowerOptions Fast() {
  FollowerOptions o;
  o.poll_interval = 20ms;
  return o;
}

std::unique_ptr<Follower> Start(const std::string& path,
                                Follower::StartPosition loc = {0, Follower::Whence::kStart},
                                FollowerOptions options = Fast()) {
  auto f = Follower::Start(path, loc, std::move(options));
  EXPECT_TRUE(f.ok());
  return f.ok() ? std::move(*f) : nullptr;
}

// The next line, or "" after the deadline.
std::string Next(Follower* f, LineEnd* end = nullptr) {
  StopSignal stop;
  std::string line;
  if (f->NextLine(&stop, &line, Clock::now() + kDeadline) != Follower::Next::kLine) return "";
  if (end != nullptr) *end = f->LastLineEnd();
  return line;
}

bool WaitUntil(Follower* f, bool (*cond)(const FollowerState&, uint64_t), uint64_t arg) {
  const auto deadline = Clock::now() + kDeadline;
  while (!cond(FollowerStateForTesting(f), arg)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool HasRead(const FollowerState& s, uint64_t bytes) { return s.bytes_read >= bytes; }

LineEnd KeyOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, 0};
}

// Files there at start are followed from their end, later ones from their
// first line; each line names its file; a file renamed to another
// matching name is not read again, and a name that does not match is
// never read.
TEST(PatternFollower, FollowsEveryMatchingFileOnce) {
  TempDir dir;
  LogCapture log(dir / "log");
  Append(dir / "eve.1.json", "old\n");
  Append(dir / "other.json", "x\n");
  FollowerOptions o = Fast();
  o.pattern_at_start = {KeyOf(dir / "eve.1.json")};
  auto f = Start(dir / "eve.*.json", {0, Follower::Whence::kEnd}, o);
  ASSERT_TRUE(log.WaitFor("Seeked " + dir / "eve.1.json" + " - &{Offset:0 Whence:2}"));

  Append(dir / "eve.2.json", "b1\nb2\n");
  Append(dir / "eve.1.json", "a1\n");
  std::map<std::string, std::vector<std::string>> by_file;
  for (int i = 0; i < 3; ++i) {
    LineEnd end;
    const std::string line = Next(f.get(), &end);
    ASSERT_FALSE(line.empty());
    const std::string file = line[0] == 'a' ? "eve.1.json" : "eve.2.json";
    const LineEnd want = KeyOf(dir / file);
    EXPECT_EQ(end.device, want.device);
    EXPECT_EQ(end.inode, want.inode) << line;
    by_file[file].push_back(line);
  }
  EXPECT_EQ(by_file["eve.1.json"], std::vector<std::string>{"a1"});
  EXPECT_EQ(by_file["eve.2.json"], (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(log.Count("Seeked " + dir / "eve.2.json" + " - &{Offset:0 Whence:0}"), 1);

  fs::rename(dir / "eve.2.json", dir / "eve.3.json");
  Append(dir / "other.json", "y\n");
  Append(dir / "eve.3.json", "b3\n");
  EXPECT_EQ(Next(f.get()), "b3");
  Append(dir / "eve.1.json", "a2\n");
  EXPECT_EQ(Next(f.get()), "a2");
  EXPECT_EQ(log.Count("Seeked " + dir / "eve.3.json" + " - &{Offset:0 Whence:0}"), 0);
}

// Each file with a line gives one in turn: a quiet file's line waits
// behind at most one line of a busy file. Every file's read-ahead lines
// count at a stop.
TEST(PatternFollower, FilesTakeTurnsAndStopCountsEveryFile) {
  TempDir dir;
  std::string busy;
  for (int i = 0; i < 20000; ++i) busy += "busy " + std::to_string(i) + std::string(90, '.') + "\n";
  Append(dir / "eve.a.json", busy);
  Append(dir / "eve.b.json", "quiet\n");
  Append(dir / "eve.c.json", "c1\nc2\n");
  auto f = Start(dir / "eve.*.json");
  ASSERT_TRUE(WaitUntil(f.get(), HasRead, busy.size() + 12));
  std::vector<std::string> first;
  for (int i = 0; i < 3; ++i) first.push_back(Next(f.get()));
  EXPECT_NE(std::find(first.begin(), first.end(), "quiet"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "c1"), first.end());
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& l) { return l.rfind("busy ", 0) == 0; }),
            1);
  // 20000 + 1 + 2 lines, 3 taken.
  EXPECT_EQ(f->DropLinesReadAhead(), 20000u);
}

// Lines longer than a file's ring are gathered one file at a time; each
// comes whole, in its file's order.
TEST(PatternFollower, LongLinesOfSeveralFilesComeWhole) {
  TempDir dir;
  const std::string a(5 << 20, 'a');
  const std::string b(6 << 20, 'b');
  Append(dir / "eve.a.json", a + "\na2\n");
  Append(dir / "eve.b.json", b + "\nb2\n");
  auto f = Start(dir / "eve.*.json");
  std::map<char, std::vector<size_t>> got;  // line lengths per file
  for (int i = 0; i < 4; ++i) {
    const std::string line = Next(f.get());
    ASSERT_FALSE(line.empty());
    got[line[0]].push_back(line.size());
  }
  EXPECT_EQ(got['a'], (std::vector<size_t>{a.size(), 2}));
  EXPECT_EQ(got['b'], (std::vector<size_t>{b.size(), 2}));
}

// A pattern that matches nothing is waited for; one that climbs out of
// its folder or spans folders is refused, once.
TEST(PatternFollower, WaitsForNothingMatchingAndRefusesClimbing) {
  TempDir dir;
  LogCapture log(dir / "log");
  auto refused = Start(dir / "../eve*.json");
  auto f = Start(dir / "eve-%Y%m%d.json");
  ASSERT_TRUE(log.WaitFor("Waiting for " + dir / "eve-%Y%m%d.json" + " to appear..."));
  ASSERT_TRUE(log.WaitFor("Not following " + dir / "../eve*.json" +
                          ": a pattern may not hold \"..\" or \"**\""));
  Append(dir / "eve-2024010.json", "not a date\n");
  Append(dir / "eve-20240102.json", "first\n");
  EXPECT_EQ(Next(f.get()), "first");
  EXPECT_EQ(log.Count("Waiting for " + dir / "eve-%Y%m%d.json" + " to appear..."), 1);
  EXPECT_EQ(FollowerStateForTesting(refused.get()).files_open, 0u);
}

// With more files matching than may be open, one line says so and only
// the newest are open.
TEST(PatternFollower, FollowsTheNewestWhenTooManyMatch) {
  TempDir dir;
  LogCapture log(dir / "log");
  for (int i = 0; i < 70; ++i) Append(dir / ("eve." + std::to_string(i) + ".json"), "l\n");
  auto f = Start(dir / "eve.*.json");
  ASSERT_TRUE(log.WaitFor("70 files match " + dir / "eve.*.json" +
                          ": following the 64 newest by modification time"));
  ASSERT_TRUE(WaitUntil(f.get(), HasRead, 64 * 2));
  EXPECT_EQ(FollowerStateForTesting(f.get()).files_open, 64u);
  EXPECT_EQ(log.Count("70 files match " + dir / "eve.*.json" +
                      ": following the 64 newest by modification time"),
            1);
}

// A writer of small pieces, a byte per write() with short pauses: every
// line arrives whole, and the reader is woken about once per hold, not
// once per write() (periodic looks are rare here, so that the count is
// the notifications').
TEST(PatternFollower, ALineWrittenInPiecesWakesTheReaderOncePerHold) {
  TempDir dir;
  const std::string eve = dir / "eve.1.json";
  Append(eve, "");
  FollowerOptions o{1s};
  o.pattern_at_start = {KeyOf(eve)};
  auto f = Start(dir / "eve.*.json", {0, Follower::Whence::kEnd}, o);
  ASSERT_TRUE(WaitUntil(
      f.get(), [](const FollowerState& s, uint64_t) { return s.waits_at_end; }, 0));
  std::vector<std::string> want;
  std::string text;
  for (int i = 0; i < 20; ++i) {
    want.push_back("line " + std::to_string(i) + " " +
                   std::string(90, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  const int64_t wakes_before = FollowerStateForTesting(f.get()).wakes_to_read;
  const int fd = open(eve.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_EQ(write(fd, &text[i], 1), 1);
    if (i % 10 == 0) std::this_thread::sleep_for(100us);
  }
  const auto writing = Clock::now() - t0;
  close(fd);
  std::vector<std::string> got;
  for (size_t i = 0; i < want.size(); ++i) got.push_back(Next(f.get()));
  EXPECT_EQ(got, want);
  const int64_t wakes = FollowerStateForTesting(f.get()).wakes_to_read - wakes_before;
  // Two wakes before the hold starts, then one per hold while the writer
  // writes and one after, and two more for each read that happened to end
  // just after a line feed. Without the hold: some hundreds.
  const int64_t bound = 5 + writing / Follower::kPieceHold + writing / 1s + 2 * 20;
  EXPECT_LE(wakes, bound) << "writing took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(writing).count()
                          << " ms";
}

// New files come while the consumer is away and the first file's ring is
// full: each is opened and read at once, so a generation that leaves the
// folder before the consumer is back (a clean-up of old files) is not lost.
TEST(PatternFollower, FilesThatComeWhileARingIsFullAreHeld) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() <= (size_t{5} << 20); ++i) {
    big += "a " + std::to_string(i) + std::string(100, '.') + "\n";
  }
  Append(dir / "eve-1.json", big);
  auto f = Start(dir / "eve-*.json");
  ASSERT_TRUE(WaitUntil(
      f.get(), [](const FollowerState& s, uint64_t) { return s.waits_for_room; }, 0));
  Append(dir / "eve-2.json", "b1\nb2\n");
  Append(dir / "eve-3.json", "c1\n");
  // The first ring holds 4 MiB; the others were read whole beside it.
  ASSERT_TRUE(WaitUntil(f.get(), HasRead, RingShare(1) + 9));
  fs::remove(dir / "eve-2.json");
  fs::remove(dir / "eve-3.json");
  std::map<char, std::vector<std::string>> got;
  size_t want_a = static_cast<size_t>(std::count(big.begin(), big.end(), '\n'));
  for (size_t i = 0; i < want_a + 3; ++i) {
    const std::string line = Next(f.get());
    ASSERT_FALSE(line.empty()) << i;
    got[line[0]].push_back(line);
  }
  EXPECT_EQ(got['b'], (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(got['c'], std::vector<std::string>{"c1"});
  ASSERT_EQ(got['a'].size(), want_a);
  for (size_t i = 0; i < want_a; ++i) {
    ASSERT_EQ(got['a'][i].substr(0, got['a'][i].find('.')), "a " + std::to_string(i));
  }
}

// The folder removed and made again: the new folder is watched, and its
// files are read from their first line. Periodic looks never come here, so
// a write is read only if the new folder's notifications reach the reader.
TEST(PatternFollower, AFolderMadeAgainIsWatchedAgain) {
  TempDir dir;
  const std::string folder = dir / "eve";
  fs::create_directory(folder);
  Append(folder + "/eve.1.json", "");
  FollowerOptions o{std::chrono::hours(1)};
  o.pattern_at_start = {KeyOf(folder + "/eve.1.json")};
  auto f = Start(folder + "/eve.*.json", {0, Follower::Whence::kEnd}, o);
  ASSERT_TRUE(WaitUntil(
      f.get(), [](const FollowerState& s, uint64_t) { return s.waits_at_end; }, 0));
  Append(folder + "/eve.1.json", "old\n");
  EXPECT_EQ(Next(f.get()), "old");

  fs::remove_all(folder);
  fs::create_directory(folder);
  Append(folder + "/eve.1.json", "first\n");
  f->LookNow();  // the folder's name holds a new folder now: one look finds it
  EXPECT_EQ(Next(f.get()), "first");
  Append(folder + "/eve.1.json", "second\n");
  Append(folder + "/eve.2.json", "other\n");
  std::vector<std::string> got{Next(f.get()), Next(f.get())};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"other", "second"}));
}

}  // namespace
}  // namespace quorvane
