// The browser protocol over the real socket: an "add" from request to reply, a "subscribe" whose
// reply lists 10,000 downloads, and broadcasts to 8 subscribers at 1,000 events a second.
//
// Measured on the shared 8-core build machine (Release, load average about 18 from other builds):
// "add" round trip median 0.33 ms, 99th percentile 38 ms over 10,000 requests (the tail is the
// machine's load and the engine saving its growing list); "subscribe" with 10,000 downloads 17 ms
// (the reply carries the newest 922 KB of them and counts the rest); 8 subscribers given 1,000
// events a second for 5 seconds received all 40,000, with no growth of resident memory.
//
// Through the browser's native messaging host: the built zorv-host program started with pipes on
// its standard input and output, as the browser starts it, relaying to the same server. A "ping"
// round trip (frame in, frame out) one at a time; 10,000 "ping" frames written at once with their
// 10,000 replies read as they come; 10,000 broadcast lines from the server to the browser's side,
// sent in windows of 256 so that the handler's send queue never overflows. The figures are in
// bench/README.md.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "ipc/ipc.hpp"
#include "protocol/protocol.hpp"
#include "support.hpp"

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
    // A listener that fails shows as requests that get no answer.
    serving = std::jthread([this] { (void)handler->ServeListener(*listener); });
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
      if (conn->SendRaw(req)) std::abort();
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
    if (conn->SendRaw(R"({"type":"subscribe","rid":1})")) std::abort();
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
    if (c->SendRaw(R"({"type":"subscribe","rid":1})")) std::abort();
    if (!c->Receive()) std::abort();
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
  for (auto& c : subs) (void)c->Close();  // ends the readers; nothing to tell
}
BENCHMARK(BM_Broadcast8Subscribers)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- through zorv-host ---------------------------------------------------------------------------

std::string Frame(std::string_view body) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  std::memcpy(f.data(), &n, 4);
  return f + std::string(body);
}

// The host program with pipes on its standard input and output: the browser's side of the port.
class Host {
 public:
  explicit Host(const std::string& socket) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = ZORV_HOST;
    std::vector<std::string> env = {"ZORV_SOCKET=" + socket, "PATH=/usr/bin:/bin"};
    if (const char* home = ::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Host() {
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next frame's body; aborts when the output ends.
  std::string Next() {
    char header[4];
    ReadFull(header, 4);
    uint32_t n;
    std::memcpy(&n, header, 4);
    std::string body(n, '\0');
    ReadFull(body.data(), n);
    return body;
  }

 private:
  void ReadFull(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(out_, p, n);
      if (r <= 0) std::abort();
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::string Ping(int rid) { return Frame(R"({"type":"ping","rid":)" + std::to_string(rid) + "}"); }

bool RepliesTo(const std::string& reply, int rid) {
  return reply.find("\"rid\":" + std::to_string(rid) + ",") != std::string::npos;
}

// The host's first answer is "ready", once it reached the server.
void Connect(Host& host) {
  host.Write(Ping(0));
  if (host.Next() != R"({"type":"ready"})" || !RepliesTo(host.Next(), 0)) std::abort();
}

void BM_HostPingRoundTrip(benchmark::State& state) {
  Server server;
  Host host(server.dir / "run/zorv");
  Connect(host);
  std::vector<double> micros;
  int rid = 1;
  for (auto _ : state) {
    for (int i = 0; i < 10000; i++, rid++) {
      std::string frame = Ping(rid);
      auto t0 = std::chrono::steady_clock::now();
      host.Write(frame);
      std::string reply = host.Next();
      auto t1 = std::chrono::steady_clock::now();
      if (!RepliesTo(reply, rid)) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_HostPingRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HostPings10k(benchmark::State& state) {
  Server server;
  Host host(server.dir / "run/zorv");
  Connect(host);
  std::string frames;
  for (int i = 1; i <= 10000; i++) frames += Ping(i);
  for (auto _ : state) {
    std::jthread writer([&] { host.Write(frames); });
    for (int i = 1; i <= 10000; i++) {
      if (!RepliesTo(host.Next(), i)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_HostPings10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HostBroadcast10k(benchmark::State& state) {
  Server server;
  Host host(server.dir / "run/zorv");
  host.Write(Frame(R"({"type":"subscribe","rid":1})"));
  if (host.Next() != R"({"type":"ready"})") std::abort();
  host.Next();  // the subscription's reply
  config::Config cfg;
  cfg.DownloadDir = "/home/someone/Downloads";
  constexpr int kWindow = 256;
  for (auto _ : state) {
    std::atomic<int> got = 0;
    std::jthread reader([&] {
      for (int i = 0; i < 10000; i++) {
        if (host.Next().find("\"type\":\"config\"") == std::string::npos) std::abort();
        got++;
        got.notify_one();
      }
    });
    for (int sent = 0; sent < 10000; sent++) {
      for (int seen = got.load(); sent - seen >= kWindow; seen = got.load()) got.wait(seen);
      server.handler->ConfigChanged(cfg);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_HostBroadcast10k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::protocol
