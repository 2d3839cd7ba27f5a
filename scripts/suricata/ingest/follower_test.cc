#include "ingest/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/follower_testing.h"
#include "util/file.h"
#include "util/stop_signal.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr Follower::StartPosition kFromStart{0, Follower::Whence::kStart};
constexpr Follower::StartPosition kFromEnd{0, Follower::Whence::kEnd};

// How long a test waits for what must come: a safety net on a busy
// machine, never what a test's verdict depends on.
constexpr std::chrono::milliseconds kDeadline = 30s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "follower_test.XXXXXX").string();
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

// Sends the process's standard error (where the follower logs) to a file
// for the life of the object, and reads the log lines back.
class LogCapture {
 public:
  explicit LogCapture(const std::string& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~LogCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

  // The messages logged so far, without their date and time prefix. A line
  // without a well-formed prefix is kept whole, so that it shows in a diff.
  std::vector<std::string> Messages() const {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::ifstream in(file_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      out.push_back(std::regex_search(line, m, kPrefix) ? m.suffix().str() : "BAD PREFIX: " + line);
    }
    return out;
  }

  // Waits until `message` has been logged.
  bool WaitFor(const std::string& message, std::chrono::milliseconds timeout = kDeadline) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const auto& m : Messages()) {
        if (m == message) return true;
      }
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::string file_;
  int saved_ = -1;
};

// A stop signal that closes itself after `after`, so that no test can hang
// on a line that never comes.
class Timeout {
 public:
  explicit Timeout(std::chrono::milliseconds after)
      : thread_([this, after] {
          if (!cancel_.WaitUntil(Clock::now() + after)) stop_.Close();
        }) {}
  ~Timeout() {
    cancel_.Close();
    thread_.join();
  }
  StopSignal* stop() { return &stop_; }

 private:
  StopSignal stop_;
  StopSignal cancel_;
  std::thread thread_;
};

Follower::Next NextWithin(Follower* f, std::string* line,
                          std::chrono::milliseconds timeout = kDeadline) {
  Timeout t(timeout);
  return f->NextLine(t.stop(), line);
}

// The next `n` lines, or fewer if one of them does not come in time.
std::vector<std::string> Take(Follower* f, size_t n, std::chrono::milliseconds each = kDeadline) {
  std::vector<std::string> out;
  std::string line;
  while (out.size() < n && NextWithin(f, &line, each) == Follower::Next::kLine) out.push_back(line);
  return out;
}

// True when no line is offered for `wait` (the follower stays quiet).
bool QuietFor(Follower* f, std::chrono::milliseconds wait) {
  std::string line;
  Follower::Next n = NextWithin(f, &line, wait);
  EXPECT_EQ(n, Follower::Next::kStopped) << "unexpected line: " << line;
  return n == Follower::Next::kStopped;
}

// The answer of a call that must come at once: well within NextWithin's
// timeout, however busy the machine.
Follower::Next NextAtOnce(Follower* f) {
  std::string line;
  const auto t0 = Clock::now();
  const Follower::Next n = NextWithin(f, &line, 2 * kDeadline);
  EXPECT_LT(Clock::now() - t0, kDeadline);
  return n;
}

// Looks at the path far more often than the loader, so that a test that
// waits for looks waits little.
constexpr FollowerOptions kOftenLooking{10ms};

std::unique_ptr<Follower> StartOrDie(const std::string& path, Follower::StartPosition loc) {
  auto r = Follower::Start(path, loc, kOftenLooking);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(*r);
}

using Lines = std::vector<std::string>;

bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = Clock::now() + kDeadline;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

FollowerState StateOf(Follower* f) { return FollowerStateForTesting(f); }

// Waits until the follower has read all of `path`, which it has followed
// from its first byte without a reopen, and waits at its end for more.
bool ReadsAllOf(Follower* f, const std::string& path) {
  const uint64_t size = fs::file_size(path);
  return Eventually([&] {
    const FollowerState s = StateOf(f);
    return s.bytes_read == size && s.waits_at_end;
  });
}

// Waits until the follower has looked `n` more times at a path that holds
// no regular file.
bool LooksAgain(Follower* f, int64_t n) {
  const int64_t from = StateOf(f).path_looks;
  return Eventually([&] { return StateOf(f).path_looks >= from + n; });
}

bool WaitsAtEnd(Follower* f) {
  return Eventually([&] { return StateOf(f).waits_at_end; });
}

// The follower's read-ahead buffer, which it always holds.
constexpr size_t kReadAhead = 4u << 20;

