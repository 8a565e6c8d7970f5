// The window's page in the program's real window shell (WebKitGTK) on a private Xvfb display with
// its own D-Bus session, the page services bound as a test answers them:
//
//   FirstPaint1000   the window side started as the program starts it, 1,000 downloads bound:
//                    a fresh shell each round with its services bound and its main window made
//                    at once, then the program's own start-up steps (the log, the yt-dlp copy,
//                    the tools, the service, Attach: as long as they take the real program, see
//                    kStartSteps), those the program runs under the shell's RunWhile likewise,
//                    then its event loop. Five rounds; the figure is the median from the window
//                    made to the first rows painted, and beside it the same from the shell's start;
//                    the page's own clock from its navigation's start: when its script had run (the
//                    shell rendered, the first loads asked) and when the rows were painted; and
//                    how long the window waited for its navigation to start, from the page's
//                    time origin on the system clock. ZORV_BENCH_TURN=0 leaves the loop still
//                    until the steps end, as the program did before RunWhile.
//   Frames10000      10,000 downloads in five queues scrolled to the middle while 8 running ones
//                    change 4 times a second each (ZORV_BENCH_SECONDS, default 20): frame times
//
// The page tells when its rows are painted through a script added to its index page (same origin,
// so the page's own content policy lets it run): a frame after the first row is in the page it
// calls the bound BenchService.Painted with its clock then, the navigation's domInteractive and the
// page's time origin (milliseconds since 1970).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tasks.hpp"
#include "frontend/frontend.hpp"
#include "support.hpp"
#include "ui/ui.hpp"
// Last: X11's headers define names (Status) that the shell's header uses.
#include "testutil/desktop.hpp"

namespace {

using namespace zorv;
using Clock = std::chrono::steady_clock;

// Waits for each round's "painted" call from the page.
class Painted {
 public:
  void Reset() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  // The page's own clock then and when its script had run, from its navigation's start, and
  // that start on the system clock.
  struct Clocks {
    double painted_ms = 0;
    double script_ms = 0;
    double origin_ms = 0;  // milliseconds since 1970
  };
  void Signal(Clocks page) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      at_ = Clock::now();
      page_ = page;
    }
    cv_.notify_all();
  }
  // When the page said so and its own clocks; nullopt when it didn't within a minute.
  std::optional<std::pair<Clock::time_point, Clocks>> Wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done_; })) return std::nullopt;
    return std::pair{at_, page_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Clock::time_point at_;
  Clocks page_;
};

constexpr const char* kQueues[] = {"main", "q1", "q2", "q3", "q4"};

// n downloads in five queues, one in three done, `running` of them downloading in the middle.
std::string Downloads(int n, int running) {
  static const char* words[] = {"song", "clip", "talk", "film", "show"};
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string out = "[";
  for (int i = 0; i < n; i++) {
    bool run = i >= n / 2 - running / 2 && i < n / 2 - running / 2 + running;
    const char* status = run ? "downloading" : i % 3 == 0 ? "done" : "queued";
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  R"(%s{"id":"d%d","name":"%s %d.mp4","url":"https://media.test/v/%d",)"
                  R"("status":"%s","queue":"%s","position":%d,"size":%d,"done":%d,"speed":0,)"
                  R"("created":%lld,"finished":%lld})",
                  i ? "," : "", i, words[i % 5], i, i, status, kQueues[i % 5], i, 50000000 + i,
                  i % 3 == 0 && !run ? 50000000 + i : 0, now - (n - i) * 60000LL,
                  i % 3 == 0 && !run ? now - (n - i) * 30000LL : 0LL);
    out += buf;
  }
  return out + "]";
}

// The page's script that reports its first rows painted.
constexpr std::string_view kBenchScript = R"JS(
(() => {
  const look = () => {
    if (document.querySelector("[data-download]")) {
      requestAnimationFrame(() => setTimeout(() => window.zorv.call("BenchService", "Painted", performance.now(),
          performance.getEntriesByType("navigation")[0]?.domInteractive ?? 0, performance.timeOrigin), 0));
    } else requestAnimationFrame(look);
  };
  look();
})();
)JS";

// The one thread that makes shells and runs their event loops, so that GTK is only ever used
// from one thread however many shells the benchmarks make one after another.
class UiThread {
 public:
  static UiThread& Get() {
    static UiThread* ui = new UiThread;  // its thread runs until the program exits
    return *ui;
  }
  // Runs fn on the thread after the jobs before it; the future is ready when fn has returned.
  std::future<void> Run(std::function<void()> fn) {
    std::packaged_task<void()> job(std::move(fn));
    auto done = job.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return done;
  }

