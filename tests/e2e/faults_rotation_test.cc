// Rotation storms: 100 rotations of one kind, each generation of the file
// at the path for 300-500 ms, under a writer of 2,000 lines a second that
// behaves like the sensor. Every line carries its sequence number, so that
// the rows read back tell exactly which lines are missing or stored twice.
// Every line written to every generation of the file must be stored exactly
// once, except what a polling follower cannot see, which is counted and
// printed:
//   - rename or delete: the sensor goes on writing to the old file until it
//     is told to reopen (here 0-200 ms); what it writes there after the
//     follower has read the old file to its end and moved on;
//   - copy and truncate: what had not been read when the file was cut (the
//     loader's read position just before the cut says how far it had got):
//     the lines written between the copy and the truncation, and those
//     written so shortly before it that the follower, woken by the write,
//     had not read them yet; and a truncation that the file has outgrown again
//     before the follower's next look, which it takes for growth (it reads
//     on at its old offset, so the head of the new generation is not seen).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/process_state.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How late the loader may be, for the scheduler, the pipe and one batch
// being written; more under a sanitizer, which runs everything slower.
constexpr std::chrono::milliseconds kSlack = kSanitizer ? 300ms : 100ms;

enum class Kind { kRename, kDelete, kCopyTruncate };

// What the writer did, for the check afterwards.
struct Storm {
  enum Phase : uint8_t {
    kLive,            // written to the file at the path
    kOldFile,         // written to the moved or deleted file before the reopen
    kBeforeTruncate,  // written after the copy, before the truncation
  };
  struct Line {
    int gen;
    Phase phase;
    Clock::time_point at;  // just before the write() that carried it
    off_t end;             // its end's offset in its generation's file
  };
  std::vector<Line> lines;                 // by seq
  std::vector<Clock::time_point> rotated;  // rotated[g]: when generation g left the path
  // read_before_cut[g]: how far the loader had read generation g just
  // before its truncation (copy and truncate only).
  std::vector<off_t> read_before_cut;
  int rotations = 0;
};