TEST(Follower, StartAtEndDeliversOnlyLinesCompletedAfterTheStart) {
  struct Case {
    const char* before;  // the file at start-up
    const char* after;   // appended once the follower has moved to the end
    Lines want;
  };
  const Case cases[] = {
      {"old 1\nold 2\n", "new 1\nnew 2\n", {"new 1", "new 2"}},
      // The rest of a partly written line is a line of its own.
      {"old 1\nold 2 (par", "tial)\nnew 1\n", {"tial)", "new 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    const std::string eve = dir / "eve.json";
    Append(eve, c.before);
    LogCapture log(dir / "log");
    auto f = StartOrDie(eve, kFromEnd);
    ASSERT_TRUE(log.WaitFor("Seeked " + eve + " - &{Offset:0 Whence:2}"));
    Append(eve, c.after);
    EXPECT_EQ(Take(f.get(), c.want.size()), c.want);
    QuietFor(f.get(), 400ms);
    EXPECT_EQ(log.Messages(), Lines{"Seeked " + eve + " - &{Offset:0 Whence:2}"});
  }
}

TEST(Follower, AbsentPathIsWaitedForThenReadFromItsFirstLine) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  ASSERT_TRUE(log.WaitFor("Waiting for " + eve + " to appear..."));
  ASSERT_TRUE(LooksAgain(f.get(), 1));  // not only the look before the log line
  Append(eve, "first\nsecond\n");
  EXPECT_EQ(Take(f.get(), 2), (Lines{"first", "second"}));
  Append(eve, "third\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"third"});
  EXPECT_EQ(log.Messages(), (Lines{"Waiting for " + eve + " to appear...",
                                   "Seeked " + eve + " - &{Offset:0 Whence:0}"}));
}

TEST(Follower, LinesAreCutAtLineFeedOnlyAndArriveWhole) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  auto f = StartOrDie(eve, kFromStart);

  // A line in two pieces: nothing until its line feed, then once, whole,
  // with its carriage return.
  Append(eve, "hel");
  ASSERT_TRUE(ReadsAllOf(f.get(), eve));
  QuietFor(f.get(), 100ms);  // a line cut from the piece read would come at once
  Append(eve, "lo\r\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"hello\r"});

  // Bytes pass unchanged.
  const std::string binary("a\0b\xff\r\x01z", 7);
  Append(eve, binary + "\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{binary});

  // A 4 MiB line written in pieces, each read before the next is written.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  for (size_t i = 0; i < 4; ++i) {
    Append(eve, big.substr(i * (1 << 20), 1 << 20));
    ASSERT_TRUE(ReadsAllOf(f.get(), eve)) << "piece " << i;
  }
  Append(eve, "\nafter\n");
  std::string line;
  ASSERT_EQ(NextWithin(f.get(), &line), Follower::Next::kLine);
  EXPECT_TRUE(line == big) << "got " << line.size() << " bytes";
  ASSERT_EQ(NextWithin(f.get(), &line), Follower::Next::kLine);
  EXPECT_EQ(line, "after");
  // The huge line's buffers were given back, on both sides of the hand-over.
  EXPECT_LT(StateOf(f.get()).held_bytes, kReadAhead + (256u << 10));
  EXPECT_LT(line.capacity(), 1u << 20);
}

enum class Rotation { kRename, kDelete };

void Rotate(const std::string& eve, Rotation how, int n) {
  if (how == Rotation::kRename) {
    ASSERT_EQ(rename(eve.c_str(), (eve + "." + std::to_string(n)).c_str()), 0);
  } else {
    ASSERT_EQ(unlink(eve.c_str()), 0);
  }
}

class FollowerRotation : public ::testing::TestWithParam<Rotation> {};

TEST_P(FollowerRotation, ReopensAndReadsTheNewFileFromItsFirstLine) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "old 1\n");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  EXPECT_EQ(Take(f.get(), 1), Lines{"old 1"});
  ASSERT_TRUE(WaitsAtEnd(f.get()));  // the old file's watch is running
  // Written just before the move, before the watch's next look: the old
  // file is still read to its end.
  Append(eve, "old 2\nold 3\nold partial");
  Rotate(eve, GetParam(), 1);
  EXPECT_EQ(Take(f.get(), 2), (Lines{"old 2", "old 3"}));
  ASSERT_TRUE(log.WaitFor("Waiting for " + eve + " to appear..."));
  Append(eve, "new 1\nnew 2\n");
  EXPECT_EQ(Take(f.get(), 2), (Lines{"new 1", "new 2"}));
  QuietFor(f.get(), 300ms);
  EXPECT_EQ(log.Messages(),
            (Lines{"Seeked " + eve + " - &{Offset:0 Whence:0}",
                   "Re-opening moved/deleted file " + eve + " ...",
                   "Waiting for " + eve + " to appear...", "Successfully reopened " + eve}));
}

