// HTTP downloads through the engine, side by side with aria2c, curl and wget2 on the same nginx in
// the same run. zorv runs as the program does: an engine with the HTTP runner in a child process
// (this program with --run or --many), and a download counts when the engine says "done". Every
// tool's files are synced (data and folder entry) before its clock stops, every file's SHA-256
// is checked against the source, the tools take turns in an order that changes every round, and
// the 1-minute load is printed with each row. Medians of 5.
//
//   Download/unlimited   1 GiB, no limit; with the disk's own time to write 1 GiB and sync it,
//                        curl and wget2 (one connection each).
//   Download/limited     1 GiB, nginx sends each request at 25 MiB/s (ceiling: 8 connections).
//   Download/rtt40/...   both again with a 40 ms round trip: nginx and the tools in two network
//                        namespaces joined by a delay line (ZORV_DELAYLINE names its script; it
//                        needs root; without it these rows are skipped with a message).
//   SmallFiles           1,000 files of 100 KiB added at once to a queue that runs 8 at a time,
//                        against aria2c -i list -j 8.
//
// Run from an optimised build without sanitizers: scripts/bench httpdl [--benchmark_filter=...].
// ZORV_BENCH_DIR chooses the folder for the source and the downloads (about 2.5 GiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "httpdl/httpdl.hpp"
#include "platform/facilities.hpp"
#include "support.hpp"

namespace zorv::httpdl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Load;
using bench::Measured;
using bench::Median;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 1024 * kMiB;
constexpr int64_t kLimitPerRequest = 25 * kMiB;  // nginx's limit_rate 25m
constexpr int kConnections = 8;
constexpr int kRounds = 5;
constexpr int kSmallFiles = 1000;
constexpr int64_t kSmallSize = 100 * 1024;

// --- the child: downloads through the engine ---------------------------------------------------

