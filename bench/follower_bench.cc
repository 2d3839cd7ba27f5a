// How fast the follower hands lines over to a consumer that takes them as
// fast as it can: a ~200 MB EVE file made of the real sample lines (about
// 730 bytes on average), followed from its start. Reports lines and bytes
// handed over per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ingest/follower.h"
#include "util/stop_signal.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct EveFile {
  std::string dir;
  std::string path;
  int64_t lines = 0;
  int64_t bytes = 0;  // without line feeds

  EveFile() {
    std::vector<std::string> sample;
    for (const auto& e : fs::directory_iterator(std::string(LOADER_TEST_DATA) + "/eve/real")) {
      if (e.path().extension() != ".json") continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) sample.push_back(line);
      }
    }
    std::string tmpl = (fs::temp_directory_path() / "follower_bench.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/eve.json";
    std::ofstream out(path, std::ios::binary);
    while (bytes + lines < (200 << 20)) {
      for (const std::string& line : sample) {
        out << line << '\n';
        bytes += static_cast<int64_t>(line.size());
        ++lines;
      }
    }
  }
  ~EveFile() { fs::remove_all(dir); }
};

const EveFile& File() {
  static const EveFile* file = new EveFile();
  return *file;
}

void BM_FollowerHandOver(benchmark::State& state) {
  const EveFile& file = File();
  // Keep the follower's log lines out of the figures.
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDERR_FILENO);
  close(null);

  StopSignal stop;
  std::string line;
  for (auto _ : state) {
    auto f = Follower::Start(file.path, {0, Follower::Whence::kStart});
    if (!f.ok()) {
      state.SkipWithError(f.status().message().c_str());
      break;
    }
    int64_t n = 0;
    while (n < file.lines && (*f)->NextLine(&stop, &line) == Follower::Next::kLine) ++n;
    if (n != file.lines) {
      state.SkipWithError("stream ended early");
      break;
    }
    benchmark::DoNotOptimize(line.data());
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  state.SetItemsProcessed(state.iterations() * file.lines);
  state.SetBytesProcessed(state.iterations() * file.bytes);
  state.counters["lines_per_file"] = static_cast<double>(file.lines);
}
BENCHMARK(BM_FollowerHandOver)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
