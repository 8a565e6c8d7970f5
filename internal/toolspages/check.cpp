// The Tools page's check of files, its better-copy search, and the fixes it offers beside a
// broken file: getting a finished download again, another quality, repairing a wrapped song,
// finding a broken song on YouTube Music and getting broken episodes from a page.
#include "toolspages/check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/oserror.hpp"
#include "base/path.hpp"
#include "base/tasks.hpp"
#include "base/texts.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "bind/bind.hpp"
#include "engine/download_actions.hpp"
#include "filenames/filenames.hpp"
#include "id3/id3.hpp"
#include "look/look.hpp"
#include "platform/open.hpp"
#include "platform/trash.hpp"
#include "retag/placeholder.hpp"
#include "service/songs.hpp"
#include "toolspages/toolspages.hpp"
#include "web/web.hpp"
#include "ytmusic/ytmusic.hpp"

namespace zorv::toolspages {

namespace {

using namespace std::chrono_literals;
using Svc = std::shared_ptr<::zorv::service::Service>;

// Progress of the check goes out after every this many probe results, and every this many files
// of the second pass.
constexpr int64_t kProbesPerEvent = 8;
constexpr int64_t kFilesPerEvent = 4;
// The files of the second pass looked at at once: as many as the prober probes at once.
constexpr size_t kCloserLooks = 4;
// How long a repair may take, and a listing of a page with the link probe.
constexpr base::Duration kRepairLimit = 5min;
constexpr base::Duration kLinkLimit = 90s;
// The most other files of one GetFromLink looked at.
constexpr size_t kMostOthers = 1000;

std::string folderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}
std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}
std::string stemOf(const std::string& path) { return std::filesystem::path(path).stem().string(); }

// Runs look(i) for every i below n, up to wide at once on a task group of its own, and then(i)
// on the calling thread in index order, each once its look is done, until then answers false.
// No more looks start once ctx ended. Whether then(i) ran for every i.
bool inOrder(const base::Context& ctx, size_t n, size_t wide,
             const std::function<void(size_t)>& look, const std::function<bool(size_t)>& then) {
  base::Mutex mu;
  base::CondVar changed;
  std::vector<char> ready(n, 0);
  size_t next = 0;
  size_t live = std::min(wide, n);
  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lock(mu);
        if (ctx.Done() || next >= n) break;
        i = next++;
      }
      look(i);
      std::lock_guard lock(mu);
      ready[i] = 1;
      changed.notify_all();
    }
    std::lock_guard lock(mu);
    live--;
    changed.notify_all();
  };
  // Declared last, so that it joins its tasks before what they use goes.
  base::Tasks group(wide);
  for (size_t w = live; w > 0; w--) {
    if (!group.Go(work)) {
      std::lock_guard lock(mu);
      live--;
    }
  }
  for (size_t i = 0; i < n; i++) {
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ready[i] || live == 0; });
      if (!ready[i]) return false;
    }
    if (!then(i)) return false;
  }
  return true;
}

// The second look at a file of the check: inside every song for an M4A behind an ID3 tag (some
// ffprobe builds read past the tag and probe such a song as a fine one), and where a readable file
// really ends.
void lookCloser(const base::Context& ctx, const std::string& ffprobe, media::Prober& probe,
                checkup::File& f) {
  if (f.Kind == media::kSong) {
    checkup::Wrapped wrapped = checkup::WrappedSong(ctx, ffprobe, f.Path);
    if (wrapped.Found) {
      f.Info = std::move(wrapped.Info);
      f.Err = {};
      f.Wrapped = true;
      return;
    }
  }
  if (!f.Err) {
    media::Stop stop = probe.StopsAt(ctx, f.Path, f.Info);
    f.Stops = stop.is_short ? stop.at : base::Duration{};
  }
}

int64_t millis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The files the check looks at: dropped ones (only full paths), else the folder's (a full path),
// else none.
base::Result<library::Listing> listFor(const CheckRequest& request) {
  if (!request.Files.empty()) {
    std::vector<std::string> picked;
    for (const auto& f : request.Files) {
      if (f.starts_with('/')) picked.push_back(f);
    }
    return library::Pick(picked);
  }
  if (request.Dir.empty()) return library::Listing{};
  std::string dir = base::CleanPath(request.Dir);
  if (!dir.starts_with('/')) return base::Fail(ErrRelativeFolder);
  return library::Scan(dir, request.Deep);
}

