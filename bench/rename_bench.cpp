// Renaming a library by template at scale: 10,000 songs in two folders of 5,000, one in five with
// its lyrics (".lrc") beside it, named "<number>.mp3" and tagged "Band <number>" and "Title
// <number>", renamed by the songs' template "{artist} - {title}".
//
// Plan: the package's planning alone, the songs' tags given. PlanRename: the Tools page's call
// through its binding table with the prober's cache warm (filled through an ffprobe stand-in that
// answers with the real ffprobe's answer for the clip, since a real ffprobe takes about half a
// second to start on the shared machine). Rename (its undo record kept) and UndoRename: the page's
// calls against Debian's `rename` (File::Rename) renaming the same files forth and back in one
// process each, two rounds in alternating order; both folders are synced before each clock stops,
// and the names each tool leaves are compared.
//
// Goals: Plan under 1 s; PlanRename under 2 s; Rename within 2 times `rename`; UndoRename within
// 2 times the same round's `rename`. Every row prints the machine's 1-minute load ("load").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/json.hpp"
#include "base/log.hpp"
#include "rename/rename.hpp"
#include "service/service.hpp"
#include "service_home.hpp"
#include "support.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {
namespace {

constexpr int kSongs = 10000;
constexpr int kPerFolder = 5000;

std::string Number(int i) {
  char n[8];
  std::snprintf(n, sizeof n, "%05d", i);
  return n;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The songs and their lyrics in two folders, a started service whose prober uses the stand-in,
// and the Tools page's table over it.
class Library {
 public:
  Library() : media_("zorv-rename-bench"), home_("zorv-rename-bench-home") {}
  ~Library() {
    table_.clear();
    tools_.reset();
    if (svc_) svc_->Close(base::Context::Background());
  }

  // Makes the files and starts the service; the error's text, or "".
  std::string Make() {
    const std::string clips = media_ / "clips";
    bench::fs::create_directories(clips);
    const std::string clip = clips + "/song.mp3";
    if (!bench::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-metadata",
                     "title=Title @STEM@", "-metadata", "artist=Band @STEM@", clip})
             .ok) {
      return "ffmpeg couldn't make the clip";
    }
    if (!bench::RecordProbe(clip, clips)) return "ffprobe couldn't read the clip";
    const std::string ffprobe = bench::StandInFFprobe(clips);
    dirs_ = {media_ / "one", media_ / "two"};
    for (int i = 1; i <= kSongs; i++) {
      const std::string dir = dirs_[size_t((i - 1) / kPerFolder)];
      bench::fs::create_directories(dir);
      const std::string song = dir + "/" + Number(i) + ".mp3";
      bench::fs::create_hard_link(clip, song);
      songs_.push_back(song);
      if (i % 5 == 0) {
        std::ofstream(dir + "/" + Number(i) + ".lrc") << "[00:00.00]Words of song " << i << "\n";
        lyrics_.push_back(dir + "/" + Number(i) + ".lrc");
      }
    }

    auto svc = ::zorv::service::Service::Start(bench::HomeOptions(home_, ffprobe));
    if (!svc) return "the service didn't start: " + svc.error().Message();
    svc_ = *svc;
    ToolsSeam seam;
    seam.service = [this]() -> base::Result<std::shared_ptr<::zorv::service::Service>> {
      return svc_;
    };
    seam.emit = [](std::string_view, std::string) {};
    seam.log = base::Logger();
    tools_ = std::make_unique<ToolsService>(std::move(seam));
    table_ = tools_->methods();
    return "";
  }

  // A page call's answer; its error ends the benchmark.
  std::string Call(benchmark::State& state, const std::string& method, std::string_view args) {
    auto got = table_.at(method)(base::Context::Background(), args);
    if (!got) {
      state.SkipWithError((method + ": " + got.error().Message()).c_str());
      return "";
    }
    return *got;
  }

  // Syncs both folders, so that every tool's renames are on disk when its clock stops.
  bool Sync() {
    return std::all_of(dirs_.begin(), dirs_.end(), [](const auto& d) { return bench::Sync(d); });
  }

  // The names in both folders, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& dir : dirs_) {
      for (const auto& e : bench::fs::directory_iterator(dir)) names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::vector<std::string>& songs() const { return songs_; }
  const std::vector<std::string>& lyrics() const { return lyrics_; }

 private:
  bench::TempDir media_, home_;
  std::vector<std::string> dirs_, songs_, lyrics_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::unique_ptr<ToolsService> tools_;
  std::map<std::string, ui::Method> table_;
};