 private:
  UiThread() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// The private display and D-Bus session, once per process; empty when there is none.
std::string StartDesktop() {
  static testutil::Desktop* desktop = new testutil::Desktop;
  static const bool set = [] {
    for (const auto& e : desktop->Env()) ::putenv(::strdup(e.c_str()));
    return true;
  }();
  (void)set;
  return desktop->why();
}

// The shell's options as the benchmarks serve the pages: the program's files, the index page with
// the script that reports the first rows painted.
ui::Options BenchOptions(const std::string& storage) {
  ui::Options o;
  o.Name = "Zorv";
  o.StorageDir = storage;
  for (const auto& f : frontend::Assets()) o.Assets.push_back({f.Path, f.Bytes});
  o.Middleware = [](ui::Handler next) {
    return [next](const ui::Request& r) {
      if (r.Path == "/bench.js") {
        return ui::Response{200, "text/javascript", {}, std::string(kBenchScript)};
      }
      ui::Response got = next(r);
      if (r.Path == "/" || r.Path == "/index.html") {
        auto at = got.Body.find("<script src=\"assets/app.js\">");
        if (at != std::string::npos) got.Body.insert(at, "<script src=\"/bench.js\"></script>\n");
      }
      return got;
    };
  };
  return o;
}

ui::Method Answer(std::string answer) {
  return [answer](const base::Context&, std::string_view) {
    return base::Result<std::string>(answer);
  };
}

// Binds the services the page's first screen asks, `list` as the downloads, and BenchService,
// whose Painted call signals painted.
void BindPage(ui::Shell& shell, std::function<std::string()> list, Painted& painted) {
  shell.Bind("DownloadsService", {{"List", [list](const base::Context&, std::string_view) {
                                     return base::Result<std::string>(list());
                                   }}});
  shell.Bind("SettingsService", {{"Get", Answer("{}")}, {"Home", Answer(R"("/home/u")")}});
  shell.Bind("SetupService", {{"Status", Answer(R"({"connected":true,"connectedBefore":true})")}});
  std::string queues = "[";
  for (const char* q : kQueues) {
    queues += std::string(queues.size() > 1 ? "," : "") + R"({"id":")" + q + R"(","name":")" + q +
              R"(","running":true})";
  }
  shell.Bind("QueuesService", {{"List", Answer(queues + "]")}, {"Countdown", Answer("null")}});
  shell.Bind("BenchService", {{"Painted", [&painted](const base::Context&, std::string_view args) {
                                 // The page's clocks: "[123.4,56,1797000000000.5]".
                                 Painted::Clocks page;
                                 (void)std::sscanf(std::string(args).c_str(), "[%lf,%lf,%lf]",
                                                   &page.painted_ms, &page.script_ms,
                                                   &page.origin_ms);  // one it lacks stays 0
                                 painted.Signal(page);
                                 return base::Result<std::string>("null");
                               }}});
}

// The main window as the program makes it.
ui::WindowOptions MainWindow() {
  ui::WindowOptions o;
  o.Name = "main";
  o.Title = "Zorv";
  o.Width = 1000;
  o.Height = 660;
  o.MinWidth = 780;
  o.MinHeight = 500;
  o.DropFiles = true;
  return o;
}

double SinceEpochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One window shell for the program, its event loop on the UI thread.
class Page {
 public:
  static Page& Get() {
    static Page* page = new Page;
    return *page;
  }
  bool Ready() const { return shell_ != nullptr; }

  // Makes the main window with `list` bound as the downloads; false when its first rows weren't
  // painted within a minute.
  bool Open(const std::string& list) {
    {
      std::lock_guard lock(mu_);
      list_ = list;
    }
    painted_.Reset();
    window_ = shell_->NewWindow(MainWindow());
    return painted_.Wait().has_value();
  }
  void Close() {
    if (window_) window_->Close();
    window_.reset();
  }
  ui::Window& window() { return *window_; }
  void Emit(std::string_view name, std::string payload) { shell_->Emit(name, std::move(payload)); }

