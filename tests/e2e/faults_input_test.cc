// Hostile EVE input against the real binary: huge lines, NUL bytes, 100 MB
// of binary garbage without a line feed, deep nesting, invalid UTF-8, and
// the path turned into a directory, a FIFO or a symbolic link loop. The
// loader must not crash, must not hold more memory than the line it is
// reading calls for, and must store every decodable line (or report it lost
// in a "retry failed, 1 entries lost" line when the server refuses it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "e2e/harness.h"

namespace e2e {
namespace {

constexpr long kMiB = 1024 * 1024;

class FaultsInputTest : public LoaderTest {
 protected:
  std::string Good(int seq) {
    return EveLine("2024-01-01T10:00:00+0000", "good", "\"seq\":" + std::to_string(seq));
  }
};

std::string Nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// 100 MB of bytes other than the line feed, in writes of 1 MiB.
void AppendGarbage(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::mt19937_64 rng(7);
  std::string chunk(static_cast<size_t>(kMiB), '\0');
  for (size_t done = 0; done < bytes;) {
    for (char& c : chunk) {
      c = static_cast<char>(rng() & 0xFF);
      if (c == '\n') c = '\r';
    }
    const size_t n = std::min(chunk.size(), bytes - done);
    ASSERT_EQ(write(fd, chunk.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
}

// Each item in a loader of its own, so that its peak memory is its own:
// a good line before it and one after it, both stored.
TEST_F(FaultsInputTest, HostileLinesCostOnlyThemselves) {
  const std::string ts = "2024-01-01T10:00:00+0000";
  const std::string bad = "\xff\xfe\xc3\x28\xed\xa0\x80";  // invalid UTF-8 of several kinds
  struct Item {
    const char* name;
    std::function<void()> write;
    long long stored;    // rows of event_type "hostile" it must leave
    long long lost;      // rows it must cost in "entries lost" lines
    long longest_bytes;  // its longest line
  };
  std::vector<Item> items = {
      {"an 8 MiB line",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"pad\":\"" + std::string(8 * kMiB, 'a') + "\""));
       },
       1, 0, 8 * kMiB},
      {"a 64 MiB line: over the client's and the server's packet limit",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"pad\":\"" + std::string(64 * kMiB, 'b') + "\""));
       },
       0, 1, 64 * kMiB},
      {"NUL bytes",
       [&] {
         Append(eve_, std::string("\0\0\0\0\n", 5));
         const char raw_nul[] = "\"nul\":\"a\0b\"";  // a raw NUL in a string: not JSON
         Append(eve_, EveLine(ts, "hostile", std::string(raw_nul, sizeof raw_nul - 1)));
         std::string trailing = EveLine(ts, "hostile");
         trailing.insert(trailing.size() - 1, std::string("\0", 1));  // after the closing brace
         Append(eve_, trailing);
         Append(eve_, EveLine(ts, "hostile", "\"nul\":\"a\\u0000b\""));  // an escaped NUL is JSON
       },
       1, 0, 300},
      {"100 MB of binary garbage without a line feed, then one",
       [&] {
         AppendGarbage(eve_, 100 * 1000 * 1000);
         Append(eve_, "\n");
       },
       0, 0, 100 * 1000 * 1000},
      {"nesting 100,000 deep (refused), and 9,000 deep (taken)",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"deep\":" + Nested(100000)));
         Append(eve_, EveLine(ts, "hostile", "\"deep\":" + Nested(9000)));
       },
       1, 0, 200000},
      {"invalid UTF-8 in every member: dropped with the timestamp, refused by the column without",
       [&] {
         std::string every = "{\"timestamp\":\"" + ts + bad + "\"";
         std::string all_but_time = "{\"timestamp\":\"" + ts + "\"";
         for (const char* m : {"event_type", "in_iface", "src_ip", "dest_ip", "proto", "x"}) {
           const std::string member = ",\"" + std::string(m) + bad + "\":\"" + bad + "\"";
           every += member;
           all_but_time += member;
         }
         Append(eve_, every + "}\n");
         Append(eve_, all_but_time + ",\"event_type\":\"hostile" + bad + "\"}\n");
       },
       0, 1, 300},
  };
  std::string figures;
  for (Item& item : items) {
    SCOPED_TRACE(item.name);
    ResetSchema(admin_.get());
    Configure(1, 20);  // every decoded line is written at once
    unlink(eve_.c_str());
    Append(eve_, "");
    Loader loader;
    ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
    Append(eve_, Good(0));
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 1; }));
    const long base = loader.PeakRssKiB();
    const auto began = std::chrono::steady_clock::now();
    item.write();
    Append(eve_, Good(1));
    // The good line behind it is stored once the item has been dealt with.
    ASSERT_TRUE(Eventually(
        [&] { return admin_->Count("suricata_data WHERE event_type = 'good'") == 2; }, 120s))
        << loader.Output().substr(0, 2000);
    const long long took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
    const long peak = loader.PeakRssKiB();
    ASSERT_TRUE(loader.Running()) << loader.Output().substr(0, 2000);
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0);
    const long long stored = admin_->Count("suricata_data WHERE event_type LIKE 'hostile%'");
    const long long lost = EntriesLost(loader.Output());
    EXPECT_EQ(stored, item.stored);
    EXPECT_EQ(lost, item.lost) << loader.Output().substr(0, 2000);
    EXPECT_EQ(loader.CountOutput("retry failed, 1 entries lost: "), item.lost);
    figures += std::string("  ") + item.name + ": decodable stored " + std::to_string(stored) +
               ", reported lost " + std::to_string(lost) + "; VmHWM " + std::to_string(base) +
               " KiB before, " + std::to_string(peak) + " KiB after; " + std::to_string(took_ms) +
               " ms\n";
    // The line being read, the record that holds it and the parser's
    // copies of it: a few times the line, nothing that grows with the input.
    if (!kSanitizer) EXPECT_LT(peak, base + 5 * item.longest_bytes / 1024 + 32 * 1024);
  }
  std::printf("[ figures  ] hostile input:\n%s", figures.c_str());
}

