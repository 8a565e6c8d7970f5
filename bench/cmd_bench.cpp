// How long the built zorv takes to start, on a private Xvfb display with its own D-Bus session:
// from the start of `zorv --background` to its socket answering a ping (BackgroundToSocket), from
// the start of `zorv` to its main window on the screen (WindowShown), and from the start of `zorv`
// with 1,000 downloads in its list to the list's first rows drawn in its window (RowsDrawn: the
// window's pixels read back from the X server each time something was drawn on the screen, until
// the list's part of the window shows at least eight lines of text). Each run gets a fresh home;
// the program is closed with SIGTERM between runs. Five runs each; the median is the figure.
//
// ZORV_BENCH_PROGRAMS names other builds of zorv to measure beside the built one (paths joined
// by ":"); each gets its benchmarks under its file name. Run with
// --benchmark_enable_random_interleaving=true so that the builds' runs alternate.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.hpp"
#include "base/startmark.hpp"
#include "engine/download.hpp"
#include "engine/list_file.hpp"
#include "ipc/ipc.hpp"
#include "support.hpp"
// Last: X11's headers define names (Status) that the other headers use.
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include "testutil/desktop.hpp"
// Xlib's Status is a macro; the download's field of that name is meant below.
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Its X server and bus end with the program, not left behind for every run of it.
zorv::testutil::Desktop& TheDesktop() {
  static zorv::testutil::Desktop desktop;
  return desktop;
}

bool Pings(const std::string& socket) {
  auto conn = zorv::ipc::Dial(socket, 1s);
  if (!conn) return false;
  if ((*conn)->SendRaw(R"({"type":"ping","rid":1})")) return false;
  auto line = (*conn)->Receive();
  (void)(*conn)->Close();  // the answer is in hand
  return line && line->find("\"ok\":true") != std::string::npos;
}

// The environment of zorv for a fresh user in home on the benchmark's desktop: the benchmark's
// own, without what names another user's files or desktop, its socket at socket.
std::vector<std::string> ProgramEnv(const std::string& socket, const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("ZORV_") ||
        v.starts_with("DISPLAY=") || v.starts_with("DBUS_")) {
      if (v.starts_with("ZORV_START_MARKS=")) env.emplace_back(v);
      continue;
    }
    env.emplace_back(v);
  }
  for (const auto& e : TheDesktop().Env()) env.push_back(e);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + home.string());
  env.push_back("ZORV_SOCKET=" + socket);
  return env;
}

// A start mark at an earlier time t of the same clock (steady_clock is CLOCK_MONOTONIC here).
void MarkAt(Clock::time_point t, std::string_view name) {
  const char* path = zorv::base::StartMarksFile();
  if (!path) return;
  if (FILE* f = std::fopen(path, "ae")) {
    double ms = std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
    std::fprintf(f, "%.1f %.*s\n", ms, int(name.size()), name.data());
    std::fclose(f);
  }
}