 private:
  Page() {
    if (std::string why = StartDesktop(); !why.empty()) {
      std::fprintf(stderr, "no desktop: %s\n", why.c_str());
      return;
    }
    std::promise<bool> made;
    auto ready = made.get_future();
    (void)UiThread::Get().Run([this, &made] {
      auto shell = ui::Shell::New(BenchOptions(storage_.path()), {"zorv-bench"});
      if (!shell) {
        std::fprintf(stderr, "no window shell: %s\n", shell.error().Message().c_str());
        made.set_value(false);
        return;
      }
      shell_ = std::move(*shell);
      BindPage(
          *shell_,
          [this] {
            std::lock_guard lock(mu_);
            return list_;
          },
          painted_);
      made.set_value(true);
      // The loop runs until the program exits; nothing is left to do with how it ended.
      (void)shell_->Run();
    });
    (void)ready.get();  // on failure shell_ stays empty and Ready() says so
  }

  bench::TempDir storage_{"zorv-frontend-bench"};
  std::unique_ptr<ui::Shell> shell_;
  std::shared_ptr<ui::Window> window_;
  Painted painted_;
  std::mutex mu_;
  std::string list_;
};

// The program's start-up steps between its main window made and its event loop (cmd/zorv's run),
// in milliseconds, as the real program took them on the build machine (Release, a home with 1,000
// downloads started before, medians of four starts at load 15), taken in turn on the UI thread
// and on a thread of their own while the UI thread turns the loop (Shell::RunWhile): the log and
// the signals; the browsers, the yt-dlp copy, the feed's checker, the tools and the service; the
// updater; Attach. ZORV_BENCH_STEPS sets others ("6,273,1,110").
constexpr const char* kStartSteps = "6,273,1,110";

std::vector<int> StartSteps() {
  const char* env = std::getenv("ZORV_BENCH_STEPS");
  std::vector<int> steps;
  for (const char* p = env ? env : kStartSteps; *p;) {
    char* end = nullptr;
    long ms = std::strtol(p, &end, 10);
    if (end == p) break;
    steps.push_back(static_cast<int>(std::clamp(ms, 0L, 60000L)));
    p = *end == ',' ? end + 1 : end;
  }
  return steps;
}

// One round's clocks, in milliseconds.
struct Started {
  double from_shell = -1;   // the shell's start to the first rows painted; -1: never painted
  double from_window = -1;  // the window made to the first rows painted
  double before_page = 0;   // the window made to the page's navigation start
  Painted::Clocks page;
};

// Starts the window side once as the program does and closes it: a fresh shell with its services
// bound and the main window made at once, then the start-up steps (waits as long as the program's
// took), every other one under RunWhile when pump is set, then the event loop until the first rows
// are painted.
Started StartOnce(const std::string& list, const std::vector<int>& steps, bool pump,
                  const std::string& storage) {
  Painted painted;
  Started out;
  std::unique_ptr<ui::Shell> shell;
  std::promise<bool> made;
  auto ready = made.get_future();
  Clock::time_point t_shell, t_window;
  double window_epoch_ms = 0;
  auto loop = UiThread::Get().Run([&] {
    t_shell = Clock::now();
    auto got = ui::Shell::New(BenchOptions(storage), {"zorv-bench"});
    if (!got) {
      std::fprintf(stderr, "no window shell: %s\n", got.error().Message().c_str());
      made.set_value(false);
      return;
    }
    shell = std::move(*got);
    BindPage(
        *shell, [&list] { return list; }, painted);
    t_window = Clock::now();
    window_epoch_ms = SinceEpochMs();
    std::shared_ptr<ui::Window> window = shell->NewWindow(MainWindow());
    made.set_value(true);
    for (size_t i = 0; i < steps.size(); i++) {
      auto step = [ms = steps[i]] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
      if (pump && i % 2 == 1) {
        shell->RunWhile(step);
      } else {
        step();
      }
    }
    (void)shell->Run();  // ended by Quit below; nothing to do with how
    window.reset();
    shell.reset();
  });
  if (!ready.get()) {
    loop.wait();
    return out;
  }
  auto at = painted.Wait();
  shell->Quit();
  loop.wait();
  if (!at) return out;
  out.from_shell = std::chrono::duration<double, std::milli>(at->first - t_shell).count();
  out.from_window = std::chrono::duration<double, std::milli>(at->first - t_window).count();
  out.before_page = at->second.origin_ms - window_epoch_ms;
  out.page = at->second;
  return out;
}

