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
#include <functional>
#include <map>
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
    long long stored;       // rows of event_type "hostile" it must leave
    long long lost;         // rows it must cost in "entries lost" lines
    long longest_bytes;     // its longest line
    long long skipped = 0;  // lines too long to store, reported as skipped
  };
  std::vector<Item> items = {
      {"an 8 MiB line",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"pad\":\"" + std::string(8 * kMiB, 'a') + "\""));
       },
       1, 0, 8 * kMiB},
      {"a line over 64 MiB: skipped as it is read, since no statement can carry it",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"pad\":\"" + std::string(64 * kMiB, 'b') + "\""));
       },
       0, 0, 64 * kMiB, 1},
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
       0, 0, 100 * 1000 * 1000, 1},
      {"nesting 100,000 deep (refused), and 9,000 deep (taken)",
       [&] {
         Append(eve_, EveLine(ts, "hostile", "\"deep\":" + Nested(100000)));
         Append(eve_, EveLine(ts, "hostile", "\"deep\":" + Nested(9000)));
       },
       1, 0, 200000},
      {"invalid UTF-8 in every member: dropped with the timestamp, stored with U+FFFD without",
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
       1, 0, 300},
  };
  std::string figures;
  for (Item& item : items) {
    SCOPED_TRACE(item.name);
    ResetSchema(admin_.get());
    Configure(1, 20);  // every decoded line is written at once
    unlink(eve_.c_str());
    Loader& loader = StartLoader();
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
    EXPECT_EQ(loader.CountOutput(" bytes skipped: longer than the 64 MiB a statement can carry"),
              item.skipped);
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

// Anything but a regular file at the path, at the start or after a
// rotation, is waited on as a file not there yet, with one line saying what
// was found: never read (an endless device would fill memory or keep a core
// busy, a silent pipe would hold up the stop). The loader stops at once on
// SIGTERM while it waits; a regular file put there is read from its start.
// A writer that writes a byte per write(): every line is stored once and
// whole, none is cut at a piece or lost.
TEST_F(FaultsInputTest, LinesWrittenAByteAtATimeAreStoredOnceAndWhole) {
  Configure(100, 5);
  Append(eve_, "");
  Loader loader;
  ASSERT_TRUE(loader.WaitForOutput("Seeked"));
  SteadyWriter::Options o;
  o.lines_per_second = 200;
  o.piece_bytes = 1;
  SteadyWriter writer(eve_, o);
  ASSERT_TRUE(Eventually([&] { return writer.written() >= 600; }, 60s));
  writer.Stop();
  writer.FillUpTo(100);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= writer.written(); }, 60s))
      << loader.Output();
  const std::map<long long, int> seqs = StoredSeqs(admin_.get());
  ASSERT_EQ(static_cast<long long>(seqs.size()), writer.written());
  long long want = 0;
  for (const auto& [seq, n] : seqs) {
    EXPECT_EQ(seq, want++);
    EXPECT_EQ(n, 1) << "seq " << seq;
  }
  EXPECT_EQ(admin_->Count("suricata_data"), writer.written());
}