// Starts zorv with args for a fresh user, waits until ready() (checked after each pause(), at most
// 30 seconds) and returns the seconds that took; then closes it. -1 when it never got ready.
double TimeStart(const std::string& program, const std::vector<std::string>& args,
                 const std::function<bool()>& ready, const std::string& socket,
                 const fs::path& home, const std::function<void()>& pause) {
  std::vector<std::string> env = ProgramEnv(socket, home);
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
  zorv::base::StartMark("spawn " + program);
  auto start = Clock::now();
  if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  double took = -1;
  // When the last two looks began: what ready() waited for came between them, so that with the
  // marks the time the looks themselves add to the figure can be told.
  Clock::time_point look{}, previous{};
  while (Clock::now() - start < 30s) {
    previous = look;
    look = Clock::now();
    if (ready()) {
      took = std::chrono::duration<double>(Clock::now() - start).count();
      zorv::base::StartMark("ready");
      if (previous != Clock::time_point{}) MarkAt(previous, "look without it began");
      MarkAt(look, "look that saw it began");
      break;
    }
    pause();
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
// before the page is painted, has none or few. d is one connection kept for the whole run: a new
// one at every look, hundreds a second, kept the X server busy on the cores the program shares.
bool RowsOnScreen(Display* d) {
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
      // The pixels read straight from the image where it is the usual 32-bit one: XGetPixel on
      // each would cost the benchmark milliseconds a look, on the cores the program shares.
      auto pixel = [img](int x, int y) -> unsigned long {
        if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst) {
          const auto* p =
              reinterpret_cast<const unsigned char*>(img->data + y * img->bytes_per_line + x * 4);
          return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16;
        }
        return XGetPixel(img, x, y);
      };
      std::map<unsigned long, int> colours;
      for (int y = 0; y < h; y += 4) {
        for (int x = 0; x < w; x += 4) colours[pixel(x, y)]++;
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
        for (int x = 0; x < w && ink < 3; x++) ink += far(pixel(x, y));
        if (ink >= 3 && !in_band) bands++;
        in_band = ink >= 3;
      }
      if (const char* shot = std::getenv("ZORV_BENCH_SHOT")) {
        // For checking the detector: the part of the window it read, as a PPM picture.
        if (FILE* f = std::fopen(shot, "wb")) {
          std::fprintf(f, "P6 %d %d 255\n", w, h);
          for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
              unsigned long c = pixel(x, y);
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
  return rows;
}

// Waits until something was drawn on d's screen since the last call (a damage report on the
// root window), or `most` went by; then starts the next report.
void WaitForDrawing(Display* d, Damage damage, int damage_event, std::chrono::milliseconds most) {
  auto until = Clock::now() + most;
  bool drawn = false;
  while (!drawn) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify) drawn = true;
    }
    if (drawn) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, int(left.count()) + 1) == 0) break;
  }
  XDamageSubtract(d, damage, None, None);
  XSync(d, False);
}

enum class Ready { socket, window, rows };