// This process's peak memory in MiB (VmHWM). wait4's figure would also carry the memory of the
// benchmark that started it, which the start of a program keeps as a floor.
double OwnPeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// Runs the links through an engine with the HTTP runner, at_once at a time, each with the given
// connections, until every download is done or failed. Prints the finished paths, one a line,
// then the peak memory. Fails when any download failed.
int EngineMain(const std::string& state, const std::vector<std::string>& urls, int connections,
               int at_once) {
  engine::Options options;
  options.Store = engine::NewListFile(state + "/list.json");
  options.Runners = {{"http", New()}};
  options.WorkRoot = state + "/work";
  options.SameDrive = platform::SameDrive;
  options.Settings.DownloadDir = state + "/downloads";
  options.Settings.Connections = connections;
  options.Settings.Queues = {{.ID = "main", .AtOnce = at_once}};
  options.Log = base::Logger();
  auto engine = engine::Engine::New(options);
  auto events = engine->Subscribe();
  std::vector<engine::AddRequest> requests;
  for (const std::string& url : urls) {
    engine::AddRequest request;
    request.URL = url;
    request.Kind = "http";
    request.Directory = state + "/downloads";
    request.Confirmed = true;
    requests.push_back(request);
  }
  if (engine::Engine::AddedMany added = engine->AddMany(requests); added.Err) {
    std::fprintf(stderr, "add: %s\n", added.Err.Message().c_str());
    return 2;
  }
  // Events tell when to look; the list says what is finished (a subscriber that falls behind
  // loses events).
  auto finished = [&] {
    for (const engine::Download& d : engine->List()) {
      if (d.Status != engine::kStatusDone && d.Status != engine::kStatusError) return false;
    }
    return true;
  };
  size_t ended = 0;
  for (;;) {
    std::optional<engine::Event> event = events.Events->RecvFor(500ms);
    if (event) {
      const std::string& status = event->Download.Status;
      if (status != engine::kStatusDone && status != engine::kStatusError) continue;
      if (++ended < urls.size()) continue;
    }
    if (finished()) break;
  }
  events.End();
  int failed = 0;
  for (const engine::Download& d : engine->List()) {
    if (d.Status == engine::kStatusDone) {
      std::printf("%s\n", d.Path.c_str());
    } else {
      std::fprintf(stderr, "failed: %s\n", d.Error.c_str());
      failed++;
    }
  }
  engine->Shutdown(base::Context());
  std::printf("peak %.1f\n", OwnPeakMiB());
  return failed == 0 ? 0 : 1;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// --- the comparison -----------------------------------------------------------------------------

// Writes the file's data and its folder's entry to disk.
bool SyncWithFolder(const std::string& path) {
  return bench::Sync(path) && bench::Sync(fs::path(path).parent_path().string());
}

struct Server {
  std::string name;                 // "loopback" or "rtt40"
  std::vector<std::string> client;  // what runs a client there ("ip netns exec zcli")
  bench::Nginx* nginx = nullptr;
};

struct Row {
  std::string tool;
  Measured m;
  bool right = false;  // every file complete, with the source's hash
  std::string load;
};

// One tool's download of the file into folder (removed afterwards), synced before the clock
// stops and checked against the source's hash.
Row RunTool(const std::string& tool, const Server& server, const std::string& self,
            const std::string& url, const std::string& folder, const std::string& want) {
  Row row;
  row.tool = tool;
  row.load = Load();
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::string> args = server.client;
  std::string file = folder + "/big.bin";
  const std::string out = folder + ".out";
  double own_peak = -1;
  if (tool == "zorv") {
    args.insert(args.end(), {self, "--run", folder, url, std::to_string(kConnections)});
  } else if (tool == "aria2c") {
    args.insert(args.end(),
                {"aria2c", "-x8", "-s8", "-k1M", "--file-allocation=falloc",
                 "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
                 "--console-log-level=warn", "-d", folder, "-o", "big.bin", url});
  } else if (tool == "curl") {
    args.insert(args.end(), {"curl", "-s", "-f", "-o", file, url});
  } else if (tool == "wget2") {
    args.insert(args.end(), {"wget2", "-q", "--no-robots", "--max-threads=1", "-O", file, url});
  }
  row.m = bench::Run(
      args,
      [&] {
        if (tool == "zorv") {
          std::vector<std::string> lines = ReadLines(out);
          if (lines.size() != 2 || !lines[1].starts_with("peak ")) return false;
          file = lines[0];
          own_peak = std::stod(lines[1].substr(5));
        }
        return SyncWithFolder(file);
      },
      out);
  if (own_peak >= 0) row.m.peak_mib = own_peak;
  std::error_code ec;
  row.right =
      row.m.ok && fs::file_size(file, ec) == uint64_t(kFileSize) && bench::HashFile(file) == want;
  fs::remove_all(folder);
  fs::remove(out, ec);
  return row;
}

// The disk's own time: 1 GiB written from memory into a new file in the folder and synced.
Row DiskRow(const std::string& folder) {
  Row row;
  row.tool = "disk";
  row.load = Load();
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<char> chunk(kMiB);
  std::mt19937_64 random(1);
  for (char& c : chunk) c = char(random());
  const std::string file = folder + "/disk.bin";
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (int64_t done = 0; ok && done < kFileSize; done += kMiB) {
    ok = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  }
  ok = ok && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && bench::Sync(folder);
  row.m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.m.ok = row.right = ok;
  fs::remove_all(folder);
  return row;
}

void PrintRow(const Row& r) {
  std::printf("  %-8s %8.2f s %8.2f cpu_s %7.1f peak_MiB %6s load %s\n", r.tool.c_str(),
              r.m.seconds, r.m.cpu, r.m.peak_mib, r.load.c_str(),
              r.right ? "sha256 ok" : "WRONG OR FAILED");
  std::fflush(stdout);
}

struct Setup {
  std::string dir;
  std::string self;
  std::string want;  // the source's hash
  std::vector<std::string> tools;
  Server loopback;
  Server rtt40;  // name empty when the delay line is not there
  std::string rtt40_missing;
};
Setup* setup = nullptr;

void Download(benchmark::State& state, const Server& server, bool limited) {
  if (server.name.empty()) {
    state.SkipWithError(setup->rtt40_missing.c_str());
    return;
  }
  const std::string url = server.nginx->URL(limited ? "/limited/big.bin" : "/big.bin");
  // One connection over the delay line takes minutes for 1 GiB: the single-connection tools run
  // on the loopback rows only.
  std::vector<std::string> tools = {"zorv", "aria2c"};
  if (!limited && server.name == "loopback") {
    for (const std::string& t : setup->tools) {
      if (t != "zorv" && t != "aria2c") tools.push_back(t);
    }
    tools.push_back("disk");
  }
  std::printf("%s, %s (1 GiB%s)\n", server.name.c_str(), limited ? "8 x 25 MiB/s" : "unlimited",
              limited ? "; ceiling 5.12 s" : "");
  std::map<std::string, std::vector<Row>> rows;
  bool right = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      // Each round starts with the next tool, and every other round goes backwards.
      std::vector<std::string> order = tools;
      std::rotate(order.begin(), order.begin() + (round % order.size()), order.end());
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const std::string& tool : order) {
        Row row = tool == "disk"
                      ? DiskRow(setup->dir + "/out")
                      : RunTool(tool, server, setup->self, url, setup->dir + "/out", setup->want);
        PrintRow(row);
        right = right && row.right;
        rows[tool].push_back(row);
      }
    }
  }
  std::printf("  medians:\n");
  for (const std::string& tool : tools) {
    std::vector<double> wall, cpu, peak;
    for (const Row& r : rows[tool]) {
      wall.push_back(r.m.seconds);
      cpu.push_back(r.m.cpu);
      peak.push_back(r.m.peak_mib);
    }
    std::printf("  %-8s %8.2f s %8.2f cpu_s %7.1f peak_MiB\n", tool.c_str(), Median(wall),
                Median(cpu), *std::max_element(peak.begin(), peak.end()));
    state.counters[tool + "_s"] = Median(wall);
    if (tool != "disk") state.counters[tool + "_cpu_s"] = Median(cpu);
  }
  if (limited) {
    const double ceiling = double(kFileSize) / double(kConnections * kLimitPerRequest);
    std::vector<double> zorv;
    for (const Row& r : rows["zorv"]) zorv.push_back(r.m.seconds);
    state.counters["zorv_of_ceiling"] = ceiling / Median(zorv);
  } else if (rows.contains("disk")) {
    std::vector<double> zorv, disk;
    for (const Row& r : rows["zorv"]) zorv.push_back(r.m.seconds);
    for (const Row& r : rows["disk"]) disk.push_back(r.m.seconds);
    state.counters["zorv_over_disk"] = Median(zorv) / Median(disk);
  }
  std::fflush(stdout);
  if (!right) state.SkipWithError("a download failed or its file differs from the source");
}

