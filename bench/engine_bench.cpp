// The download list at scale: loading and saving list.json with 10,000 downloads, starting the
// engine on it, and adding 1,000 links in one batch.
//
// Measured on the 8-core build machine (Release, median of 5; list.json 10.8 MB): save 37-40 ms,
// load 46 ms (78 ms after the other benchmarks in one process), parse to a value tree 50 ms,
// marshal 22 ms, engine start and shutdown on the list 175 ms, AddMany of 1,000 links 118 ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zorv-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The machine's load beside each row: the build machine is shared.
std::string LoadAvg() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Does nothing; nothing runs in these benchmarks.
class IdleRunner : public Runner {
 public:
  base::Error Run(const base::Context& ctx, Job, Reporter&) override {
    ctx.Wait();
    return ctx.Err();
  }
};

// A list like a long-used program's: mostly finished downloads, with titles, tags and checks.
std::vector<Download> MakeList(int n) {
  std::vector<Download> list;
  list.reserve(n);
  for (int i = 0; i < n; i++) {
    Download d;
    char id[16];
    snprintf(id, sizeof id, "%012x", i);
    d.ID = id;
    d.URL = "https://media.example.test/watch?v=" + std::to_string(i) + "&list=PL0123456789";
    d.Page = "https://www.example.test/watch?v=" + std::to_string(i);
    d.Title = "A fairly ordinary video title number " + std::to_string(i);
    d.Kind = i % 3 ? "stream" : "http";
    d.Choice.Format = "bv*[height<=1080]+ba/b";
    d.Meta.Tags.Title = d.Title;
    d.Meta.Tags.Artist = "Some Artist";
    d.Headers = {{"Referer", "https://www.example.test/"}, {"User-Agent", "Mozilla/5.0"}};
    d.Directory = "/home/someone/Downloads/Videos";
    d.Path = d.Directory + "/" + d.Title + ".mp4";
    d.Queue = "main";
    d.Position = i + 1;
    d.Status = i % 10 ? "done" : "paused";
    d.Size = 123456789;
    d.Done = d.Status == "done" ? d.Size : 1234;
    d.Resumable = true;
    d.Check.use({"sha256", std::string(64, 'a')}, "server");
    d.Created = base::Time::FromUnix(1700000000 + i);
    if (d.Status == "done") d.Finished = base::Time::FromUnix(1700000100 + i);
    d.Work = std::string(20, '0') + id;
    list.push_back(std::move(d));
  }
  return list;
}