// One thread: writes lines at the rate in a write() every 5 ms and rotates
// the file `rotations` times, then writes 500 ms more. Each generation
// stays at the path 300-500 ms, and in any case until the loader holds it
// open: a follower that looks every 250 ms never sees a file that comes and
// goes between two of its looks, and a busy machine stretches that time
// past the 300 ms.
void WriteStorm(const std::string& path, Kind kind, int rotations, uint32_t seed, pid_t loader,
                Storm* storm) {
  const int kLinesPerSecond = 2000;
  std::mt19937 rng(seed);
  auto ms = [&](int lo, int hi) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
  };
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int gen = 0;
  Storm::Phase phase = Storm::kLive;
  const auto start = Clock::now();
  auto next_rotation = start + ms(300, 500);
  Clock::time_point phase_end{};
  Clock::time_point stop_at = Clock::time_point::max();
  std::string chunk;
  long long seq = 0;
  off_t gen_bytes = 0;
  for (;;) {
    const auto now = Clock::now();
    const long long due =
        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() *
        kLinesPerSecond / 1000000;
    chunk.clear();
    for (; seq < due; ++seq) {
      chunk += EveLine("2024-01-01T10:00:00.000000+0000", "rotation",
                       "\"seq\":" + std::to_string(seq) + ",\"gen\":" + std::to_string(gen));
      storm->lines.push_back({gen, phase, now, gen_bytes + static_cast<off_t>(chunk.size())});
    }
    gen_bytes += static_cast<off_t>(chunk.size());
    if (!chunk.empty())
      ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    if (now >= stop_at) break;

    if (phase == Storm::kOldFile && now >= phase_end) {
      // Told to reopen: the new generation starts at the path.
      close(fd);
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ++gen;
      gen_bytes = 0;
      phase = Storm::kLive;
      next_rotation = Clock::now() + ms(300, 500);
    } else if (phase == Storm::kBeforeTruncate && now >= phase_end) {
      // A position past this generation's end is still the last one's: the
      // loader has not seen that truncation yet, nor read any of this.
      const off_t read = ReadPosition(loader, path);
      storm->read_before_cut.push_back(read <= gen_bytes ? std::max<off_t>(read, 0) : 0);
      ASSERT_EQ(ftruncate(fd, 0), 0);
      gen_bytes = 0;
      storm->rotated.push_back(Clock::now());
      ++gen;
      phase = Storm::kLive;
      next_rotation = Clock::now() + ms(300, 500);
    } else if (phase == Storm::kLive && now >= next_rotation && ReadPosition(loader, path) >= 0) {
      if (storm->rotations == rotations) {
        if (stop_at == Clock::time_point::max()) stop_at = now + 500ms;
      } else {
        const std::string old = path + "." + std::to_string(gen);
        switch (kind) {
          case Kind::kRename:
            ASSERT_EQ(rename(path.c_str(), old.c_str()), 0);
            break;
          case Kind::kDelete:
            ASSERT_EQ(unlink(path.c_str()), 0);
            break;
          case Kind::kCopyTruncate: {
            int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            int out = open(old.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(in, 0);
            ASSERT_GE(out, 0);
            char buf[65536];
            for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
              ASSERT_EQ(write(out, buf, static_cast<size_t>(n)), n);
            }
            close(in);
            close(out);
            break;
          }
        }
        if (kind == Kind::kCopyTruncate) {
          phase = Storm::kBeforeTruncate;
          phase_end = Clock::now() + ms(0, 50);
        } else {
          storm->rotated.push_back(Clock::now());
          phase = Storm::kOldFile;
          phase_end = Clock::now() + ms(0, 200);
        }
        ++storm->rotations;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  close(fd);
}

const char* PhaseName(Storm::Phase p) {
  switch (p) {
    case Storm::kLive:
      return "live";
    case Storm::kOldFile:
      return "old file";
    case Storm::kBeforeTruncate:
      return "before truncation";
  }
  return "?";
}

// The evidence for a failure: each generation with a line missing or
// stored twice, as runs of seqs stored n times, with the phase and the time
// of writing relative to the generation's rotation, and the reopen lines
// logged around it. Those with a fault (`faulty`) come first, then those
// with no more than the losses by design.
std::string Runs(const Storm& storm, const std::vector<std::vector<size_t>>& gens,
                 const std::vector<int>& times, const std::vector<Clock::time_point>& reopened,
                 const std::vector<bool>& faulty) {
  std::string out;
  const Clock::time_point t0 = storm.lines.empty() ? Clock::now() : storm.lines[0].at;
  auto rel = [&](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
  };
  std::vector<size_t> order;
  for (size_t g = 0; g < gens.size(); ++g) {
    if (faulty[g]) order.push_back(g);
  }
  for (size_t g = 0; g < gens.size(); ++g) {
    if (!faulty[g]) order.push_back(g);
  }
  int shown = 0;
  for (size_t g : order) {
    if (shown == 8) break;
    bool odd = false;
    for (size_t s : gens[g]) odd |= times[s] != 1;
    if (!odd) continue;
    ++shown;
    out += "gen " + std::to_string(g) + ": " + std::to_string(gens[g].size()) + " lines";
    if (g < storm.rotated.size()) out += ", left the path at " + rel(storm.rotated[g]) + " ms";
    out += "; reopens logged at";
    for (auto t : reopened) {
      if (g > 0 && g - 1 < storm.rotated.size() && t < storm.rotated[g - 1]) continue;
      if (g + 1 < storm.rotated.size() && t > storm.rotated[g + 1]) break;
      out += " " + rel(t);
    }
    out += " ms\n";
    size_t i = 0;
    const std::vector<size_t>& seqs = gens[g];
    while (i < seqs.size()) {
      size_t j = i;
      while (j + 1 < seqs.size() && times[seqs[j + 1]] == times[seqs[i]] &&
             storm.lines[seqs[j + 1]].phase == storm.lines[seqs[i]].phase) {
        ++j;
      }
      out += "  seq " + std::to_string(seqs[i]) + ".." + std::to_string(seqs[j]) + " stored " +
             std::to_string(times[seqs[i]]) + "x, " + PhaseName(storm.lines[seqs[i]].phase) +
             ", written " + rel(storm.lines[seqs[i]].at) + ".." + rel(storm.lines[seqs[j]].at) +
             " ms\n";
      i = j + 1;
    }
  }
  return out;
}

class FaultsRotationTest : public LoaderTest {
 protected:
  // After the storm: the loader has read the file at the path to its end
  // (a slow loader on a busy machine is waited for), and then, over 700 ms,
  // stored nothing new, ran no statement and was seen with all its threads
  // asleep; what it still holds, the shutdown writes.
  bool Settled(Loader& loader) {
    struct stat st;
    if (stat(eve_.c_str(), &st) != 0 || !loader.WaitUntilRead(eve_, st.st_size, 180s)) return false;
    long long last = -1;
    return Eventually(
        [&] {
          std::this_thread::sleep_for(700ms);
          const long long now = admin_->Count("suricata_data");
          const bool same = now == last;
          last = now;
          return same && loader.WaitUntilQuiet() &&
                 admin_->Count(
                     "information_schema.PROCESSLIST WHERE USER = 'loader' AND "
                     "INFO IS NOT NULL") == 0;
        },
        180s);
  }

  void RunStorm(Kind kind, const char* name) {
    const int kRotations = 100;
    Configure(500, 20);
    Loader& loader = StartLoader();
    Storm storm;
    const auto began = Clock::now();
    std::thread writer(WriteStorm, eve_, kind, kRotations, 9u + static_cast<uint32_t>(kind),
                       loader.pid(), &storm);
    writer.join();
    ASSERT_EQ(storm.rotations, kRotations);
    ASSERT_TRUE(Settled(loader)) << loader.Output();
    const long peak = loader.PeakRssKiB();
    loader.Signal(SIGTERM);
    ASSERT_EQ(loader.WaitExit(), 0) << loader.Output();
    const long long storm_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    Check(kind, name, storm, loader, peak, storm_ms);
  }

  void Check(Kind kind, const char* name, const Storm& storm, Loader& loader, long peak,
             long long storm_ms) {
    const long long written = static_cast<long long>(storm.lines.size());
    std::vector<int> times(storm.lines.size(), 0);
    long long stored = 0, foreign = 0;
    for (const auto& [seq, n] : StoredSeqs(admin_.get())) {
      stored += n;
      if (seq < 0 || seq >= written) {
        foreign += n;
      } else {
        times[static_cast<size_t>(seq)] = n;
      }
    }
    const std::vector<Clock::time_point> reopened =
        loader.OutputTimes(kind == Kind::kCopyTruncate ? "Re-opening truncated file"
                                                       : "Re-opening moved/deleted file");
    // Seqs of each generation, in order.
    std::vector<std::vector<size_t>> gens;
    for (size_t s = 0; s < storm.lines.size(); ++s) {
      const size_t g = static_cast<size_t>(storm.lines[s].gen);
      if (gens.size() <= g) gens.resize(g + 1);
      gens[g].push_back(s);
    }
    long long twice = 0, after_move = 0, before_truncate = 0, unread = 0, outgrown = 0,
              outgrown_gens = 0;
    std::vector<std::string> faults;
    std::vector<bool> faulty(gens.size(), false);
    auto fault = [&](size_t seq, const std::string& what) {
      faulty[static_cast<size_t>(storm.lines[seq].gen)] = true;
      if (faults.size() < 20) {
        faults.push_back("seq " + std::to_string(seq) + " (gen " +
                         std::to_string(storm.lines[seq].gen) + "): " + what);
      } else if (faults.size() == 20) {
        faults.emplace_back("...");
      }
    };
    for (size_t s = 0; s < times.size(); ++s) {
      if (times[s] > 1) {
        twice += times[s] - 1;
        fault(s, "stored " + std::to_string(times[s]) + " times");
      }
    }
    for (size_t g = 0; g < gens.size(); ++g) {
      const std::vector<size_t>& seqs = gens[g];
      if (kind != Kind::kCopyTruncate) {
        // The follower reads a generation from its start: what it missed
        // is a tail written to the old file after it had moved on.
        size_t first_missing = seqs.size();
        for (size_t i = 0; i < seqs.size(); ++i) {
          if (times[seqs[i]] == 0) {
            first_missing = i;
            break;
          }
        }
        for (size_t i = first_missing; i < seqs.size(); ++i) {
          const size_t s = seqs[i];
          if (times[s] != 0) {
            fault(s, "stored after a missing line of its generation");
          } else if (storm.lines[s].phase != Storm::kOldFile) {
            fault(s, "missing, written before the move");
          } else {
            ++after_move;
          }
        }
        if (first_missing < seqs.size() && g < storm.rotated.size()) {
          // The old file is read to its end before the reopen is logged:
          // a missing line was written after that moment (some slack for
          // the pipe and the scheduler).
          const Clock::time_point moved = storm.rotated[g];
          Clock::time_point logged = Clock::time_point::max();
          for (auto t : reopened) {
            if (t >= moved) {
              logged = t;
              break;
            }
          }
          const size_t s = seqs[first_missing];
          if (storm.lines[s].at + kSlack < logged) {
            fault(s, "missing, written " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            logged - storm.lines[s].at)
                                            .count()) +
                         " ms before the follower reopened");
          }
        }
      } else {
        // Copy and truncate: a missing head (the truncation was taken for
        // growth, reading went on at the old offset), the lines read, and a
        // missing tail: what had not been read when the file was cut. The
        // tail starts past where the loader had read just before the cut
        // (how far behind the writer it was is the scheduler's affair);
        // nothing before it may be missing.
        size_t head = 0;
        while (g > 0 && head < seqs.size() && times[seqs[head]] == 0 &&
               storm.lines[seqs[head]].phase == Storm::kLive) {
          ++head;
        }
        size_t tail = seqs.size();
        while (tail > head && times[seqs[tail - 1]] == 0) --tail;
        if (tail == head) {
          // Nothing of it had been read when it was cut (the loader's
          // buffer full behind a slow database, on a busy machine): all of
          // it is the unread tail. Otherwise a generation went missing.
          if (!seqs.empty() && g < storm.read_before_cut.size() &&
              storm.lines[seqs[0]].end > storm.read_before_cut[g]) {
            for (size_t s : seqs) {
              if (storm.lines[s].phase == Storm::kBeforeTruncate) {
                ++before_truncate;
              } else {
                ++unread;
              }
            }
          } else {
            fault(seqs.empty() ? 0 : seqs[0], "no line of its generation stored");
          }
          continue;
        }
        if (head > 0) {
          ++outgrown_gens;
          outgrown += static_cast<long long>(head);
        }
        for (size_t i = head; i < tail; ++i) {
          if (times[seqs[i]] == 0) fault(seqs[i], "missing in the middle of its generation");
        }
        if (tail < seqs.size()) {
          const size_t s = seqs[tail];
          if (g >= storm.rotated.size()) {
            fault(s, "missing at the end of the last generation");
          } else if (storm.lines[s].end <= storm.read_before_cut[g]) {
            fault(s, "missing, though the loader had read it (to byte " +
                         std::to_string(storm.read_before_cut[g]) + " of " +
                         std::to_string(storm.lines[seqs.back()].end) +
                         ") before the truncation, written " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            storm.rotated[g] - storm.lines[s].at)
                                            .count()) +
                         " ms before it");
          }
        }
        for (size_t i = tail; i < seqs.size(); ++i) {
          if (storm.lines[seqs[i]].phase == Storm::kBeforeTruncate) {
            ++before_truncate;
          } else {
            ++unread;
          }
        }
      }
    }
    const long long unseen = after_move + before_truncate + unread + outgrown;
    std::printf(
        "[ figures  ] %s: %d rotations in %lld ms, %zu reopens logged; written %lld, stored %lld, "
        "twice %lld; not seen by design: %lld (written to the old file after the follower moved "
        "on %lld; between copy and truncation %lld; before the copy but after the last look "
        "%lld; outgrown truncation %lld lines in %lld generations); peak RSS %ld KiB\n",
        name, storm.rotations, storm_ms, reopened.size(), written, stored, twice, unseen,
        after_move, before_truncate, unread, outgrown, outgrown_gens, peak);
    std::string listed;
    for (const auto& f : faults) listed += f + "\n";
    if (!faults.empty()) listed += Runs(storm, gens, times, reopened, faulty);
    EXPECT_TRUE(faults.empty()) << listed;
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(stored - twice + unseen, written);
    if (kind == Kind::kCopyTruncate) {
      // Every truncation is either reopened or outgrown.
      EXPECT_LE(outgrown_gens, storm.rotations - static_cast<long long>(reopened.size()));
    } else {
      EXPECT_EQ(static_cast<long long>(reopened.size()), storm.rotations);
    }
    EXPECT_EQ(loader.CountOutput("lost"), 0);
  }
};

