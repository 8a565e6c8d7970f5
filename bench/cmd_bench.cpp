// How long the built zorv takes to start, on a private Xvfb display with its own D-Bus session:
// from the start of `zorv --background` to its socket answering a ping (BackgroundToSocket), from
// the start of `zorv` to its main window on the screen (WindowShown), and from the start of `zorv`
// with 1,000 downloads in its list to the list's first rows drawn in its window (RowsDrawn: the
// window's pixels read back from the X server every few milliseconds until the list's part of the
// window shows at least eight lines of text). Each run gets a fresh home; the program is closed
// with SIGTERM between runs. Five runs each; the median is the figure.
//
// ZORV_BENCH_PROGRAMS names other builds of zorv to measure beside the built one (paths joined
// by ":"); each gets its benchmarks under its file name. Run with
// --benchmark_enable_random_interleaving=true so that the builds' runs alternate.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/download.hpp"
#include "engine/list_file.hpp"
#include "ipc/ipc.hpp"
#include "support.hpp"
// Last: X11's headers define names (Status) that the other headers use.
#include <X11/Xutil.h>

#include "testutil/desktop.hpp"
// Xlib's Status is a macro; the download's field of that name is meant below.
#undef Status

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
double TimeStart(const std::string& program, const std::vector<std::string>& args,
                 const std::function<bool()>& ready, const std::string& socket,
                 const fs::path& home) {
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
  std::string program_path = program;
  std::vector<char*> argv{program_path.data()};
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
    std::this_thread::sleep_for(2ms);  // the program's start is what is measured, not this poll
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return took;
}

// Writes a download list of n downloads into home's data folder: nine in ten finished, the rest
// paused, so that nothing starts downloading.
void WriteList(const fs::path& home, int n) {
  fs::path data = home / ".local/share/zorv";
  fs::create_directories(data);
  std::vector<zorv::engine::Download> list;
  for (int i = 0; i < n; i++) {
    zorv::engine::Download d;
    char id[16];
    std::snprintf(id, sizeof id, "%012x", i);
    d.ID = id;
    d.URL = "https://media.example.test/watch?v=" + std::to_string(i);
    d.Title = "A fairly ordinary video title number " + std::to_string(i);
    d.Kind = i % 3 ? "stream" : "http";
    d.Directory = (home / "Downloads").string();
    d.Path = d.Directory + "/" + d.Title + ".mp4";
    d.Queue = "main";
    d.Position = i + 1;
    d.Status = i % 10 ? "done" : "paused";
    d.Size = 123456789;
    d.Done = i % 10 ? d.Size : 1234;
    d.Resumable = true;
    d.Created = zorv::base::Time::FromUnix(1700000000 + i);
    if (i % 10) d.Finished = zorv::base::Time::FromUnix(1700000100 + i);
    list.push_back(std::move(d));
  }
  if (auto err = zorv::engine::NewListFile((data / "list.json").string())->Save(list)) {
    std::fprintf(stderr, "the list: %s\n", err.Message().c_str());
    std::exit(1);
  }
}