// The reader held back by a full buffer (the consumer far behind) while
// the path changes hands three times: each file that came to the path
// meanwhile is opened and held, so that none is lost when it leaves the
// path before the reader gets to it, and each is read in turn once the
// consumer takes the lines.
TEST_P(FollowerRotation, FilesThatComeAndGoWhileTheReaderIsHeldBackAreAllRead) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  ASSERT_TRUE(WaitsAtEnd(f.get()));
  const std::string line(1023, 'x');
  std::string chunk;
  for (int i = 0; i < 5 * 1024; ++i) chunk += line + "\n";  // 5 MiB: more than the buffer
  Append(eve, chunk + "first end\n");
  ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).waits_for_room; }));
  const Lines later{"second", "third", "fourth"};
  for (size_t i = 0; i < later.size(); ++i) {
    Rotate(eve, GetParam(), static_cast<int>(i) + 1);
    Append(eve, later[i] + "\n");
    ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).files_held == i + 1; })) << later[i];
  }
  std::string got;
  size_t old_lines = 0;
  while (NextWithin(f.get(), &got) == Follower::Next::kLine && got == line) ++old_lines;
  EXPECT_EQ(old_lines, 5u * 1024);
  EXPECT_EQ(got, "first end");
  EXPECT_EQ(Take(f.get(), 3), later);
  EXPECT_EQ(StateOf(f.get()).files_held, 0u);
  Lines want{"Seeked " + eve + " - &{Offset:0 Whence:0}"};
  for (size_t i = 0; i < later.size(); ++i) {
    want.push_back("Re-opening moved/deleted file " + eve + " ...");
    want.push_back("Successfully reopened " + eve);
  }
  EXPECT_EQ(log.Messages(), want);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FollowerRotation,
                         ::testing::Values(Rotation::kRename, Rotation::kDelete),
                         [](const auto& info) {
                           return info.param == Rotation::kRename ? "Rename" : "Delete";
                         });

// With its periodic looks an hour apart, only LookNow can make the
// follower see a rotation (a notified look leaves a move to the periodic
// one) or the file it waits for. Another thread calls it a thousand times a
// second throughout, as a signal watcher might.
TEST(Follower, LookNowActsOnARotationAndAnArrivalAtOnce) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "old 1\n");
  LogCapture log(dir / "log");
  auto r = Follower::Start(eve, kFromStart, FollowerOptions{std::chrono::hours(1)});
  ASSERT_TRUE(r.ok()) << r.status().message();
  std::unique_ptr<Follower> f = std::move(*r);
  EXPECT_EQ(Take(f.get(), 1), Lines{"old 1"});
  ASSERT_TRUE(WaitsAtEnd(f.get()));

  StopSignal done;
  std::thread looker([&] {
    while (!done.WaitUntil(Clock::now() + 1ms)) f->LookNow();
  });
  ASSERT_EQ(rename(eve.c_str(), (eve + ".1").c_str()), 0);
  Append(eve, "new 1\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"new 1"});
  ASSERT_EQ(unlink(eve.c_str()), 0);
  ASSERT_TRUE(log.WaitFor("Waiting for " + eve + " to appear..."));
  Append(eve, "newer 1\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"newer 1"});
  done.Close();
  looker.join();
  EXPECT_EQ(StateOf(f.get()).read_ahead_bytes, 0u);
}

TEST(Follower, EachLineCarriesItsFileAndWhereItEnds) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "old 1\nold 22\n");
  auto f = StartOrDie(eve, kFromStart);
  struct stat old_file;
  ASSERT_EQ(stat(eve.c_str(), &old_file), 0);
  EXPECT_EQ(Take(f.get(), 1), Lines{"old 1"});
  EXPECT_EQ(f->LastLineEnd(), (LineEnd{old_file.st_dev, old_file.st_ino, 6}));
  ASSERT_TRUE(ReadsAllOf(f.get(), eve));
  // The new file's line is read before the old file's last one is taken.
  ASSERT_EQ(rename(eve.c_str(), (eve + ".1").c_str()), 0);
  Append(eve, "new 1\n");
  struct stat new_file;
  ASSERT_EQ(stat(eve.c_str(), &new_file), 0);
  ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).read_ahead_bytes == 13; }));
  EXPECT_EQ(Take(f.get(), 1), Lines{"old 22"});
  EXPECT_EQ(f->LastLineEnd(), (LineEnd{old_file.st_dev, old_file.st_ino, 13}));
  EXPECT_EQ(Take(f.get(), 1), Lines{"new 1"});
  EXPECT_EQ(f->LastLineEnd(), (LineEnd{new_file.st_dev, new_file.st_ino, 6}));
}