// The finished downloads outside the listing whose files are still there, as scan records.
void addFinished(const std::map<std::string, engine::Download>& done, library::Listing& listing) {
  std::set<std::string> listed;
  for (const auto& f : listing.Files) listed.insert(f.Path);
  for (const auto& [path, d] : done) {
    auto kind = media::KindOf(path);
    if (!kind || listed.contains(path)) continue;
    auto st = base::Stat(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    listing.Files.push_back(library::File{.Path = path,
                                          .Name = baseName(path),
                                          .Kind = *kind,
                                          .Size = st->st_size,
                                          .Modified = millis(*st)});
  }
}

}  // namespace

// ---- the check ----

base::Error checkTool::CheckFiles(const Svc& svc, CheckRequest request) {
  return tools_.runs().start("check", true,
                             [this, svc, request = std::move(request)](const base::Context& ctx) {
                               check(ctx, svc, request);
                             });
}

void checkTool::StopCheck() { tools_.runs().cancel("check"); }

void checkTool::check(const base::Context& ctx, const Svc& svc, const CheckRequest& request) {
  auto listing = listFor(request);
  if (!listing) {
    CheckDone failed;
    failed.Error = listing.error().Message();
    if (!ctx.Err()) tools_.emit<"check:done">(failed);
    return;
  }
  auto done = detail::finished(svc->Engine->List());
  if (request.Zorv) addFinished(done, *listing);

  const size_t n = listing->Files.size();
  std::vector<checkup::File> files(n);
  std::vector<std::string> paths(n);
  for (size_t i = 0; i < n; i++) {
    static_cast<library::File&>(files[i]) = std::move(listing->Files[i]);
    paths[i] = files[i].Path;
    if (auto d = done.find(paths[i]); d != done.end()) files[i].Known = detail::knownOf(d->second);
  }

  const int64_t total = 2 * static_cast<int64_t>(n);
  int64_t counter = 0;
  tools_.emit<"check:progress">(LookProgress{request.Dir, 0, total});

  auto probe = tools_.prober(*svc);
  base::Error err =
      probe->All(ctx, paths, [&](size_t i, const media::Info& info, const base::Error& probe_err) {
        if (probe_err) {
          files[i].Err = probe_err;
        } else {
          files[i].Info = info;
        }
        if (++counter % kProbesPerEvent == 0) {
          tools_.emit<"check:progress">(LookProgress{request.Dir, counter, total});
        }
      });
  if (err || ctx.Err()) return;

  CheckDone result;
  const std::string& ffprobe = svc->Tools().FFprobe;
  std::vector<char> probed(n);
  for (size_t i = 0; i < n; i++) probed[i] = !files[i].Err;
  // The second pass looks at four files at once; its results and events keep the files' order.
  bool whole = inOrder(
      ctx, n, kCloserLooks, [&](size_t i) { lookCloser(ctx, ffprobe, *probe, files[i]); },
      [&](size_t i) {
        if (ctx.Err()) return false;
        ++counter;
        if (counter % kFilesPerEvent == 0 || counter == total) {
          tools_.emit<"check:progress">(LookProgress{request.Dir, counter, total});
        }
        const checkup::File& f = files[i];
        if (f.Known && probed[i] && f.Info.Video) result.Videos->push_back(f.Path);
        return true;
      });
  if (!whole) return;

  checkup::Checked checked = checkup::Check(files, listing->Leftovers, look::ShowOf);
  // A check that was stopped or replaced after its last look at the context changes nothing and
  // says nothing: the table of the check that replaced it, or of the one before, stays.
  if (!flag(ctx, checked.issues, files)) return;
  result.Issues = std::move(checked.issues);
  result.Fine = checked.fine;
  tools_.emit<"check:done">(result);
}

// ---- the better-copy search ----

base::Error checkTool::FindBetter(const Svc& svc, std::vector<std::string> paths) {
  return tools_.runs().start(
      "better", true,
      [this, svc, paths = std::move(paths)](const base::Context& ctx) { better(ctx, svc, paths); });
}

void checkTool::StopBetter() { tools_.runs().cancel("better"); }

