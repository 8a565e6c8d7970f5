// The window's page services at scale, called through the same table the page's bridge uses, on
// a real back end in a throwaway home: the download list's views, a checksum copied from a large
// file, the comparison with a file already there, a long playlist's view and what of it is had,
// reading a library folder of 10,000 media files for the Tools page, and the Tools page's
// look-over, check and repair of a song saved as an M4A under an ".mp3" name; and, in the real
// window shell on a private Xvfb display, a download's arrival to its save window's form drawn.
//
// Every row prints the machine's 1-minute load beside it ("load"); the outside tool each row is
// held against runs in the same run, alternated with zorv's own path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/app.hpp"
#include "app/tray.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "catalogues/catalogues.hpp"
#include "checkup/checkup.hpp"
#include "convert/convert.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/list_file.hpp"
#include "id3/id3.hpp"
#include "look/look.hpp"
#include "media/media.hpp"
#include "platform/rename.hpp"
#include "service/service.hpp"
#include "service_home.hpp"
#include "support.hpp"
#include "toolspages/check.hpp"
#include "toolspages/dupes.hpp"
#include "toolspages/look.hpp"
#include "toolspages/toolspages.hpp"
// Last: X11's headers define names (Status, Bool, None) that the code below uses.
#include "testutil/desktop.hpp"
#undef Status
#undef Bool
#undef None

namespace zorv::app {
namespace {

using toolspages::CheckDone;
using toolspages::DupesDone;
using toolspages::LookDone;
using toolspages::LookProgress;
using toolspages::TagsLookUp;
using toolspages::ToolsSeam;
using toolspages::ToolsService;

class NoWindow final : public ui::Window {
 public:
  explicit NoWindow(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  void Restore() override {}
  void SetAlwaysOnTop(bool) override {}
  void Flash() override {}
  void RequestClose() override { closed_ = true; }
  void Close() override { closed_ = true; }
  void SetZoom(double) override {}
  void SetBackground(ui::Color) override {}
  void SetTitle(const std::string&) override {}
  bool Visible() override { return false; }
  bool Minimised() override { return false; }
  bool Focused() override { return false; }
  bool OnTop() override { return false; }
  double Zoom() override { return 1; }
  ui::Color Background() override { return {}; }
  bool Closed() const override { return closed_; }
  void OnClosing(std::function<bool()>) override {}
  void OnClosed(std::function<void()>) override {}
  void OnDrop(std::function<void(const ui::Drop&)>) override {}
  base::Result<std::string> Eval(std::string_view) override {
    return std::unexpected(base::New("no page here"));
  }
  base::Result<ui::Image> Screenshot() override {
    return std::unexpected(base::New("no page here"));
  }

 private:
  std::string name_;
  std::atomic<bool> closed_{false};
};

// The CPU time the calling thread has used, in nanoseconds.
int64_t ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One page event as the shell received it: which thread sent it, and the CPU time that thread
// used since it sent its previous event (-1 for its first).
struct Sent {
  std::thread::id thread;
  std::string name;
  int64_t cpu_ns = -1;
  std::chrono::steady_clock::time_point at;
};

// A shell that shows nothing: the bound tables, the events in order, the clipboard, and what
// each event cost the thread that sent it.
class BenchShell final : public ui::Shell {
 public:
  explicit BenchShell(std::function<void()> on_started) : on_started_(std::move(on_started)) {}
  ~BenchShell() override { Wait(); }
  bool Remote() const override { return false; }
  void Bind(const std::string& service, std::map<std::string, ui::Method> methods) override {
    std::lock_guard lock(mu_);
    bound_[service] = std::move(methods);
  }
  void Emit(std::string_view name, std::string payload) override {
    // The shell's own bookkeeping is left out of the sending thread's next figure.
    thread_local int64_t last = -1;
    const int64_t now = ThreadCPU();
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::this_thread::get_id(), std::string(name), last < 0 ? -1 : now - last,
                       std::chrono::steady_clock::now()});
      events_.emplace_back(std::string(name), std::move(payload));
      cv_.notify_all();
    }
    last = ThreadCPU();
  }
  std::shared_ptr<ui::Window> NewWindow(const ui::WindowOptions& options) override {
    return std::make_shared<NoWindow>(options.Name);
  }
  std::vector<std::shared_ptr<ui::Window>> Windows() override { return {}; }
  void OnUI(const std::function<void()>& fn) override { fn(); }
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    tasks_.Go([this, delay, fn = std::move(fn)] {
      if (base::Sleep(tasks_.Context(), delay)) fn();
    });
  }
  void Go(std::function<void()> fn) override { tasks_.Go(std::move(fn)); }
  // Ends a debounce still waiting (After) and joins every task, as the window's shell does.
  void Wait() override {
    tasks_.Cancel();
    tasks_.Close();
    tasks_.Wait(base::Context::Background());  // waits without a limit
  }
  base::Error Run() override { return {}; }
  void Quit() override {}
  base::Error OpenURL(const std::string&) override { return {}; }
  std::vector<std::string> OpenFiles(const std::string&, const std::vector<ui::Filter>&) override {
    return {};
  }
  std::string ChooseFolder(const std::string&, const std::string&, bool) override { return ""; }
  std::string ClipboardText() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  base::Error SetClipboardText(const std::string& text) override {
    std::lock_guard lock(mu_);
    clipboard_ = text;
    return {};
  }

  base::Result<std::string> Call(const std::string& service, const std::string& method,
                                 std::string_view args) {
    ui::Method m;
    {
      std::lock_guard lock(mu_);
      auto s = bound_.find(service);
      if (s == bound_.end() || !s->second.contains(method)) {
        return std::unexpected(base::New("no such method"));
      }
      m = s->second.at(method);
    }
    return m(base::Context::Background(), args);
  }
  // The application's event loop "started": the follower and the sweep begin.
  void Started() {
    if (on_started_) on_started_();
  }
  // Every event so far with its cost.
  std::vector<Sent> SentSoFar() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until n events named `name` came in all.
  void WaitSent(const std::string& name, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return size_t(std::count_if(sent_.begin(), sent_.end(),
                                  [&](const Sent& s) { return s.name == name; })) >= n;
    });
  }
  // Takes the events so far, waiting until one named in `names` came.
  std::vector<std::pair<std::string, std::string>> UntilAny(const std::vector<std::string>& names) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) {
        return std::find(names.begin(), names.end(), e.first) != names.end();
      });
    });
    std::vector<std::pair<std::string, std::string>> out(events_.begin(), events_.end());
    events_.clear();
    return out;
  }
  // Takes the events so far, waiting until one named `name` came.
  std::vector<std::pair<std::string, std::string>> Until(const std::string& name) {
    return UntilAny({name});
  }

 private:
  base::Tasks tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::map<std::string, ui::Method>> bound_;
  std::deque<std::pair<std::string, std::string>> events_;
  std::vector<Sent> sent_;
  std::string clipboard_;
  std::function<void()> on_started_;
};

// The window application with a real back end in a throwaway home; `before` fills the home
// before the service starts (a list file, say); `tune` changes the application's options.
class Back {
 public:
  explicit Back(const std::function<void(const bench::TempDir&)>& before = nullptr,
                const std::function<void(Options&)>& tune = nullptr,
                const std::string& ffprobe = "ffprobe")
      : home_("zorv-app-bench") {
    Options o;
    o.ID = "";
    o.NewShell = [this](
                     ui::Options uo,
                     const std::vector<std::string>&) -> base::Result<std::unique_ptr<ui::Shell>> {
      auto s = std::make_unique<BenchShell>(uo.OnStarted);
      shell_ = s.get();
      return std::unique_ptr<ui::Shell>(std::move(s));
    };
    o.Notifier = [] { return std::unique_ptr<ui::Notifier>(); };
    o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
      return std::unexpected(base::New("no tray here"));
    };
    if (tune) tune(o);
    auto made = App::New({}, true, o);
    if (!made) {
      std::fprintf(stderr, "the window application didn't start: %s\n",
                   made.error().Message().c_str());
      std::exit(1);
    }
    app_ = *made;
    if (before) before(home_);

