// How long the built zorv takes to start, on a private Xvfb display with its own D-Bus session:
// from the start of `zorv --background` to its socket answering a ping, and from the start of
// `zorv` to its main window on the screen. Each run gets a fresh home; the program is closed with
// SIGTERM between runs. Five runs each; the median is the figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"
#include "support.hpp"
#include "testutil/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

zorv::testutil::Desktop& TheDesktop() {
  static zorv::testutil::Desktop* desktop = new zorv::testutil::Desktop;
  return *desktop;
}

bool Pings(const std::string& socket) {
  auto conn = zorv::ipc::Dial(socket, 1s);
  if (!conn) return false;
  if ((*conn)->SendRaw(R"({"type":"ping","rid":1})")) return false;
  auto line = (*conn)->Receive();
  (void)(*conn)->Close();  // the answer is in hand
  return line && line->find("\"ok\":true") != std::string::npos;
}

// Starts zorv with args for a fresh user, waits until ready() (checked every 2 ms, at most 30
// seconds) and returns the seconds that took; then closes it. -1 when it never got ready.
double TimeStart(const std::vector<std::string>& args, const std::function<bool()>& ready,
                 const std::string& socket, const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("ZORV_") ||
        v.starts_with("DISPLAY=") || v.starts_with("DBUS_")) {
      continue;
    }
    env.emplace_back(v);
  }
  for (const auto& e : TheDesktop().Env()) env.push_back(e);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + home.string());
  env.push_back("ZORV_SOCKET=" + socket);
  std::string program = ZORV_PROGRAM;
  std::vector<char*> argv{program.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto start = Clock::now();
  if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  double took = -1;
  while (Clock::now() - start < 30s) {
    if (ready()) {
      took = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return took;
}

void Run(benchmark::State& state, const std::vector<std::string>& args, bool window) {
  if (!TheDesktop().ok()) {
    state.SkipWithError(TheDesktop().why().c_str());
    return;
  }
  for (auto _ : state) {
    zorv::bench::TempDir dir("zorv-start");
    fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    std::string socket = (home / "zorv.sock").string();
    std::function<bool()> ready = [&] { return Pings(socket); };
    if (window) ready = [] { return !TheDesktop().VisibleWindows().empty(); };
    double took = TimeStart(args, ready, socket, home);
    if (took < 0) {
      state.SkipWithError("zorv didn't get ready within 30 seconds");
      return;
    }
    state.SetIterationTime(took);
  }
  state.SetLabel("load " + zorv::bench::Load());
}

void BackgroundToSocket(benchmark::State& state) { Run(state, {"--background"}, false); }
void WindowShown(benchmark::State& state) { Run(state, {}, true); }

BENCHMARK(BackgroundToSocket)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(WindowShown)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