void checkTool::better(const base::Context& ctx, const Svc& svc,
                       const std::vector<std::string>& paths) {
  auto done = detail::finished(svc->Engine->List());
  auto probe = tools_.prober(*svc);
  const int64_t total = static_cast<int64_t>(paths.size());
  for (int64_t i = 0; i < total; i++) {
    if (ctx.Err()) return;
    tools_.emit<"better:progress">(LookProgress{"", i, total});
    const std::string& path = paths[static_cast<size_t>(i)];
    auto d = done.find(path);
    if (d == done.end()) continue;
    auto info = probe->Info(ctx, path);
    if (!info || !info->Video) continue;

    probe::Request asked;
    asked.URL = d->second.Page.empty() ? d->second.URL : d->second.Page;
    asked.Headers = d->second.Headers;
    asked.Cookies = d->second.Cookies;
    probe::Result offered = svc->Prober->Probe(ctx, asked);
    std::vector<int64_t> heights;
    for (const auto& c : offered.Choices) {
      if (c.Height > 0) heights.push_back(c.Height);
    }
    const int64_t height = info->Video->Height;
    const int64_t better_height = checkup::BetterOf(height, heights);
    if (better_height == 0 || ctx.Err()) continue;

    checkup::Issue found;
    found.Path = path;
    found.Name = baseName(path);
    found.Problem = std::string(checkup::kBetter);
    found.Detail =
        std::to_string(height) + "p now, " + std::to_string(better_height) + "p on its page";
    found.Download = d->second.ID;
    auto st = base::Stat(path);
    found.Size = st ? st->st_size : 0;
    found.Height = height;
    found.Better = better_height;
    tools_.emit<"better:found">(found);
  }
  if (ctx.Err()) return;
  tools_.emit<"better:progress">(LookProgress{"", total, total});
  tools_.emit<"better:done">(ToolDone{});
}

// ---- the small fixes ----

base::Result<std::string> checkTool::GetAgain(const Svc& svc, const std::string& id) {
  auto d = svc->Engine->Actions().Redownload(id);
  if (!d) return base::Fail(d.error());
  return d->ID;
}

base::Result<std::string> checkTool::SwapBetter(const Svc& svc, const std::string& id,
                                                int64_t height) {
  auto [row, found] = playlist::QualityOf(std::to_string(height));
  if (!found) row = playlist::QualityOf("best").first;
  auto d = svc->Engine->Actions().Upgrade(id, row.Format, row.Sort, row.Label);
  if (!d) return base::Fail(d.error());
  return d->ID;
}

base::Error checkTool::RevealFile(const std::string& path) {
  if (!path.starts_with('/')) return ErrNotFilePath;
  if (auto st = base::Stat(path); !st) return st.error();
  return platform::Reveal(path);
}

// ---- the broken files of the last check ----

bool checkTool::flag(const base::Context& ctx, const std::vector<checkup::Issue>& issues,
                     const std::vector<checkup::File>& files) {
  std::map<std::string, const checkup::File*> by_path;
  for (const auto& f : files) by_path[f.Path] = &f;
  std::map<std::string, flaggedFile> table;
  for (const auto& issue : issues) {
    auto f = by_path.find(issue.Path);
    if (f == by_path.end() || !checkup::Broken(issue.Problem)) continue;
    table[issue.Path] = flaggedFile{.issue = issue,
                                    .modified = f->second->Modified,
                                    .tags = f->second->Info.Tags,
                                    .length = f->second->Info.Length};
  }
  std::lock_guard lock(mu_);
  if (ctx.Err()) return false;
  flagged_ = std::move(table);
  return true;
}

base::Result<flaggedFile> checkTool::claim(const std::string& path) {
  // The file's facts are read before the lock, which guards only the table.
  auto st = base::Stat(path);
  std::lock_guard lock(mu_);
  if (!flagged_) return base::Fail(ErrNotFlagged);
  auto it = flagged_->find(path);
  if (it == flagged_->end()) return base::Fail(ErrNotFlagged);
  if (!st) {
    return base::Fail(base::ErrnoOf(st.error()) == ENOENT ? ErrGone : st.error());
  }
  if (!S_ISREG(st->st_mode) || st->st_size != it->second.issue.Size ||
      millis(*st) != it->second.modified) {
    return base::Fail(ErrChanged);
  }
  flaggedFile file = std::move(it->second);
  flagged_->erase(it);
  return file;
}

void checkTool::unclaim(const flaggedFile& file) {
  std::lock_guard lock(mu_);
  if (flagged_) (*flagged_)[file.issue.Path] = file;
}

base::Result<flaggedFile> checkTool::claimVideo(const std::string& path) {
  auto file = claim(path);
  if (file && file->issue.Kind != media::kVideo) {
    unclaim(*file);
    return base::Fail(ErrNotVideo);
  }
  return file;
}

// ---- the fixes of broken files ----