TEST_F(FaultsInputTest, OnlyARegularFileIsFollowed) {
  struct Case {
    const char* name;
    const char* found;  // as the log line names it
    std::function<void(const std::string& at)> make;
    bool silent_writer = false;  // a writer holds the pipe open and writes nothing
  };
  const Case cases[] = {
      {"directory", "a directory", [](const std::string& at) { mkdir(at.c_str(), 0755); }},
      {"endless device", "a character device",
       [](const std::string& at) { symlink("/dev/zero", at.c_str()); }},
      {"random device", "a character device",
       [](const std::string& at) { symlink("/dev/urandom", at.c_str()); }},
      {"named pipe without a writer", "a named pipe",
       [](const std::string& at) { mkfifo(at.c_str(), 0644); }},
      {"named pipe with a silent writer", "a named pipe",
       [](const std::string& at) { mkfifo(at.c_str(), 0644); }, true},
  };
  for (bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? ", at the start" : ", after a rotation"));
      ResetSchema(admin_.get());
      Configure(1, 20);
      const std::string thing = eve_ + ".thing";
      c.make(thing);
      int writer = -1;  // opened once the pipe has a reader, or never
      if (c.silent_writer) writer = open(thing.c_str(), O_RDWR | O_CLOEXEC);
      // The path is a symbolic link, so that each swap is one rename.
      auto point_to = [&](const std::string& target) {
        const std::string link = eve_ + ".link";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(rename(link.c_str(), eve_.c_str()), 0);
      };
      Append(eve_ + ".old", "");
      point_to(at_start ? thing : eve_ + ".old");
      Loader loader;
      if (!at_start) {
        ASSERT_TRUE(loader.WaitForOutput("Seeked")) << loader.Output();
        Append(eve_ + ".old", Good(0));
        ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 1; }));
        point_to(thing);
      }
      const std::string finding =
          "Not following " + eve_ + ": it is " + c.found + ", not a regular file";
      ASSERT_TRUE(loader.WaitForOutput(finding)) << loader.Output();
      std::this_thread::sleep_for(1s);  // several looks, still one line
      EXPECT_EQ(loader.CountOutput("Not following"), 1);
      EXPECT_LT(loader.RssKiB(), 64 * 1024);
      // Then a regular file: read from its first line.
      Append(eve_ + ".new", Good(1) + Good(2));
      point_to(eve_ + ".new");
      EXPECT_TRUE(Eventually([&] {
        return admin_->Count("suricata_data WHERE event_type = 'good'") == (at_start ? 2 : 3);
      })) << loader.Output();
      if (at_start) EXPECT_EQ(loader.CountOutput("Seeked " + eve_ + " - &{Offset:0 Whence:0}"), 1);
      // And back to the thing: the stop is not held up.
      point_to(thing);
      ASSERT_TRUE(loader.WaitForOutput(finding, 20s, 2)) << loader.Output();
      const auto t0 = std::chrono::steady_clock::now();
      loader.Signal(SIGTERM);
      EXPECT_EQ(loader.WaitExit(10s), 0) << loader.Output();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
      if (writer >= 0) close(writer);
      unlink(eve_.c_str());
      unlink((eve_ + ".old").c_str());
      unlink((eve_ + ".new").c_str());
      unlink(thing.c_str());
      rmdir(thing.c_str());
    }
  }
}

// A dense 32 MiB line: one member holding 16 million zeros. The parser's
// tree of it alone would take some 15 times the line; the record's members
// are decoded apart from it, so the peak is a few copies of the line (the
// follower's, the record's, the statement's).
TEST_F(FaultsInputTest, DenseLongLineIsStoredInBoundedMemory) {
  // The test bed's server takes statements of 16 MiB unless told otherwise.
  const std::string packet = admin_->Scalar("SELECT @@GLOBAL.max_allowed_packet");
  ASSERT_TRUE(admin_->Exec("SET GLOBAL max_allowed_packet = " + std::to_string(64 * kMiB)));
  struct Restore {
    Admin* admin;
    std::string packet;
    ~Restore() { admin->Exec("SET GLOBAL max_allowed_packet = " + packet, true); }
  } restore{admin_.get(), packet};

  Configure(1, 20);
  Loader& loader = StartLoader();
  Append(eve_, Good(0));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 1; }));
  const long base = loader.PeakRssKiB();
  std::string zeros = "\"pad\":[0";
  zeros.reserve(32 * kMiB + 8);
  while (zeros.size() < 32 * kMiB) zeros += ",0";
  zeros += "]";
  const std::string line = EveLine("2024-01-01T10:00:00+0000", "dense", zeros);
  Append(eve_, line + Good(1));
  ASSERT_TRUE(Eventually(
      [&] { return admin_->Count("suricata_data WHERE event_type = 'good'") == 2; }, 120s))
      << loader.Output().substr(0, 2000);
  const long peak = loader.PeakRssKiB();
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'dense' AND LENGTH(raw_json) = " +
                          std::to_string(line.size() - 1)),
            1)
      << loader.Output().substr(0, 2000);
  std::printf("[ figures  ] a dense %zu-byte line stored: VmHWM %ld KiB before, %ld KiB after\n",
              line.size() - 1, base, peak);
  if (!kSanitizer) EXPECT_LE(peak, (6 * 32 + 64) * 1024);
}