// Resuming: the rest of each older file, in order, then the path from the
// start position; a backlog file that is not the one named is skipped.
TEST(Follower, BacklogFilesAreReadToTheirEndBeforeThePath) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(dir / "eve.json.2", "done\nold 1\nold 2 (never ended");
  Append(dir / "eve.json.1", "other\n");
  Append(eve, "seen\nnew 1\n");
  struct stat old_file, other, now;
  ASSERT_EQ(stat((dir / "eve.json.2").c_str(), &old_file), 0);
  ASSERT_EQ(stat((dir / "eve.json.1").c_str(), &other), 0);
  ASSERT_EQ(stat(eve.c_str(), &now), 0);
  FollowerOptions options = kOftenLooking;
  options.backlog = {
      {dir / "eve.json.2", 5, old_file.st_dev, old_file.st_ino},
      // Names eve.json.1, but a file read before that is not there any more.
      {dir / "eve.json.1", 0, other.st_dev, other.st_ino + 1},
  };
  LogCapture log(dir / "log");
  auto r = Follower::Start(eve, {5, Follower::Whence::kStart}, options);
  ASSERT_TRUE(r.ok()) << r.status().message();
  Follower* f = r->get();
  EXPECT_EQ(Take(f, 1), Lines{"old 1"});
  EXPECT_EQ(f->LastLineEnd(), (LineEnd{old_file.st_dev, old_file.st_ino, 11}));
  EXPECT_EQ(Take(f, 1), Lines{"new 1"});
  EXPECT_EQ(f->LastLineEnd(), (LineEnd{now.st_dev, now.st_ino, 11}));
  Append(eve, "new 2\n");
  EXPECT_EQ(Take(f, 1), Lines{"new 2"});
  EXPECT_EQ(log.Messages(), (Lines{"Seeked " + (dir / "eve.json.2") + " - &{Offset:5 Whence:0}",
                                   "Not resuming " + (dir / "eve.json.1") +
                                       ": it is no longer the file that was read (device " +
                                       std::to_string(other.st_dev) + " inode " +
                                       std::to_string(other.st_ino + 1) + ")",
                                   "Seeked " + eve + " - &{Offset:5 Whence:0}"}));
}

// A writer appends without pause while the file is rotated 20 times, by
// rename and by deletion in turn; every line arrives once, in order.
TEST(Follower, NoLineLostOrRepeatedAcrossRotations) {
  constexpr int kRotations = 20;
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);

  std::atomic<int> file_seen{-1};  // highest file number the consumer has seen
  std::vector<int> written(kRotations + 1, 0);
  std::thread writer([&] {
    for (int file = 0; file <= kRotations; ++file) {
      int fd = open(eve.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      // Rotate only once the follower reads this file, or it could skip
      // over a whole file between two looks.
      const auto deadline = Clock::now() + 20s;
      for (int seq = 0;; ++seq) {
        const std::string line = std::to_string(file) + " " + std::to_string(seq) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        written[file] = seq + 1;
        std::this_thread::sleep_for(500us);
        if (file == kRotations || Clock::now() > deadline) break;
        if (file_seen.load() >= file && seq >= 20) break;
      }
      if (file < kRotations)
        Rotate(eve, file % 2 == 0 ? Rotation::kRename : Rotation::kDelete, file);
      if (file == kRotations) {
        if (write(fd, "end\n", 4) != 4) ADD_FAILURE() << "write";
      }
      close(fd);
    }
  });

  std::vector<std::vector<int>> got(kRotations + 1);
  std::string line;
  std::string trouble;
  Timeout overall(60s);
  while (f->NextLine(overall.stop(), &line) == Follower::Next::kLine && line != "end") {
    int file = -1, seq = -1;
    if (sscanf(line.c_str(), "%d %d", &file, &seq) != 2 || file < 0 || file > kRotations) {
      trouble = "bad line: " + line;
      break;
    }
    got[file].push_back(seq);
    if (file > file_seen.load()) file_seen.store(file);
  }
  writer.join();
  EXPECT_EQ(line, "end") << trouble;
  for (int file = 0; file <= kRotations; ++file) {
    std::vector<int> want(written[file]);
    for (int i = 0; i < written[file]; ++i) want[i] = i;
    EXPECT_EQ(got[file], want) << "file " << file;
  }
  int reopened = 0;
  for (const auto& m : log.Messages()) reopened += m == "Successfully reopened " + eve;
  EXPECT_EQ(reopened, kRotations);
}

TEST(Follower, TruncatedFileIsReadAgainFromItsFirstByte) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "line 1\nline 2\nline 3\n");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  EXPECT_EQ(Take(f.get(), 3), (Lines{"line 1", "line 2", "line 3"}));
  ASSERT_EQ(truncate(eve.c_str(), 7), 0);  // keeps "line 1\n"
  EXPECT_EQ(Take(f.get(), 1), Lines{"line 1"});
  Append(eve, "line 4\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"line 4"});
  EXPECT_EQ(log.Messages(), (Lines{"Seeked " + eve + " - &{Offset:0 Whence:0}",
                                   "Re-opening truncated file " + eve + " ...",
                                   "Successfully reopened truncated " + eve}));
}

