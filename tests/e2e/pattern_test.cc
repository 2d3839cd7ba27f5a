// A pattern in the EVE path: several files of one folder followed as one
// source, as a sensor writes them with one file per thread or with a
// date in the name. Each writer tags its lines with a sequence number of
// its own range, so the rows read back tell which file's lines are
// missing, stored twice or out of order.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/process_state.h"

namespace e2e {
namespace {

constexpr long long kRange = 1000000000;  // seq_base of writer i: i * kRange

class PatternTest : public LoaderTest {
 protected:
  // Follows `name` (a pattern) in the test's folder.
  void UsePattern(const std::string& name, long long batch_size) {
    eve_ = dir_ + "/" + name;
    Configure(batch_size, 1);
  }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  // Starts the loader and waits until it follows `files` files.
  Loader& Start(int files) {
    started_ = std::make_unique<Loader>();
    EXPECT_TRUE(started_->WaitForOutput("Seeked", 20s, files)) << started_->Output();
    return *started_;
  }

  // The descriptors the loader holds on files of the test's folder.
  int OpenInFolder() {
    int n = 0;
    const std::string fds = "/proc/" + std::to_string(started_->pid()) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().rfind(dir_ + "/", 0) == 0) ++n;
    }
    return n;
  }

  // The stored seqs of each writer's range, in id order.
  std::map<long long, std::vector<long long>> SeqsByWriter() {
    std::map<long long, std::vector<long long>> out;
    for (const auto& row :
         admin_->Query("SELECT JSON_VALUE(raw_json, '$.seq') FROM suricata_data ORDER BY id")) {
      const long long seq = std::atoll(row[0].c_str());
      out[seq / kRange].push_back(seq % kRange);
    }
    return out;
  }

  // A writer's rows are its lines [from, written) once each, from 0 unless
  // `from_any` (a file followed from its end). Each file's lines are in
  // their order by id: the writer moved to another file at each of
  // `switches` (the lines written before).
  void ExpectRun(const std::vector<long long>& seqs, long long written, bool from_any,
                 const std::vector<long long>& switches, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(seqs.empty());
    std::vector<long long> sorted = seqs;
    std::sort(sorted.begin(), sorted.end());
    const long long from = from_any ? sorted.front() : 0;
    EXPECT_EQ(sorted.front(), from);
    EXPECT_EQ(static_cast<long long>(sorted.size()), written - from);
    EXPECT_EQ(sorted.back(), written - 1);
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end(),
                                 [](long long a, long long b) { return b != a + 1; }),
              sorted.end())
        << "missing or twice";
    std::map<size_t, long long> last;  // of each file
    for (const long long seq : seqs) {
      const size_t file = static_cast<size_t>(
          std::upper_bound(switches.begin(), switches.end(), seq) - switches.begin());
      const auto it = last.find(file);
      if (it != last.end() && seq < it->second) {
        ADD_FAILURE() << "in file " << file << ", " << seq << " after " << it->second;
        break;
      }
      last[file] = seq;
    }
  }
};

SteadyWriter::Options Writer(int i, int lines_per_second) {
  SteadyWriter::Options o;
  o.lines_per_second = lines_per_second;
  o.seq_base = i * kRange;
  o.event_type = "thread";
  return o;
}