void Run(benchmark::State& state, const std::string& program, const std::vector<std::string>& args,
         Ready until) {
  if (!TheDesktop().ok()) {
    state.SkipWithError(TheDesktop().why().c_str());
    return;
  }
  // Loads before and after, so that a run on a shared machine says what it shared.
  state.counters["load_before"] = std::stod(zorv::bench::Load());
  for (auto _ : state) {
    zorv::bench::TempDir dir("zorv-start");
    fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    if (until == Ready::rows) WriteList(home, 1000);
    std::string socket = (home / "zorv.sock").string();
    std::function<bool()> ready = [&] { return Pings(socket); };
    if (until == Ready::window) ready = [] { return !TheDesktop().VisibleWindows().empty(); };
    // The program's start is what is measured, not this poll.
    std::function<void()> pause = [] { std::this_thread::sleep_for(2ms); };
    Display* d = nullptr;
    Damage damage = 0;
    if (until == Ready::rows) {
      d = XOpenDisplay(TheDesktop().Env()[0].substr(8).c_str());
      int damage_event = 0, damage_error = 0;
      if (!d || !XDamageQueryExtension(d, &damage_event, &damage_error)) {
        if (d) XCloseDisplay(d);
        state.SkipWithError("can't open the benchmark's display with its damage reports");
        return;
      }
      // A window can close between the listing and the look at it: that look then fails.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
      ready = [d] { return RowsOnScreen(d); };
      // A look reads a picture of the window back and takes the X server's time and the
      // benchmark's on the cores the program is measured on; looking every few milliseconds took
      // a tenth of two cores. So a look waits until something was drawn on the screen since the
      // last one (the root window's damage covers its children), or 200 ms at most.
      damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
      XSync(d, False);
      pause = [d, damage, damage_event] { WaitForDrawing(d, damage, damage_event, 200ms); };
    }
    double took = TimeStart(program, args, ready, socket, home, pause);
    if (d) {
      XDamageDestroy(d, damage);
      XCloseDisplay(d);
    }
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

// --- 1,000 small files through the whole program ---------------------------------------------
//
// SmallFilesProgram: the built `zorv --background` on the private desktop (its tray, notifier and
// the window's follower as they run for a user), driven through its socket as the browser drives
// it: one connection subscribes, sets the download folder, 8 downloads at a time and one
// connection a download, and adds 1,000 links of 100 KiB (named as archives, so that the checksum
// lists beside them are looked up) from a loopback nginx. Its clock runs from the first add to
// the 1,000th "done" event (done means on disk) and the benchmark's own fsync of every file and
// the folder; its CPU is the program's with its children's, from /proc, over the same span.
// Against `aria2c -i list -j 8 -x1` with the same fsync before its clock stops. Every file is
// checked by SHA-256; the tools take turns, medians of 5. ZORV_BENCH_PERF=FILE records the
// program's first round with `perf record -g` into FILE.

namespace small {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFiles = 1000;
constexpr int64_t kSize = 100 * 1024;
constexpr int kRounds = 5;

// The files' extension: ".bin" (read as an archive, so the checksum lists beside a file are looked
// up), or ZORV_BENCH_EXT (".dat": no look-up) to see what the look-ups cost.
std::string Ext() {
  const char* ext = std::getenv("ZORV_BENCH_EXT");
  return ext && *ext ? ext : ".bin";
}

std::string Name(int i) { return "part-" + std::to_string(1000 + i) + Ext(); }

// The CPU seconds of a process, its reaped children and its living descendants.
double TreeCPU(pid_t pid) {
  auto fields = [](pid_t p, double* mine, double* reaped, pid_t* parent) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    std::string f;
    double t = double(sysconf(_SC_CLK_TCK));
    for (int i = 3; i <= 17 && rest >> f; i++) {
      if (i == 4) *parent = std::stoi(f);
      if (i == 14 || i == 15) *mine += std::stod(f) / t;
      if (i == 16 || i == 17) *reaped += std::stod(f) / t;
    }
    return true;
  };
  std::map<pid_t, std::vector<pid_t>> kids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string n = e.path().filename();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    double a = 0, b = 0;
    pid_t parent = 0;
    if (fields(std::stoi(n), &a, &b, &parent)) kids[parent].push_back(std::stoi(n));
  }
  double total = 0;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    double a = 0, b = 0;
    pid_t parent = 0;
    if (fields(p, &a, &b, &parent)) total += a + b;
    for (pid_t k : kids[p]) todo.push_back(k);
  }
  return total;
}

// Syncs every file and the folder; false when one can't be.
bool SyncAll(const std::string& folder, const std::vector<std::string>& files) {
  bool ok = true;
  for (const std::string& f : files) ok = zorv::bench::Sync(f) && ok;
  return zorv::bench::Sync(folder) && ok;
}

struct Row {
  double seconds = 0, cpu = 0;
  bool right = false;
  std::string load;
};

