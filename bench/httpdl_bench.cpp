// Downloading a 1 GiB file from a loopback nginx that this program starts itself, side by side
// with aria2c (-x8 -s8) and curl on the same server in the same run:
//   (a) nginx limits each connection (limit_rate): the runner with 8 connections should reach
//       8 x the limit;
//   (b) no limit: the runner with 1 connection against curl.
// Each download runs in a child process (this program with --fetch for the runner), measured with
// wait4: wall time, CPU seconds (user + system) and peak resident memory.
//
// Measured on the 8-core build machine, 1 GiB, median of 3 (MiB/s, CPU seconds, peak MiB):
//   (a) limit_rate 16m: zorv 8 connections 125.2, 1.15, 17.5 (97.8 % of 8 x 16 MiB/s);
//       aria2c 106.7, 2.26, 25.9; curl 15.9, 1.35, 13.4.
//   (b) unlimited: zorv 1 connection 711.7, 1.43, 16.4; zorv 8 connections 657.6, 1.87, 17.8;
//       curl 686.8, 1.49, 13.4; aria2c 328.8, 1.91, 25.6.
//
// Run from an optimised build without sanitizers:
//   zorv_httpdl_bench [--benchmark_filter=...]
// ZORV_BENCH_DIR chooses the folder for the source and the downloads (default: the system's
// temporary folder); it needs about 2 GiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "engine/runner.hpp"
#include "httpdl/httpdl.hpp"
#include "support.hpp"

extern char** environ;

namespace zorv::httpdl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kFileSize = 1024 * kMiB;
constexpr int64_t kLimitPerConnection = 16 * kMiB;  // nginx's limit_rate 16m

// --- the child: one run of the runner ----------------------------------------------------------

class QuietReporter : public engine::Reporter {
 public:
  explicit QuietReporter(std::string folder) : folder_(std::move(folder)) {}
  void Checksum(const checksum::Sum&) override {}
  base::Result<std::string> ClaimPath(std::string_view name) override {
    return folder_ + "/" + std::string(name);
  }
  void Note(std::string_view) override {}
  void Progress(const engine::Progress&) override {}
  void Readable(std::shared_ptr<engine::Readable>) override {}
  void Relinked(const engine::Link&) override {}
  void Said(std::string_view text) override {
    std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
  }
  void Stage(std::string_view) override {}
  void StageProgress(int64_t, int64_t) override {}
  void Titled(std::string_view) override {}

 private:
  std::string folder_;
};