// Eight thread files at 2,000 lines a second in all, half there before the
// loader, one rotated by rename and one by copy and truncate.
TEST_F(PatternTest, ThreadedOutput) {
  UsePattern("eve.*.json", 500);
  std::vector<std::unique_ptr<SteadyWriter>> writers;
  const auto name = [](int i) { return "eve." + std::to_string(i) + ".json"; };
  for (int i = 0; i < 4; ++i) {
    Append(File(name(i)), "");
    writers.push_back(std::make_unique<SteadyWriter>(File(name(i)), Writer(i, 250)));
  }
  Loader& loader = Start(4);
  for (int i = 4; i < 8; ++i) {
    writers.push_back(std::make_unique<SteadyWriter>(File(name(i)), Writer(i, 250)));
  }
  ASSERT_TRUE(loader.WaitForOutput("Seeked", 20s, 8)) << loader.Output();
  // What the loader has read and what the server does, when the rows stop
  // coming.
  const auto where = [&] {
    std::string text;
    for (int i = 0; i < 8; ++i) {
      struct stat st;
      stat(File(name(i)).c_str(), &st);
      text += name(i) + ": " + std::to_string(st.st_size) + " bytes, read to " +
              std::to_string(ReadPosition(loader.pid(), File(name(i)))) + "\n";
    }
    for (const auto& row : admin_->Query(
             "SELECT USER, COMMAND, STATE, TIME, INFO FROM information_schema.PROCESSLIST")) {
      for (const auto& c : row) text += c.substr(0, 80) + " | ";
      text += "\n";
    }
    return text;
  };
  const auto stored = [&] { return admin_->Count("suricata_data"); };
  ASSERT_TRUE(EventuallyWhileMoving([&] { return stored() > 2000; }, stored))
      << admin_->Count("suricata_data") << " rows\n"
      << where() << loader.Output();

  // Rename: the writer goes on in the old file until it is told to reopen.
  ASSERT_EQ(rename(File(name(1)).c_str(), File(name(1) + ".1").c_str()), 0);
  std::this_thread::sleep_for(200ms);
  const long long renamed_at = writers[1]->Reopen(File(name(1)));

  // Copy and truncate, with the writer paused around the cut.
  writers[2]->Pause();
  struct stat st;
  ASSERT_EQ(stat(File(name(2)).c_str(), &st), 0);
  ASSERT_TRUE(loader.WaitUntilRead(File(name(2)), st.st_size));
  std::filesystem::copy_file(File(name(2)), File(name(2) + ".1"));
  ASSERT_EQ(truncate(File(name(2)).c_str(), 0), 0);
  ASSERT_TRUE(loader.WaitForOutput("Successfully reopened truncated " + File(name(2))));
  writers[2]->Resume();

  ASSERT_TRUE(EventuallyWhileMoving([&] { return stored() > 10000; }, stored))
      << admin_->Count("suricata_data") << " rows\n"
      << where() << loader.Output();
  long long total = 0;
  std::vector<long long> written;
  for (auto& w : writers) {
    w->Stop();
    written.push_back(w->written());
  }
  ASSERT_TRUE(EventuallyWhileMoving(
      [&] {
        const auto seqs = SeqsByWriter();
        for (int i = 0; i < 8; ++i) {
          const auto it = seqs.find(i);
          // Files take turns: the writer's last line need not be the
          // last row, the tail of the file it left may come after it.
          if (it == seqs.end() || it->second.empty() ||
              *std::max_element(it->second.begin(), it->second.end()) != written[i] - 1) {
            return false;
          }
        }
        return true;
      },
      stored))
      <<
      [&] {
        std::string text;
        const auto seqs = SeqsByWriter();
        for (int i = 0; i < 8; ++i) {
          const auto it = seqs.find(i);
          text += "writer " + std::to_string(i) + ": " + std::to_string(written[i]) + " written, " +
                  (it == seqs.end() ? std::string("none")
                                    : std::to_string(it->second.size()) + " stored, the last " +
                                          std::to_string(it->second.back())) +
                  "\n";
          if (it == seqs.end()) continue;
          for (size_t k = 1; k < it->second.size(); ++k) {
            if (it->second[k] != it->second[k - 1] + 1) {
              text += "  at " + std::to_string(k) + ": " + std::to_string(it->second[k]) +
                      " after " + std::to_string(it->second[k - 1]) + "\n";
            }
          }
        }
        return text;
      }()
      << loader.Output();
  ASSERT_TRUE(loader.WaitUntilQuiet());
  const auto seqs = SeqsByWriter();
  for (int i = 0; i < 8; ++i) {
    ExpectRun(seqs.at(i), written[i], /*from_any=*/i < 4,
              i == 1 ? std::vector<long long>{renamed_at} : std::vector<long long>{},
              "writer " + std::to_string(i));
    total += static_cast<long long>(seqs.at(i).size());
  }
  EXPECT_EQ(admin_->Count("suricata_data"), total);
  EXPECT_EQ(admin_->Count("suricata_json"), 1);
  EXPECT_EQ(admin_->Scalar("SELECT path FROM suricata_json"), eve_);
}