// The follower reads what is written while the consumer is busy, so a
// copy-and-truncate rotation does not erase lines it had not handed over.
TEST(Follower, LinesReadBeforeATruncationAreHandedOverAfterIt) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  Append(eve, "first\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"first"});
  // The consumer takes nothing while lines come and the file is cut.
  std::string written;
  for (int i = 0; i < 1000; ++i) written += "line " + std::to_string(i) + "\n";
  Append(eve, written + "half a li");
  EXPECT_TRUE(Eventually([&] { return StateOf(f.get()).read_ahead_bytes == written.size() + 9; }));
  ASSERT_EQ(truncate(eve.c_str(), 0), 0);
  ASSERT_TRUE(log.WaitFor("Successfully reopened truncated " + eve));
  Append(eve, "new\n");
  const Lines got = Take(f.get(), 1001);
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[0], "line 0");
  EXPECT_EQ(got[999], "line 999");
  EXPECT_EQ(got[1000], "new");  // the half line went with the old data
}

// The reader that waits for room still watches the file: a truncation seen
// then is acted on before the next read, which would otherwise go on at
// the old offset inside the new file once it has grown that far.
TEST(Follower, TruncationWhileTheBufferIsFullIsActedOnBeforeReadingOn) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "first\n");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  EXPECT_EQ(Take(f.get(), 1), Lines{"first"});
  ASSERT_TRUE(WaitsAtEnd(f.get()));  // the watch is made
  const std::string line(1023, 'x');
  std::string chunk;
  for (int i = 0; i < 6 * 1024; ++i) chunk += line + "\n";  // 6 MiB: more than the buffer
  Append(eve, chunk);
  ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).waits_for_room; }));
  // Nearly the whole buffer; less if a read met the append half done.
  const size_t ahead = StateOf(f.get()).read_ahead_bytes;
  ASSERT_EQ(truncate(eve.c_str(), 0), 0);
  // Longer than what the reader had read, so that reading on at the old
  // offset would find data.
  std::string fresh;
  for (int i = 0; i < 5 * 1024; ++i)
    fresh += "new " + std::to_string(i) + std::string(1000, 'n') + "\n";
  Append(eve, fresh);
  ASSERT_TRUE(log.WaitFor("Successfully reopened truncated " + eve));
  std::string got;
  size_t old_lines = 0;
  while (NextWithin(f.get(), &got) == Follower::Next::kLine && got == line) ++old_lines;
  // What the buffer held, less the part of a line that the truncation
  // left without its end.
  EXPECT_EQ(old_lines, ahead / 1024);
  EXPECT_EQ(got.substr(0, 6), "new 0n");  // the new file from its first byte
}

// Once the buffer is full the reader waits for 1 MiB of room, unless what
// is left in it is the start of one line: then the consumer can free
// nothing, and the reader must read on into the little room there is.
TEST(Follower, AnAlmostFullBufferHoldingOnlyAPartLineIsReadOn) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string start(kReadAhead - (64u << 10) - lines.size(), 'x');  // 64 KiB left
  // Written before the start: a read that met the write half done would
  // leave less than 1 MiB free with whole lines in the buffer, and the
  // reader would wait there, short of the part line.
  Append(eve, lines + start);
  auto f = StartOrDie(eve, kFromStart);
  ASSERT_TRUE(
      Eventually([&] { return StateOf(f.get()).read_ahead_bytes == lines.size() + start.size(); }));
  Append(eve, "-end\n");
  const Lines got = Take(f.get(), 1001);
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[999], "line 999");
  EXPECT_EQ(got[1000].size(), start.size() + 4);
  EXPECT_EQ(got[1000].substr(start.size()), "-end");
}