// Whether the window named "Zorv" shows rows of text in its list: in the part right of the
// sidebar and below the header, at least eight bands of lines holding pixels that differ from
// the part's most common colour (its background). An empty page, or the window's background
// before the page is painted, has none or few.
bool RowsOnScreen() {
  Display* d = XOpenDisplay(TheDesktop().Env()[0].substr(8).c_str());
  if (!d) return false;
  XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool rows = false;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !rows; i++) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      if (a.map_state != IsViewable || a.c_class != InputOutput || a.width < 400) continue;
      char* name = nullptr;
      XFetchName(d, children[i], &name);
      bool zorv = name && std::string_view(name) == "Zorv";
      if (name) XFree(name);
      if (!zorv) continue;
      int x0 = a.width * 35 / 100, w = a.width * 60 / 100;
      int y0 = a.height * 15 / 100, h = a.height * 80 / 100;
      XImage* img = XGetImage(d, children[i], x0, y0, w, h, AllPlanes, ZPixmap);
      if (!img) continue;
      std::map<unsigned long, int> colours;
      for (int y = 0; y < h; y += 4) {
        for (int x = 0; x < w; x += 4) colours[XGetPixel(img, x, y)]++;
      }
      unsigned long ground = 0;
      int most = -1;
      for (auto [c, n] : colours) {
        if (n > most) most = n, ground = c;
      }
      auto far = [&](unsigned long c) {
        auto part = [](unsigned long v, int s) { return int((v >> s) & 0xff); };
        return std::abs(part(c, 16) - part(ground, 16)) + std::abs(part(c, 8) - part(ground, 8)) +
                   std::abs(part(c, 0) - part(ground, 0)) >
               60;
      };
      int bands = 0;
      bool in_band = false;
      for (int y = 0; y < h; y++) {
        int ink = 0;
        for (int x = 0; x < w && ink < 3; x++) ink += far(XGetPixel(img, x, y));
        if (ink >= 3 && !in_band) bands++;
        in_band = ink >= 3;
      }
      if (const char* shot = std::getenv("ZORV_BENCH_SHOT")) {
        // For checking the detector: the part of the window it read, as a PPM picture.
        if (FILE* f = std::fopen(shot, "wb")) {
          std::fprintf(f, "P6 %d %d 255\n", w, h);
          for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
              unsigned long c = XGetPixel(img, x, y);
              std::fputc(int((c >> 16) & 0xff), f);
              std::fputc(int((c >> 8) & 0xff), f);
              std::fputc(int(c & 0xff), f);
            }
          }
          std::fclose(f);
        }
        std::fprintf(stderr, "bands %d\n", bands);
      }
      XDestroyImage(img);
      rows = bands >= 8;
    }
    if (children) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(before);
  XCloseDisplay(d);
  return rows;
}

enum class Ready { socket, window, rows };

void Run(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
         Ready until) {
  if (!TheDesktop().ok()) {
    state.SkipWithError(TheDesktop().why().c_str());
    return;
  }
  for (auto _ : state) {
    zorv::bench::TempDir dir("zorv-start");
    fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    if (until == Ready::rows) WriteList(home, 1000);
    std::string socket = (home / "zorv.sock").string();
    std::function<bool()> ready = [&] { return Pings(socket); };
    if (until == Ready::window) ready = [] { return !TheDesktop().VisibleWindows().empty(); };
    if (until == Ready::rows) ready = RowsOnScreen;
    double took = TimeStart(program, args, ready, socket, home);
    if (took < 0) {
      state.SkipWithError("zorv didn't get ready within 30 seconds");
      return;
    }
    state.SetIterationTime(took);
  }
  // A counter, not a label, so that the aggregates (mean, median) carry it too.
  state.counters["load"] = std::stod(zorv::bench::Load());
}

// The three benchmarks for the built zorv and for each program of ZORV_BENCH_PROGRAMS.
const int registered = [] {
  std::vector<std::pair<std::string, std::string>> programs{{"", ZORV_PROGRAM}};
  if (const char* more = std::getenv("ZORV_BENCH_PROGRAMS")) {
    std::string_view rest(more);
    while (!rest.empty()) {
      std::string_view one = rest.substr(0, rest.find(':'));
      rest.remove_prefix(std::min(rest.size(), one.size() + 1));
      if (!one.empty()) {
        programs.emplace_back("_" + fs::path(one).filename().string(), std::string(one));
      }
    }
  }
  for (const auto& [suffix, program] : programs) {
    auto add = [&](const std::string& name, std::vector<std::string> args, Ready until) {
      benchmark::RegisterBenchmark(
          (name + suffix).c_str(),
          [program, args, until](benchmark::State& state) { Run(state, program, args, until); })
          ->Iterations(1)
          ->Repetitions(5)
          ->UseManualTime()
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMillisecond);
    };
    add("BackgroundToSocket", {"--background"}, Ready::socket);
    add("WindowShown", {}, Ready::window);
    add("RowsDrawn", {}, Ready::rows);
  }
  return 0;
}();

}  // namespace
