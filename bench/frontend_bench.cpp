// The window's page in the program's real window shell (WebKitGTK) on a private Xvfb display with
// its own D-Bus session, the page services bound as a test answers them:
//
//   FirstPaint1000   from the window made to the first rows painted, 1,000 downloads bound; a
//                    fresh window each round, five rounds, the median is the figure; beside it
//                    the page's own clock from its navigation's start: when its script had run
//                    (the shell rendered, the first loads asked) and when the rows were painted;
//                    and how long the window waited for its navigation to start (WebKit starting
//                    the page's web process), from the page's time origin on the system clock
//   Frames10000      10,000 downloads in five queues scrolled to the middle while 8 running ones
//                    change 4 times a second each (ZORV_BENCH_SECONDS, default 20): frame times
//
// The page tells when its rows are painted through a script added to its index page (same origin,
// so the page's own content policy lets it run): a frame after the first row is in the page it
// calls the bound BenchService.Painted with its clock then, the navigation's domInteractive and the
// page's time origin (milliseconds since 1970).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// The processes this one started that are still there, those that exited and wait to be reaped
// included.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Reaps every child process as it exits; those still running after a minute are ended then.
void AwaitChildren() {
  const auto end = Clock::now() + std::chrono::minutes(1);
  bool ended = false;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, ended ? 0 : WNOHANG);
    if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
    if (pid < 0) return;  // none left
    if (Clock::now() >= end) {
      for (pid_t child : Children()) ::kill(child, SIGTERM);
      ended = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One window shell for the program, its event loop on a task of its own.
class Page {
 public:
  static Page& Get() {
    if (!page_) page_ = new Page;
    return *page_;
  }
  // At the end of the program: the shell, the display and the storage folder go. WebKit's
  // processes write into the folder until they exit, so it is removed only once they have.
  static void End() { delete std::exchange(page_, nullptr); }
  ~Page() {
    Close();
    if (shell_) {
      // Quit on the UI thread; the loop's task then lets the shell go there, which releases the
      // web context and with it WebKit's processes.
      shell_->After(std::chrono::milliseconds(0), [shell = shell_.get()] { shell->Quit(); });
    }
    // The window's end is what is waited for, not its outcome.
    (void)ui_.Wait(base::Context());
    desktop_.reset();  // Xvfb and the bus: every child process left is one of WebKit's
    AwaitChildren();
    // storage_, declared before every member that runs a process, goes last.
  }
  bool Ready() const { return shell_ != nullptr; }

  // Makes the main window with `list` bound as the downloads; the seconds until its first rows
  // were painted, or -1. *page: the page's own clocks; *before_ms: from the window made to the
  // page's navigation start.
  double Open(const std::string& list, Painted::Clocks* page = nullptr,
              double* before_ms = nullptr) {
    {
      std::lock_guard lock(mu_);
      list_ = list;
    }
    painted_.Reset();
    auto t0 = Clock::now();
    const double made_ms = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ui::WindowOptions o;
    o.Name = "main";
    o.Title = "Zorv";
    o.Width = 1000;
    o.Height = 660;
    window_ = shell_->NewWindow(o);
    auto at = painted_.Wait();
    if (!at) return -1;
    if (page) *page = at->second;
    if (before_ms) *before_ms = at->second.origin_ms - made_ms;
    return std::chrono::duration<double>(at->first - t0).count();
  }
  void Close() {
    if (window_) window_->Close();
    window_.reset();
  }
  ui::Window& window() { return *window_; }
  void Emit(std::string_view name, std::string payload) { shell_->Emit(name, std::move(payload)); }

 private:
  Page() {
    for (const auto& e : desktop_->Env()) ::putenv(::strdup(e.c_str()));
    if (!desktop_->why().empty()) {
      std::fprintf(stderr, "no desktop: %s\n", desktop_->why().c_str());
      return;
    }
    std::promise<bool> made;
    auto ready = made.get_future();
    bool going = ui_.Go([this, &made] {
      ui::Options o;
      o.Name = "Zorv";
      o.StorageDir = storage_.path();
      for (const auto& f : frontend::Assets()) o.Assets.push_back({f.Path, f.Bytes});
      o.Middleware = [](ui::Handler next) {
        return [next](const ui::Request& r) {
          if (r.Path == "/bench.js") {
            return ui::Response{200, "text/javascript", {}, std::string(kBenchScript)};
          }
          ui::Response got = next(r);
          if (r.Path == "/" || r.Path == "/index.html") {
            auto at = got.Body.find("<script src=\"assets/app.js\">");
            if (at != std::string::npos)
              got.Body.insert(at, "<script src=\"/bench.js\"></script>\n");
          }
          return got;
        };
      };
      auto shell = ui::Shell::New(std::move(o), {"zorv-bench"});
      if (!shell) {
        std::fprintf(stderr, "no window shell: %s\n", shell.error().Message().c_str());
        made.set_value(false);
        return;
      }
      shell_ = std::move(*shell);
      bind();
      made.set_value(true);
      // The loop runs until End quits it; nothing is left to do with how it ended. The shell is
      // let go on this thread, the one it was made on.
      (void)shell_->Run();
      shell_.reset();
    });
    if (going) (void)ready.get();  // on failure shell_ stays empty and Ready() says so
  }

  static ui::Method Answer(std::string answer) {
    return [answer](const base::Context&, std::string_view) {
      return base::Result<std::string>(answer);
    };
  }

  void bind() {
    shell_->Bind("DownloadsService", {{"List", [this](const base::Context&, std::string_view) {
                                         std::lock_guard lock(mu_);
                                         return base::Result<std::string>(list_);
                                       }}});
    shell_->Bind("SettingsService", {{"Get", Answer("{}")}, {"Home", Answer(R"("/home/u")")}});
    shell_->Bind("SetupService",
                 {{"Status", Answer(R"({"connected":true,"connectedBefore":true})")}});
    std::string queues = "[";
    for (const char* q : kQueues) {
      queues += std::string(queues.size() > 1 ? "," : "") + R"({"id":")" + q + R"(","name":")" + q +
                R"(","running":true})";
    }
    shell_->Bind("QueuesService", {{"List", Answer(queues + "]")}, {"Countdown", Answer("null")}});
    shell_->Bind("BenchService", {{"Painted", [this](const base::Context&, std::string_view args) {
                                     // The page's clocks: "[123.4,56,1797000000000.5]".
                                     Painted::Clocks page;
                                     (void)std::sscanf(std::string(args).c_str(), "[%lf,%lf,%lf]",
                                                       &page.painted_ms, &page.script_ms,
                                                       &page.origin_ms);  // one it lacks stays 0
                                     painted_.Signal(page);
                                     return base::Result<std::string>("null");
                                   }}});
  }

  static inline Page* page_ = nullptr;
  bench::TempDir storage_{"zorv-frontend-bench"};
  std::optional<testutil::Desktop> desktop_{std::in_place};
  base::Tasks ui_{1};
  std::unique_ptr<ui::Shell> shell_;
  std::shared_ptr<ui::Window> window_;
  Painted painted_;
  std::mutex mu_;
  std::string list_;
};

void FirstPaint1000(benchmark::State& state) {
  Page& page = Page::Get();
  if (!page.Ready()) {
    state.SkipWithError("no window shell");
    return;
  }
  const std::string list = Downloads(1000, 8);
  std::vector<double> times;
  std::printf(
      "| round | window made to first rows painted | before the page's navigation | of which in "
      "the "
      "page | page's script run | load |\n"
      "|---|---|---|---|---|---|\n");
  for (auto _ : state) {
    Painted::Clocks in_page;
    double before_ms = 0;
    double took = page.Open(list, &in_page, &before_ms);
    page.Close();
    if (took < 0) {
      state.SkipWithError("the page never said its rows were painted");
      return;
    }
    times.push_back(took * 1000);
    std::printf("| %zu | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %s |\n", times.size(), took * 1000,
                before_ms, in_page.painted_ms, in_page.script_ms, bench::Load().c_str());
  }
  double med = bench::Median(times);
  std::printf("median %.1f ms (goal: 600 ms)\n", med);
  state.counters["median_ms"] = med;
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
    if (page.Open(list) < 0) {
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Page::End();
  return 0;
}