// The id of a download in an event line ("download":{"id":"..."), empty when none.
std::string EventID(const std::string& line) {
  size_t at = line.find("\"download\":{\"id\":\"");
  if (at == std::string::npos) return "";
  at += 19;
  size_t end = line.find('"', at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

Row RunZorv(const std::string& program, const std::vector<std::string>& urls,
            const std::string& folder, const std::string& perf_out) {
  Row row;
  zorv::bench::TempDir dir("zorv-small");
  fs::path home = fs::path(dir.path()) / "home";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  std::string socket = (home / "zorv.sock").string();
  std::vector<std::string> env = ProgramEnv(socket, home);
  pid_t pid = zorv::bench::Spawn({program, "--background"}, "/dev/null", &env);
  if (pid < 0) return row;
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  };
  auto started = Clock::now();
  while (!Pings(socket)) {
    if (Clock::now() - started > 60s) {
      stop();
      return row;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto conn = zorv::ipc::Dial(socket, 5s);
  if (!conn) {
    stop();
    return row;
  }
  std::shared_ptr<zorv::ipc::Conn> c = *conn;
  // Replies and events are read on their own thread while the adds go out.
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
  std::set<std::string> done;
  bool failed = false;
  bool lost = false;  // the program closed the connection (one that fell behind its events)
  std::thread reader([&] {
    for (;;) {
      auto line = c->Receive();
      if (!line) {
        std::lock_guard lock(mu);
        lost = true;
        cv.notify_all();
        return;
      }
      std::lock_guard lock(mu);
      if (line->find("\"type\":\"reply\"") != std::string::npos) {
        replies++;
        if (line->find("\"ok\":false") != std::string::npos) failed = true;
      } else if (line->find("\"type\":\"update\"") != std::string::npos ||
                 line->find("\"type\":\"added\"") != std::string::npos) {
        if (line->find("\"status\":\"done\"") != std::string::npos) done.insert(EventID(*line));
        if (line->find("\"status\":\"error\"") != std::string::npos) failed = true;
      }
      cv.notify_all();
    }
  });
  auto wait_replies = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return replies >= n || failed; }) && !failed;
  };
  bool ok = !c->SendRaw(R"({"type":"subscribe","rid":1,"build":"bench"})") && wait_replies(1);
  // ZORV_BENCH_SET adds settings to the program's (for a look at one part's cost:
  // "\"notify\":false").
  const char* more = std::getenv("ZORV_BENCH_SET");
  std::string set = zorv::base::Sprintf(
      R"({"type":"config","rid":2,"set":{"download_dir":%q,"max_active":8,"connections":1%s}})",
      folder, more && *more ? "," + std::string(more) : std::string());
  ok = ok && !c->SendRaw(set) && wait_replies(2);
  pid_t perf = -1;
  if (ok && !perf_out.empty()) {
    perf = zorv::bench::Spawn(
        {"perf", "record", "-g", "-F", "2000", "-o", perf_out, "-p", std::to_string(pid)});
    std::this_thread::sleep_for(500ms);  // perf attaches
  }
  double cpu0 = TreeCPU(pid);
  auto start = Clock::now();
  for (int i = 0; ok && i < int(urls.size()); i++) {
    ok = !c->SendRaw(zorv::base::Sprintf(
        R"({"type":"add","rid":%d,"url":%q,"kind":"http","ask":false})", 10 + i, urls[i]));
  }
  {
    // Done when every download said "done"; should the program drop this connection for
    // falling behind, when every file is in the folder at its full size.
    auto all_there = [&] {
      int whole = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().extension() == Ext() && e.is_regular_file(ec) &&
            e.file_size(ec) == uint64_t(kSize)) {
          whole++;
        }
      }
      return whole >= int(urls.size());
    };
    std::unique_lock lock(mu);
    auto until = Clock::now() + 600s;
    for (;;) {
      if (failed || int(done.size()) >= int(urls.size())) break;
      if (lost) {
        lock.unlock();
        bool there = all_there();
        lock.lock();
        if (there) break;
        cv.wait_for(lock, 10ms);
      } else {
        cv.wait_for(lock, 1s);
      }
      if (Clock::now() > until) {
        ok = false;
        break;
      }
    }
    ok = ok && !failed;
    if (lost) std::printf("  (the program closed the event connection; the folder was watched)\n");
  }
  std::vector<std::string> files = zorv::bench::FilesUnder(folder);
  ok = ok && SyncAll(folder, files);
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.cpu = TreeCPU(pid) - cpu0;
  if (perf > 0) {
    ::kill(perf, SIGINT);
    ::waitpid(perf, nullptr, 0);
  }
  row.right = ok && int(files.size()) == int(urls.size());
  (void)c->Close();  // the round's figures are taken
  stop();
  reader.join();
  return row;
}

Row RunAria(const std::string& list, const std::string& folder) {
  Row row;
  std::vector<std::string> files;
  zorv::bench::Measured m =
      zorv::bench::Run({"aria2c", "-i", list, "-j", "8", "-x1", "--allow-overwrite=true",
                        "--auto-file-renaming=false", "--summary-interval=0",
                        "--console-log-level=warn", "-d", folder},
                       [&] {
                         files = zorv::bench::FilesUnder(folder);
                         return SyncAll(folder, files);
                       });
  row.seconds = m.seconds;
  row.cpu = m.cpu;
  row.right = m.ok && int(files.size()) == kFiles;
  return row;
}

