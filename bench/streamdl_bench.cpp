// The stream runner's own cost, and the exact count of an HLS stream's size.
//
// (a) yt-dlp's output, 100,000 "ZORVP " progress lines at a time: split into lines and parsed as
//     the runner reads them (ProgressLines), and the line parser alone (ParseProgress). Both count
//     the heap allocations made per line (operator new is counted in this program).
// (b) A real yt-dlp run (format "b") of a 200 MiB MP4 made by ffmpeg and served by a loopback
//     nginx: through the engine and the stream runner (this program with --run, an engine on a
//     fresh state folder) against the same yt-dlp download command run bare (recorded from the
//     runner's own run by a stand-in yt-dlp that then starts the real one), in alternating order.
//     Each run is a child process measured with wait4; its file is synced before the clock stops
//     and hashed. The runner's own CPU is the child's CPU without that of its children (yt-dlp,
//     ffmpeg). The runner reads yt-dlp's help once per program start; as every run here is a new
//     process, that read's time is measured and printed beside.
// (c) Counting the exact size of a 2,000-piece HLS playlist on a loopback nginx the way the runner
//     does (6 pieces at a time; this program with --count, for its peak memory), against curl
//     asking the same 2,000 pieces 6 at a time; nginx's access log counts the requests.
//
// Run from an optimised build without sanitizers:
//   scripts/bench streamdl [--benchmark_filter=...]
// ZORV_BENCH_DIR chooses the folder for the sources and the downloads (it needs about 700 MiB).
// The figures are in bench/README.md.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "base/context.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "hls/hls.hpp"
#include "pagedl/pagedl.hpp"
#include "platform/facilities.hpp"
#include "streamdl/stream.hpp"
#include "streamdl/streamdl.hpp"
#include "support.hpp"
#include "tools/tools.hpp"
#include "ytdlp/lines.hpp"

// Every heap allocation of this program is counted, so that a benchmark can say how many a line
// costs.
namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

// Kept out of line, so that the compiler never pairs an inlined malloc with an inlined free.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zorv::streamdl::detail {
namespace {

namespace fs = std::filesystem;
using bench::Load;
using bench::Measured;
using bench::Median;
using namespace std::chrono_literals;

constexpr int kLines = 100'000;

std::string ProgressOutput() {
  std::string output;
  for (int i = 0; i < kLines; i++) {
    output += "ZORVP downloading " + std::to_string(i * 4096) + " 409600000 1048576 12 137 " +
              std::to_string(i / 10) + " 10000\n";
  }
  return output;
}

void BM_ProgressLines(benchmark::State& state) {
  const std::string output = ProgressOutput();
  int64_t allocated = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    int64_t before = allocations.load();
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
    allocated = allocations.load() - before;
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["allocs_per_line"] = double(allocated) / kLines;
  state.counters["load"] = std::stod(Load());
}
BENCHMARK(BM_ProgressLines)->Unit(benchmark::kMillisecond);

void BM_ParseProgress(benchmark::State& state) {
  std::vector<std::string> lines;
  const std::string output = ProgressOutput();
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    lines.push_back(output.substr(at, end - at));
    at = end + 1;
  }
  int64_t allocated = 0;
  for (auto _ : state) {
    int64_t seen = 0;
    int64_t before = allocations.load();
    for (const std::string& line : lines) seen += ytdlp::Parse(line).Downloaded;
    allocated = allocations.load() - before;
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["allocs_per_line"] = double(allocated) / kLines;
  state.counters["load"] = std::stod(Load());
}
BENCHMARK(BM_ParseProgress)->Unit(benchmark::kMillisecond);

// --- (b): the child that runs one download through the engine -----------------------------------

// Prints the finished file's path, then the CPU seconds of this process and of its children.
int RunMain(const std::string& state, const std::string& url) {
  auto pages = std::make_shared<pagedl::Runner>();
  pages->Next = streamdl::New(tools::Find(""));
  engine::Options options;
  options.Store = engine::NewListFile(state + "/list.json");
  options.Runners = {{"stream", pages}};
  options.WorkRoot = state + "/work";
  options.SameDrive = platform::SameDrive;
  options.Settings.DownloadDir = state + "/downloads";
  options.Settings.Queues = {{.ID = "main", .AtOnce = 1}};
  options.Log = base::Logger();
  auto engine = engine::Engine::New(options);
  auto events = engine->Subscribe();
  engine::AddRequest request;
  request.URL = url;
  request.Kind = "stream";
  request.Choice.Format = "b";
  request.Directory = state + "/downloads";
  request.Confirmed = true;
  if (auto added = engine->Add(request); !added) {
    std::fprintf(stderr, "add: %s\n", added.error().Message().c_str());
    return 2;
  }
  for (;;) {
    std::optional<engine::Event> event = events.Events->Recv();
    if (!event) return 2;
    const engine::Download& d = event->Download;
    if (d.Status != engine::kStatusDone && d.Status != engine::kStatusError) continue;
    events.End();
    engine->Shutdown(base::Context());
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%s\n%.6f %.6f\n", d.Path.c_str(),
                bench::Seconds(self.ru_utime) + bench::Seconds(self.ru_stime),
                bench::Seconds(children.ru_utime) + bench::Seconds(children.ru_stime));
    if (d.Status != engine::kStatusDone) std::fprintf(stderr, "failed: %s\n", d.Error.c_str());
    return d.Status == engine::kStatusDone ? 0 : 1;
  }
}