    auto svc = ::zorv::service::Service::Start(bench::HomeOptions(home_, ffprobe));
    if (!svc) {
      std::fprintf(stderr, "the service didn't start: %s\n", svc.error().Message().c_str());
      std::exit(1);
    }
    svc_ = *svc;
    if (auto updated = svc_->Settings().Update([](config::Config& c) { c.Ask = false; });
        !updated) {
      std::fprintf(stderr, "settings: %s\n", updated.error().Message().c_str());
    }
    app_->Attach(svc_);
  }
  ~Back() {
    svc_->Window().SetWindow(nullptr);
    app_.reset();
    svc_->Close(base::Context::Background());
  }

  // A call's answer; a failed call ends the benchmark with its error.
  std::string Call(benchmark::State& state, const std::string& service, const std::string& method,
                   std::string_view args) {
    auto r = shell_->Call(service, method, args);
    if (!r) {
      state.SkipWithError((method + ": " + r.error().Message()).c_str());
      return "";
    }
    return *r;
  }

  const bench::TempDir& home() const { return home_; }
  BenchShell& shell() { return *shell_; }
  App& app() { return *app_; }
  ::zorv::service::Service& svc() { return *svc_; }

 private:
  bench::TempDir home_;
  BenchShell* shell_ = nullptr;
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

std::string Quoted(const std::string& s) { return base::json::Marshal(s); }

// The q-quantile of the values (0.5: the median).
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

// A download list like a long-used program's: `n` downloads, nine in ten finished with their
// file on disk, the rest paused; `shape` changes each of them (its status, say) before its file is
// made; `extra` adds more records.
void WriteList(const bench::TempDir& home, int n, const std::vector<engine::Download>& extra = {},
               const std::function<void(engine::Download&, int)>& shape = nullptr) {
  const std::string dir = home / "Downloads/Videos";
  bench::fs::create_directories(dir);
  bench::fs::create_directories(home / "data");
  std::vector<engine::Download> list;
  list.reserve(size_t(n) + extra.size());
  for (int i = 0; i < n; i++) {
    engine::Download d;
    char id[16];
    std::snprintf(id, sizeof id, "%012x", i);
    d.ID = id;
    d.URL = "https://media.example.test/watch?v=" + std::to_string(i);
    d.Page = "https://www.example.test/watch?v=" + std::to_string(i);
    d.Title = "A fairly ordinary video title number " + std::to_string(i);
    d.Kind = i % 3 ? "stream" : "http";
    d.Directory = dir;
    d.Path = dir + "/" + d.Title + ".mp4";
    d.Queue = "main";
    d.Position = i + 1;
    d.Status = i % 10 ? "done" : "paused";
    d.Size = 123456789;
    d.Resumable = true;
    d.Created = base::Time::FromUnix(1700000000 + i);
    if (shape) shape(d, i);
    d.Done = d.Status == "done" ? d.Size : 1234;
    if (d.Status == "done") {
      d.Finished = base::Time::FromUnix(1700000100 + i);
      std::ofstream(d.Path) << "x";
    }
    list.push_back(std::move(d));
  }
  list.insert(list.end(), extra.begin(), extra.end());
  if (auto err = engine::NewListFile(home / "data/list.json")->Save(list)) {
    std::fprintf(stderr, "the list: %s\n", err.Message().c_str());
    std::exit(1);
  }
}

// List of 10,000 downloads through the table: the views and their JSON.
void BM_List10000(benchmark::State& state) {
  Back back([](const bench::TempDir& home) { WriteList(home, 10000); });
  size_t bytes = 0;
  for (auto _ : state) bytes = back.Call(state, "DownloadsService", "List", "[]").size();
  state.counters["json_MiB"] = double(bytes) / (1 << 20);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// CopyChecksum of a 2 GiB finished file that was never checked, against `sha256sum` of the same
// file, alternated, median of 3 each. The page cache is warm for both (the file was just written).
void BM_CopyChecksum2GiB(benchmark::State& state) {
  constexpr int64_t kSize = int64_t{2} << 30;
  engine::Download big;
  Back back([&](const bench::TempDir& home) {
    const std::string file = home / "big.bin";
    {
      std::ofstream out(file, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (int64_t at = 0; at < kSize; at += int64_t(chunk.size())) {
        std::snprintf(chunk.data(), chunk.size(), "%016llx", static_cast<unsigned long long>(at));
        out.write(chunk.data(), std::streamsize(chunk.size()));
      }
    }
    big.ID = "b16b16b16b16";
    big.URL = "https://files.example.test/big.bin";
    big.Title = "big.bin";
    big.Kind = "http";
    big.Directory = home.path();
    big.Path = file;
    big.Queue = "main";
    big.Position = 1;
    big.Status = "done";
    big.Size = big.Done = kSize;
    big.Created = big.Finished = base::Time::FromUnix(1700000000);
    WriteList(home, 0, {big});
  });
  const std::string want = bench::HashFile(big.Path);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 3; round++) {
      auto start = std::chrono::steady_clock::now();
      std::string got =
          back.Call(state, "DownloadsService", "CopyChecksum", "[" + Quoted(big.ID) + "]");
      ours.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (got != Quoted(want)) state.SkipWithError("the checksum differs");
      auto m = bench::Run({"sha256sum", big.Path});
      if (!m.ok) state.SkipWithError("sha256sum failed");
      theirs.push_back(m.seconds);
    }
  }
  state.counters["zorv_s"] = Median(ours);
  state.counters["sha256sum_s"] = Median(theirs);
  state.counters["ratio"] = Median(ours) / Median(theirs);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_CopyChecksum2GiB)->Iterations(1)->Unit(benchmark::kSecond);

// Compare of a waiting download with the video already there, against `ffmpeg -hide_banner -i`
// of the same file, alternated, median of 9 each.
void BM_Compare(benchmark::State& state) {
  std::string there;
  Back back([&](const bench::TempDir& home) {
    there = home / "Film.mp4";
    auto made = bench::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset",
                            "ultrafast", "-c:a", "aac", "-shortest", there});
    if (!made.ok) {
      std::fprintf(stderr, "ffmpeg couldn't make the video\n");
      std::exit(1);
    }
    engine::Download d;
    d.ID = "c0c0c0c0c0c0";
    d.URL = "https://files.example.test/Film.mp4";
    d.Title = "Film";
    d.Kind = "http";
    d.Directory = home.path();
    d.Path = there;
    d.There = there;
    d.Queue = "main";
    d.Position = 1;
    d.Status = "paused";
    d.Size = 50 << 20;
    d.Created = base::Time::FromUnix(1700000000);
    WriteList(home, 0, {d});
  });
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 9; round++) {
      auto start = std::chrono::steady_clock::now();
      back.Call(state, "DownloadsService", "Compare", R"(["c0c0c0c0c0c0"])");
      ours.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // ffmpeg without an output ends with status 1 after describing the input.
      auto start2 = std::chrono::steady_clock::now();
      pid_t pid = bench::Spawn({"ffmpeg", "-hide_banner", "-i", there});
      int status = 0;
      ::waitpid(pid, &status, 0);
      theirs.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start2).count());
    }
  }
  state.counters["zorv_ms"] = Median(ours) * 1e3;
  state.counters["ffmpeg_ms"] = Median(theirs) * 1e3;
  state.counters["over_ms"] = (Median(ours) - Median(theirs)) * 1e3;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Compare)->Iterations(1)->Unit(benchmark::kMillisecond);

// A podcast feed of `n` episodes, newest first.
std::string Podcast(int n) {
  std::string items;
  for (int i = n; i >= 1; i--) {
    items += "<item><title>Episode " + std::to_string(i) + "</title><guid>ep-" + std::to_string(i) +
             "</guid><enclosure url=\"http://127.0.0.1:9/ep" + std::to_string(i) +
             ".mp3\" type=\"audio/mpeg\" length=\"1\"/></item>\n";
  }
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Talk</title>" + items +
         "</channel></rss>";
}

// Reads a feed of `n` episodes served by nginx into the service's kept lists; the list's id.
std::string KeepList(benchmark::State& state, Back& back, bench::Nginx& web, const std::string& www,
                     int n) {
  const std::string name = "talk" + std::to_string(n) + ".rss";
  std::ofstream(www + "/" + name) << Podcast(n);
  auto list = back.svc().Playlists().ListPlaylist(base::Context::Background(),
                                                  playlist::Request{.URL = web.URL("/" + name)});
  if (!list) {
    state.SkipWithError(("the feed: " + list.error().Message()).c_str());
    return "";
  }
  return list->ID;
}