int FetchMain(const std::string& url, const std::string& folder, int connections) {
  auto runner = New();
  QuietReporter reporter(folder);
  engine::Job job;
  job.URL = url;
  job.WorkDir = folder + "/work";
  job.Connections = connections;
  base::Error err = runner->Run(base::Context(), job, reporter);
  if (err) {
    std::fprintf(stderr, "fetch failed: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

// --- measuring children ------------------------------------------------------------------------

struct Measured {
  double seconds = 0;
  double cpu = 0;
  double peak_mib = 0;
  bool ok = false;
};

Measured Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Measured m;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return m;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto secs = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  m.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  m.peak_mib = double(usage.ru_maxrss) / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

// --- the server --------------------------------------------------------------------------------

using bench::Accepts;
using bench::FreePort;

class Nginx {
 public:
  bool Start(const std::string& dir) {
    dir_ = dir;
    port_ = FreePort();
    fs::create_directories(dir + "/www");
    fs::create_directories(dir + "/tmp");
    std::ofstream(dir + "/nginx.conf") << "worker_processes 2;\n"
                                          "daemon off;\n"
                                          "pid "
                                       << dir
                                       << "/nginx.pid;\n"
                                          "error_log "
                                       << dir
                                       << "/error.log warn;\n"
                                          "events { worker_connections 256; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  sendfile on;\n"
                                          "  tcp_nopush on;\n"
                                          "  client_body_temp_path "
                                       << dir
                                       << "/tmp/body;\n"
                                          "  proxy_temp_path "
                                       << dir
                                       << "/tmp/proxy;\n"
                                          "  fastcgi_temp_path "
                                       << dir
                                       << "/tmp/fastcgi;\n"
                                          "  uwsgi_temp_path "
                                       << dir
                                       << "/tmp/uwsgi;\n"
                                          "  scgi_temp_path "
                                       << dir
                                       << "/tmp/scgi;\n"
                                          "  types { application/octet-stream bin; }\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:"
                                       << port_
                                       << ";\n"
                                          "    root "
                                       << dir
                                       << "/www;\n"
                                          "    location /limited/ { alias "
                                       << dir << "/www/; limit_rate " << kLimitPerConnection / kMiB
                                       << "m; }\n"
                                          "  }\n"
                                          "}\n";
    std::vector<std::string> args = {
        "nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 500; ++i) {
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

void MakeSource(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<uint64_t> chunk(kMiB / 8);
  for (int64_t written = 0; written < kFileSize; written += kMiB) {
    for (uint64_t& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), kMiB);
  }
}

struct Setup {
  std::string dir;
  std::string self;
  std::unique_ptr<Nginx> nginx;
};
Setup* setup = nullptr;

// One download by one tool; the counters go beside the time.
void Download(benchmark::State& state, const std::string& tool, const std::string& path,
              int connections) {
  const std::string folder = setup->dir + "/out";
  const std::string url = setup->nginx->URL(path);
  std::vector<std::string> args;
  if (tool == "zorv") {
    args = {setup->self, "--fetch", url, folder, std::to_string(connections)};
  } else if (tool == "aria2c") {
    args = {"aria2c",
            "-x8",
            "-s8",
            "--allow-overwrite=true",
            "--auto-file-renaming=false",
            "--summary-interval=0",
            "--console-log-level=warn",
            "-d",
            folder,
            "-o",
            "big.bin",
            url};
  } else {
    args = {"curl", "-s", "-o", folder + "/big.bin", url};
  }
  for (auto _ : state) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    Measured m = Run(args);
    std::error_code ec;
    const bool whole = m.ok && fs::file_size(folder + "/big.bin", ec) == uint64_t(kFileSize);
    if (!whole) state.SkipWithError("the download failed or is incomplete");
    state.SetIterationTime(m.seconds);
    state.counters["MiB/s"] = double(kFileSize) / kMiB / m.seconds;
    state.counters["cpu_s"] = m.cpu;
    state.counters["peak_MiB"] = m.peak_mib;
  }
  fs::remove_all(folder);
}

void Register() {
  struct Case {
    std::string name;
    std::string tool;
    std::string path;
    int connections;
  };
  const Case cases[] = {
      {"limited/zorv/8", "zorv", "/limited/big.bin", 8},
      {"limited/aria2c/x8", "aria2c", "/limited/big.bin", 8},
      {"limited/curl", "curl", "/limited/big.bin", 1},
      {"unlimited/zorv/1", "zorv", "/big.bin", 1},
      {"unlimited/zorv/8", "zorv", "/big.bin", 8},
      {"unlimited/aria2c/x8", "aria2c", "/big.bin", 8},
      {"unlimited/curl", "curl", "/big.bin", 1},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(
        ("Download/" + c.name).c_str(),
        [c](benchmark::State& state) { Download(state, c.tool, c.path, c.connections); })
        ->Iterations(1)
        ->Repetitions(3)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace
}  // namespace zorv::httpdl

int main(int argc, char** argv) {
  using namespace zorv::httpdl;
  if (argc == 5 && std::string(argv[1]) == "--fetch") {
    return FetchMain(argv[2], argv[3], std::atoi(argv[4]));
  }
  const char* root = std::getenv("ZORV_BENCH_DIR");
  std::string pattern =
      (fs::path(root ? root : fs::temp_directory_path().string()) / "zorv-httpdl-bench-XXXXXX")
          .string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  Setup s;
  s.dir = pattern;
  s.self = fs::read_symlink("/proc/self/exe").string();
  s.nginx = std::make_unique<Nginx>();
  // nginx's workers may run as another user: they must be able to read the source.
  fs::permissions(s.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(s.dir + "/www");
  MakeSource(s.dir + "/www/big.bin");
  if (!s.nginx->Start(s.dir)) {
    std::fprintf(stderr, "nginx did not start; see %s/error.log\n", s.dir.c_str());
    return 1;
  }
  setup = &s;
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  s.nginx.reset();
  fs::remove_all(s.dir);
  return 0;
}
