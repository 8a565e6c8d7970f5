// Rescanning a synced folder of 200,000 files in which nothing changed, against find listing the
// same tree with sizes and times (find -printf '%s %T@ %p\n'), alternated, median of 5. The
// rescan takes every sum over from the previous index, so it reads no file contents: the bytes it
// reads through read calls are counted from /proc/self/io.
#include <benchmark/benchmark.h>

#include <fstream>

#include "devsync/devsync.hpp"
#include "support.hpp"

namespace zorv::devsync {
namespace {

constexpr int kFolders = 200;
constexpr int kPerFolder = 1000;

int64_t ReadChars() {
  std::ifstream in("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

void BM_Rescan200000(benchmark::State& state) {
  bench::TempDir dir("zorv-devsync-bench");
  const std::string folder = dir / "Sync";
  bench::fs::create_directory(folder);
  for (int f = 0; f < kFolders; ++f) {
    const std::string sub = folder + "/Folder " + std::to_string(f);
    bench::fs::create_directory(sub);
    for (int i = 0; i < kPerFolder; ++i) {
      std::ofstream(sub + "/file " + std::to_string(i) + ".txt") << "file " << f << "/" << i;
    }
  }
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto first = detail::scan(folder, {}, later);
  if (!first || first->index.size() != size_t{kFolders * kPerFolder}) {
    state.SkipWithError("the first scan failed");
    return;
  }
  std::vector<double> rescans, finds;
  int64_t read_bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const int64_t before = ReadChars();
      const auto start = std::chrono::steady_clock::now();
      auto again = detail::scan(folder, first->index, later);
      rescans.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      read_bytes = std::max(read_bytes, ReadChars() - before);
      if (!again || again->index != first->index) state.SkipWithError("the rescan differs");
      finds.push_back(bench::Run({"find", folder, "-printf", "%s %T@ %p\n"}).seconds);
    }
  }
  state.counters["rescan_s"] = bench::Median(rescans);
  state.counters["find_s"] = bench::Median(finds);
  state.counters["ratio"] = bench::Median(rescans) / bench::Median(finds);
  state.counters["bytes_read"] = double(read_bytes);
  state.SetLabel("load " + bench::Load());
}
BENCHMARK(BM_Rescan200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::devsync