base::Result<checkup::Unwrapped> checkTool::Repair(const base::Context& ctx, const Svc& svc,
                                                   const std::string& path,
                                                   const std::string& form) {
  auto file = claim(path);
  if (!file) return base::Fail(file.error());
  if (file->issue.Problem != checkup::kWrapped) {
    unclaim(*file);
    return base::Fail(ErrNotWrappedSong);
  }
  auto [limited, release] = base::WithTimeout(ctx, kRepairLimit);
  auto done = checkup::Unwrap(limited, svc->Tools().FFmpeg, svc->Tools().FFprobe, path,
                              platform::Trash, form);
  release();
  if (!done) {
    if (base::Stat(path)) unclaim(*file);
    seam_.log.Warn("couldn't repair a song saved as an M4A under an MP3's name",
                   {{"path", path}, {"as", form}, {"err", done.error()}});
    return base::Fail(done.error());
  }
  if (!done->Binned) {
    seam_.log.Warn("repaired a song, but couldn't move its old file to the bin", {{"path", path}});
  }
  seam_.log.Info("repaired a song saved as an M4A under an MP3's name",
                 {{"path", path}, {"now", done->Path}, {"binned", done->Binned}});
  return done;
}

base::Result<std::string> checkTool::GetSongAgain(const Svc& svc, const std::string& path) {
  auto file = claim(path);
  if (!file) return base::Fail(file.error());
  meta::Tags tags = detail::songTags(path, file->tags);
  base::Error refused;
  if (file->issue.Kind != media::kSong || file->issue.Problem == checkup::kWrapped) {
    refused = ErrNotBrokenSong;
  } else if (tags.Title.empty()) {
    refused = ErrWhichSong;
  }
  if (refused) {
    unclaim(*file);
    return base::Fail(refused);
  }

  const bool m4a = base::AsciiLower(base::Extension(path)) == ".m4a";
  const playlist::Quality row = playlist::QualityOf(m4a ? "m4a" : "mp3").first;
  const std::string search = ytmusic::SearchPage(::zorv::service::SongOf(file->length, tags));

  engine::AddRequest r;
  r.URL = search;
  r.Page = search;
  r.Title = tags.Artist.empty() ? tags.Title : tags.Artist + " - " + tags.Title;
  r.Kind = "stream";
  r.Resolve = true;
  r.Label = row.Label;
  r.Choice.Format = row.Format;
  r.Choice.Sort = row.Sort;
  r.Choice.Audio = row.Audio;
  r.Meta.Tags = tags;
  r.Length = std::chrono::duration<double>(file->length).count();
  r.Directory = folderOf(path);
  r.Filename = baseName(path);
  auto added = svc->Engine->Actions().AddInPlaceOf(r, {path});
  if (!added) {
    unclaim(*file);
    return base::Fail(added.error());
  }
  seam_.log.Info("getting a broken song again from YouTube Music",
                 {{"path", path}, {"song", r.Title}});
  return added->Download.ID;
}

namespace {

// A claimed broken video and the download planned for it.
struct planned {
  flaggedFile file;
  engine::AddRequest request;
};

// The download of the link itself in place of the broken file: a direct file over HTTP, else a
// stream at the file's quality, caught from the page by the browser when yt-dlp doesn't know it.
engine::AddRequest linkAgain(const base::Context& ctx, const ::zorv::service::Service& svc,
                             const std::string& link, const flaggedFile& file) {
  const std::string& path = file.issue.Path;
  engine::AddRequest r;
  r.URL = link;
  r.Page = link;
  r.Title = stemOf(path);
  r.Directory = folderOf(path);
  r.Filename = baseName(path);
  auto [url, ok] = web::Address(link);
  std::string link_path = url ? url->Path : "";
  if (media::KindOf(link_path)) {
    r.Kind = "http";
    r.Filename = stemOf(path) + base::AsciiLower(base::Extension(link_path));
    return r;
  }
  r.Kind = "stream";
  playlist::Quality row = detail::againQuality(file.issue.Height);
  r.Label = row.Label;
  r.Choice.Format = row.Format;
  r.Choice.Sort = row.Sort;
  if (!svc.Prober->IsStream(ctx, link)) {
    r.Resolve = true;
    r.Caught = true;
  }
  return r;
}

}  // namespace