void BM_SaveList10k(benchmark::State& state) {
  TempDir dir;
  auto file = NewListFile(dir / "list.json");
  auto list = MakeList(10000);
  for (auto _ : state) {
    if (base::Error err = file->Save(list)) state.SkipWithError(err.Message().c_str());
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_SaveList10k)->Unit(benchmark::kMillisecond);

void BM_LoadList10k(benchmark::State& state) {
  TempDir dir;
  auto file = NewListFile(dir / "list.json");
  if (file->Save(MakeList(10000))) std::abort();
  for (auto _ : state) {
    std::vector<Download> list;
    if (base::Error err = file->Load(&list)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_LoadList10k)->Unit(benchmark::kMillisecond);

// The share of a load that is JSON parsing alone (text to a value tree, no records).
void BM_ParseList10k(benchmark::State& state) {
  auto list = MakeList(10000);
  std::string text = base::json::MarshalIndent(list);
  state.counters["bytes"] = static_cast<double>(text.size());
  for (auto _ : state) {
    auto value = base::json::Parse(text);
    if (!value) state.SkipWithError(value.error().Message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_ParseList10k)->Unit(benchmark::kMillisecond);

// The share of a save that is writing JSON text alone (no file).
void BM_MarshalList10k(benchmark::State& state) {
  auto list = MakeList(10000);
  for (auto _ : state) {
    std::string text = base::json::MarshalIndent(list);
    benchmark::DoNotOptimize(text);
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_MarshalList10k)->Unit(benchmark::kMillisecond);

Options BenchOptions(const TempDir& dir) {
  Options o;
  o.Store = NewListFile(dir / "list.json");
  o.Runners = {{"http", std::make_shared<IdleRunner>()},
               {"stream", std::make_shared<IdleRunner>()}};
  o.WorkRoot = dir / "work";
  o.Settings.DownloadDir = dir / "Downloads";
  o.Settings.MaxActive = 3;
  o.Log = base::Logger();
  return o;
}

// New on a 10,000-download list (load, mend, sweep, first scheduling pass), then the final save
// of Shutdown.
void BM_EngineStartAndShutdown10k(benchmark::State& state) {
  TempDir dir;
  if (NewListFile(dir / "list.json")->Save(MakeList(10000))) std::abort();
  fs::create_directories(dir / "work");
  for (auto _ : state) {
    auto engine = Engine::New(BenchOptions(dir));
    engine->Shutdown(base::Context());
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_EngineStartAndShutdown10k)->Unit(benchmark::kMillisecond);

// AddMany of 1,000 new links into a stopped queue of an engine that already lists 10,000.
void BM_AddMany1000(benchmark::State& state) {
  TempDir dir;
  std::vector<AddRequest> batch;
  for (int i = 0; i < 1000; i++) {
    AddRequest r;
    r.URL = "https://files.example.test/pack/file-" + std::to_string(i) + ".zip";
    r.Title = "File " + std::to_string(i);
    r.Queue = "later";
    batch.push_back(std::move(r));
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (NewListFile(dir / "list.json")->Save(MakeList(10000))) std::abort();
    Options o = BenchOptions(dir);
    o.Settings.Queues = {{.ID = "main", .AtOnce = 3}, {.ID = "later", .AtOnce = 3}};
    auto engine = Engine::New(o);
    state.ResumeTiming();
    auto added = engine->AddMany(batch);
    if (added.Err || added.Added != 1000) state.SkipWithError("not all were added");
    state.PauseTiming();
    engine->Shutdown(base::Context());
    state.ResumeTiming();
  }
  state.SetLabel("loadavg " + LoadAvg());
}
BENCHMARK(BM_AddMany1000)->Unit(benchmark::kMillisecond);

// Reports progress every few milliseconds until it is stopped, like a busy download.
class BusyRunner : public Runner {
 public:
  base::Error Run(const base::Context& ctx, Job, Reporter& reporter) override {
    engine::Progress p{.Size = 1 << 30, .Speed = 5 << 20, .Connections = 8, .Resumable = true};
    while (!ctx.Done()) {
      p.Done = (p.Done + 65536) % p.Size;
      reporter.Progress(p);
      ctx.WaitFor(std::chrono::milliseconds(5));
    }
    return ctx.Err();
  }
};

// Counts the saves of list.json in a folder: every save renames a new file over it.
class SaveCounter {
 public:
  explicit SaveCounter(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    thread_ = std::thread([this] { watch(); });
  }
  ~SaveCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int64_t Saves() const { return saves_; }

 private:
  void watch() {
    alignas(inotify_event) char buf[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        if (ev->len && std::strcmp(ev->name, "list.json") == 0) saves_++;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> saves_{0};
  std::thread thread_;
};

double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An engine on 10,000 downloads with 8 of them running and reporting progress constantly: how
// many times a minute list.json is saved and what the whole process spends on CPU meanwhile.
// Each iteration watches for 20 seconds.
void BM_SavesUnderProgress10k(benchmark::State& state) {
  TempDir dir;
  auto list = MakeList(10000);
  for (int i = 0; i < 8; i++) {
    list[static_cast<size_t>(i) * 10].Status = "queued";
    list[static_cast<size_t>(i) * 10].Kind = "http";
  }
  fs::create_directories(dir / "work");
  constexpr auto kWatch = std::chrono::seconds(20);
  for (auto _ : state) {
    if (NewListFile(dir / "list.json")->Save(list)) std::abort();
    Options o = BenchOptions(dir);
    o.Runners["http"] = std::make_shared<BusyRunner>();
    o.Settings.MaxActive = 8;
    auto engine = Engine::New(o);
    double cpu_before = CPUSeconds();
    int64_t saves = 0;
    {
      SaveCounter counter(dir.Path());
      std::this_thread::sleep_for(kWatch);
      saves = counter.Saves();
    }
    double cpu = CPUSeconds() - cpu_before;
    engine->Shutdown(base::Context());
    double minutes = std::chrono::duration<double>(kWatch).count() / 60;
    state.counters["saves_per_min"] = static_cast<double>(saves) / minutes;
    state.counters["cpu_s_per_min"] = cpu / minutes;
    state.counters["cpu_ms_per_save"] = saves ? cpu * 1000 / static_cast<double>(saves) : 0;
    state.SetLabel("loadavg " + LoadAvg());
  }
}
BENCHMARK(BM_SavesUnderProgress10k)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2);

}  // namespace
}  // namespace zorv::engine
