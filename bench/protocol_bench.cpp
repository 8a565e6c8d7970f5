// The browser protocol over the real socket: an "add" from request to reply, a "subscribe" whose
// reply lists 10,000 downloads, and broadcasts to 8 subscribers at 1,000 events a second.
//
// Measured on the shared 8-core build machine (Release, load average about 18 from other builds):
// "add" round trip median 0.33 ms, 99th percentile 38 ms over 10,000 requests (the tail is the
// machine's load and the engine saving its growing list); "subscribe" with 10,000 downloads 17 ms
// (the reply carries the newest 922 KB of them and counts the rest); 8 subscribers given 1,000
// events a second for 5 seconds received all 40,000, with no growth of resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "ipc/ipc.hpp"
#include "protocol/protocol.hpp"

namespace zorv::protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zorv-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Holds every run until it is cancelled; the benchmarks add paused downloads.
class IdleRunner : public engine::Runner {
 public:
  base::Error Run(const base::Context& ctx, engine::Job, engine::Reporter&) override {
    ctx.Wait();
    return ctx.Err();
  }
};

// An engine and a handler serving a socket in a temporary folder.
struct Server {
  Server() {
    engine::Options eo;
    eo.Store = engine::NewListFile(dir / "list.json");
    auto runner = std::make_shared<IdleRunner>();
    eo.Runners = {{"http", runner}, {"stream", runner}};
    eo.WorkRoot = dir / "work";
    eo.Settings.DownloadDir = dir / "Downloads";
    eo.Settings.MaxActive = 3;
    eo.Log = base::Logger();
    engine = engine::Engine::New(eo);
    Options o;
    o.Engine = engine;
    o.Log = base::Logger();
    handler = Handler::New(o);
    auto l = ipc::Listen(dir / "run/zorv");
    if (!l) std::abort();
    listener = std::move(*l);
    serving = std::jthread([this] { handler->ServeListener(*listener); });
  }
  ~Server() {
    listener->Close();
    serving.join();
    handler->Close();
    engine->Shutdown(base::WithTimeout(base::Context(), 10s).first);
  }
  std::shared_ptr<ipc::Conn> Dial() {
    auto c = ipc::Dial(dir / "run/zorv");
    if (!c) std::abort();
    return *c;
  }

  TempDir dir;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<ipc::Listener> listener;
  std::jthread serving;
};

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_AddRoundTrip(benchmark::State& state) {
  Server server;
  auto conn = server.Dial();
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    std::vector<double> round;
    for (int i = 0; i < 10000; i++, n++) {
      std::string req =
          R"({"type":"add","rid":)" + std::to_string(n) +
          R"(,"kind":"http","start":false,"ask":false,"url":"https://files.example.test/f)" +
          std::to_string(n) + R"(.zip"})";
      auto t0 = std::chrono::steady_clock::now();
      conn->SendRaw(req);
      auto reply = conn->Receive();
      auto t1 = std::chrono::steady_clock::now();
      if (!reply || reply->find("\"ok\":true") == std::string::npos) std::abort();
      round.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    micros.insert(micros.end(), round.begin(), round.end());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_AddRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Subscribe10k(benchmark::State& state) {
  Server server;
  std::vector<engine::AddRequest> many;
  for (int i = 0; i < 10000; i++) {
    engine::AddRequest a;
    a.URL = "https://files.example.test/video" + std::to_string(i) + ".mp4";
    a.Title = "A fairly ordinary video title number " + std::to_string(i);
    a.Paused = true;
    many.push_back(a);
  }
  if (server.engine->AddMany(many).Err) std::abort();
  auto conn = server.Dial();
  size_t bytes = 0;
  for (auto _ : state) {
    conn->SendRaw(R"({"type":"subscribe","rid":1})");
    auto reply = conn->Receive();
    if (!reply) std::abort();
    bytes = reply->size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Subscribe10k)->Unit(benchmark::kMillisecond);

void BM_Broadcast8Subscribers(benchmark::State& state) {
  Server server;
  std::vector<std::shared_ptr<ipc::Conn>> subs;
  std::vector<std::jthread> readers;
  std::atomic<int64_t> received = 0;
  for (int i = 0; i < 8; i++) {
    auto c = server.Dial();
    c->SendRaw(R"({"type":"subscribe","rid":1})");
    c->Receive();
    subs.push_back(c);
    readers.emplace_back([c, &received] {
      while (c->Receive()) received++;
    });
  }
  // Lines the size of an "update": the settings with a download-sized folder text.
  config::Config cfg;
  cfg.DownloadDir = std::string(450, 'd');
  int64_t before = 0, after = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int second = 0; second < 5; second++) {
      if (second == 1) before = ResidentBytes();
      for (int i = 0; i < 1000; i++) {
        server.handler->ConfigChanged(cfg);
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(second * 1000000 + i * 1000));
      }
    }
    after = ResidentBytes();
  }
  std::this_thread::sleep_for(200ms);
  state.counters["delivered"] = static_cast<double>(received.load());
  state.counters["rss_growth_kb"] = static_cast<double>(after - before) / 1024;
  for (auto& c : subs) c->Close();
}
BENCHMARK(BM_Broadcast8Subscribers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::protocol