void FirstPaint1000(benchmark::State& state) {
  if (std::string why = StartDesktop(); !why.empty()) {
    state.SkipWithError(("no desktop: " + why).c_str());
    return;
  }
  const char* pump_env = std::getenv("ZORV_BENCH_TURN");
  const bool pump = !pump_env || std::string_view(pump_env) != "0";
  const std::vector<int> steps = StartSteps();
  int steps_ms = 0;
  for (int ms : steps) steps_ms += ms;
  bench::TempDir storage("zorv-frontend-bench");
  const std::string list = Downloads(1000, 8);
  std::vector<double> times, from_start;
  std::printf(
      "start-up steps %d ms, loop %s during them\n"
      "| round | window made to first rows painted | shell's start to first rows painted | "
      "before the page's navigation | of which in the page | page's script run | load |\n"
      "|---|---|---|---|---|---|---|\n",
      steps_ms, pump ? "turning" : "still");
  for (auto _ : state) {
    Started r = StartOnce(list, steps, pump, storage.path());
    if (r.from_shell < 0) {
      state.SkipWithError("the page never said its rows were painted");
      return;
    }
    times.push_back(r.from_window);
    from_start.push_back(r.from_shell);
    std::printf("| %zu | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %s |\n", times.size(),
                r.from_window, r.from_shell, r.before_page, r.page.painted_ms, r.page.script_ms,
                bench::Load().c_str());
  }
  double med = bench::Median(times);
  std::printf(
      "median %.1f ms from the window made (goal: 600 ms), %.1f ms from the shell's start\n", med,
      bench::Median(from_start));
  state.counters["median_ms"] = med;
  state.counters["start_median_ms"] = bench::Median(from_start);
}
BENCHMARK(FirstPaint1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void Frames10000(benchmark::State& state) {
  Page& page = Page::Get();
  if (!page.Ready()) {
    state.SkipWithError("no window shell");
    return;
  }
  const char* env = std::getenv("ZORV_BENCH_SECONDS");
  const int seconds = env ? std::atoi(env) : 20;
  const std::string list = Downloads(10000, 8);
  for (auto _ : state) {
    if (!page.Open(list)) {
      state.SkipWithError("the page never said its rows were painted");
      return;
    }
    // Scrolled to the middle, then every frame's time recorded.
    auto started = page.window().Eval(R"JS(
      const el = document.querySelector(".scroller");
      el.scrollTop = (el.scrollHeight - el.clientHeight) / 2;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      window.benchFrames = [];
      let last = performance.now();
      const frame = (now) => {
        window.benchFrames.push(now - last);
        last = now;
        if (!window.benchStop) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      return document.querySelectorAll("[data-download]").length;)JS");
    if (!started) {
      state.SkipWithError(started.error().Message().c_str());
      return;
    }
    // The 8 running downloads (d4996 to d5003) each change 4 times a second.
    const auto t0 = Clock::now();
    const int total = seconds * 4 * 8;
    long long done[8] = {};
    for (int sent = 0; sent < total; sent++) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(sent * 1000000LL / 32));
      int k = sent % 8;
      int i = 4996 + k;
      long long speed = 1000000 + (sent * 7919LL) % 3000000;
      done[k] += speed / 4;
      char buf[384];
      std::snprintf(buf, sizeof buf,
                    R"({"id":"d%d","name":"%s %d.mp4","url":"https://media.test/v/%d",)"
                    R"("status":"downloading","queue":"%s","position":%d,"size":2000000000,)"
                    R"("done":%lld,"speed":%lld,"eta":%lld})",
                    i, "clip", i, i, kQueues[i % 5], i, done[k], speed,
                    (2000000000LL - done[k]) / speed);
      page.Emit("downloads:changed", buf);
    }
    auto figures = page.window().Eval(R"JS(
      window.benchStop = true;
      const f = window.benchFrames.slice(1).sort((a, b) => a - b);
      const at = (p) => f[Math.min(f.length - 1, Math.floor(f.length * p))];
      return [f.length, at(0.5), at(0.95), at(0.99), f[f.length - 1],
              f.filter((x) => x > 20).length, f.filter((x) => x > 50).length];)JS");
    page.Close();
    if (!figures) {
      state.SkipWithError(figures.error().Message().c_str());
      return;
    }
    std::printf(
        "rows drawn: %s; frames, median, p95, p99, worst (ms), missed a refresh, over 50 ms:\n"
        "%s over %d s at load %s\n",
        started->c_str(), figures->c_str(), seconds, bench::Load().c_str());
  }
}
BENCHMARK(Frames10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
