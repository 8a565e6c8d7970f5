// The stream runner's own cost per output line: splitting yt-dlp's output into lines and
// classifying each, for 100,000 progress lines at a time.
#include <benchmark/benchmark.h>

#include <string>

#include "streamdl/stream.hpp"
#include "ytdlp/lines.hpp"

namespace zorv::streamdl::detail {
namespace {

void BM_ProgressLines(benchmark::State& state) {
  std::string output;
  for (int i = 0; i < 100'000; i++) {
    output += "ZORVP downloading " + std::to_string(i * 4096) + " 409600000 1048576 12 137 " +
              std::to_string(i / 10) + " 10000\n";
  }
  for (auto _ : state) {
    int64_t seen = 0;
    lineReader reader(
        [&](std::string_view line) {
          ytdlp::Line parsed = ytdlp::Parse(line);
          seen += parsed.Downloaded;
        },
        nullptr);
    for (size_t at = 0; at < output.size(); at += 65536) {
      reader.feed(std::string_view(output).substr(at, 65536));
    }
    reader.end();
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
}
BENCHMARK(BM_ProgressLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::streamdl::detail