// A sensor writing each line with a write() of its own: the consumer then
// gathers the lines read while it waited briefly for the stop alone. Every
// line still comes, in order; after the stream pauses the follower waits
// quietly, and a line after the pause comes too.
TEST(Follower, LinesWrittenOneByOneComeInOrderAcrossPauses) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  auto f = StartOrDie(eve, kFromEnd);
  ASSERT_TRUE(WaitsAtEnd(f.get()));
  for (int round = 0; round < 2; ++round) {
    Lines want;
    std::thread sensor([&] {
      for (int i = 0; i < 300; ++i) {
        Append(eve, "r" + std::to_string(round) + " line " + std::to_string(i) + "\n");
        if (i % 3 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 300; ++i)
      want.push_back("r" + std::to_string(round) + " line " + std::to_string(i));
    const Lines got = Take(f.get(), want.size());
    sensor.join();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(QuietFor(f.get(), 50ms));
  }
  Append(eve, "after the pause\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{"after the pause"});
}

// A writer of small pieces, a byte per write() with short pauses: every
// line arrives whole and in order, and the reader is woken about once per
// hold, not once per write(); periodic looks are kept rare (1 s) so that
// the count is the early looks'.
TEST(Follower, ALineWrittenInPiecesWakesTheReaderOncePerHold) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  auto r = Follower::Start(eve, kFromEnd, FollowerOptions{1s});
  ASSERT_TRUE(r.ok()) << r.status().message();
  std::unique_ptr<Follower> f = std::move(*r);
  ASSERT_TRUE(WaitsAtEnd(f.get()));
  Lines want;
  std::string text;
  for (int i = 0; i < 20; ++i) {
    want.push_back("line " + std::to_string(i) + " " +
                   std::string(90, static_cast<char>('a' + i % 26)));
    text += want.back() + "\n";
  }
  const int64_t wakes_before = StateOf(f.get()).wakes_to_read;
  const int fd = open(eve.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < text.size(); ++i) {
    ASSERT_EQ(write(fd, &text[i], 1), 1);
    if (i % 10 == 0) std::this_thread::sleep_for(100us);
  }
  const auto writing = Clock::now() - t0;
  close(fd);
  EXPECT_EQ(Take(f.get(), want.size()), want);
  const int64_t wakes = StateOf(f.get()).wakes_to_read - wakes_before;
  // Two wakes before the hold starts; then one per hold begun while the
  // writer writes and one after; one per periodic look; and two more for
  // each read that happened to end just after a line feed (the hold starts
  // again from there). Without the hold: a wake per burst of writes, some
  // hundreds here.
  const int64_t bound = 5 + writing / Follower::kPieceHold + writing / 1s + 2 * 20;
  EXPECT_LE(wakes, bound) << "writing took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(writing).count()
                          << " ms";
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Follower, MemoryStaysBoundedWhileTheConsumerDoesNotTakeLines) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  auto f = StartOrDie(eve, kFromStart);

  // ~800-byte numbered lines, 100 MB in all, written while the consumer
  // holds on to the first line. Made without temporaries, so that the
  // writer itself does not move the resident size (sanitizers hold on to
  // freed memory).
  auto append_line = [](std::string* out, int n) {
    char head[32];
    const int len = snprintf(head, sizeof head, "{\"n\":%d,\"pad\":\"", n);
    out->append(head, len);
    out->append(790 - len, 'p');
    out->append("\"}");
  };
  auto make_line = [&](int n) {
    std::string s;
    append_line(&s, n);
    return s;
  };
  Append(eve, make_line(0) + "\n");
  EXPECT_EQ(Take(f.get(), 1), Lines{make_line(0)});
  std::string chunk;
  chunk.reserve(2u << 20);
  const long rss_before = RssKiB();
  size_t held_max = 0;
  int fd = open(eve.c_str(), O_WRONLY | O_APPEND);
  int n = 1;
  for (size_t total = 0; total < (100u << 20); total += chunk.size()) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      append_line(&chunk, n++);
      chunk.push_back('\n');
    }
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    held_max = std::max(held_max, StateOf(f.get()).held_bytes);
  }
  close(fd);
  ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).waits_for_room; }));  // filled up
  held_max = std::max(held_max, StateOf(f.get()).held_bytes);
  EXPECT_LT(held_max, kReadAhead + (256u << 10));
  EXPECT_LT(RssKiB() - rss_before, 32 << 10);
  EXPECT_EQ(Take(f.get(), 3), (Lines{make_line(1), make_line(2), make_line(3)}));
}

TEST(Follower, StopEndsTheWaitPromptly) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "old\n");
  auto f = StartOrDie(eve, kFromEnd);
  std::string line;

  StopSignal closed;
  closed.Close();
  EXPECT_EQ(f->NextLine(&closed, &line), Follower::Next::kStopped);

  StopSignal stop;
  const auto t0 = Clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    stop.Close();
  });
  EXPECT_EQ(f->NextLine(&stop, &line), Follower::Next::kStopped);
  const auto waited = Clock::now() - t0;
  closer.join();
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10s);  // a generous bound: the machine may be busy
}

// A deadline ends a wait that finds no line, and only that: a line that is
// there is handed over even past the deadline, and a closed stop wins.
TEST(Follower, DeadlineEndsAWaitWithoutALine) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(eve, "");
  auto f = StartOrDie(eve, kFromEnd);
  std::string line;
  StopSignal stop;
  const auto t0 = Clock::now();
  EXPECT_EQ(f->NextLine(&stop, &line, t0 + 100ms), Follower::Next::kTimedOut);
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_EQ(f->NextLine(&stop, &line, t0), Follower::Next::kTimedOut);  // already past

  Append(eve, "ready\n");
  const auto deadline = Clock::now() + 20s;  // a generous bound: the machine may be busy
  Follower::Next next;
  while ((next = f->NextLine(&stop, &line, deadline)) == Follower::Next::kTimedOut) {
  }
  ASSERT_EQ(next, Follower::Next::kLine);
  EXPECT_EQ(line, "ready");

  Append(eve, "late\n");
  // Polled with a deadline already past, until the reader has read it.
  for (int i = 0; i < 2000; ++i) {
    if (f->NextLine(&stop, &line, Clock::now()) == Follower::Next::kLine) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(line, "late");

  stop.Close();
  EXPECT_EQ(f->NextLine(&stop, &line, Clock::now() + 1h), Follower::Next::kStopped);
}

