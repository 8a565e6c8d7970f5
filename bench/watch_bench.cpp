// The watch server serving a finished 1 GiB download from the page cache to 8 concurrent range
// readers (libcurl, each reading one eighth), side by side with a loopback nginx (one worker per
// core) serving the same file in the same run, in alternating order. The watch server runs in a
// child process (this program with --serve) over a real engine whose download is finished; each
// reader hashes its range and compares it with the source's. The server's CPU seconds (user +
// system, all its threads and processes) are read from /proc before and after each round.
//
// Run from an optimised build without sanitizers:
//   scripts/bench watch
// ZORV_BENCH_DIR chooses the folder for the file (it needs 1 GiB). The figures are in
// bench/README.md.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <random>

#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "support.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSize = 1024 * kMiB;
constexpr int kReaders = 8;

// A finished download made by linking the source file into its claimed place.
class LinkRunner : public engine::Runner {
 public:
  explicit LinkRunner(std::string source) : source_(std::move(source)) {}
  base::Error Run(const base::Context&, engine::Job, engine::Reporter& report) override {
    auto path = report.ClaimPath("big.mp4");
    if (!path) return path.error();
    std::error_code ec;
    fs::create_hard_link(source_, *path, ec);
    if (ec) return base::New(ec.message());
    engine::Progress p;
    p.Size = p.Done = kSize;
    report.Progress(p);
    return {};
  }

 private:
  std::string source_;
};

// The child: an engine with the finished download and the watch server; prints the download's
// address and serves until SIGTERM.
int ServeMain(const std::string& dir, const std::string& source) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  engine::Options options;
  options.Store = engine::NewListFile(dir + "/list.json");
  options.Runners = {{"http", std::make_shared<LinkRunner>(source)}};
  options.WorkRoot = dir + "/work";
  options.Settings.DownloadDir = dir + "/downloads";
  options.Log = base::Logger();
  auto engine = engine::Engine::New(options);
  auto events = engine->Subscribe();
  engine::AddRequest request;
  request.URL = "http://127.0.0.1/big.mp4";
  request.Kind = "http";
  request.Confirmed = true;
  if (!engine->Add(request)) return 2;
  engine::Download done;
  for (;;) {
    auto event = events.Events->Recv();
    if (!event) return 2;
    if (event->Download.Status == engine::kStatusDone) {
      done = event->Download;
      break;
    }
    if (event->Download.Status == engine::kStatusError) return 2;
  }
  events.End();
  auto server = Start(EngineSource(engine), "", base::Logger());
  if (!server) return 2;
  std::printf("%s\n", (*server)->URL(done).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&term, &sig);
  (void)(*server)->Close();  // closing never fails
  engine->Shutdown(base::Context());
  return 0;
}

// --- the readers --------------------------------------------------------------------------------

struct Range {
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  int64_t bytes = 0;
  ~Range() { EVP_MD_CTX_free(hash); }
};

size_t Take(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Range*>(user);
  EVP_DigestUpdate(r->hash, data, size * n);
  r->bytes += int64_t(size * n);
  return size * n;
}

// Reads the file at url in kReaders ranges at once; the hash of each range, empty for a failure.
std::vector<std::string> ReadRanges(const std::string& url) {
  std::vector<std::string> hashes(kReaders);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      const int64_t part = kSize / kReaders;
      Range r;
      EVP_DigestInit_ex(r.hash, EVP_sha256(), nullptr);
      CURL* c = curl_easy_init();
      std::string range = std::to_string(i * part) + "-" + std::to_string((i + 1) * part - 1);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Take);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
      CURLcode rc = curl_easy_perform(c);
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(c);
      std::string h = bench::Hex(r.hash);
      if (rc == CURLE_OK && status == 206 && r.bytes == part) hashes[size_t(i)] = h;
    });
  }
  readers.clear();
  return hashes;
}

void BM_ServeToEightReaders(benchmark::State& state) {
  bench::TempDir dir("zorv-watch-bench");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string source = dir / "www/big.mp4";
  fs::create_directories(dir / "www");
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<uint64_t> chunk(kMiB / 8);
    for (int64_t written = 0; written < kSize; written += kMiB) {
      for (uint64_t& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), kMiB);
    }
  }
  std::vector<std::string> want;
  for (int i = 0; i < kReaders; i++) {
    want.push_back(bench::HashFile(source, i * (kSize / kReaders), kSize / kReaders));
  }
  bench::Nginx nginx;
  if (!nginx.Start(dir.path(), false, "auto")) {
    state.SkipWithError("nginx did not start");
    return;
  }
  fs::create_directories(dir / "zorv");
  pid_t child = bench::Spawn({self, "--serve", dir / "zorv", source}, dir / "serve.out");
  std::string url;
  for (int i = 0; i < 1000 && url.empty() && child > 0; i++) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(dir / "serve.out");
    std::string line;
    if (std::getline(in, line) && in.good()) url = line;
  }
  if (url.empty()) {
    if (child > 0) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
    }
    state.SkipWithError("the watch server did not start");
    return;
  }

  struct Row {
    std::string server;
    double seconds = 0;
    double cpu = 0;
    std::string load;
  };
  std::vector<Row> rows;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < 8; round++) {
      const bool ours = round % 2 == 1;
      Row row;
      row.server = ours ? "watch" : "nginx";
      row.load = bench::Load();
      const std::string at = ours ? url : nginx.URL("/big.mp4");
      double cpu0 = ours ? bench::ProcessCPU(child) : bench::TreeCPU(nginx.pid());
      auto start = std::chrono::steady_clock::now();
      std::vector<std::string> got = ReadRanges(at);
      row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      row.cpu = (ours ? bench::ProcessCPU(child) : bench::TreeCPU(nginx.pid())) - cpu0;
      if (got != want) ok = false;
      rows.push_back(row);
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);

  std::printf("%-6s %8s %8s %12s %6s\n", "server", "wall_s", "GB/s", "cpu_s/GiB", "load");
  std::vector<double> ours_rate, ours_cpu, nginx_rate, nginx_cpu;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    double rate = double(kSize) / 1e9 / r.seconds;
    double cpu = r.cpu / (double(kSize) / double(1 << 30));
    std::printf("%-6s %8.3f %8.2f %12.3f %6s%s\n", r.server.c_str(), r.seconds, rate, cpu,
                r.load.c_str(), i < 2 ? "  (first round: warm-up, left out)" : "");
    if (i < 2) continue;
    (r.server == "watch" ? ours_rate : nginx_rate).push_back(rate);
    (r.server == "watch" ? ours_cpu : nginx_cpu).push_back(cpu);
  }
  if (!ok) state.SkipWithError("a reader's bytes differ from the file");
  state.counters["watch_GB/s"] = bench::Median(ours_rate);
  state.counters["nginx_GB/s"] = bench::Median(nginx_rate);
  state.counters["watch_cpu_s/GiB"] = bench::Median(ours_cpu);
  state.counters["nginx_cpu_s/GiB"] = bench::Median(nginx_cpu);
  state.counters["cpu_ratio"] = bench::Median(ours_cpu) / bench::Median(nginx_cpu);
}
BENCHMARK(BM_ServeToEightReaders)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::watch

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") {
    return zorv::watch::ServeMain(argv[2], argv[3]);
  }
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