// A line longer than the 64 MiB that one statement can carry is skipped as
// it is read, never held whole, and reported; the lines around it are
// stored. Memory stays near what the longest stored line calls for.
TEST_F(FaultsInputTest, OverlongLineIsSkippedAsItIsRead) {
  const std::string ts = "2024-01-01T10:00:00+0000";
  Configure(1, 20);
  Loader& loader = StartLoader();
  Append(eve_, Good(0));
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") == 1; }));
  const long base = loader.PeakRssKiB();
  // 200 MiB of one line, in writes of 8 MiB, then the next good line.
  const std::string head = "{\"timestamp\":\"" + ts + "\",\"event_type\":\"hostile\",\"pad\":\"";
  const size_t total = 200 * kMiB;
  Append(eve_, head);
  const std::string chunk(8 * kMiB, 'z');
  for (size_t done = head.size(); done < total; done += chunk.size()) Append(eve_, chunk);
  const size_t len =
      head.size() + (total - head.size() + chunk.size() - 1) / chunk.size() * chunk.size() + 2;
  Append(eve_, "\"}\n" + Good(1));
  ASSERT_TRUE(Eventually(
      [&] { return admin_->Count("suricata_data WHERE event_type = 'good'") == 2; }, 120s))
      << loader.Output().substr(0, 2000);
  const long peak = loader.PeakRssKiB();
  EXPECT_EQ(loader.CountOutput("line of " + std::to_string(len) +
                               " bytes skipped: longer than the 64 MiB a statement can carry"),
            1)
      << loader.Output().substr(0, 2000);
  EXPECT_EQ(admin_->Count("suricata_data WHERE event_type = 'hostile'"), 0);
  std::printf("[ figures  ] a %zu-byte line skipped: VmHWM %ld KiB before, %ld KiB after\n", len,
              base, peak);
  // The follower gathers at most 64 MiB of it before it gives up.
  if (!kSanitizer) EXPECT_LT(peak, base + 96 * 1024);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

// A burst of big lines fills every slot of the batch; once short lines
// follow, the slots give their room back and the loader's memory returns
// to what short lines need.
TEST_F(FaultsInputTest, BurstOfBigLinesDoesNotPinMemory) {
  if (kSanitizer) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer";
  Configure(500, 20);
  Loader& loader = StartLoader();
  const std::string pad(3 * kMiB + kMiB / 2, 'p');
  for (int i = 0; i < 500; ++i) {
    Append(eve_, EveLine("2024-01-01T10:00:00+0000", "big",
                         "\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\""));
  }
  // The big lines' batches are cut early by their text budget, so the
  // short ones need not start a batch: 1,000 of them stored means two whole
  // batches of them, and every slot of both has taken a short line.
  std::string shorts;
  for (int i = 0; i < 1500; ++i) shorts += Good(i);
  Append(eve_, shorts);
  ASSERT_TRUE(Eventually(
      [&] { return admin_->Count("suricata_data WHERE event_type = 'good'") >= 1000; }, 300s))
      << loader.Output().substr(0, 2000);
  const long rss = loader.RssKiB();
  std::printf(
      "[ figures  ] after 500 lines of 3.5 MiB and 1000 short ones stored: VmRSS %ld KiB, VmHWM "
      "%ld KiB\n",
      rss, loader.PeakRssKiB());
  EXPECT_LT(rss, 64 * 1024);
  loader.Signal(SIGTERM);
  EXPECT_EQ(loader.WaitExit(), 0);
}

// A look at the path that fails for another reason than its absence ends
// the loader: the fatal line, a stack trace, exit status 1. No signal, no
// core; the rows written before are there.
TEST_F(FaultsInputTest, SymlinkLoopAtThePathIsTheFatalStatFailure) {
  Configure(1, 20);
  Loader& loader = StartLoader();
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

// A failed look at the path still ends the loader with status 1, but only
// after what it has read is stored: the held rows (fewer than a batch) and
// the alert counts, with no shutdown line and the scanning mark left set.
TEST_F(FaultsInputTest, FatalStatFailureStoresTheHeldRows) {
  Configure(3, 3600);
  Loader& loader = StartLoader();
  // Appended before the path goes bad: read from the open file either way.
  Append(eve_, EveLine("2024-01-01T10:00:00+0000", "held") +
                   AlertLine("2024-01-01T10:00:01+0000", 7, "held alert"));
  const std::string link = dir_ + "/loop";
  ASSERT_EQ(symlink("eve.json", link.c_str()), 0);
  ASSERT_EQ(rename(link.c_str(), eve_.c_str()), 0);
  EXPECT_EQ(loader.WaitExit(30s), 1) << loader.Output();
  EXPECT_EQ(loader.CountOutput("FATAL -- Failed to stat file " + eve_), 1) << loader.Output();
  EXPECT_EQ(loader.CountOutput("Flushing remaining data before exit..."), 0);
  EXPECT_EQ(admin_->Count("suricata_data"), 2);
  EXPECT_EQ(admin_->Scalar("SELECT count FROM suricata_alert WHERE signature_id = 7"), "1");
  EXPECT_EQ(admin_->Scalar("SELECT is_scanning FROM suricata_json"), "1");
}

}  // namespace
}  // namespace e2e