// A writer that moves to a new date-named file every 10 s for a minute:
// every line once, and files read to their end are closed.
TEST_F(PatternTest, DateNamedRotation) {
  UsePattern("eve-%Y-%m-%d-%H%M.json", 100);
  const auto name = [&](int minute) {
    char buf[64];
    snprintf(buf, sizeof buf, "eve-2024-01-01-10%02d.json", minute);
    return File(buf);
  };
  Append(name(0), "");
  Loader& loader = Start(1);
  SteadyWriter writer(name(0), Writer(0, 200));
  int most_open = 0;
  std::vector<long long> switches;
  for (int minute = 1; minute <= 6; ++minute) {
    for (int s = 0; s < 10; ++s) {
      std::this_thread::sleep_for(1s);
      most_open = std::max(most_open, OpenInFolder());
    }
    switches.push_back(writer.Reopen(name(minute)));
  }
  writer.Stop();
  // Every file but the last is read to its end and left, 10 s after its
  // successor appeared.
  EXPECT_TRUE(Eventually([&] { return OpenInFolder() <= 1; }, 30s)) << OpenInFolder();
  EXPECT_LE(most_open, 3);
  const auto stored = [&] { return admin_->Count("suricata_data"); };
  ASSERT_TRUE(EventuallyWhileMoving(
      [&] {
        auto seqs = SeqsByWriter();
        return !seqs[0].empty() &&
               *std::max_element(seqs[0].begin(), seqs[0].end()) == writer.written() - 1;
      },
      stored))
      << loader.Output();
  ExpectRun(SeqsByWriter()[0], writer.written(), /*from_any=*/false, switches, "the writer");
}

// 200 matching files: the 64 newest are followed, one line says so, and
// the read-ahead of all of them, with the database locked, stays within
// the memory bound.
TEST_F(PatternTest, TwoHundredFiles) {
  UsePattern("eve.*.json", 500);
  const auto name = [&](int i) { return File("eve." + std::to_string(i) + ".json"); };
  const std::string line = EveLine("2024-01-01T10:00:00.000000+0000", "many",
                                   "\"pad\":\"" + std::string(900, 'p') + "\"") +
                           "\n";
  for (int i = 0; i < 200; ++i) {
    Append(name(i), line);
    const struct timeval t[2] = {{1700000000 + i, 0}, {1700000000 + i, 0}};
    ASSERT_EQ(utimes(name(i).c_str(), t), 0);
  }
  Loader& loader = Start(64);
  EXPECT_EQ(loader.CountOutput("200 files match " + eve_ +
                               ": following the 64 newest by modification time"),
            1);
  Admin locker;
  locker.Exec("LOCK TABLES suricata_data WRITE");
  // First two batches, one waiting on the lock and one full behind it, so
  // that the loader takes no more lines and what follows stays unread.
  long long lines = 1100;
  std::string two_batches;
  for (long long i = 0; i < lines; ++i) two_batches += line;
  Append(name(136), two_batches);
  ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%"));
  ASSERT_TRUE(loader.WaitUntilQuiet(30s));
  // More than each file's ring holds: the newest 4 have the largest rings,
  // the next 12 the middle ones. Written oldest first, so the order by
  // modification time stays.
  for (int i = 136; i < 200; ++i) {
    const int k = 199 - i;  // 0 for the newest
    const size_t bytes = k < 4 ? (4608u << 10) : k < 16 ? (1536u << 10) : (768u << 10);
    std::string text;
    while (text.size() < bytes) text += line;
    Append(name(i), text);
    lines += static_cast<long long>(text.size() / line.size());
  }
  ASSERT_TRUE(loader.WaitUntilQuiet(30s));
  EXPECT_LE(OpenInFolder(), 64);
  for (int i = 136; i < 200; ++i) {
    struct stat st;
    ASSERT_EQ(stat(name(i).c_str(), &st), 0);
    EXPECT_LT(ReadPosition(loader.pid(), name(i)), st.st_size) << name(i) << " read whole";
  }
  const long peak = loader.PeakRssKiB();
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_LT(peak, 96 * 1024);
  EXPECT_EQ(loader.CountOutput("200 files match " + eve_ +
                               ": following the 64 newest by modification time"),
            1);
  locker.Exec("UNLOCK TABLES");
  const auto stored = [&] { return admin_->Count("suricata_data"); };
  EXPECT_TRUE(EventuallyWhileMoving([&] { return stored() == lines; }, stored))
      << admin_->Count("suricata_data") << " of " << lines;
}

