// The Tools page's look-over: the suggested folders, the look-over job ("look") and the looks
// store behind LastLook.
#include "toolspages/look.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "bind/bind.hpp"
#include "convert/convert.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

// The folders the store keeps, and the folders the page is offered.
constexpr size_t kKeptLooks = 24;
constexpr size_t kSuggested = 8;
// The busiest download folders offered, and the downloads that make one busy.
constexpr size_t kBusiest = 4;
constexpr int64_t kBusy = 3;

// The library's failure for a folder that was removed.
constexpr std::string_view kFolderGone = "the folder isn't there anymore";

std::string LastElement(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// ---- the looks store ----

looks::looks(std::string path, base::Logger log) : path_(std::move(path)), log_(std::move(log)) {}

void looks::load() {
  // Read once, outside mu_: a caller that comes meanwhile waits for the read on the flag.
  std::call_once(loaded_, [this] {
    std::map<std::string, look::Report> by;
    auto data = base::ReadFile(path_);
    // A damaged file starts an empty store; the next put writes a sound one over it.
    if (data && base::json::Unmarshal(*data, &by)) by.clear();
    std::lock_guard lock(mu_);
    by_ = std::move(by);
  });
}

std::optional<look::Report> looks::get(const std::string& folder) {
  load();
  std::lock_guard lock(mu_);
  auto it = by_.find(folder);
  if (it == by_.end()) return std::nullopt;
  return it->second;
}

void looks::put(const std::string& folder, look::Report report) {
  std::string data;
  uint64_t version = 0;
  {
    load();
    std::lock_guard lock(mu_);
    by_[folder] = std::move(report);
    if (by_.size() > kKeptLooks) {
      auto oldest = std::min_element(by_.begin(), by_.end(), [](const auto& a, const auto& b) {
        return a.second.Looked < b.second.Looked;
      });
      by_.erase(oldest);
    }
    data = base::json::Marshal(by_);
    version = ++version_;
  }
  // The file is written outside the store's lock, one write at a time; a put that an older one
  // overtook leaves the newer file alone.
  std::lock_guard lock(write_mu_);
  if (version < written_) return;
  written_ = version;
  // Written whole through a synced temporary file, so that a crash mid-write leaves the old file.
  if (base::Error err = base::AtomicWrite(path_, data, 0600)) {
    log_.Warn("couldn't keep the Tools page's look", {{"err", err}});
  }
}

// ---- helpers ----

namespace detail {

std::vector<dirCount> busiest(const std::vector<engine::Download>& downloads, size_t limit) {
  std::map<std::string, int64_t> counted;
  for (const engine::Download& d : downloads) {
    if (d.Status != engine::kStatusDone || d.Path.empty()) continue;
    counted[std::filesystem::path(d.Path).parent_path().string()]++;
  }
  std::vector<dirCount> busy;
  for (const auto& [dir, n] : counted) {
    if (n >= kBusy) busy.push_back({dir, n});
  }
  // The map gave them in byte order already; a stable sort keeps it among equal counts.
  std::stable_sort(busy.begin(), busy.end(),
                   [](const dirCount& a, const dirCount& b) { return a.n > b.n; });
  if (busy.size() > limit) busy.resize(limit);
  return busy;
}

sizeKey sizeKeyOf(const library::File& file) {
  return {file.Size, base::AsciiLower(base::Extension(file.Path))};
}

}  // namespace detail

// ---- the page calls ----

void lookTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("Folders", [this](const base::Context&, const Svc& svc) {
    // An empty list, never null.
    return std::optional(Folders(*svc));
  });
  t.Plain("LastLook",
          [this](const base::Context&, std::string folder) { return LastLook(folder); });
  t.Served("Look", [this](const base::Context&, const Svc& svc, LookRequest request) {
    return Look(svc, std::move(request));
  });
  t.Served("StopLook", [this](const base::Context&, const Svc&) { StopLook(); });
}

std::shared_ptr<looks> lookTool::looked() {
  std::lock_guard lock(mu_);
  if (looks_) return looks_;
  // Made only once the service runs, so that the store always has its file.
  auto svc = seam_.service();
  if (!svc) return nullptr;
  std::string dir = std::filesystem::path((*svc)->Paths().State).parent_path().string();
  looks_ = std::make_shared<looks>(dir + "/tools-looks.json", seam_.log);
  return looks_;
}

std::vector<ToolFolder> lookTool::Folders(::zorv::service::Service& svc) {
  config::Config settings = svc.Settings().Config();
  std::shared_ptr<looks> store = looked();
  std::set<std::string> added;
  std::vector<ToolFolder> folders;
  auto add = [&](const std::string& dir, std::string about) {
    std::string clean = base::CleanPath(dir);
    if (clean == "." || added.contains(clean) || !library::IsFolder(clean)) return;
    added.insert(clean);
    ToolFolder folder{.Path = clean, .Name = LastElement(clean), .About = std::move(about)};
    if (auto kept = store ? store->get(clean) : std::nullopt) {
      folder.Found = kept->Findings ? static_cast<int64_t>(kept->Findings->size()) : 0;
      folder.Looked = kept->Looked;
    }
    folders.push_back(std::move(folder));
  };
  add(settings.DownloadDir, "Where downloads go");
  for (const auto& s : svc.Subscriptions().List()) add(s.Directory, "A subscription: " + s.Title);
  for (const auto& busy : detail::busiest(svc.Engine->List(), kBusiest)) {
    add(busy.dir, fmt::format("{} downloads from Zorv", busy.n));
  }
  for (const std::string& dir : settings.RecentDirs) add(dir, "Used lately");
  if (folders.size() > kSuggested) folders.resize(kSuggested);
  return folders;
}