// The path turns into something that is not a regular file. The lines
// written before are stored; the loader does not crash.
TEST_F(FaultsInputTest, PathReplacedByADirectoryOrAFifo) {
  struct Case {
    const char* name;
    bool fifo;
  } cases[] = {{"directory", false}, {"FIFO", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSchema(admin_.get());
    Configure(1, 20);
    Append(eve_, "");
    Loader loader;
    ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
    Append(eve_, EveLine("2024-01-01T10:00:00+0000", "before") +
                     EveLine("2024-01-01T10:00:01+0000", "before"));
    ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 2; }));
    const std::string old = eve_ + ".old";
    ASSERT_EQ(rename(eve_.c_str(), old.c_str()), 0);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(eve_.c_str(), 0644), 0);
      // The follower opens it for reading: a writer can then open it too.
      int fd = -1;
      ASSERT_TRUE(Eventually(
          [&] {
            fd = open(eve_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
          },
          10s))
          << loader.Output();
      const std::string line = EveLine("2024-01-01T10:00:02+0000", "fifo");
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      close(fd);
      ASSERT_TRUE(Eventually([&] {
        return admin_->Count("suricata_data WHERE event_type = 'fifo'") == 1;
      })) << loader.Output();
    } else {
      ASSERT_EQ(mkdir(eve_.c_str(), 0755), 0);
      // Reading a directory fails: the follower's stream ends, quietly.
      ASSERT_TRUE(loader.WaitForOutput("Successfully reopened " + eve_)) << loader.Output();
    }
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(loader.Running()) << loader.Output();
    EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'before'"), 2);
    if (!c.fifo) {
      // A file at the path again is not followed: the stream has ended.
      ASSERT_EQ(rmdir(eve_.c_str()), 0);
      Append(eve_, EveLine("2024-01-01T10:00:03+0000", "after"));
      std::this_thread::sleep_for(1500ms);
      std::printf(
          "[ figures  ] path became a directory, then a file again: %lld of 1 later lines "
          "stored\n",
          admin_->Count("suricata_data WHERE event_type = 'after'"));
    }
    loader.Signal(SIGTERM);
    EXPECT_EQ(loader.WaitExit(), 0) << loader.Output();
    EXPECT_EQ(loader.CountOutput("Flushing remaining data before exit..."), 1);
    unlink(eve_.c_str());
    rmdir(eve_.c_str());
    unlink(old.c_str());
  }
}

// A look at the path that fails for another reason than its absence ends
// the loader by design: the fatal line, a stack trace, exit status 1. No
// signal, no core; the rows written before are there.
TEST_F(FaultsInputTest, SymlinkLoopAtThePathIsTheFatalStatFailure) {
  Configure(1, 20);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  Append(eve_, EveLine("2024-01-01T10:00:00+0000", "before"));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 1; }));
  // Put in place in one step, so that no look finds the path absent.
  const std::string link = dir_ + "/loop";
  ASSERT_EQ(symlink("eve.json", link.c_str()), 0);  // at the path, it points at itself
  ASSERT_EQ(rename(link.c_str(), eve_.c_str()), 0);
  EXPECT_EQ(loader.WaitExit(10s), 1) << loader.Output();
  EXPECT_EQ(loader.CountOutput("FATAL -- Failed to stat file " + eve_ +
                               ": Too many levels of symbolic links"),
            1)
      << loader.Output();
  EXPECT_EQ(admin_->Count("suricata_data"), 1);
}

// Disabled on purpose, as the record of a loss the design accepts: a failed
// look at the path ends the process at once and runs no step of the
// shutdown, so the records held in the batch (fewer than batch_size) are
// lost without a line that counts them, and rows stored + rows reported
// lost < lines written. Enable it if the fatal path ever writes or counts
// what it holds.
TEST_F(FaultsInputTest, DISABLED_FatalStatFailureAccountsForHeldRows) {
  Configure(3, 20);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
  Append(eve_,
         EveLine("2024-01-01T10:00:00+0000", "held") + EveLine("2024-01-01T10:00:01+0000", "held"));
  std::this_thread::sleep_for(1s);  // read and held
  const std::string link = dir_ + "/loop";
  ASSERT_EQ(symlink("eve.json", link.c_str()), 0);
  ASSERT_EQ(rename(link.c_str(), eve_.c_str()), 0);
  loader.WaitExit(10s);
  EXPECT_EQ(admin_->Count("suricata_data") + EntriesLost(loader.Output()), 2) << loader.Output();
}

}  // namespace
}  // namespace e2e