// --- many small files ---------------------------------------------------------------------------

// The name of the i-th small file: one that reads as a name, so that the engine keeps it.
std::string SmallName(int i) { return "part-" + std::to_string(1000 + i) + ".bin"; }

void SmallFiles(benchmark::State& state) {
  const Server& server = setup->loopback;
  const std::string list = setup->dir + "/small.list";
  std::vector<std::string> urls;
  std::map<std::string, std::string> want;  // name -> hash
  for (int i = 0; i < kSmallFiles; i++) {
    const std::string name = SmallName(i);
    urls.push_back(server.nginx->URL("/small/" + name));
    want[name] = bench::HashFile(setup->dir + "/www/small/" + name);
  }
  {
    std::ofstream out(list);
    for (const std::string& u : urls) out << u << "\n";
  }
  const std::string folder = setup->dir + "/out";
  std::map<std::string, std::vector<Row>> rows;
  bool right = true;
  std::printf("1,000 files of 100 KiB, 8 at a time\n");
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      for (int k = 0; k < 2; k++) {
        const bool mine = (round + k) % 2 == 0;
        Row row;
        row.tool = mine ? "zorv" : "aria2c";
        row.load = Load();
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::vector<std::string> args;
        if (mine) {
          args = {setup->self, "--many", folder, list, "1", "8"};
        } else {
          args = {"aria2c",
                  "-i",
                  list,
                  "-j",
                  "8",
                  "-x1",
                  "--allow-overwrite=true",
                  "--auto-file-renaming=false",
                  "--summary-interval=0",
                  "--console-log-level=warn",
                  "-d",
                  folder + "/downloads"};
        }
        std::vector<std::string> files;
        double own_peak = -1;
        row.m = bench::Run(
            args,
            [&] {
              if (mine) {
                std::vector<std::string> lines = ReadLines(folder + ".out");
                if (lines.empty() || !lines.back().starts_with("peak ")) return false;
                own_peak = std::stod(lines.back().substr(5));
              }
              files = bench::FilesUnder(folder + "/downloads");
              bool ok = true;
              for (const std::string& f : files) ok = bench::Sync(f) && ok;
              return bench::Sync(folder + "/downloads") && ok;
            },
            folder + ".out");
        if (own_peak >= 0) row.m.peak_mib = own_peak;
        row.right = row.m.ok && files.size() == want.size();
        for (const std::string& f : files) {
          auto it = want.find(fs::path(f).filename().string());
          if (it == want.end() || bench::HashFile(f) != it->second) row.right = false;
        }
        PrintRow(row);
        right = right && row.right;
        rows[row.tool].push_back(row);
        fs::remove_all(folder);
      }
    }
  }
  std::vector<double> zorv, aria;
  for (const Row& r : rows["zorv"]) zorv.push_back(r.m.seconds);
  for (const Row& r : rows["aria2c"]) aria.push_back(r.m.seconds);
  std::printf("  medians: zorv %.2f s, aria2c %.2f s\n", Median(zorv), Median(aria));
  state.counters["zorv_s"] = Median(zorv);
  state.counters["aria2c_s"] = Median(aria);
  std::fflush(stdout);
  if (!right) state.SkipWithError("a download failed or a file differs from the source");
}

// --- the servers --------------------------------------------------------------------------------