base::Result<std::vector<GotAgain>> checkTool::GetFromLink(const base::Context& ctx, const Svc& svc,
                                                           const LinkAgain& request) {
  const std::string link(base::TrimSpace(request.Link));
  auto [url, ok] = web::Address(link);
  if (!url || !ok) return base::Fail(ErrNotALink);
  auto first = claimVideo(request.Path);
  if (!first) return base::Fail(first.error());

  auto [limited, release] = base::WithTimeout(ctx, kLinkLimit);
  playlist::Request asked;
  asked.URL = link;
  asked.Title = first->issue.Show;
  auto listed = svc->Playlists().ListPlaylist(limited, asked);
  if (!listed && !base::Is(listed.error(), playlist::ErrNotPlaylist)) {
    seam_.log.Info(
        "couldn't list the episodes of a page to get videos again from",
        {{"page", base::NoQuery(link)}, {"err", base::WithoutQueries(listed.error().Message())}});
  }
  const playlist::Playlist list = listed ? *listed : playlist::Playlist{};

  int64_t entry = -1;
  if (listed) {
    if (list.Current >= 0 && list.Current < static_cast<int64_t>(list.Entries.size())) {
      entry = list.Current;
    } else if (first->issue.Episode > 0) {
      entry = detail::episodeAt(first->issue.Season, first->issue.Episode, list);
    }
  }
  std::vector<planned> plans;
  plans.push_back({*first, entry >= 0 ? detail::entryAgain(entry, list, *first)
                                      : linkAgain(limited, *svc, link, *first)});
  int remembered_season = 0;
  if (entry >= 0) {
    remembered_season = detail::entryEpisode(list.Entries[static_cast<size_t>(entry)]).first;
  }

  std::vector<GotAgain> refusals;
  std::set<std::string> seen = {request.Path};
  const std::string show = detail::fold(first->issue.Show);
  const size_t looked = std::min(request.Others.size(), kMostOthers);
  for (size_t i = 0; i < looked; i++) {
    const std::string& path = request.Others[i];
    if (!seen.insert(path).second) continue;
    auto other = claimVideo(path);
    if (!other) {
      refusals.push_back({path, "", other.error().Message()});
      continue;
    }
    base::Error refused;
    int64_t at = -1;
    if (other->issue.Episode == 0 || detail::fold(other->issue.Show) != show) {
      refused = base::New("it isn't an episode of the same show");
    } else if (!listed) {
      refused = base::New("Zorv couldn't find the show's other episodes on that page");
    } else {
      int season = other->issue.Season != 0 ? other->issue.Season : remembered_season;
      at = detail::episodeAt(season, other->issue.Episode, list);
      if (at < 0) refused = base::New("that page's list of episodes doesn't have it");
    }
    if (refused) {
      unclaim(*other);
      refusals.push_back({path, "", refused.Message()});
      continue;
    }
    plans.push_back({*other, detail::entryAgain(at, list, *other)});
  }
  release();

  std::vector<GotAgain> results;
  for (auto& p : plans) {
    const std::string& path = p.file.issue.Path;
    auto added = svc->Engine->Actions().AddInPlaceOf(p.request, {path});
    if (!added) {
      unclaim(p.file);
      results.push_back({path, "", added.error().Message()});
      continue;
    }
    seam_.log.Info("getting a broken video again",
                   {{"path", path}, {"page", base::NoQuery(p.request.Page)}});
    results.push_back({path, added->Download.ID, ""});
  }
  results.insert(results.end(), refusals.begin(), refusals.end());
  return results;
}

void checkTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("CheckFiles", [this](const base::Context&, const Svc& svc, CheckRequest request) {
    return CheckFiles(svc, std::move(request));
  });
  t.Plain("StopCheck", [this](const base::Context&) { StopCheck(); });
  t.Served("FindBetter",
           [this](const base::Context&, const Svc& svc, std::vector<std::string> paths) {
             return FindBetter(svc, std::move(paths));
           });
  t.Plain("StopBetter", [this](const base::Context&) { StopBetter(); });
  t.Served("GetAgain", [this](const base::Context&, const Svc& svc, std::string id) {
    return GetAgain(svc, id);
  });
  t.Served("SwapBetter", [this](const base::Context&, const Svc& svc, std::string id,
                                int64_t height) { return SwapBetter(svc, id, height); });
  t.Plain("RevealFile",
          [this](const base::Context&, std::string path) { return RevealFile(path); });
  t.Served("Repair", [this](const base::Context& ctx, const Svc& svc, std::string path,
                            std::string form) { return Repair(ctx, svc, path, form); });
  t.Served("GetSongAgain", [this](const base::Context&, const Svc& svc, std::string path) {
    return GetSongAgain(svc, path);
  });
  t.Served("GetFromLink", [this](const base::Context& ctx, const Svc& svc, LinkAgain request) {
    return GetFromLink(ctx, svc, request);
  });
}