// The sequence numbers of the whole lines of `path`.
std::vector<long long> SeqsIn(const std::string& path) {
  std::vector<long long> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::string data;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  fclose(f);
  size_t begin = 0;
  for (size_t nl; (nl = data.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    const size_t at = data.find("\"seq\":", begin);
    if (at < nl) out.push_back(std::stoll(data.substr(at + 6, 20)));
  }
  return out;
}

// Copy and truncate as logrotate does it (copy the file, then truncate the
// file in place; the sensor writes on to its descriptor), every 0.3-0.7 s
// under a sensor-like writer of 350 lines a second. Whatever is in a copy
// or in the file at the end must be stored exactly once: the follower reads
// lines as they are written, not only at its 250 ms looks, and hands over
// after the truncation what it read before. Two kinds of line may be
// missing, and are counted apart: those written between a copy and its
// truncation (in neither file), and those written so shortly before the
// truncation (less than the slack) that no reader could have been woken in
// time.
TEST_F(FaultsRotationTest, CopyTruncateAsLogrotateDoesIt) {
  const int kRotations = 24;
  const int kLinesPerSecond = 350;
  Configure(50, 20);
  Loader& loader = StartLoader();

  // The writer: a write every 5 ms, each line's time of writing noted.
  std::mutex mu;
  std::vector<Clock::time_point> written_at;  // by seq, guarded by mu
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = open(eve_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    long long seq = 0;
    std::string chunk;
    for (bool last = false; !last;) {
      last = stop.load();
      const auto now = Clock::now();
      long long due = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() *
                      kLinesPerSecond / 1000000;
      if (last) due = (seq + 49) / 50 * 50;  // a whole number of batches
      chunk.clear();
      {
        std::lock_guard<std::mutex> l(mu);
        for (; seq < due; ++seq) {
          chunk += EveLine("2024-01-01T10:00:00.000000+0000", "rotation",
                           "\"seq\":" + std::to_string(seq));
          written_at.push_back(now);
        }
      }
      if (!chunk.empty()) {
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      }
      std::this_thread::sleep_for(5ms);
    }
    close(fd);
  });

  std::mt19937 rng(15);
  std::vector<long long> kept;            // seqs in a copy or in the file at the end
  std::vector<Clock::time_point> cut_at;  // by rotation: when the file was truncated
  std::vector<int> copy_of;               // by kept entry: its rotation, or -1
  for (int r = 0; r < kRotations; ++r) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 700)(rng)));
    const std::string copy = eve_ + "." + std::to_string(r + 1);
    int in = open(eve_.c_str(), O_RDWR | O_CLOEXEC);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      ASSERT_EQ(write(out, buf, static_cast<size_t>(n)), n);
    }
    close(out);
    ASSERT_EQ(ftruncate(in, 0), 0);  // logrotate truncates through the descriptor it copied from
    cut_at.push_back(Clock::now());
    close(in);
    for (long long seq : SeqsIn(copy)) {
      kept.push_back(seq);
      copy_of.push_back(r);
    }
  }
  stop = true;
  writer.join();
  for (long long seq : SeqsIn(eve_)) {
    kept.push_back(seq);
    copy_of.push_back(-1);
  }
  const long long written = static_cast<long long>(written_at.size());
  ASSERT_TRUE(loader.WaitForOutput("Successfully reopened truncated", 20s, kRotations))
      << loader.Output();
  ASSERT_TRUE(Settled(loader)) << loader.Output();
  loader.Signal(SIGTERM);
  ASSERT_EQ(loader.WaitExit(), 0) << loader.Output();

  std::map<long long, int> stored = StoredSeqs(admin_.get());
  std::vector<bool> in_file(static_cast<size_t>(written), false);
  long long missing = 0, twice = 0, cut_unread = 0;
  std::string faults;
  for (size_t i = 0; i < kept.size(); ++i) {
    const long long seq = kept[i];
    ASSERT_LT(seq, written);
    in_file[static_cast<size_t>(seq)] = true;
    const int n = stored.count(seq) ? stored[seq] : 0;
    if (n == 0 && copy_of[i] >= 0 &&
        written_at[static_cast<size_t>(seq)] + kSlack > cut_at[static_cast<size_t>(copy_of[i])]) {
      ++cut_unread;
      continue;
    }
    if (n != 1 && missing + twice < 20) {
      faults += "seq " + std::to_string(seq) + " stored " + std::to_string(n) + "x\n";
    }
    missing += n == 0;
    twice += n > 1;
  }
  long long neither = 0, neither_stored = 0;
  for (long long seq = 0; seq < written; ++seq) {
    if (in_file[static_cast<size_t>(seq)]) continue;
    ++neither;
    if (stored.count(seq)) neither_stored += stored[seq];
  }
  std::printf(
      "[ figures  ] logrotate copytruncate: %d rotations; written %lld, in a copy or the file "
      "%zu, of them missing %lld (and %lld written less than %lld ms before the truncation), "
      "stored twice %lld; in neither file %lld, of them stored %lld\n",
      kRotations, written, kept.size(), missing, cut_unread, static_cast<long long>(kSlack.count()),
      twice, neither, neither_stored);
  EXPECT_EQ(missing, 0) << faults;
  EXPECT_EQ(twice, 0) << faults;
  EXPECT_LE(neither_stored, neither);
  EXPECT_EQ(stored.count(-1), 0u);
  EXPECT_EQ(loader.CountOutput("lost"), 0);
}

TEST_F(FaultsRotationTest, RenameAndRecreate) { RunStorm(Kind::kRename, "rename"); }
TEST_F(FaultsRotationTest, DeleteAndRecreate) { RunStorm(Kind::kDelete, "delete"); }
TEST_F(FaultsRotationTest, CopyAndTruncate) { RunStorm(Kind::kCopyTruncate, "copy-truncate"); }

}  // namespace
}  // namespace e2e
