// Decoding speed on the real EVE samples (tests/data/eve/real/): every line
// through decodeEventLine into a reused batch of records, as the receive
// loop does. Reports bytes/s (MB/s of line text) and lines/s (items/s).
// Measure a Release build: -DCMAKE_BUILD_TYPE=Release.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/event_decoder.h"
#include "json/json_reader.h"

namespace {

const std::vector<std::string>& RealLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& f :
         std::filesystem::directory_iterator(std::string(LOADER_TEST_DATA) + "/eve/real")) {
      if (f.path().extension() == ".json") files.push_back(f.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string line;
      while (std::getline(ss, line)) out.push_back(line);
    }
    return out;
  }();
  return lines;
}

size_t TotalBytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// Arg: the number of records the lines rotate through; 500 is the default
// batch size of the loop, 1 keeps the record hot in the cache.
void BM_DecodeRealMix(benchmark::State& state) {
  const auto& lines = RealLines();
  quorvane::EventDecoder decoder;
  std::vector<quorvane::SuricataLog> batch(static_cast<size_t>(state.range(0)));
  size_t kept = 0;
  for (auto _ : state) {
    size_t i = 0;
    for (const std::string& line : lines) {
      kept += decoder.decodeEventLine(line, 1, &batch[i]);
      if (++i == batch.size()) i = 0;
    }
    benchmark::DoNotOptimize(batch.data());
  }
  benchmark::DoNotOptimize(kept);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DecodeRealMix)->Arg(500)->Arg(1)->Unit(benchmark::kMillisecond);

// The JSON reader alone on the same lines, for the share of the parse.
void BM_ParseRealMix(benchmark::State& state) {
  const auto& source = RealLines();
  std::vector<std::string> lines;
  for (const auto& l : source) {
    lines.push_back(l);
    lines.back().reserve(l.size() + quorvane::kJsonPadding);
  }
  quorvane::JsonReader reader;
  size_t kept = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      quorvane::JsonValue root;
      kept += reader.ParsePadded(line.data(), line.size(), &root);
    }
  }
  benchmark::DoNotOptimize(kept);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes(lines)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseRealMix)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