namespace detail {

std::map<std::string, engine::Download> finished(const std::vector<engine::Download>& list) {
  std::map<std::string, engine::Download> done;
  for (const auto& d : list) {
    if (d.Status == engine::kStatusDone && !d.Path.empty()) done[d.Path] = d;
  }
  return done;
}

checkup::Known knownOf(const engine::Download& d) {
  checkup::Known k;
  k.ID = d.ID;
  k.Length = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(d.Length));
  k.Size = d.Size;
  k.Estimated = d.Estimated;
  k.Mismatch = d.Check.Result == engine::kCheckMismatch;
  return k;
}

playlist::Quality againQuality(int64_t height) {
  if (height > 0) {
    const auto& rows = playlist::Qualities();
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      int64_t lines = 0;
      auto [end, ec] = std::from_chars(row->ID.data(), row->ID.data() + row->ID.size(), lines);
      if (ec == std::errc() && end == row->ID.data() + row->ID.size() && lines >= height - 16) {
        return *row;
      }
    }
  }
  return playlist::QualityOf("best").first;
}

std::pair<int, int> entryEpisode(const playlist::Entry& entry) {
  const meta::Tags& tags = entry.Meta.Tags;
  if (tags.Episode > 0) return {static_cast<int>(tags.Season), static_cast<int>(tags.Episode)};
  std::string title = entry.Title;
  std::replace(title.begin(), title.end(), '/', ' ');
  filenames::EpisodeNumber ep = filenames::EpisodeOf(title + ".mkv");
  return {ep.season, ep.episode};
}

int64_t episodeAt(int season, int episode, const playlist::Playlist& list) {
  std::vector<std::pair<int, int>> numbers;
  bool seasons = false;
  for (const auto& e : list.Entries) {
    numbers.push_back(entryEpisode(e));
    seasons = seasons || numbers.back().first > 0;
  }
  int64_t found = -1;
  for (size_t i = 0; i < numbers.size(); i++) {
    auto [s, ep] = numbers[i];
    if (ep != episode || (seasons && season > 0 && s != season)) continue;
    if (found >= 0) return -1;
    found = static_cast<int64_t>(i);
  }
  return found;
}

std::string fold(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = base::DecodeRune(text, i, &r);
    if (base::IsLetter(r) || base::IsDigit(r)) kept += text.substr(i, n);
    i += n;
  }
  return base::ToLower(kept);
}

meta::Tags songTags(const std::string& path, const meta::Tags& probed) {
  meta::Tags tags;
  tags.Title = probed.Title;
  tags.Artist = probed.Artist;
  tags.Album = probed.Album;
  if (tags.Title.empty() && base::AsciiLower(base::Extension(path)) == ".mp3") {
    std::ifstream in(path, std::ios::binary);
    id3::Tag tag;
    int64_t length = 0;
    if (in && !id3::Read(in, &tag, &length)) {
      tags.Title = tag.Text("TIT2");
      tags.Artist = tag.Text("TPE1");
      tags.Album = tag.Text("TALB");
    }
  }
  if (retag::Placeholder(tags.Title)) tags.Title.clear();
  if (retag::Placeholder(tags.Artist)) tags.Artist.clear();
  if (tags.Title.empty() || tags.Artist.empty()) {
    filenames::Song named = filenames::SongOfName(path);
    if (tags.Title.empty()) tags.Title = named.title;
    if (tags.Artist.empty()) tags.Artist = named.artist;
  }
  return tags;
}

engine::AddRequest entryAgain(int64_t index, const playlist::Playlist& list,
                              const flaggedFile& file) {
  const playlist::Entry& e = list.Entries.at(static_cast<size_t>(index));
  const std::string& path = file.issue.Path;
  playlist::Quality row = againQuality(file.issue.Height);
  engine::AddRequest r;
  r.URL = e.URL;
  r.Page = e.URL;
  r.Title = stemOf(path);
  r.Kind = "stream";
  r.Label = row.Label;
  r.Choice.Format = row.Format;
  r.Choice.Sort = row.Sort;
  r.Resolve = !list.Via.empty();
  r.Caught = list.Via == playlist::kViaBrowser;
  r.Meta = e.Meta;
  r.Headers = list.Headers;
  r.Cookies = list.Cookies;
  r.Length = e.Duration;
  r.Directory = folderOf(path);
  r.Filename = baseName(path);
  return r;
}

}  // namespace detail
}  // namespace zorv::toolspages