std::optional<look::Report> lookTool::LastLook(const std::string& folder) {
  std::string clean = base::CleanPath(folder);
  if (!library::IsFolder(clean)) return std::nullopt;
  std::shared_ptr<looks> store = looked();
  if (!store) return std::nullopt;
  return store->get(clean);
}

base::Error lookTool::Look(const std::shared_ptr<::zorv::service::Service>& svc,
                           LookRequest request) {
  return tools_.runs().start("look", true,
                             [this, svc, request = std::move(request)](const base::Context& ctx) {
                               lookRun(ctx, *svc, request);
                             });
}

void lookTool::StopLook() { tools_.runs().cancel("look"); }

void lookTool::lookRun(const base::Context& ctx, ::zorv::service::Service& svc,
                       const LookRequest& request) {
  std::string folder = base::CleanPath(request.Dir);
  auto progress = [&](int64_t done, int64_t total) {
    tools_.emit<"look:progress">(LookProgress{folder, done, total});
  };
  auto report = look(ctx, svc, progress, request);
  // A stopped or replaced look-over says nothing more and keeps nothing.
  if (ctx.Err()) return;
  LookDone done{.Dir = folder};
  if (!report) {
    done.Error = report.error().Message();
    done.Gone = done.Error == kFolderGone;
  } else {
    // A look-over of picked files is not the folder's.
    if (request.Files.empty()) {
      if (std::shared_ptr<looks> store = looked()) store->put(report->Dir, *report);
    }
    done.Report = std::move(*report);
  }
  tools_.emit<"look:done">(done);
}

base::Result<look::Report> lookTool::look(const base::Context& ctx, ::zorv::service::Service& svc,
                                          const std::function<void(int64_t, int64_t)>& progress,
                                          const LookRequest& request) {
  auto listing = request.Files.empty() ? library::Scan(base::CleanPath(request.Dir), request.Deep)
                                       : library::Pick(request.Files);
  if (!listing) return std::unexpected(listing.error());

  std::map<std::string, base::Duration> recorded;
  for (const engine::Download& d : svc.Engine->List()) {
    if (d.Status != engine::kStatusDone || d.Path.empty() || d.Length <= 0) continue;
    recorded[d.Path] =
        std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(d.Length));
  }
  std::vector<look::File> files;
  std::vector<std::string> paths;
  std::map<detail::sizeKey, int> sharing;
  int64_t videos = 0;
  for (const library::File& f : listing->Files) {
    look::File& file = files.emplace_back();
    static_cast<library::File&>(file) = f;
    if (auto it = recorded.find(f.Path); it != recorded.end()) file.Expected = it->second;
    paths.push_back(f.Path);
    sharing[detail::sizeKeyOf(f)]++;
    videos += f.Kind == media::kVideo;
  }
  // Only files whose size and extension another file shares can be copies by content.
  for (look::File& file : files) {
    if (sharing[detail::sizeKeyOf(file)] < 2) continue;
    if (auto sum = library::QuickSum(file.Path)) file.Sum = *sum;
  }

  const int64_t count = static_cast<int64_t>(files.size());
  const int64_t total = count + videos;
  int64_t done = 0;
  progress(0, total);
  std::shared_ptr<media::Prober> probe = tools_.prober(svc);
  // The prober runs the callback one at a time: no lock is needed here.
  base::Error probed =
      probe->All(ctx, paths, [&](size_t i, const media::Info& info, const base::Error& err) {
        files[i].Info = info;
        files[i].Err = err;
        done++;
        if (done % 8 == 0 || done == count) progress(done, total);
      });
  if (probed) return std::unexpected(probed);
  for (look::File& file : files) {
    if (file.Kind != media::kVideo) continue;
    if (!file.Err) {
      media::Stop stop = probe->StopsAt(ctx, file.Path, file.Info);
      if (stop.is_short) file.Stops = stop.at;
    }
    if (ctx.Err()) return std::unexpected(ctx.Err());
    progress(++done, total);
  }

  std::string language = svc.Settings().Config().Captions.Language;
  if (language.empty()) language = "en";
  bool shrink = !convert::Find(ctx, svc.Tools().FFmpeg).Smaller.empty();
  return look::Build(listing->Folder, listing->Leftovers, listing->More, files, language, shrink,
                     episodeTitle(ctx), base::Time::Now());
}

look::EpisodeTitle lookTool::episodeTitle(const base::Context& ctx) {
  return [this, ctx](const std::string& show_name, int64_t season, int64_t episode) {
    auto [found, err] = tools_.show(ctx, show_name);
    if (err) return std::string();
    for (const tvmaze::Episode& e : found.Episodes) {
      if (e.Season == season && e.Number == episode) return e.Name;
    }
    return std::string();
  };
}

}  // namespace zorv::toolspages