// The stream ends quietly when the path cannot be opened or read, or when
// waiting for it fails; later calls say so at once.
TEST(Follower, StreamEndsWhenThePathCannotBeRead) {
  struct Case {
    const char* name;
    const char* path;  // relative to the temporary folder
    std::function<void(const std::string& dir)> before;
    std::function<void(const std::string& dir, Follower* f)> during;
    Follower::StartPosition loc;
    Lines want_lines;
    std::function<Lines(const std::string& path)> want_log;
  };
  const Case cases[] = {
      {"open fails other than absence",
       "file/eve.json",
       [](const std::string& d) { Append(d + "/file", ""); },
       [](const std::string&, Follower*) {},
       kFromEnd,
       {},
       [](const std::string&) { return Lines{}; }},
      {"look while waiting fails",
       "sub/eve.json",
       [](const std::string&) {},
       [](const std::string& d, Follower* f) {
         ASSERT_TRUE(LooksAgain(f, 1));  // it waits for the absent path
         Append(d + "/sub", "");
       },
       kFromStart,
       {},
       [](const std::string& p) { return Lines{"Waiting for " + p + " to appear..."}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string base = dir / "";
    const std::string path = dir / c.path;
    c.before(base);
    LogCapture log(dir / "log");
    auto f = StartOrDie(path, c.loc);
    std::thread during([&] { c.during(base, f.get()); });
    Lines got;
    std::string line;
    Follower::Next n;
    while ((n = NextWithin(f.get(), &line)) == Follower::Next::kLine) got.push_back(line);
    during.join();
    EXPECT_EQ(n, Follower::Next::kEnded);
    EXPECT_EQ(got, c.want_lines);
    EXPECT_EQ(NextAtOnce(f.get()), Follower::Next::kEnded);
    StopSignal closed;
    closed.Close();
    EXPECT_EQ(f->NextLine(&closed, &line), Follower::Next::kStopped);
    EXPECT_EQ(log.Messages(), c.want_log(path));
  }
}

// A regular file that cannot be opened is looked at again, with one line
// saying why, and followed once it opens. The test may run as root, whom
// no permission bits stop, so the open fails for want of a descriptor.
TEST(Follower, FileThatCannotBeOpenedIsTriedAgainUntilItOpens) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(dir / "ready", "line 1\n");
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  ASSERT_TRUE(LooksAgain(f.get(), 1));  // it waits for the absent path

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(STDIN_FILENO);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // No descriptor to spare from here to the restore: no ASSERT between.
  const bool renamed = rename((dir / "ready").c_str(), eve.c_str()) == 0;
  const bool looked = renamed && LooksAgain(f.get(), 3);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(renamed);
  ASSERT_TRUE(looked);

  EXPECT_EQ(Take(f.get(), 1), Lines{"line 1"});
  EXPECT_EQ(log.Messages(), (Lines{"Waiting for " + eve + " to appear...",
                                   "Not following " + eve + ": " + ErrnoText(EMFILE),
                                   "Seeked " + eve + " - &{Offset:0 Whence:0}"}));
}

// Only a regular file is read. Anything else at the path, at the start or
// after a rotation, is waited on as a file that is not there yet, with one
// line saying what was found however long it stays; then the regular file
// that replaces it is read from its first line.
TEST(Follower, AnythingButARegularFileIsWaitedOnAsAbsent) {
  struct Case {
    const char* name;
    const char* found;  // as the log line names it
    std::function<void(const std::string& at)> make;
  };
  const Case cases[] = {
      {"directory", "a directory", [](const std::string& at) { mkdir(at.c_str(), 0755); }},
      {"named pipe without a writer", "a named pipe",
       [](const std::string& at) { mkfifo(at.c_str(), 0644); }},
      {"endless device", "a character device",
       [](const std::string& at) { symlink("/dev/zero", at.c_str()); }},
  };
  for (bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at the start" : ", after a rotation"));
      TempDir dir;
      const std::string eve = dir / "eve.json";
      // The path is a symbolic link, so that each swap is one rename.
      auto point_to = [&](const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
        ASSERT_EQ(rename((dir / "link").c_str(), eve.c_str()), 0);
      };
      c.make(dir / "thing");
      Append(dir / "old.json", "old\n");
      point_to(at_start ? dir / "thing" : dir / "old.json");
      LogCapture log(dir / "log");
      auto f = StartOrDie(eve, kFromStart);
      if (!at_start) {
        EXPECT_EQ(Take(f.get(), 1), Lines{"old"});
        ASSERT_TRUE(WaitsAtEnd(f.get()));  // so that the watch sees the swap
        point_to(dir / "thing");
      }
      // Several looks at it, one line about it; a stop is not held up.
      EXPECT_TRUE(log.WaitFor("Waiting for " + eve + " to appear..."));
      EXPECT_TRUE(LooksAgain(f.get(), 3));
      EXPECT_TRUE(QuietFor(f.get(), 100ms));
      Append(dir / "new.json", "first\nsecond\n");
      point_to(dir / "new.json");
      EXPECT_EQ(Take(f.get(), 2), (Lines{"first", "second"}));
      Lines want;
      if (at_start) {
        want = {"Not following " + eve + ": it is " + c.found + ", not a regular file",
                "Waiting for " + eve + " to appear...",
                "Seeked " + eve + " - &{Offset:0 Whence:0}"};
      } else {
        want = {"Seeked " + eve + " - &{Offset:0 Whence:0}",
                "Re-opening moved/deleted file " + eve + " ...",
                "Not following " + eve + ": it is " + c.found + ", not a regular file",
                "Waiting for " + eve + " to appear...", "Successfully reopened " + eve};
      }
      EXPECT_EQ(log.Messages(), want);
    }
  }
}