void MakeSource(const std::string& www) {
  fs::create_directories(www + "/small");
  std::mt19937_64 random(42);
  std::vector<uint64_t> chunk(kMiB / 8);
  {
    std::ofstream out(www + "/big.bin", std::ios::binary);
    for (int64_t written = 0; written < kFileSize; written += kMiB) {
      for (uint64_t& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()), kMiB);
    }
  }
  for (int i = 0; i < kSmallFiles; i++) {
    for (size_t w = 0; w < kSmallSize / 8; w++) chunk[w] = random();
    std::ofstream(www + "/small/" + SmallName(i), std::ios::binary)
        .write(reinterpret_cast<const char*>(chunk.data()), kSmallSize);
  }
}

std::string NginxExtra(const std::string& www) {
  return "    location /limited/ { alias " + www + "/; limit_rate " +
         std::to_string(kLimitPerRequest / kMiB) + "m; }\n";
}

// Brings the delay line up (40 ms round trip); empty when it is up, else why not.
std::string DelayLineUp(const std::string& script) {
  if (script.empty() || !fs::exists(script)) {
    return "no delay line (set ZORV_DELAYLINE to its script): the 40 ms rows are skipped";
  }
  if (::geteuid() != 0) return "the delay line needs root: the 40 ms rows are skipped";
  Measured m = bench::Run({script, "up", "20"});
  if (!m.ok) {
    // One left up by an earlier run that ended early: down, then up again.
    bench::Run({script, "down"});
    m = bench::Run({script, "up", "20"});
  }
  if (!m.ok) {
    bench::Run({script, "down"});
    return "the delay line did not come up (network namespaces?): the 40 ms rows are skipped";
  }
  return "";
}

void Register() {
  struct Case {
    std::string name;
    const Server* server;
    bool limited;
  };
  const Case cases[] = {
      {"Download/unlimited", &setup->loopback, false},
      {"Download/limited", &setup->loopback, true},
      {"Download/rtt40/unlimited", &setup->rtt40, false},
      {"Download/rtt40/limited", &setup->rtt40, true},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(
        c.name.c_str(), [c](benchmark::State& state) { Download(state, *c.server, c.limited); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("SmallFiles", SmallFiles)->Iterations(1)->Unit(benchmark::kSecond);
}

// Whether the program is on the PATH.
bool Found(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && ::access((dirs.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace
}  // namespace zorv::httpdl

int main(int argc, char** argv) {
  using namespace zorv::httpdl;
  namespace bench = zorv::bench;
  if (argc == 5 && std::string(argv[1]) == "--run") {
    return EngineMain(argv[2], {argv[3]}, std::atoi(argv[4]), 1);
  }
  if (argc == 6 && std::string(argv[1]) == "--many") {
    return EngineMain(argv[2], ReadLines(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  bench::TempDir dir("zorv-httpdl-bench");
  Setup s;
  s.dir = dir.path();
  s.self = fs::read_symlink("/proc/self/exe").string();
  MakeSource(dir / "www");
  s.want = bench::HashFile(dir / "www/big.bin");
  s.tools = {"zorv", "aria2c", "curl"};
  if (Found("wget2")) s.tools.push_back("wget2");
  bench::Nginx loopback;
  if (!loopback.Start(s.dir, false, "4", {.extra = NginxExtra(dir / "www")})) {
    std::fprintf(stderr, "nginx did not start; see %s/error.log\n", s.dir.c_str());
    return 1;
  }
  s.loopback = {.name = "loopback", .client = {}, .nginx = &loopback};

  const char* script = std::getenv("ZORV_DELAYLINE");
  s.rtt40_missing = DelayLineUp(script ? script : "");
  std::unique_ptr<bench::Nginx> far;
  if (s.rtt40_missing.empty()) {
    far = std::make_unique<bench::Nginx>();
    const std::string far_dir = dir / "far";
    fs::create_directories(far_dir);
    fs::create_symlink(dir / "www", far_dir + "/www");
    if (far->Start(far_dir, false, "4",
                   {.extra = NginxExtra(dir / "www"),
                    .listen = "10.99.0.1",
                    .prefix = {"ip", "netns", "exec", "zsrv"}})) {
      s.rtt40 = {.name = "rtt40", .client = {"ip", "netns", "exec", "zcli"}, .nginx = far.get()};
    } else {
      s.rtt40_missing = "nginx did not start in the delay line's namespace";
    }
  }
  if (!s.rtt40_missing.empty()) std::printf("%s\n", s.rtt40_missing.c_str());
  std::printf("tools: zorv (engine, %d connections), aria2c -x8 -s8", kConnections);
  for (const std::string& t : s.tools) {
    if (t != "zorv" && t != "aria2c") std::printf(", %s", t.c_str());
  }
  std::printf(
      "; peak memory: zorv's own VmHWM, the others' from wait4 (floored by %.1f MiB, "
      "this program's own peak)\n",
      OwnPeakMiB());
  setup = &s;
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  far.reset();
  if (script && s.rtt40_missing.empty()) bench::Run({script, "down"});
  return 0;
}
