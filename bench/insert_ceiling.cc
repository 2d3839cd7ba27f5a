// insert_ceiling: the most the server takes of the loader's statements, as
// a contender of bench/run.sh. It reads the rows bench/make_eve.py wrote
// for LOAD DATA (TSV, pre-converted to the columns the loader writes),
// then, timed, sends them as the loader's 500-row prepared INSERT with the
// same typed values, from LANES threads with a connection each, batches
// handed out in file order. Nothing is parsed from JSON and nothing waits
// for a file: what is left is the server and the client library.
//
//   insert_ceiling TSV [LANES [BATCH]]
//
// Connects as the loader does (its credentials file). Prints one line:
// rows, seconds, client CPU seconds. Exits 1 on any failed statement.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/credentials.h"
#include "store/database.h"
#include "store/settings.h"
#include "util/time_point.h"

namespace quorvane {
namespace {

constexpr size_t kColumns = 14;

// Unescapes a LOAD DATA field in place; false for \N (NULL).
bool Unescape(char* begin, char** end) {
  if (*end - begin == 2 && begin[0] == '\\' && begin[1] == 'N') return false;
  char* out = begin;
  for (char* p = begin; p < *end; ++p) {
    if (*p != '\\' || p + 1 == *end) {
      *out++ = *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 't':
        *out++ = '\t';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case '0':
        *out++ = '\0';
        break;
      default:
        *out++ = *p;
        break;
    }
  }
  *end = out;
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]" in UTC.
TimePoint ParseTime(std::string_view s) {
  TimePoint t;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi,
                  &sec) != 6) {
    std::fprintf(stderr, "insert_ceiling: not a time: %.*s\n", static_cast<int>(s.size()),
                 s.data());
    std::exit(1);
  }
  t.seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
              h * 3600 + mi * 60 + sec;
  if (s.size() > 20) {
    int64_t frac = 0, scale = 1000000000;
    for (char c : s.substr(20)) {
      scale /= 10;
      frac += (c - '0') * scale;
    }
    t.nanos = static_cast<int32_t>(frac);
  }
  return t;
}

int64_t Number(std::string_view s) { return std::strtoll(std::string(s).c_str(), nullptr, 10); }

struct Field {
  std::string_view text;
  bool null = false;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: insert_ceiling TSV [LANES [BATCH]]\n");
    return 2;
  }
  const int lanes = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t batch = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 500;
  std::ifstream in(argv[1], std::ios::binary);
  std::string tsv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Field> fields;  // kColumns per row
  for (char* p = tsv.data(); p < tsv.data() + tsv.size();) {
    for (size_t c = 0; c < kColumns; ++c) {
      char* begin = p;
      while (p < tsv.data() + tsv.size() && *p != (c + 1 == kColumns ? '\n' : '\t')) ++p;
      char* end = p;
      ++p;
      const bool value = Unescape(begin, &end);
      fields.push_back({std::string_view(begin, static_cast<size_t>(end - begin)), !value});
    }
  }
  const size_t rows = fields.size() / kColumns;

  std::unique_ptr<Database> db = openDB();
  std::string head =
      "INSERT INTO suricata_data\n"
      "        (json_id, created_at, updated_at, interface, timestamp, flow_id, event_type, "
      "src_ip, src_port, dest_ip, dest_port, protocol, signature_id, raw_json)\n"
      "        VALUES ";
  auto text = [&](size_t n) {
    std::string sql = head;
    for (size_t i = 0; i < n; ++i)
      sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                    : ",(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return sql;
  };
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int l = 0; l < lanes; ++l) {
    threads.emplace_back([&] {
      std::vector<DbValue> args;
      std::string full = text(batch);
      for (;;) {
        const size_t lo = next.fetch_add(batch);
        if (lo >= rows || failed) return;
        const size_t hi = std::min(rows, lo + batch);
        args.clear();
        for (size_t r = lo; r < hi; ++r) {
          const Field* f = &fields[r * kColumns];
          auto text_or_null = [](const Field& x) {
            return x.null ? DbValue::Null() : DbValue::Text(x.text);
          };
          auto int_or_null = [](const Field& x) {
            return x.null ? DbValue::Null() : DbValue::Int(Number(x.text));
          };
          args.push_back(DbValue::Int(Number(f[0].text)));
          args.push_back(DbValue::Time(ParseTime(f[1].text)));
          args.push_back(DbValue::Time(ParseTime(f[2].text)));
          args.push_back(text_or_null(f[3]));
          args.push_back(DbValue::Time(ParseTime(f[4].text)));
          args.push_back(int_or_null(f[5]));
          args.push_back(text_or_null(f[6]));
          args.push_back(text_or_null(f[7]));
          args.push_back(int_or_null(f[8]));
          args.push_back(text_or_null(f[9]));
          args.push_back(int_or_null(f[10]));
          args.push_back(text_or_null(f[11]));
          args.push_back(DbValue::Uint(static_cast<uint64_t>(Number(f[12].text))));
          args.push_back(text_or_null(f[13]));
        }
        const WriteOutcome w = db->Write(hi - lo == batch ? full : text(hi - lo), args);
        if (!w.status.ok()) {
          std::fprintf(stderr, "insert_ceiling: %s\n", w.status.message().c_str());
          failed = true;
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu %.3f %.2f\n", rows, secs, CpuSeconds() - cpu0);
  db->Close();
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) { return quorvane::Main(argc, argv); }