// --- (b): the comparison ------------------------------------------------------------------------

struct Invocation {
  std::vector<std::string> Args;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("args", &Invocation::Args));
  }
  // The folder given with -P: where yt-dlp writes; empty when none.
  std::string Folder() const {
    auto it = std::find(Args.begin(), Args.end(), "-P");
    return it == Args.end() || it + 1 == Args.end() ? "" : *(it + 1);
  }
};

// A stand-in yt-dlp that records its command line, then becomes the real one.
void WriteRecorder(const std::string& folder, const std::string& record, const std::string& real) {
  fs::create_directories(folder);
  std::ofstream(folder + "/yt-dlp")
      << "#!/usr/bin/env python3\n"
         "import json, os, sys\n"
         "with open("
      << base::json::Marshal(record)
      << ", 'a') as f:\n"
         "    f.write(json.dumps({'args': sys.argv[1:]}) + '\\n')\n"
         "os.execv("
      << base::json::Marshal(real) << ", [" << base::json::Marshal(real) << "] + sys.argv[1:])\n";
  fs::permissions(folder + "/yt-dlp", fs::perms::owner_all);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The largest regular file under the folder.
std::string Largest(const std::string& folder) {
  std::string best;
  uintmax_t size = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    if (e.is_regular_file() && e.file_size() >= size) {
      size = e.file_size();
      best = e.path().string();
    }
  }
  return best;
}

struct Row {
  std::string tool;
  Measured m;
  double own_cpu = 0;  // the runner: its process without its children
  std::string hash;
  std::string load;
};