// rename::Plan over the 10,000 songs with their tags, every side file listed.
void BM_Plan(benchmark::State& state) {
  Library lib;
  if (std::string err = lib.Make(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<rename::File> files;
  for (const auto& path : lib.songs()) {
    rename::File f{.Path = path, .Kind = "song"};
    const std::string n = bench::fs::path(path).stem().string();
    f.Tags.Title = "Title " + n;
    f.Tags.Artist = "Band " + n;
    files.push_back(std::move(f));
  }
  size_t renames = 0, extras = 0;
  for (auto _ : state) {
    auto plan = rename::Plan(files, "{artist} - {title}", "songs", "", nullptr, "");
    if (!plan) {
      state.SkipWithError(plan.error().Message().c_str());
      return;
    }
    renames = extras = 0;
    for (const auto& c : *plan) {
      renames += c.Status == rename::kRename ? 1 : 0;
      extras += c.Extras.size();
    }
  }
  state.counters["renames"] = double(renames);
  state.counters["extras"] = double(extras);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// PlanRename, Rename and UndoRename through the page's table, against Debian's `rename`.
void BM_RenameAndUndo(benchmark::State& state) {
  Library lib;
  if (std::string err = lib.Make(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  RenameRequest request;
  request.Paths = lib.songs();
  const std::string plan_args = base::json::Marshal(std::vector<RenameRequest>{request});

  // The first plans fill the prober's cache (a plan probes for a minute at most, so a loaded
  // machine takes several); the next ones are measured.
  auto planned = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) {
    if (lib.Call(state, "PlanRename", plan_args).find(R"("status":"same")") == std::string::npos) {
      break;
    }
  }
  const double cold = Since(planned);
  std::vector<double> plans;
  std::string answer;
  for (int i = 0; i < 3; i++) {
    planned = std::chrono::steady_clock::now();
    answer = lib.Call(state, "PlanRename", plan_args);
    plans.push_back(Since(planned));
  }
  RenamePlan plan;
  if (base::Error err = base::json::Unmarshal(answer, &plan)) {
    state.SkipWithError(("the plan: " + err.Message()).c_str());
    return;
  }
  size_t extras = 0;
  for (const auto& c : plan.Changes) {
    extras += c.Extras.size();
    if (c.Status != rename::kRename) {
      state.SkipWithError(("not renamed: " + c.From + " " + c.Status + " " + c.Why).c_str());
      return;
    }
  }
  if (plan.Kind != "songs" || plan.Changes.size() != size_t(kSongs) ||
      extras != lib.lyrics().size()) {
    state.SkipWithError("the plan isn't one of every song and its lyrics");
    return;
  }
  const std::string rename_args = "[" + base::json::Marshal(plan.Changes) + "]";

  std::vector<std::string> files = lib.songs();
  files.insert(files.end(), lib.lyrics().begin(), lib.lyrics().end());
  std::vector<std::string> renamed;
  for (const auto& c : plan.Changes) {
    renamed.push_back(c.To);
    for (const auto& e : c.Extras) renamed.push_back(e.To);
  }
  auto debian = [&](const std::string& expr, const std::vector<std::string>& paths) {
    std::vector<std::string> cmd = {"rename", "-e", expr};
    cmd.insert(cmd.end(), paths.begin(), paths.end());
    return bench::Run(cmd, [&] { return lib.Sync(); });
  };
  const std::vector<std::string> before = lib.Names();

  std::vector<double> ours, undos, theirs, backs, undo_ratios;
  std::vector<std::string> ours_names, theirs_names;
  for (auto _ : state) {
    for (int round = 0; round < 2; round++) {
      auto zorv = [&] {
        auto start = std::chrono::steady_clock::now();
        const std::string done = lib.Call(state, "Rename", rename_args);
        if (!lib.Sync()) state.SkipWithError("sync failed");
        ours.push_back(Since(start));
        if (done != R"({"renamed":10000,"error":""})") {
          state.SkipWithError(("Rename: " + done).c_str());
        }
        ours_names = lib.Names();
        start = std::chrono::steady_clock::now();
        const std::string undone = lib.Call(state, "UndoRename", "[]");
        if (!lib.Sync()) state.SkipWithError("sync failed");
        undos.push_back(Since(start));
        if (undone != "10000") state.SkipWithError(("UndoRename: " + undone).c_str());
      };
      auto theirs_run = [&] {
        auto m = debian(R"(s{/(\d{5})\.(mp3|lrc)$}{/Band $1 - Title $1.$2})", files);
        if (!m.ok) state.SkipWithError("rename failed");
        theirs.push_back(m.seconds);
        theirs_names = lib.Names();
        m = debian(R"(s{/Band (\d{5}) - Title \1\.(mp3|lrc)$}{/$1.$2})", renamed);
        if (!m.ok) state.SkipWithError("rename back failed");
        backs.push_back(m.seconds);
      };
      if (round == 0) {
        zorv();
        theirs_run();
      } else {
        theirs_run();
        zorv();
      }
      undo_ratios.push_back(undos.back() / theirs.back());
      if (ours_names != theirs_names || lib.Names() != before) {
        state.SkipWithError("the tools left different names");
      }
    }
  }
  state.counters["plan_cold_s"] = cold;
  state.counters["plan_warm_s"] = bench::Median(plans);
  state.counters["zorv_rename_s"] = bench::Median(ours);
  state.counters["rename_s"] = bench::Median(theirs);
  state.counters["rename_ratio"] = bench::Median(ours) / bench::Median(theirs);
  state.counters["zorv_undo_s"] = bench::Median(undos);
  state.counters["rename_back_s"] = bench::Median(backs);
  state.counters["undo_ratio"] = bench::Median(undo_ratios);
  state.counters["load"] = std::stod(bench::Load());
}
BENCHMARK(BM_RenameAndUndo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::toolspages
