// The service's start and stop: Start until the socket listens, with a list of 10,000 downloads
// and nothing to fetch; and Close with nothing running.
//
// Measured on the shared 8-core build machine (Release, load average about 36 from other builds),
// median of 5: Start to a listening socket with 10,000 downloads 204 ms (spread 75 to 748 ms with
// the machine's load); Close with nothing running 26 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "engine/download.hpp"
#include "ipc/ipc.hpp"
#include "service/service.hpp"
#include "store/store.hpp"

namespace zorv::service {
namespace {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/zsvcbXXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~TempHome() { fs::remove_all(dir_); }
  Options options() const {
    Options o;
    o.Paths.Config = dir_ + "/settings.json";
    o.Paths.State = dir_ + "/list.json";
    o.Paths.Work = dir_ + "/work";
    o.Paths.Downloads = dir_ + "/Downloads";
    o.Paths.Socket = dir_ + "/zorv.sock";
    o.Log = base::Logger();
    return o;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// 10,000 downloads: most finished, the rest paused, so nothing starts.
void WriteList(const TempHome& home, int n) {
  std::vector<engine::Download> list;
  list.reserve(n);
  for (int i = 0; i < n; i++) {
    engine::Download d;
    d.ID = store::RandomHex(6);
    d.URL = base::Sprintf("http://127.0.0.1:9/files/file-%05d.bin", i);
    d.Kind = "http";
    d.Directory = home.dir() + "/Downloads";
    d.Filename = base::Sprintf("file-%05d.bin", i);
    d.Queue = "main";
    d.Position = n - i;
    d.Status = i % 10 == 0 ? "paused" : "done";
    d.Size = 1 << 20;
    d.Done = d.Status == "done" ? d.Size : 0;
    d.Path = d.Status == "done" ? d.Directory + "/" + d.Filename : "";
    d.Created = base::Time::Now();
    d.Work = store::RandomHex(16);
    list.push_back(std::move(d));
  }
  base::Error err = store::writeAtomic(home.options().Paths.State, base::json::MarshalIndent(list));
  if (err) std::abort();
}

void BM_StartToListening(benchmark::State& state) {
  TempHome home;
  WriteList(home, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = Service::Start(home.options());
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    auto conn = ipc::Dial(home.options().Paths.Socket);
    auto t1 = std::chrono::steady_clock::now();
    if (!conn) state.SkipWithError("the socket doesn't answer");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    (void)(*conn)->Close();  // the answer is in hand
    (*s)->Close(base::Context::Background());
  }
}
BENCHMARK(BM_StartToListening)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

void BM_CloseIdle(benchmark::State& state) {
  TempHome home;
  for (auto _ : state) {
    auto s = Service::Start(home.options());
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    (*s)->Close(ctx);
    auto t1 = std::chrono::steady_clock::now();
    cancel();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_CloseIdle)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::service