// PlaylistsService.Get of a kept list of 1,000 entries (the view and its JSON; every lister keeps
// at most 1,000 entries of a list, so no kept list is longer), and Have of that list against a
// folder of 5,000 files.
void BM_Playlists(benchmark::State& state) {
  bench::TempDir web_dir("zorv-app-bench-web");
  bench::Nginx web;
  if (!web.Start(web_dir.path())) {
    state.SkipWithError("nginx didn't start");
    return;
  }
  Back back;
  const std::string www = web_dir / "www";
  const std::string list = KeepList(state, back, web, www, 1000);
  const std::string folder = back.home() / "Talk";
  bench::fs::create_directories(folder);
  for (int i = 1; i <= 5000; i++) {
    std::ofstream(folder + "/Episode " + std::to_string(i * 2) + ".mp3") << "x";
  }
  std::vector<double> get, have;
  size_t get_bytes = 0, entries = 0;
  for (auto _ : state) {
    for (int round = 0; round < 9; round++) {
      auto start = std::chrono::steady_clock::now();
      const std::string got = back.Call(state, "PlaylistsService", "Get", "[" + Quoted(list) + "]");
      get_bytes = got.size();
      entries = 0;
      for (size_t at = got.find("Episode "); at != std::string::npos;
           at = got.find("Episode ", at + 1)) {
        entries++;
      }
      get.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      start = std::chrono::steady_clock::now();
      back.Call(state, "PlaylistsService", "Have",
                "[" + Quoted(list) + ",\"published\"," + Quoted(folder) + ",\"\"]");
      have.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["get1000_ms"] = Median(get) * 1e3;
  state.counters["get_entries"] = double(entries);
  state.counters["get_json_KiB"] = double(get_bytes) / 1024;
  state.counters["have1000_ms"] = Median(have) * 1e3;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Playlists)->Iterations(1)->Unit(benchmark::kMillisecond);

// ffprobe with the prober's arguments over the files, `wide` at a time; wall seconds.
double ProbeLoop(const std::vector<std::string>& files, int wide) {
  auto start = std::chrono::steady_clock::now();
  size_t next = 0;
  std::vector<pid_t> running;
  while (next < files.size() || !running.empty()) {
    while (next < files.size() && int(running.size()) < wide) {
      running.push_back(bench::Spawn(bench::FFprobeArgs(files[next++])));
    }
    int status = 0;
    pid_t done = ::wait(&status);
    running.erase(std::remove(running.begin(), running.end(), done), running.end());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two folders of `per_folder` media files from three ffmpeg clips (a song in MP3 and in M4A, a
// video), linked under many names (or copied: `copies`); every file's path. The clips are left in
// media/clips.
std::vector<std::string> MediaFolders(benchmark::State& state, const bench::TempDir& media,
                                      int per_folder, std::vector<std::string>* dirs,
                                      bool copies = false) {
  const std::string clips = media / "clips";
  bench::fs::create_directories(clips);
  const std::vector<std::vector<std::string>> makes = {
      {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame",
       clips + "/song.mp3"},
      {"-f", "lavfi", "-i", "sine=frequency=660:duration=3", "-c:a", "aac", clips + "/song.m4a"},
      {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
       "sine=frequency=550:duration=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
       "-shortest", clips + "/video.mp4"}};
  std::vector<std::string> sources;
  for (const auto& args : makes) {
    std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (!bench::Run(cmd).ok) {
      state.SkipWithError("ffmpeg couldn't make the clips");
      return {};
    }
    sources.push_back(args.back());
  }
  *dirs = {media / "one", media / "two"};
  std::vector<std::string> all;
  for (const auto& dir : *dirs) {
    bench::fs::create_directories(dir);
    for (int i = 0; i < per_folder; i++) {
      const std::string& src = sources[size_t(i) % sources.size()];
      const std::string file =
          dir + "/file " + std::to_string(i) + bench::fs::path(src).extension().string();
      if (copies) {
        bench::fs::copy_file(src, file);
      } else {
        bench::fs::create_hard_link(src, file);
      }
      all.push_back(file);
    }
  }
  return all;
}

// An ffprobe stand-in answering for MediaFolders' files with the real answers for its three clips,
// recorded once; empty (the benchmark skipped) when ffprobe can't read them.
std::string ClipsStandIn(benchmark::State& state, const bench::TempDir& media) {
  const std::string answers = media / "answers";
  bench::fs::create_directories(answers);
  for (const std::string clip : {"song.mp3", "song.m4a", "video.mp4"}) {
    if (!bench::RecordProbe(media / ("clips/" + clip), answers)) {
      state.SkipWithError("ffprobe couldn't read the clips");
      return "";
    }
  }
  return bench::StandInFFprobe(answers);
}

// The Tools page's Read of one folder until "folder:done": wall seconds; *progress is the
// number of "folder:progress" events it sent.
double ReadOnce(benchmark::State& state, Back& back, const std::string& dir, int* progress) {
  auto start = std::chrono::steady_clock::now();
  back.Call(state, "ToolsService", "Read", R"([{"dir":)" + Quoted(dir) + R"(,"deep":false}])");
  auto events = back.shell().Until("folder:done");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *progress = int(std::count_if(events.begin(), events.end(),
                                [](const auto& e) { return e.first == "folder:progress"; }));
  for (const auto& e : events) {
    if (e.first == "folder:done" && e.second.find(R"("error":"")") == std::string::npos) {
      state.SkipWithError(("the read failed: " + e.second.substr(0, 200)).c_str());
    }
  }
  return s;
}

// The Tools page's Read of two folders of media files with the real ffprobe: cold (a new back
// end, so the prober knows none of them) against ffprobe with the prober's arguments looped four
// at a time over the same files, two rounds in alternating order, and ffprobe one at a time over
// a quarter of them once. A real ffprobe takes about half a second to start on the shared
// machine, so 10,000 files would take half an hour a pass: the folders here are smaller and the
// figures are per file; the full size is ReadFolderUnchanged10000's.
void BM_ReadFolder(benchmark::State& state) {
  bench::TempDir media("zorv-app-bench-media");
  std::vector<std::string> dirs;
  const std::vector<std::string> all = MediaFolders(state, media, int(state.range(0)), &dirs);
  if (all.empty()) return;
  const std::vector<std::string> quarter(all.begin(), all.begin() + long(all.size() / 4));

  std::vector<double> cold, four;
  double one = 0;
  int progress = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      auto ours = [&] {
        Back back;
        double c = 0;
        for (const auto& dir : dirs) c += ReadOnce(state, back, dir, &progress);
        cold.push_back(c);
      };
      if (round == 0) ours();
      four.push_back(ProbeLoop(all, 4));
      if (round == 1) ours();
    }
    one = ProbeLoop(quarter, 1);
  }
  const double n = double(all.size());
  state.counters["files"] = n;
  state.counters["cold_ms_per_file"] = Median(cold) * 1e3 / n;
  state.counters["ffprobe4_ms_per_file"] = Median(four) * 1e3 / n;
  state.counters["ffprobe1_ms_per_file"] = one * 1e3 / double(quarter.size());
  state.counters["cold_ratio4"] = Median(cold) / Median(four);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_ReadFolder)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

// The Tools page's Read of two folders of 5,000 media files (a scan's most), the prober's cache
// filled through an ffprobe stand-in that answers with the real ffprobe's recorded answer for each
// clip: cold (zorv's own cost beside the stand-in's starts), then unchanged, median of 3 reads of
// each folder, no ffprobe run. Progress events per folder are counted beside.
void BM_ReadFolderUnchanged10000(benchmark::State& state) {
  bench::TempDir media("zorv-app-bench-media");
  std::vector<std::string> dirs;
  if (MediaFolders(state, media, 5000, &dirs).empty()) return;
  const std::string ffprobe = ClipsStandIn(state, media);
  if (ffprobe.empty()) return;

  std::vector<double> unchanged;
  double cold = 0;
  int progress = 0, progress_most = 0;
  for (auto _ : state) {
    Back back(nullptr, nullptr, ffprobe);
    for (const auto& dir : dirs) {
      cold += ReadOnce(state, back, dir, &progress);
      progress_most = std::max(progress_most, progress);
    }
    for (int round = 0; round < 3; round++) {
      for (const auto& dir : dirs) {
        unchanged.push_back(ReadOnce(state, back, dir, &progress));
        progress_most = std::max(progress_most, progress);
      }
    }
  }
  state.counters["cold_standin_s"] = cold;
  state.counters["unchanged_s_per_folder"] = Median(unchanged);
  state.counters["progress_per_folder"] = progress_most;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_ReadFolderUnchanged10000)->Iterations(1)->Unit(benchmark::kSecond);

// The Tools page's duplicate search ("file" mode) over two folders of 10,000 media files each,
// through the table until "dupes:done": once cold with the replaying ffprobe stand-in (filling
// the prober's cache), then three times with the cache warm. The files are copies of three short
// clips (a song in MP3 and in M4A, a video), so the search ends with three groups of about 6,667
// copies, every one of them read whole.
void BM_FindDupes20000(benchmark::State& state) {
  bench::TempDir media("zorv-app-bench-media");
  std::vector<std::string> dirs;
  // Copies, not links, so that every file counts.
  if (MediaFolders(state, media, 10000, &dirs, true).empty()) return;
  const std::string ffprobe = ClipsStandIn(state, media);
  if (ffprobe.empty()) return;
  const std::string request =
      R"([{"dirs":[)" + Quoted(dirs[0]) + "," + Quoted(dirs[1]) + R"(],"files":[],"mode":"file"}])";
  auto once = [&](Back& back) {
    auto start = std::chrono::steady_clock::now();
    back.Call(state, "ToolsService", "FindDupes", request);
    for (const auto& e : back.shell().Until("dupes:done")) {
      if (e.first == "dupes:done" && e.second.find(R"("error":"")") == std::string::npos) {
        state.SkipWithError(("the search failed: " + e.second.substr(0, 200)).c_str());
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> warm;
  double cold = 0;
  for (auto _ : state) {
    Back back(nullptr, nullptr, ffprobe);
    cold = once(back);
    for (int round = 0; round < 3; round++) warm.push_back(once(back));
  }
  state.counters["files"] = 20000;
  state.counters["cold_standin_s"] = cold;
  state.counters["warm_s"] = Median(warm);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_FindDupes20000)->Iterations(1)->Unit(benchmark::kSecond);

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Groups in jdupes' output: blocks of paths, a blank line after each.
int JdupesGroups(const std::string& out) {
  std::istringstream lines(out);
  int groups = 0, paths = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) {
      paths++;
    } else if (paths > 0) {
      groups++;
      paths = 0;
    }
  }
  return groups + (paths > 0 ? 1 : 0);
}

// The Tools page's byte search ("file" mode) on a new folder of 2,000 media files with the real
// ffprobe and the prober's cache empty (a new back end each round), until "dupes:done", against
// jdupes -q -r on the same folder, alternating, five rounds; then the same search again on the
// same back end (the folder read). The files are the three clips, each with padding of its own
// length after it so that every file has a size of its own, and 50 of them copied once more
// under another name: 50 groups for each tool, checked every round. Beside it, once: ffprobe
// four at a time over 100 of the files, the cost per file of the search before it probed only
// the copies it found (it probed all 2,000 first).
void BM_FindDupesNew2000(benchmark::State& state) {
  bench::TempDir media("zorv-app-bench-media");
  std::vector<std::string> dirs;
  std::vector<std::string> all = MediaFolders(state, media, 975, &dirs, true);
  if (all.empty()) return;
  for (size_t i = 0; i < all.size(); i++) {
    std::ofstream(all[i], std::ios::app) << std::string(i + 1, '\0');
  }
  for (size_t i = 0; i < 50; i++) {
    bench::fs::path from(all[i * 37]);
    bench::fs::copy_file(
        from, from.parent_path() / ("again " + std::to_string(i) + from.extension().string()));
  }
  bench::Run({"sync"});
  const std::string request =
      R"([{"dirs":[)" + Quoted(dirs[0]) + "," + Quoted(dirs[1]) + R"(],"files":[],"mode":"file"}])";
  auto search = [&](Back& back) {
    auto start = std::chrono::steady_clock::now();
    back.Call(state, "ToolsService", "FindDupes", request);
    for (const auto& e : back.shell().Until("dupes:done")) {
      if (e.first != "dupes:done") continue;
      DupesDone done;
      if (base::json::Unmarshal(e.second, &done) || !done.Error.empty() || !done.Groups ||
          done.Groups->size() != 50) {
        state.SkipWithError(("the search found other groups: " + e.second.substr(0, 200)).c_str());
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const std::string out = media / "jdupes.out";
  std::vector<double> cold, warm, jdupes;
  std::vector<std::string> loads;
  for (auto _ : state) {
    for (int round = 0; round < 5; round++) {
      auto ours = [&] {
        Back back;
        cold.push_back(search(back));
        warm.push_back(search(back));
      };
      auto theirs = [&] {
        bench::Measured m = bench::Run(
            {"jdupes", "-q", "-r", dirs[0], dirs[1]}, [] { return true; }, out);
        if (!m.ok || JdupesGroups(ReadText(out)) != 50) {
          state.SkipWithError("jdupes found other groups");
        }
        jdupes.push_back(m.seconds);
      };
      if (round % 2 == 0) {
        ours();
        theirs();
      } else {
        theirs();
        ours();
      }
      loads.push_back(bench::Load());
    }
  }
  const std::vector<std::string> hundred(all.begin(), all.begin() + 100);
  const double probe4 = ProbeLoop(hundred, 4) / 100;
  state.counters["files"] = double(all.size() + 50);
  state.counters["cold_s"] = Median(cold);
  state.counters["warm_s"] = Median(warm);
  state.counters["jdupes_s"] = Median(jdupes);
  state.counters["warm_vs_jdupes"] = Median(warm) / Median(jdupes);
  state.counters["ffprobe4_ms_per_file"] = probe4 * 1e3;
  state.counters["all_probed_est_s"] = probe4 * double(all.size() + 50);
  std::string label = "load";
  for (const auto& l : loads) label += " " + l;
  state.SetLabel(label);
}
BENCHMARK(BM_FindDupesNew2000)->Iterations(1)->Unit(benchmark::kSecond);

// The loopback catalogues of the tests in a process of their own, so that the CPU time of this
// process is zorv's alone: the child serves until the parent's end of the pipe closes.
class CataloguesProcess {
 public:
  // Serves the songs k = 0 … n-1, "Song <token>" by "Band <token>", on Deezer.
  CataloguesProcess(int n, int64_t length_ms) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      catalogues::Server fake;
      for (int k = 0; k < n; k++) {
        fake.Add({.title = "Song " + Token(k),
                  .artist = "Band " + Token(k),
                  .album = "Album " + Token(k),
                  .length_ms = length_ms,
                  .track = 1,
                  .date = "2001-02-03",
                  .genre = "Pop",
                  .deezer_id = k + 1,
                  .deezer_album = k + 100001,
                  .contributors = {{"Band " + Token(k), "Main"}},
                  .album_date = "2001-02-03"});
      }
      const std::string bases = fake.DeezerBase() + "\n" + fake.ITunesAddress() + "\n" +
                                fake.MusicBrainzBase() + "\n" + fake.CoverArtBase() + "\n";
      // The pipe is the parent's: a short write shows as a failed run.
      (void)!::write(up[1], bases.data(), bases.size());
      ::close(up[1]);
      char c;
      // The pipe is the parent's: a short write shows as a failed run.
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    done_ = down[1];
    std::string text;
    char buf[512];
    for (ssize_t got; (got = ::read(up[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(got));
    ::close(up[0]);
    std::istringstream lines(text);
    std::getline(lines, deezer);
    std::getline(lines, itunes);
    std::getline(lines, music_brainz);
    std::getline(lines, cover_art);
  }
  ~CataloguesProcess() {
    if (done_ >= 0) ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // A name of three letters for song k, so that no search word of one song is part of another's.
  static std::string Token(int k) {
    std::string t;
    for (int i = 0; i < 3; i++, k /= 26) t += static_cast<char>('a' + k % 26);
    return t;
  }

  std::string deezer, itunes, music_brainz, cover_art;

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

// A page event sink that waits for an event by name.
class Sink {
 public:
  void operator()(std::string_view name, std::string) {
    std::lock_guard lock(mu_);
    counts_[std::string(name)]++;
    cv_.notify_all();
  }
  // Waits until `name` came `n` times in all.
  void Until(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return counts_[name] >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

double OwnCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench::Seconds(usage.ru_utime) + bench::Seconds(usage.ru_stime);
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
double StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// The Tools page's "tags" job (MatchTags through the page's table, headless, on a real service)
// over MP3s made from one ffmpeg clip with distinct tags, each song in the loopback catalogues (in
// a process of their own), the finder's spacing zeroed: wall against ffprobe with the prober's
// arguments three at a time over the same files, one round each way; this process's own CPU
// (ffprobe and the catalogues excluded) per song; its peak resident memory above its start; and
// a second job over the same files, answered from the tag store. The songs are fewer than the
// 1,000 asked, for the reason ReadFolder's folders are smaller: each ffprobe takes about half a
// second to start on the shared machine.
void BM_TagsJob(benchmark::State& state) {
  const int n = int(state.range(0));
  CataloguesProcess fakes(n, 3000);
  if (fakes.deezer.empty()) {
    state.SkipWithError("the catalogues didn't start");
    return;
  }
  bench::TempDir media("zorv-app-bench-tags");
  const std::string clip = media / "clip.mp3";
  if (!bench::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-write_xing", "0",
                   "-id3v2_version", "0", clip})
           .ok) {
    state.SkipWithError("ffmpeg couldn't make the clip");
    return;
  }
  std::ifstream in(clip, std::ios::binary);
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string songs = media / "songs";
  bench::fs::create_directories(songs);
  std::vector<std::string> files;
  for (int k = 0; k < n; k++) {
    const std::string token = CataloguesProcess::Token(k);
    id3::Tag tag;
    tag.SetText("TIT2", "Song " + token);
    tag.SetText("TPE1", "Band " + token);
    auto bytes = tag.Bytes();
    if (!bytes) {
      state.SkipWithError(bytes.error().Message().c_str());
      return;
    }
    files.push_back(songs + "/Band " + token + " - Song " + token + ".mp3");
    std::ofstream(files.back(), std::ios::binary) << *bytes << audio;
  }
  const std::string args = base::json::Marshal(std::vector<TagsLookUp>{{files, false}});

  double wall = 0, cpu = 0, peak_mib = 0, again = 0, theirs = 0;
  int again_kept = 0;
  for (auto _ : state) {
    Back back;
    Sink sink;
    ToolsSeam seam;
    seam.service = [&]() -> base::Result<std::shared_ptr<::zorv::service::Service>> {
      return std::shared_ptr<::zorv::service::Service>(&back.svc(), [](auto*) {});
    };
    seam.emit = [&](std::string_view name, std::string payload) { sink(name, std::move(payload)); };
    seam.log = base::Logger();
    seam.Deezer = fakes.deezer;
    seam.ITunes = fakes.itunes;
    seam.MusicBrainz = fakes.music_brainz;
    seam.CoverArt = fakes.cover_art;
    retag::Pacing pacing;
    pacing.apple = pacing.apple_rest = pacing.deezer = pacing.deezer_rest = {};
    pacing.music_brainz = pacing.music_brainz_rest = {};
    seam.TagPacing = pacing;
    ToolsService tools(std::move(seam));
    auto table = tools.methods();
    auto call = [&] {
      if (auto r = table.at("MatchTags")(base::Context::Background(), args); !r) {
        state.SkipWithError(("MatchTags: " + r.error().Message()).c_str());
      }
    };

    // Resident memory's peak starts again from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start_kib = StatusKiB("VmRSS");
    const double cpu_start = OwnCPU();
    auto start = std::chrono::steady_clock::now();
    call();
    sink.Until("tags:done", 1);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = OwnCPU() - cpu_start;
    peak_mib = (StatusKiB("VmHWM") - start_kib) / 1024;

    theirs = ProbeLoop(files, 3);

    const int matched = sink.Count("tags:match");
    start = std::chrono::steady_clock::now();
    call();
    sink.Until("tags:done", 2);
    again = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    again_kept = sink.Count("tags:match") - matched;
    if (matched != n || again_kept != n) state.SkipWithError("not every song was matched");
    (void)tools.close(base::Context::Background());  // both jobs ended with "tags:done"
  }
  state.counters["songs"] = n;
  state.counters["zorv_s"] = wall;
  state.counters["ffprobe3_s"] = theirs;
  state.counters["ratio"] = wall / theirs;
  state.counters["own_cpu_ms_per_song"] = cpu * 1e3 / n;
  state.counters["peak_MiB_above_start"] = peak_mib;
  state.counters["again_s"] = again;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_TagsJob)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

// A tray icon that shows nothing.
class NoTray final : public ui::Tray {
 public:
  void SetIcon(std::string) override {}
  void SetTooltip(const std::string&) override {}
  void SetMenu(std::vector<ui::MenuItem>) override {}
  void OnClick(std::function<void()>) override {}
};

// `n` listed downloads as the follower finds them at start: half finished with their file on
// disk, half paused, each with a thumbnail address and its picture already in the art folder.
void WriteFollowedList(const bench::TempDir& home, int n) {
  const std::string pictures = home / "data/art";
  bench::fs::create_directories(pictures);
  WriteList(home, n, {}, [&](engine::Download& d, int i) {
    d.Kind = "http";
    d.Status = i % 2 ? "done" : "paused";
    d.Thumb = "https://img.example.test/" + d.ID + ".jpg";
    std::ofstream(pictures + "/" + d.ID + ".jpg") << "\xff\xd8\xff\xe0picture";
  });
}

// The engine-event follower over 10,000 listed downloads while 8 real downloads run for 60 s
// from a loopback nginx held to 1 MiB/s each (so that they outlast the run), each one's progress
// (the HTTP runner's, every 500 ms) sent on by the engine as an "updated". Per event, the follower
// thread's own CPU time (the view, the picture look-up, the event's JSON, the tray's debounce and
// the wait for the next event), read from the thread's CPU clock at each event it sends; events the
// engine had to drop show as extra "downloads:reset". Then a tray refresh of the whole list (median
// of 20, the downloads still running), and "downloads:reset" of the list (median of 5 wall times
// from the engine's reset to the event, and the follower's CPU for it).
void BM_Follower10000(benchmark::State& state) {
  constexpr int kListed = 10000, kRunning = 8;
  constexpr auto kRun = std::chrono::seconds(60);
  bench::TempDir web_dir("zorv-app-bench-web");
  const std::string www = web_dir / "www";
  bench::fs::create_directories(www + "/files");
  for (int i = 0; i < kRunning; i++) {
    // Sparse: nginx reads zeros, nothing is written for them here.
    std::ofstream(www + "/files/run" + std::to_string(i) + ".bin");
    bench::fs::resize_file(www + "/files/run" + std::to_string(i) + ".bin", 256 << 20);
  }
  std::ofstream(www + "/thumb.jpg") << "\xff\xd8\xff\xe0picture";
  bench::Nginx web;
  bench::NginxPlace place;
  place.extra =
      "    types { image/jpeg jpg; application/octet-stream bin; }\n"
      "    location /files/ { limit_rate 1m; }\n";
  if (!web.Start(web_dir.path(), false, "2", place)) {
    state.SkipWithError("nginx didn't start");
    return;
  }
  Back back([](const bench::TempDir& home) { WriteFollowedList(home, kListed); },
            [](Options& o) {
              o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
                return std::unique_ptr<ui::Tray>(std::make_unique<NoTray>());
              };
            });
  if (auto updated = back.svc().Settings().Update([](config::Config& c) {
        config::Queue q = c.Queue(config::kMainQueue).first;
        q.AtOnce = kRunning;
        c.SetQueue(q);
        c.Connections = 1;
        c.Notify = false;
      });
      !updated) {
    state.SkipWithError(("settings: " + updated.error().Message()).c_str());
    return;
  }
  BenchShell& shell = back.shell();
  shell.Started();

  engine::Engine& eng = *back.svc().Engine;
  std::vector<engine::AddRequest> running;
  for (int i = 0; i < kRunning; i++) {
    engine::AddRequest r;
    r.URL = web.URL("/files/run" + std::to_string(i) + ".bin");
    r.Title = "Running " + std::to_string(i);
    r.Thumb = web.URL("/thumb.jpg");
    r.Directory = back.home() / "Downloads/Running";
    r.Confirmed = true;
    running.push_back(std::move(r));
  }
  size_t resets = 0;
  std::vector<double> tray_ms, reset_ms;
  size_t events = 0;
  std::vector<double> event_us, reset_cpu_ms;
  int lost = 0, downloading = 0;
  for (auto _ : state) {
    auto added = eng.AddMany(running);
    if (added.Err || added.Added != kRunning) {
      state.SkipWithError("the downloads weren't added");
      return;
    }
    shell.WaitSent("downloads:reset", ++resets);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const auto end = std::chrono::steady_clock::now();
    for (const auto& d : eng.List()) downloading += d.Status == engine::kStatusDownloading;

    // The tray's rebuild of menu, tooltip and icon from the whole list, the 8 still running.
    tray t(back.app(), std::make_unique<NoTray>(), "normal", "busy",
           std::chrono::milliseconds(500));
    for (int i = 0; i < 20; i++) {
      auto at = std::chrono::steady_clock::now();
      t.refresh();
      tray_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    }
    // Each paused addition ends in a reset of the whole list.
    for (int i = 0; i < 5; i++) {
      engine::AddRequest r;
      r.URL = web.URL("/files/later" + std::to_string(i) + ".bin");
      r.Paused = true;
      r.Confirmed = true;
      auto at = std::chrono::steady_clock::now();
      if (eng.AddMany({r}).Err) {
        state.SkipWithError("a paused download wasn't added");
        return;
      }
      shell.WaitSent("downloads:reset", ++resets);
      reset_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
    }

    // The follower is the thread that sends "downloads:reset".
    const auto sent = shell.SentSoFar();
    std::thread::id follower;
    for (const auto& s : sent) {
      if (s.name == "downloads:reset") follower = s.thread;
    }
    int seen_resets = 0;
    for (const auto& s : sent) {
      if (s.thread != follower) continue;
      if (s.name == "downloads:reset") {
        seen_resets++;
        if (seen_resets > 1 && s.cpu_ns >= 0) reset_cpu_ms.push_back(double(s.cpu_ns) / 1e6);
        continue;
      }
      if (s.name != "downloads:changed" || s.cpu_ns < 0 || s.at < start || s.at > end) continue;
      event_us.push_back(double(s.cpu_ns) / 1e3);
    }
    events = event_us.size();
    lost = seen_resets - int(resets);
  }
  state.counters["events"] = double(events);
  state.counters["events_per_s"] = double(events) / double(kRun.count());
  state.counters["event_median_us"] = Quantile(event_us, 0.5);
  state.counters["event_p99_us"] = Quantile(event_us, 0.99);
  state.counters["event_max_us"] = Quantile(event_us, 1);
  state.counters["lost"] = lost;
  state.counters["downloading"] = downloading;
  state.counters["tray_median_ms"] = Quantile(tray_ms, 0.5);
  state.counters["tray_max_ms"] = Quantile(tray_ms, 1);
  state.counters["reset_median_ms"] = Quantile(reset_ms, 0.5);
  state.counters["reset_cpu_median_ms"] = Quantile(reset_cpu_ms, 0.5);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Follower10000)->Iterations(1)->Unit(benchmark::kSecond);

// look::Groups over 10,000 records of a library: songs and videos under varied names, one in
// twenty a copy of another by content and one in ten by name and length.
void BM_Groups10000(benchmark::State& state) {
  std::vector<look::File> files;
  files.reserve(10000);
  for (int i = 0; i < 10000; i++) {
    look::File f;
    const bool song = i % 2 == 0;
    // One in ten repeats the name and length of the file two before it under a copy mark; one
    // in twenty has the bytes of the file six before it.
    const bool named = i % 10 == 9, bytes = i % 20 == 13;
    const int twin = named ? i - 2 : bytes ? i - 6 : i;
    f.Name = (named ? "0" + std::to_string(i % 7 + 1) + " - " : "") + "Title " +
             std::to_string(bytes ? i : twin) + (named ? " (2)" : "") + (song ? ".mp3" : ".mkv");
    f.Path = "/library/" + std::to_string(i / 1000) + "/" + f.Name;
    f.Kind = song ? "song" : "video";
    f.Size = 1000000 + int64_t(twin) * 977 + (named ? 1 : 0);
    f.Info.Length = std::chrono::seconds(120 + twin % 300);
    if (bytes || i % 20 == 7) f.Sum = "sum" + std::to_string(twin);
    files.push_back(std::move(f));
  }
  size_t groups = 0;
  for (auto _ : state) {
    auto got = look::Groups(files);
    groups = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["groups"] = double(groups);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Groups10000)->Unit(benchmark::kMillisecond);

// The files of each folder of the look-over and check rows: ZORV_BENCH_FILES, else 150. Every
// file costs ffprobe starts, 0.2 s (quiet) to 0.7 s (loaded) of CPU each on the build machine, so
// folders of 5,000 (the scan's limit) take hours here: the ratios hold at any count.
int FolderFiles() {
  const char* n = std::getenv("ZORV_BENCH_FILES");
  return n ? std::max(1, std::atoi(n)) : 150;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An 8-second MP3 song and an 8-second small MP4 video, each long enough for the look at where
// playback ends to read it, made once with ffmpeg and copied under distinct names into folders.
class Library {
 public:
  explicit Library(benchmark::State& state) : dir_("zorv-app-bench-library") {
    const std::string clips = dir_ / "clips";
    bench::fs::create_directories(clips);
    song_ = clips + "/song.mp3";
    video_ = clips + "/video.mp4";
    const std::vector<std::vector<std::string>> makes = {
        {"-f", "lavfi", "-i", "sine=frequency=440:duration=8", "-c:a", "libmp3lame", "-b:a", "64k",
         song_},
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=8", "-f", "lavfi", "-i",
         "sine=frequency=550:duration=8", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
         "-b:a", "32k", "-shortest", video_}};
    for (const auto& args : makes) {
      std::vector<std::string> cmd = {"ffmpeg", "-v", "error", "-y"};
      cmd.insert(cmd.end(), args.begin(), args.end());
      if (!bench::Run(cmd).ok) state.SkipWithError("ffmpeg couldn't make the clips");
    }
  }

  // A folder `name` holding `songs` copies of the song and `videos` copies of the video (hard
  // links to the clips when `link`); their paths in name order.
  std::vector<std::string> Folder(const std::string& name, int songs, int videos,
                                  bool link = false) {
    const std::string dir = dir_ / name;
    bench::fs::create_directories(dir);
    std::vector<std::string> files;
    auto copy = [&](const std::string& from, const std::string& stem, int n) {
      for (int i = 0; i < n; i++) {
        char number[16];
        std::snprintf(number, sizeof number, " %04d", i + 1);
        files.push_back(dir + "/" + stem + number + bench::fs::path(from).extension().string());
        if (link) {
          bench::fs::create_hard_link(from, files.back());
        } else {
          bench::fs::copy_file(from, files.back());
        }
      }
    };
    copy(song_, "Song", songs);
    copy(video_, "Video", videos);
    return files;
  }

  std::string Dir(const std::string& name) const { return dir_ / name; }
  const std::string& Song() const { return song_; }
  const std::string& Video() const { return video_; }

  // An ffprobe stand-in answering every run with the real ffprobe's recorded answer for the song
  // or the video; empty (the benchmark skipped) when ffprobe can't read them.
  std::string StandIn(benchmark::State& state) const {
    const std::string answers = Dir("answers");
    bench::fs::create_directories(answers);
    if (!bench::RecordProbe(song_, answers) || !bench::RecordProbe(video_, answers)) {
      state.SkipWithError("ffprobe couldn't read the clips");
      return "";
    }
    return bench::StandInFFprobe(answers);
  }

 private:
  bench::TempDir dir_;
  std::string song_, video_;
};

// One look-over of a folder through the table: its wall seconds and when the last probe's
// progress came (seconds from the start), the rest being the look at where videos end.
struct Looked {
  double seconds = 0;
  double probed = 0;
};

Looked LookOnce(benchmark::State& state, Back& back, const std::string& dir, int64_t files) {
  auto start = std::chrono::steady_clock::now();
  back.Call(state, "ToolsService", "Look", R"([{"dir":)" + Quoted(dir) + R"(,"deep":false}])");
  Looked looked;
  for (bool done = false; !done;) {
    for (const auto& [name, payload] : back.shell().UntilAny({"look:progress", "look:done"})) {
      if (name == "look:progress") {
        LookProgress p;
        if (!base::json::Unmarshal(payload, &p) && p.Done >= files && looked.probed == 0) {
          looked.probed = Since(start);
        }
        continue;
      }
      if (name != "look:done") continue;  // other events of the page (the account's, …)
      LookDone got;
      if (base::json::Unmarshal(payload, &got) || !got.Report ||
          got.Report->Songs + got.Report->Videos != files) {
        state.SkipWithError(("the look-over failed: " + payload.substr(0, 200)).c_str());
      }
      done = true;
    }
  }
  looked.seconds = Since(start);
  return looked;
}

// The Tools page's look-over of a folder of songs and one of videos: cold (a new back end, so the
// prober knows none of them) and unchanged (the same back end again), against ffprobe with the
// prober's arguments looped four at a time over the same files, alternated over two rounds. The
// encoders ffmpeg has (asked once for the program's life) are found before the clock starts.
void BM_LookOver(benchmark::State& state) {
  const int n = FolderFiles();
  Library library(state);
  const std::vector<std::string> songs = library.Folder("songs", n, 0);
  const std::vector<std::string> videos = library.Folder("videos", 0, n);
  // Only warms the cache of found tools before the clock starts.
  (void)convert::Find(base::Context::Background(), "ffmpeg");
  std::vector<double> cold_songs, cold_videos, stop_share, unchanged, loop_songs, loop_videos;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      for (int turn = 0; turn < 2; turn++) {
        if ((round + turn) % 2 == 1) {
          loop_songs.push_back(ProbeLoop(songs, 4));
          loop_videos.push_back(ProbeLoop(videos, 4));
          continue;
        }
        Back back;
        cold_songs.push_back(LookOnce(state, back, library.Dir("songs"), n).seconds);
        Looked v = LookOnce(state, back, library.Dir("videos"), n);
        cold_videos.push_back(v.seconds);
        stop_share.push_back((v.seconds - v.probed) / v.seconds);
        unchanged.push_back(LookOnce(state, back, library.Dir("songs"), n).seconds);
        unchanged.push_back(LookOnce(state, back, library.Dir("videos"), n).seconds);
      }
    }
  }
  state.counters["files"] = n;
  state.counters["songs_cold_s"] = Median(cold_songs);
  state.counters["songs_ffprobe4_s"] = Median(loop_songs);
  state.counters["songs_ratio"] = Median(cold_songs) / Median(loop_songs);
  state.counters["videos_cold_s"] = Median(cold_videos);
  state.counters["videos_ffprobe4_s"] = Median(loop_videos);
  state.counters["videos_ratio"] = Median(cold_videos) / Median(loop_videos);
  state.counters["videos_stop_share"] = Median(stop_share);
  state.counters["unchanged_s"] = Median(unchanged);
  state.counters["unchanged_s_per_5000"] = Median(unchanged) * 5000 / n;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_LookOver)->Iterations(1)->Unit(benchmark::kSecond);

// The look-over at full size: a folder of 5,000 songs and one of 5,000 videos (hard links to the
// two clips), the prober's cache filled by a first look-over through the ffprobe stand-in, which
// answers every run with the real ffprobe's recorded answer for the clip (so it also answers the
// look at where videos end, which the cache then keeps). Then each folder is looked over unchanged
// three times, median, no ffprobe run.
void BM_LookOverUnchanged5000(benchmark::State& state) {
  constexpr int n = 5000;
  Library library(state);
  library.Folder("songs", n, 0, true);
  library.Folder("videos", 0, n, true);
  const std::string ffprobe = library.StandIn(state);
  if (ffprobe.empty()) return;
  // Only warms the cache of found tools before the clock starts.
  (void)convert::Find(base::Context::Background(), "ffmpeg");
  std::vector<double> songs, videos;
  double cold = 0;
  for (auto _ : state) {
    Back back(nullptr, nullptr, ffprobe);
    cold = LookOnce(state, back, library.Dir("songs"), n).seconds +
           LookOnce(state, back, library.Dir("videos"), n).seconds;
    for (int round = 0; round < 3; round++) {
      songs.push_back(LookOnce(state, back, library.Dir("songs"), n).seconds);
      videos.push_back(LookOnce(state, back, library.Dir("videos"), n).seconds);
    }
  }
  state.counters["cold_standin_s"] = cold;
  state.counters["songs_unchanged_s"] = Median(songs);
  state.counters["videos_unchanged_s"] = Median(videos);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_LookOverUnchanged5000)->Iterations(1)->Unit(benchmark::kSecond);

// One check of a folder through the table: its wall seconds; every file is checked, and fine.
double CheckOnce(benchmark::State& state, Back& back, const std::string& dir, int64_t files) {
  auto start = std::chrono::steady_clock::now();
  back.Call(state, "ToolsService", "CheckFiles",
            R"([{"dir":)" + Quoted(dir) + R"(,"deep":false}])");
  for (const auto& [name, payload] : back.shell().Until("check:done")) {
    if (name != "check:done") continue;
    CheckDone got;
    if (base::json::Unmarshal(payload, &got) || got.Fine != files) {
      state.SkipWithError(("the check failed: " + payload.substr(0, 200)).c_str());
    }
  }
  return Since(start);
}

// The Tools page's check of a folder of songs and videos, half each: cold and unchanged, against
// ffprobe with the prober's arguments looped four at a time, alternated over two rounds.
void BM_CheckFolder(benchmark::State& state) {
  const int n = FolderFiles();
  Library library(state);
  const std::vector<std::string> files = library.Folder("mixed", n - n / 2, n / 2);
  std::vector<double> cold, unchanged, loop;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      for (int turn = 0; turn < 2; turn++) {
        if ((round + turn) % 2 == 1) {
          loop.push_back(ProbeLoop(files, 4));
          continue;
        }
        Back back;
        cold.push_back(CheckOnce(state, back, library.Dir("mixed"), n));
        unchanged.push_back(CheckOnce(state, back, library.Dir("mixed"), n));
      }
    }
  }
  state.counters["files"] = n;
  state.counters["cold_s"] = Median(cold);
  state.counters["ffprobe4_s"] = Median(loop);
  state.counters["cold_ratio"] = Median(cold) / Median(loop);
  state.counters["unchanged_s"] = Median(unchanged);
  state.counters["unchanged_s_per_5000"] = Median(unchanged) * 5000 / n;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_CheckFolder)->Iterations(1)->Unit(benchmark::kSecond);

// The check at full size: a folder of 2,500 songs and 2,500 videos (hard links to the two clips),
// checked once cold through the ffprobe stand-in (which fills the prober's cache and the check's
// own record), then three times unchanged, median, no ffprobe run.
void BM_CheckUnchanged5000(benchmark::State& state) {
  constexpr int n = 5000;
  Library library(state);
  library.Folder("mixed", n / 2, n / 2, true);
  const std::string ffprobe = library.StandIn(state);
  if (ffprobe.empty()) return;
  std::vector<double> unchanged;
  double cold = 0;
  for (auto _ : state) {
    Back back(nullptr, nullptr, ffprobe);
    cold = CheckOnce(state, back, library.Dir("mixed"), n);
    for (int round = 0; round < 3; round++) {
      unchanged.push_back(CheckOnce(state, back, library.Dir("mixed"), n));
    }
  }
  state.counters["cold_standin_s"] = cold;
  state.counters["unchanged_s"] = Median(unchanged);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_CheckUnchanged5000)->Iterations(1)->Unit(benchmark::kSecond);

// An ID3v2.3 frame: its id, its size (plain big-endian), no flags, its body.
std::string Frame(const std::string& id, const std::string& body) {
  std::string f = id;
  for (int shift = 24; shift >= 0; shift -= 8) f += char((body.size() >> shift) & 0xFF);
  return f + std::string(2, '\0') + body;
}

// An ID3v2.3 tag as a tagger writes it before a song: title, artist, year, day and month, track
// and a JPEG cover.
std::string Tag(const std::string& jpeg) {
  std::string frames = Frame("TIT2", std::string(1, '\0') + "A Long Song") +
                       Frame("TPE1", std::string(1, '\0') + "The Artist") +
                       Frame("TYER", std::string(1, '\0') + "2019") +
                       Frame("TDAT", std::string(1, '\0') + "0305") +
                       Frame("TRCK", std::string(1, '\0') + "7/12") +
                       Frame("APIC", std::string(1, '\0') + "image/jpeg" + std::string(1, '\0') +
                                         '\3' + std::string(1, '\0') + jpeg);
  std::string header = "ID3\3" + std::string(2, '\0');
  for (int shift = 21; shift >= 0; shift -= 7) header += char((frames.size() >> shift) & 0x7F);
  return header + frames;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// checkup::Unwrap of a 5-minute song saved as an M4A behind an ID3 tag (with a cover) under an
// ".mp3" name, to "m4a", against bare ffmpeg with the same arguments on the same M4A part,
// alternated over three rounds. The old file goes to a bin folder beside it; both results are
// synced before the clock stops and compared by hash.
void BM_Unwrap(benchmark::State& state) {
  bench::TempDir dir("zorv-app-bench-unwrap");
  const std::string part = dir / "part.m4a", cover = dir / "cover.jpg";
  if (!bench::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=300",
                   "-c:a", "aac", "-b:a", "128k", part})
           .ok ||
      !bench::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=500x500",
                   "-frames:v", "1", cover})
           .ok) {
    state.SkipWithError("ffmpeg couldn't make the song");
    return;
  }
  const std::string wrapped = dir / "wrapped.mp3";
  std::ofstream(wrapped, std::ios::binary) << Tag(Slurp(cover)) << Slurp(part);
  const base::Context& ctx = base::Context::Background();
  checkup::Wrapped song = checkup::WrappedSong(ctx, "ffprobe", wrapped);
  id3::Tag tag;
  int64_t tag_length = 0;
  std::ifstream tag_in(wrapped, std::ios::binary);
  if (!song.Found || id3::Read(tag_in, &tag, &tag_length)) {
    state.SkipWithError("the wrapped song isn't found as one");
    return;
  }
  const std::string bare = dir / "bare.m4a";
  std::vector<std::string> args = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-i",
                                   part,
                                   "-i",
                                   cover,
                                   "-map",
                                   "0:a:0",
                                   "-map",
                                   "1:0",
                                   "-disposition:v:0",
                                   "attached_pic",
                                   "-c",
                                   "copy",
                                   "-map_metadata",
                                   "0",
                                   "-movflags",
                                   "+faststart"};
  for (const std::string& pair : checkup::detail::tagged(tag, song.Info)) {
    args.insert(args.end(), {"-metadata", pair});
  }
  args.push_back(bare);

  const std::string songs = dir / "songs", bin = dir / "bin";
  bench::fs::create_directories(songs);
  bench::fs::create_directories(bin);
  auto to_bin = [&](const std::string& path) {
    return platform::Rename(path, bin + "/" + bench::fs::path(path).filename().string());
  };
  std::vector<double> ours, theirs;
  bool same = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; round++) {
      for (int turn = 0; turn < 2; turn++) {
        if ((round + turn) % 2 == 1) {
          auto m = bench::Run(args, [&] { return bench::Sync(bare); });
          if (!m.ok) state.SkipWithError("bare ffmpeg failed");
          theirs.push_back(m.seconds);
          continue;
        }
        const std::string path = songs + "/A Long Song.mp3";
        bench::fs::copy_file(wrapped, path);
        auto start = std::chrono::steady_clock::now();
        auto got = checkup::Unwrap(ctx, "ffmpeg", "ffprobe", path, to_bin, "m4a");
        if (!got || !bench::Sync(got->Path)) {
          state.SkipWithError(got ? "the song didn't sync" : got.error().Message().c_str());
          return;
        }
        ours.push_back(Since(start));
      }
      const std::string repaired = songs + "/A Long Song.m4a";
      same = same && bench::HashFile(repaired) == bench::HashFile(bare);
      bench::fs::remove(repaired);
      bench::fs::remove(bare);
      bench::fs::remove(bin + "/A Long Song.mp3");
    }
  }
  state.counters["zorv_s"] = Median(ours);
  state.counters["ffmpeg_s"] = Median(theirs);
  state.counters["ratio"] = Median(ours) / Median(theirs);
  state.counters["same_bytes"] = same ? 1 : 0;
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Unwrap)->Iterations(1)->Unit(benchmark::kSecond);

// SaveFormDrawn: the window application in the real window shell (WebKitGTK) on a private Xvfb
// display, a back end with asking on, started in the background (no main window, as the browser
// starts it). Each round adds a download (waiting for its place, as a browser's click does), and
// measures from the engine's add to the save window's form painted: a script added to the index
// page calls the bound BenchService.Painted a frame after the name field is in the page. The
// download is then removed (the follower closes its window) and the next round starts 3 s later,
// once the window kept ready for dialogs is ready again (at most 30 s more).
// SaveFormDrawnWithoutSpare runs the same rounds with the shell keeping no window ready, so that
// every dialog is a fresh web view: the way the save window opened before the spare was kept.
class SaveWindows {
 public:
  explicit SaveWindows(bool spare) : spare_(spare) {
    for (const auto& e : desktop_->Env()) ::putenv(::strdup(e.c_str()));
    if (!desktop_->ok()) {
      why_ = "no desktop: " + desktop_->why();
      return;
    }
    // The pages' storage goes into the throwaway home, not the user's.
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    for (const auto& f : frontend::Assets()) {
      if (f.Path != "index.html") {
        assets_.push_back(f);
        continue;
      }
      index_ = std::string(f.Bytes);
      auto at = index_.find("<script src=\"assets/app.js\">");
      if (at != std::string::npos) index_.insert(at, "<script src=\"/bench.js\"></script>\n");
      assets_.push_back({f.Path, index_});
    }
    assets_.push_back({"bench.js", kScript});
    std::promise<std::string> made;
    auto ready = made.get_future();
    (void)ui_.Go([this, &made] {
      Options o;
      o.ID = "";
      o.Notifier = [] { return std::unique_ptr<ui::Notifier>(); };
      o.Tray = [](ui::Shell&) -> base::Result<std::unique_ptr<ui::Tray>> {
        return std::unexpected(base::New("no tray here"));
      };
      if (!spare_) {
        o.NewShell = [](ui::Options uo, const std::vector<std::string>& args) {
          uo.Spare.reset();
          return ui::Shell::New(std::move(uo), args);
        };
      }
      auto a = App::New(assets_, true, o);
      if (!a) {
        made.set_value(a.error().Message());
        return;
      }
      app_ = *a;
      app_->Bind("BenchService", {{"Painted", [this](const base::Context&, std::string_view) {
                                     {
                                       std::lock_guard lock(mu_);
                                       painted_ = std::chrono::steady_clock::now();
                                     }
                                     cv_.notify_all();
                                     return base::Result<std::string>("null");
                                   }}});
      made.set_value("");
      (void)app_->Run();
      // Let go on the thread it was made on.
      app_.reset();
    });
    why_ = ready.get();
    if (!why_.empty()) return;
    auto svc = ::zorv::service::Service::Start(bench::HomeOptions(home_));
    if (!svc) {
      why_ = svc.error().Message();
      return;
    }
    svc_ = *svc;
    // (a failed setting shows as no Save window, which the rounds report)
    (void)svc_->Settings().Update([](config::Config& c) { c.Ask = true; });
    app_->Attach(svc_);
  }
  ~SaveWindows() {
    if (app_) app_->Quit();
    (void)ui_.Wait(base::Context());  // the shell's end; its errors were logged
    if (svc_) svc_->Close(base::Context::Background());
  }
  const std::string& why() const { return why_; }

  // Waits until the window kept ready for dialogs is ready, at most 30 s.
  void AwaitSpare() {
    if (!spare_) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!app_->shell().SpareReady() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Milliseconds from the add to the form painted; -1 when it wasn't within a minute.
  double Round(int n) {
    {
      std::lock_guard lock(mu_);
      painted_.reset();
    }
    engine::AddRequest add;
    add.URL = "http://127.0.0.1:9/file-" + std::to_string(n) + ".mp4";
    add.Filename = "file-" + std::to_string(n) + ".mp4";
    const auto t0 = std::chrono::steady_clock::now();
    auto added = svc_->Engine->Add(add);
    if (!added) return -1;
    std::optional<std::chrono::steady_clock::time_point> at;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::minutes(1), [&] { return painted_.has_value(); });
      at = painted_;
    }
    const std::string id = added->Download.ID;
    (void)svc_->Engine->Actions().Remove(id, false);  // the next round adds anew either way
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (app_->saves().window(id) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!at) return -1;
    return std::chrono::duration<double, std::milli>(*at - t0).count();
  }

 private:
  // Reports the save form painted: once its name field is in the page, a frame later.
  static constexpr std::string_view kScript = R"JS(
(() => {
  const drawn = () => document.querySelector(".savewin input[aria-label=Name]");
  const report = () => requestAnimationFrame(() => setTimeout(() => window.zorv.call("BenchService", "Painted"), 0));
  if (drawn()) return report();
  const watch = new MutationObserver(() => {
    if (!drawn()) return;
    watch.disconnect();
    report();
  });
  watch.observe(document, { childList: true, subtree: true });
})();
)JS";

  const bool spare_;
  bench::TempDir home_{"zorv-save-bench"};
  std::optional<testutil::Desktop> desktop_{std::in_place};
  std::string index_;
  std::vector<frontend::File> assets_;
  base::Tasks ui_{1};
  std::shared_ptr<App> app_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::string why_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> painted_;
};

void SaveFormDrawn(benchmark::State& state, bool spare) {
  SaveWindows wins(spare);
  if (!wins.why().empty()) {
    state.SkipWithError(wins.why().c_str());
    return;
  }
  std::vector<double> times;
  std::printf("| round | download added to save form painted | load |\n|---|---|---|\n");
  // The service's and the shell's own start settle first.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  wins.AwaitSpare();
  for (auto _ : state) {
    double ms = wins.Round(int(times.size()));
    if (ms < 0) {
      state.SkipWithError("the save form wasn't painted within a minute");
      return;
    }
    times.push_back(ms);
    std::printf("| %zu | %.1f ms | %s |\n", times.size(), ms, bench::Load().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    wins.AwaitSpare();
  }
  std::printf("median %.1f ms (goal: 300 ms on a quiet machine)\n", Median(times));
  state.counters["median_ms"] = Median(times);
  state.counters["load"] = std::stod(bench::Load());
}
void BM_SaveFormDrawn(benchmark::State& state) { SaveFormDrawn(state, true); }
void BM_SaveFormDrawnWithoutSpare(benchmark::State& state) { SaveFormDrawn(state, false); }
BENCHMARK(BM_SaveFormDrawn)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveFormDrawnWithoutSpare)
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zorv::app
