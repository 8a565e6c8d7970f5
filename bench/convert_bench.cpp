// A conversion run against bare ffmpeg: a 60-second 720p MPEG-4 video with AC-3 sound (made at
// run time from ffmpeg's test sources) converted under "anywhere" by convert::Run, and by ffmpeg
// started directly with the same arguments, alternated. Both results are synced before the clock
// stops and compared by hash. zorv's own CPU (this process, ffmpeg's children apart) is set
// against the run's whole CPU, and the figures are means over the rounds; the machine's 1-minute
// load is printed beside the row.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "base/context.hpp"
#include "convert/convert.hpp"
#include "media/media.hpp"
#include "support.hpp"

namespace zorv::convert {
namespace {

double CPU(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return bench::Seconds(usage.ru_utime) + bench::Seconds(usage.ru_stime);
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / double(v.size());
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RunAnywhere(benchmark::State& state) {
  bench::TempDir dir("zorv-convert-bench");
  const std::string source = dir / "Film.mkv";
  auto made = bench::Run({"ffmpeg",
                          "-v",
                          "error",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc2=size=1280x720:rate=25:duration=60",
                          "-f",
                          "lavfi",
                          "-i",
                          "sine=frequency=440:duration=60",
                          "-c:v",
                          "mpeg4",
                          "-q:v",
                          "4",
                          "-c:a",
                          "ac3",
                          "-b:a",
                          "384k",
                          "-shortest",
                          source});
  if (!made.ok) {
    state.SkipWithError("ffmpeg couldn't make the video");
    return;
  }
  const base::Context& ctx = base::Context::Background();
  const Encoders encoders = Find(ctx, "ffmpeg");
  auto info = media::Probe(ctx, "ffprobe", source);
  if (!info) {
    state.SkipWithError(("the probe: " + info.error().Message()).c_str());
    return;
  }
  const Options options{.Preset = std::string(kAnywhere)};
  auto size = bench::fs::file_size(source);
  const Plan plan = PlanFile(source, int64_t(size), options, *info, encoders);
  if (!plan.Do) {
    state.SkipWithError(("nothing to convert: " + plan.Why).c_str());
    return;
  }
  const std::string bare = dir / "bare.mp4";
  std::vector<std::string> args = {"ffmpeg"};
  for (const std::string& a : detail::args(plan, options, plan.videoKbps, bare, encoders)) {
    args.push_back(a);
  }

  std::vector<double> ours, theirs, own_cpu, run_cpu;
  bool same = true;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      for (int turn = 0; turn < 2; turn++) {
        if ((round + turn) % 2 == 0) {
          const double self = CPU(RUSAGE_SELF), children = CPU(RUSAGE_CHILDREN);
          auto start = std::chrono::steady_clock::now();
          auto got = Run(
              ctx, "ffmpeg", [](double) {}, plan, options, encoders);
          if (!got || !bench::Sync(plan.Out)) {
            state.SkipWithError(got ? "the result didn't sync" : got.error().Message().c_str());
            return;
          }
          ours.push_back(Since(start));
          own_cpu.push_back(CPU(RUSAGE_SELF) - self);
          run_cpu.push_back(own_cpu.back() + CPU(RUSAGE_CHILDREN) - children);
        } else {
          auto m = bench::Run(args, [&] { return bench::Sync(bare); });
          if (!m.ok) {
            state.SkipWithError("bare ffmpeg failed");
            return;
          }
          theirs.push_back(m.seconds);
        }
      }
      std::fprintf(stderr, "round %d: zorv %.2f s, ffmpeg %.2f s, load %s\n", round, ours.back(),
                   theirs.back(), bench::Load().c_str());
      same = same && bench::HashFile(plan.Out) == bench::HashFile(bare);
      bench::fs::remove(plan.Out);
      bench::fs::remove(bare);
    }
  }
  // Means over the rounds: with two rounds a median is the slower one.
  state.counters["zorv_s"] = Mean(ours);
  state.counters["ffmpeg_s"] = Mean(theirs);
  state.counters["wall_ratio"] = Mean(ours) / Mean(theirs);
  state.counters["zorv_cpu_ms"] = Mean(own_cpu) * 1e3;
  state.counters["run_cpu_s"] = Mean(run_cpu);
  state.counters["zorv_cpu_share_pct"] = 100 * Mean(own_cpu) / Mean(run_cpu);
  state.counters["same_bytes"] = same ? 1 : 0;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_RunAnywhere)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::convert