// A look at the path that fails for a reason other than its absence logs
// one fatal line and a stack trace, and ends the stream once the lines
// already read are taken; later calls say so at once.
TEST(Follower, FailedLookEndsTheStreamAfterTheLinesRead) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  Append(dir / "real.json", "");
  ASSERT_EQ(symlink("real.json", eve.c_str()), 0);
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  Append(dir / "real.json", "a\nb\n");
  std::string line;
  ASSERT_EQ(NextWithin(f.get(), &line), Follower::Next::kLine);
  EXPECT_EQ(line, "a");
  // A write just before the path goes bad is read all the same: the path
  // becomes a symbolic link to itself, and stat gives ELOOP.
  Append(dir / "real.json", "c\n");
  ASSERT_EQ(symlink("eve.json", (dir / "loop").c_str()), 0);
  ASSERT_EQ(rename((dir / "loop").c_str(), eve.c_str()), 0);
  EXPECT_EQ(Take(f.get(), 2), (Lines{"b", "c"}));
  EXPECT_EQ(NextWithin(f.get(), &line), Follower::Next::kLookFailed);
  EXPECT_EQ(NextAtOnce(f.get()), Follower::Next::kLookFailed);
  const Lines messages = log.Messages();
  ASSERT_GE(messages.size(), 3u);  // after the Seeked line, and a trace after it
  EXPECT_EQ(messages[1],
            "FATAL -- Failed to stat file " + eve + ": Too many levels of symbolic links");
}

// The same failure before the watch has begun (the reader is still filling
// its buffer from a backlog when the path goes bad) ends the same way, not
// silently.
TEST(Follower, FailedLookBeforeTheWatchBeginsIsFatalToo) {
  TempDir dir;
  const std::string eve = dir / "eve.json";
  const std::string line(9999, 'x');
  std::string backlog;
  while (backlog.size() < kReadAhead + (1u << 20)) backlog += line + "\n";
  Append(dir / "real.json", backlog);
  ASSERT_EQ(symlink("real.json", eve.c_str()), 0);
  LogCapture log(dir / "log");
  auto f = StartOrDie(eve, kFromStart);
  ASSERT_TRUE(Eventually([&] { return StateOf(f.get()).waits_for_room; }));
  ASSERT_EQ(symlink("eve.json", (dir / "loop").c_str()), 0);
  ASSERT_EQ(rename((dir / "loop").c_str(), eve.c_str()), 0);
  EXPECT_EQ(Take(f.get(), backlog.size() / 10000).size(), backlog.size() / 10000);
  std::string got;
  EXPECT_EQ(NextWithin(f.get(), &got), Follower::Next::kLookFailed);
  const Lines messages = log.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            "FATAL -- Failed to stat file " + eve + ": Too many levels of symbolic links");
}

// At a stop, the lines read ahead and never handed over are counted and
// dropped: whole lines in the buffer and a long line gathered apart, but
// neither a last line without its line feed nor the lines taken before;
// the stream has ended then.
TEST(Follower, DropLinesReadAheadCountsTheWholeLinesNotTaken) {
  const std::string long_line(kReadAhead + (1u << 20), 'L');
  struct Case {
    const char* name;
    std::string file;
    size_t taken;
    size_t want;
  };
  const Case cases[] = {
      {"none read ahead", "a\nb\n", 2, 0},
      {"whole lines and a part line", "a\nb\nc\nd (part", 1, 2},
      {"a long line gathered apart", "a\n" + long_line + "\nb\nc\n", 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string eve = dir / "eve.json";
    Append(eve, c.file);
    auto f = StartOrDie(eve, kFromStart);
    ASSERT_EQ(Take(f.get(), c.taken).size(), c.taken);
    ASSERT_TRUE(ReadsAllOf(f.get(), eve));
    EXPECT_EQ(f->DropLinesReadAhead(), c.want);
    EXPECT_EQ(NextAtOnce(f.get()), Follower::Next::kEnded);
  }
}

}  // namespace
}  // namespace quorvane