// Under the service a pattern keeps no bookmark: a stop gives up the lines
// read ahead and says how many, and the next start stores none twice.
TEST_F(PatternTest, UnderTheServiceAStopSaysWhatItGivesUp) {
  UsePattern("eve.*.json", 100);
  const std::string state = dir_ + "/state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const std::map<std::string, std::string> env{{"STATE_DIRECTORY", state}};
  for (int i = 0; i < 2; ++i) Append(File("eve." + std::to_string(i) + ".json"), "");
  started_ = std::make_unique<Loader>(env);
  ASSERT_TRUE(started_->WaitForOutput("Seeked", 20s, 2)) << started_->Output();
  EXPECT_EQ(started_->CountOutput("no bookmark kept for the pattern " + eve_), 1);

  Admin locker;
  locker.Exec("LOCK TABLES suricata_data WRITE");
  long long written = 0;
  {
    std::vector<std::unique_ptr<SteadyWriter>> writers;
    for (int i = 0; i < 2; ++i) {
      writers.push_back(std::make_unique<SteadyWriter>(File("eve." + std::to_string(i) + ".json"),
                                                       Writer(i, 500)));
    }
    ASSERT_TRUE(Eventually([&] { return writers[1]->written() >= 1000; }));
    for (int i = 0; i < 2; ++i) {
      writers[i]->Stop();
      written += writers[i]->written();
      struct stat st;
      const std::string path = File("eve." + std::to_string(i) + ".json");
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      ASSERT_TRUE(started_->WaitUntilRead(path, st.st_size));
    }
  }
  ASSERT_TRUE(StatementWaiting("INSERT INTO suricata_data%"));
  ASSERT_TRUE(started_->WaitUntilQuiet());
  started_->Signal(SIGTERM);
  locker.Exec("UNLOCK TABLES");
  ASSERT_EQ(started_->WaitExit(), 0) << started_->Output();
  const std::string output = started_->Output();
  const long long given_up =
      CountsBefore(output, " lines read but not stored: the loader was stopped") +
      EntriesLost(output);
  EXPECT_GT(given_up, 0) << output;
  EXPECT_EQ(admin_->Count("suricata_data") + given_up, written) << output;

  // Started again: from the files' end, nothing read again.
  started_ = std::make_unique<Loader>(env);
  ASSERT_TRUE(started_->WaitForOutput("Seeked", 20s, 2)) << started_->Output();
  const long long before = admin_->Count("suricata_data");
  std::string more;
  for (int i = 0; i < 10; ++i) {
    more += EveLine("2024-01-01T10:00:00.000000+0000", "again",
                    "\"seq\":" + std::to_string(5 * kRange + i)) +
            "\n";
  }
  Append(File("eve.0.json"), more);
  ASSERT_TRUE(Eventually([&] { return admin_->Count("suricata_data") >= before + 10; }))
      << started_->Output();
  ASSERT_TRUE(started_->WaitUntilQuiet());
  EXPECT_EQ(admin_->Count("suricata_data"), before + 10);
  for (const auto& [seq, times] : StoredSeqs(admin_.get())) EXPECT_EQ(times, 1) << seq;
}

}  // namespace
}  // namespace e2e