void SmallFilesProgram(benchmark::State& state) {
  if (!TheDesktop().ok()) {
    state.SkipWithError(TheDesktop().why().c_str());
    return;
  }
  zorv::bench::TempDir dir("zorv-smallprog");
  fs::create_directories(dir / "www/small");
  std::map<std::string, std::string> want;
  std::vector<uint64_t> chunk(kSize / 8);
  std::mt19937_64 random(42);
  for (int i = 0; i < kFiles; i++) {
    for (uint64_t& w : chunk) w = random();
    std::string path = dir / ("www/small/" + Name(i));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(chunk.data()), kSize);
    want[Name(i)] = zorv::bench::HashFile(path);
  }
  zorv::bench::Nginx nginx;
  zorv::bench::NginxPlace place;
  place.extra = "    types { application/octet-stream bin dat; }\n";
  if (!nginx.Start(dir.path(), false, "4", place)) {
    state.SkipWithError("nginx didn't start");
    return;
  }
  std::vector<std::string> urls;
  {
    std::ofstream list(dir / "small.list");
    for (int i = 0; i < kFiles; i++) {
      urls.push_back(nginx.URL("/small/" + Name(i)));
      list << urls.back() << "\n";
    }
  }
  const char* perf_env = std::getenv("ZORV_BENCH_PERF");
  std::string perf_out = perf_env ? perf_env : "";
  const char* only_env = std::getenv("ZORV_BENCH_ONLY");
  std::string only = only_env ? only_env : "";
  std::map<std::string, std::vector<Row>> rows;
  bool right = true;
  // ZORV_BENCH_BEFORE names another build of zorv to run in turn with this one ("before").
  std::vector<std::string> tools{"zorv", "aria2c"};
  const char* before = std::getenv("ZORV_BENCH_BEFORE");
  if (before && *before) tools.push_back("before");
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      // The order rotates every round and reverses every other one.
      std::vector<std::string> order = tools;
      std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const std::string& tool : order) {
        if (!only.empty() && only != tool) continue;
        const std::string folder = dir / "out";
        fs::remove_all(folder);
        fs::create_directories(folder);
        std::string load = zorv::bench::Load();
        Row row = tool == "aria2c" ? RunAria(dir / "small.list", folder)
                                   : RunZorv(tool == "zorv" ? ZORV_PROGRAM : before, urls, folder,
                                             round == 0 && tool == "zorv" ? perf_out : "");
        row.load = load + "-" + zorv::bench::Load();
        std::vector<std::string> files = zorv::bench::FilesUnder(folder);
        for (const std::string& f : files) {
          auto it = want.find(fs::path(f).filename().string());
          if (it == want.end() || zorv::bench::HashFile(f) != it->second) row.right = false;
        }
        std::printf("  %-6s %6.2f s  CPU %6.2f s  %s  load %s\n", tool.c_str(), row.seconds,
                    row.cpu, row.right ? "ok" : "WRONG", row.load.c_str());
        std::fflush(stdout);
        right = right && row.right;
        rows[tool].push_back(row);
        fs::remove_all(folder);
      }
    }
  }
  for (const auto& [tool, list] : rows) {
    std::vector<double> s, c;
    for (const Row& r : list) {
      s.push_back(r.seconds);
      c.push_back(r.cpu);
    }
    std::printf("  median %-6s %.2f s, CPU %.2f s\n", tool.c_str(), zorv::bench::Median(s),
                zorv::bench::Median(c));
    state.counters[tool + "_s"] = zorv::bench::Median(s);
    state.counters[tool + "_cpu"] = zorv::bench::Median(c);
  }
  state.SetLabel("load " + zorv::bench::Load());
  if (!right) state.SkipWithError("a download failed or a file differs from the source");
}

BENCHMARK(SmallFilesProgram)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace small