void BM_StreamRun(benchmark::State& state) {
  bench::TempDir dir("zorv-streamdl-bench");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string real = tools::Find("").YtDLP;
  if (real.empty()) {
    state.SkipWithError("yt-dlp is missing");
    return;
  }
  // A 20-second clip looped by copy to about 200 MiB: a real MP4 without minutes of encoding.
  fs::create_directories(dir / "www");
  Measured made = bench::Run({"ffmpeg",    "-v",
                              "error",     "-y",
                              "-f",        "lavfi",
                              "-i",        "testsrc2=size=1280x720:rate=30",
                              "-f",        "lavfi",
                              "-i",        "sine=frequency=440:sample_rate=48000",
                              "-t",        "20",
                              "-c:v",      "mjpeg",
                              "-q:v",      "2",
                              "-c:a",      "aac",
                              "-shortest", dir / "clip.mp4"});
  if (!made.ok) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  double seconds = 20.0 * double(200 << 20) / double(fs::file_size(dir / "clip.mp4"));
  Measured looped = bench::Run({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i",
                                dir / "clip.mp4", "-t", std::to_string(seconds), "-c", "copy",
                                "-movflags", "+faststart", dir / "www/video.mp4"});
  if (!looped.ok) {
    state.SkipWithError("ffmpeg could not make the video");
    return;
  }
  bench::Nginx nginx;
  if (!nginx.Start(dir.path())) {
    state.SkipWithError("nginx did not start");
    return;
  }
  const std::string url = nginx.URL("/video.mp4");

  // The runner once with the recording stand-in: the download command to replay bare.
  const std::string record = dir / "commands.jsonl";
  WriteRecorder(dir / "recorder", record, real);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back("ZORV_TOOLS=" + (dir / "recorder"));
  fs::create_directories(dir / "first");
  Measured first = bench::Run(
      {self, "--run", dir / "first", url}, [] { return true; }, dir / "first.out", &env);
  std::vector<Invocation> commands;
  std::istringstream lines(ReadAll(record));
  for (std::string line; std::getline(lines, line);) {
    Invocation inv;
    if (base::json::Unmarshal(line, &inv)) continue;
    // Only the download itself is replayed; the runner's look at yt-dlp's options (--help)
    // stays in the runner's time. A folder outside this benchmark's own is never touched.
    if (inv.Folder().empty() || !dir.Holds(inv.Folder())) continue;
    inv.Args.insert(inv.Args.begin(), real);
    commands.push_back(inv);
  }
  if (!first.ok || commands.size() != 1) {
    state.SkipWithError("the recording run failed");
    return;
  }
  fs::remove_all(dir / "first");
  const Invocation& bare = commands.front();

  std::vector<Row> rows;
  std::vector<double> help_wall;
  for (auto _ : state) {
    for (int round = 0; round < 6; round++) {
      Row row;
      row.load = Load();
      if (round % 2 == 0) {
        const std::string s = dir / ("run" + std::to_string(round));
        fs::create_directories(s);
        std::string path;
        row.tool = "engine+runner";
        row.m = bench::Run(
            {self, "--run", s, url},
            [&] {
              std::istringstream out(ReadAll(s + ".out"));
              double kids = 0;
              std::getline(out, path);
              out >> row.own_cpu >> kids;
              return !path.empty() && bench::Sync(path);
            },
            s + ".out");
        if (row.m.ok) row.hash = bench::HashFile(path);
        fs::remove_all(s);
      } else {
        row.tool = "yt-dlp bare";
        const std::string work = bare.Folder();
        fs::create_directories(work);
        fs::permissions(work, fs::perms::owner_all);
        std::string file;
        row.m = bench::Run(bare.Args, [&] {
          file = Largest(work);
          return !file.empty() && bench::Sync(file);
        });
        if (row.m.ok) row.hash = bench::HashFile(file);
        fs::remove_all(work);
        // The runner reads yt-dlp's help once per program start (to learn its options); a fresh
        // engine process per run pays it every time, so its cost is shown beside.
        Row help;
        help.tool = "yt-dlp --help";
        help.load = Load();
        help.m = bench::Run({real, "--ignore-config", "--help"});
        help_wall.push_back(help.m.seconds);
        rows.push_back(row);
        row = help;
      }
      rows.push_back(row);
    }
  }

  std::printf("%-14s %8s %8s %10s %6s  %s\n", "run", "wall_s", "cpu_s", "own_cpu_s", "load",
              "sha256");
  std::vector<double> runner_wall, bare_wall, own_share;
  bool same = true;
  for (const Row& r : rows) {
    std::printf("%-14s %8.2f %8.2f %10.3f %6s  %.16s\n", r.tool.c_str(), r.m.seconds, r.m.cpu,
                r.own_cpu, r.load.c_str(), r.hash.c_str());
    if (r.tool == "yt-dlp --help") continue;
    if (!r.m.ok || r.hash != rows.front().hash) same = false;
    if (r.tool == "yt-dlp bare") {
      bare_wall.push_back(r.m.seconds);
    } else {
      runner_wall.push_back(r.m.seconds);
      own_share.push_back(r.own_cpu / r.m.cpu);
    }
  }
  if (!same) state.SkipWithError("a run failed or its file differs");
  state.counters["runner_wall_s"] = Median(runner_wall);
  state.counters["bare_wall_s"] = Median(bare_wall);
  state.counters["wall_ratio"] = Median(runner_wall) / Median(bare_wall);
  state.counters["own_cpu_share"] = Median(own_share);
  state.counters["help_wall_s"] = Median(help_wall);
}
BENCHMARK(BM_StreamRun)->Iterations(1)->Unit(benchmark::kSecond);

// --- (c): counting an HLS stream's exact size ----------------------------------------------------

constexpr int kPieces = 2000;

// The child: the count the runner makes of a format's size, 6 pieces at a time. Prints the total.
int CountMain(const std::string& url) {
  hls::Client client;
  client.HTTP = &httpClient();
  int64_t guessed = 0;
  auto total = client.Count(base::Context(), url, 6, [&](int64_t guess) { guessed = guess; });
  if (!total) {
    std::fprintf(stderr, "count: %s\n", total.error().Message().c_str());
    return 1;
  }
  // The peak of this program's own memory (VmHWM): wait4's figure would also carry the memory of
  // the benchmark that started it, which exec keeps as a floor.
  std::ifstream status("/proc/self/status");
  std::string peak = "0";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak = line.substr(6);
  }
  std::printf("%lld\n%s\n", static_cast<long long>(*total), peak.c_str());
  return 0;
}

int64_t LogLines(const std::string& path) {
  std::ifstream in(path);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

void BM_CountPlaylist(benchmark::State& state) {
  bench::TempDir dir("zorv-count-bench");
  fs::create_directories(dir / "www/hls");
  std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
  int64_t want = 0;
  std::mt19937 random(7);
  for (int i = 0; i < kPieces; i++) {
    const std::string name = "piece" + std::to_string(i) + ".ts";
    const int64_t size = 1000 + int64_t(random() % 3000);
    std::ofstream(dir / ("www/hls/" + name)) << std::string(size_t(size), 'p');
    want += size;
    playlist += "#EXTINF:4.000,\n" + name + "\n";
  }
  playlist += "#EXT-X-ENDLIST\n";
  std::ofstream(dir / "www/hls/index.m3u8") << playlist;
  bench::Nginx nginx;
  if (!nginx.Start(dir.path(), true)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  std::string config;  // curl's list of the same requests
  for (int i = 0; i < kPieces; i++) {
    config += "url = \"" + nginx.URL("/hls/piece" + std::to_string(i) + ".ts") +
              "\"\noutput = \"/dev/null\"\n";
  }
  std::ofstream(dir / "curl.conf") << config;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string log = dir / "access.log";

  std::printf("%-22s %8s %9s %8s %6s\n", "count", "wall_s", "requests", "peak_MiB", "load");
  std::vector<double> ours, ideal;
  double peak = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < 6; round++) {
      const bool mine = round % 2 == 0;
      const std::string load = Load();
      const int64_t before = LogLines(log);
      Measured m;
      if (mine) {
        double own_peak = 0;
        m = bench::Run(
            {self, "--count", nginx.URL("/hls/index.m3u8")},
            [&] {
              std::istringstream out(ReadAll(dir / "count.out"));
              long long total = 0, kib = 0;
              out >> total >> kib;
              own_peak = double(kib) / 1024;
              return total == want;
            },
            dir / "count.out");
        m.peak_mib = own_peak;
        ours.push_back(m.seconds);
        peak = std::max(peak, own_peak);
      } else {
        m = bench::Run({"curl", "-s", "--no-progress-meter", "-f", "--parallel", "--parallel-max",
                        "6", "-r", "0-0", "-K", dir / "curl.conf"});
        ideal.push_back(m.seconds);
        m.peak_mib = 0;  // curl's own peak isn't read; wait4's carries this program's
      }
      ok = ok && m.ok;
      // nginx writes its log line as each request ends; give the last one a moment.
      std::this_thread::sleep_for(200ms);
      std::printf("%-22s %8.3f %9lld %8.1f %6s\n",
                  mine ? "zorv (6 workers)" : "curl --parallel-max 6", m.seconds,
                  static_cast<long long>(LogLines(log) - before), m.peak_mib, load.c_str());
    }
  }
  if (!ok) state.SkipWithError("a count failed or its total is wrong");
  state.counters["zorv_s"] = Median(ours);
  state.counters["ideal_s"] = Median(ideal);
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_CountPlaylist)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::streamdl::detail

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--run") {
    return zorv::streamdl::detail::RunMain(argv[2], argv[3]);
  }
  if (argc == 3 && std::string(argv[1]) == "--count") {
    return zorv::streamdl::detail::CountMain(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
