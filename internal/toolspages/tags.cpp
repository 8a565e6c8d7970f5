// The Tools page's "Tags & covers" tool: the "tags" job that looks files up in the catalogues
// and TVmaze with three workers, the answers for a page that opens meanwhile, picking,
// completing and searching by hand, and the "tagwrite" job that writes the user's choices.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/tasks.hpp"
#include "base/trim.hpp"
#include "bind/bind.hpp"
#include "filenames/filenames.hpp"
#include "look/look.hpp"
#include "service/agent.hpp"
#include "store/store.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {

namespace {

using namespace std::chrono_literals;

// PickTag and SearchTags answer with this. The calls that take a list skip such paths without a
// word.
inline const base::Error ErrNotMedia = base::New("not a video or song");
inline const base::Error ErrForeignCover =
    base::New("its cover isn't from Deezer, Apple Music or the Cover Art Archive");

// How many files a tags job looks up at once.
constexpr int kTagWorkers = 3;
// Bounds the page's own CompleteTag call; the completing done inside a tags job runs under the
// job's context instead.
constexpr base::Duration kCompleteLimit = 30s;
constexpr base::Duration kTagSearchLimit = 60s;

// An absolute path of a song or a video: the only files the tool takes.
bool tagFile(const std::string& path) {
  // The path is judged by its form and its kind; whether the file exists isn't asked here.
  return path.starts_with('/') && media::KindOf(path).has_value();
}

// False also for a path of no known kind.
bool isKind(const std::string& path, std::string_view kind) {
  auto k = media::KindOf(path);
  return k && *k == kind;
}

// Turns a stored answer into the form a fresh lookup has. An answer without candidates becomes an
// empty list, and the file's present tags, genre and cover stay unset because nothing is probed.
TagsMatch fromStore(int64_t index, const std::string& path, const tagLook& look) {
  TagsMatch m{.Index = index, .Kept = true, .Picked = look.picked};
  m.Match.Path = path;
  m.Match.Found = look.found.value_or(std::vector<retag::Found>{});
  m.Match.Sure = look.sure;
  return m;
}

std::string tagBaseName(const std::string& path) { return detail::splitPath(path).second; }

}  // namespace

// ---- tagRun ----

void tagRun::looking(const std::string& path) {
  // A path is in now_ from here until found or forget takes it out; state reports it as being
  // looked up for that time.
  std::lock_guard lock(mu_);
  now_.insert(path);
}

// For a lookup cut short: the path leaves now_ without an answer in got_.
void tagRun::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  now_.erase(path);
}

// Both changes happen under one lock, so state can't see the file as still being looked up and
// answered at once. A path asked for twice keeps its latest answer.
void tagRun::found(const TagsMatch& m) {
  std::lock_guard lock(mu_);
  now_.erase(m.Match.Path);
  got_[m.Match.Path] = m;
}

// Copies everything under the lock, so the caller can read it while workers go on.
tagRun::snapshot tagRun::state() {
  std::lock_guard lock(mu_);
  snapshot s{.asked = paths_, .got = got_};
  // Walks the asked paths rather than now_, so the list comes out in the order the user asked.
  for (const std::string& p : paths_) {
    if (now_.contains(p)) s.looking.push_back(p);
  }
  return s;
}

// Counts answers for the closing message. Of three files, a sure song, a song with candidates and
// a video with an error give files 3, sure 1, unsure 1 and neither songs nor videos.
tagTally tagRun::tally() {
  std::lock_guard lock(mu_);
  // Both flags start true and fall with the first file of another kind, so a run without files
  // leaves both true.
  tagTally t{.files = static_cast<int64_t>(paths_.size()), .songs = true, .videos = true};
  for (const std::string& p : paths_) {
    t.songs = t.songs && isKind(p, media::kSong);
    t.videos = t.videos && isKind(p, media::kVideo);
    auto it = got_.find(p);
    if (it == got_.end()) continue;
    const TagsMatch& m = it->second;
    // A match the user picked counts as sure, however the lookup had rated it.
    if (m.Match.Sure || m.Picked) {
      t.sure++;
    } else if (m.Match.Found && !m.Match.Found->empty()) {
      t.unsure++;
    }
  }
  return t;
}

// ---- the finder, the store and the current job ----

std::shared_ptr<retag::Finder> tagsTool::tagFinder() {
  // One finder for the jobs and the page's calls, made on first use under mu_ so that workers
  // asking together get the same one. It takes its settings from the seam once, at that moment.
  std::lock_guard lock(mu_);
  if (!finder_) {
    finder_ = std::make_shared<retag::Finder>();
    finder_->UserAgent = ::zorv::service::UserAgent();
    finder_->ITunes = seam_.ITunes;
    finder_->Deezer = seam_.Deezer;
    finder_->MusicBrainz = seam_.MusicBrainz;
    finder_->CoverArt = seam_.CoverArt;
    if (seam_.TagPacing) finder_->pacing = *seam_.TagPacing;
  }
  return finder_;
}

std::shared_ptr<toolspages::tagLooks> tagsTool::tagLooks(const ::zorv::service::Service& svc) {
  std::lock_guard lock(mu_);
  // The store is made from the first service passed in; later calls get the same one whatever
  // service they bring.
  if (!tagsKnown_) {
    // The folder sits beside the state file: a state at /h/data/state.json gives
    // /h/data/tools-tags.
    auto [data, state_name] = detail::splitPath(svc.Paths().State);
    tagsKnown_ =
        std::make_shared<toolspages::tagLooks>(data + "/tools-tags", seam_.TagClock, seam_.log);
  }
  return tagsKnown_;
}

// Makes the new run the one KnownTags reports, even if an older job hasn't ended yet.
std::shared_ptr<tagRun> tagsTool::beginTags(std::vector<std::string> paths, bool again) {
  auto run = std::make_shared<tagRun>(std::move(paths), again);
  std::lock_guard lock(mu_);
  tagRun_ = run;
  return run;
}

void tagsTool::endTags(const std::shared_ptr<tagRun>& run) {
  std::lock_guard lock(mu_);
  // An older job that ends late must not clear the run of the job that replaced it.
  if (tagRun_ == run) tagRun_.reset();
}

// ---- looking files up ----

base::Error tagsTool::MatchTags(const std::shared_ptr<::zorv::service::Service>& svc,
                                TagsLookUp request) {
  // The indexes in the answers count this list, not the request: of /a.mp3, /notes.txt and /b.mkv
  // the last gets index 1.
  std::vector<std::string> kept;
  for (std::string& p : request.Paths) {
    if (tagFile(p)) kept.push_back(std::move(p));
  }
  // Made now so the run starts warm; the run asks for them again.
  (void)tagFinder();
  (void)tagLooks(*svc);
  return tools_.runs().start(
      "tags", true,
      [this, svc, kept = std::move(kept), again = request.Again](const base::Context& ctx) {
        // The run is made inside the job, so KnownTags says nothing is running until the job has
        // begun.
        auto run = beginTags(kept, again);
        tagsJob(ctx, svc, run);
        endTags(run);
      });
}

// Hands the indexes of the run's files to the workers, waits until they are done, then flushes the
// store, logs the tally and tells the page. A stopped job gets as far as the log.
void tagsTool::tagsJob(const base::Context& ctx,
                       const std::shared_ptr<::zorv::service::Service>& svc,
                       const std::shared_ptr<tagRun>& run) {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<media::Prober> probe = tools_.prober(*svc);
  {
    // A queue of one slot; a worker that takes an index after the job was stopped leaves it, so
    // a stop starts no further file.
    base::Chan<size_t> queue(0);
    base::Tasks workers(kTagWorkers);
    for (int w = 0; w < kTagWorkers; w++) {
      // A group of exactly kTagWorkers never refuses one of its own.
      (void)workers.Go([&] {
        while (auto index = queue.Recv()) {
          if (ctx.Err()) continue;
          lookUpTags(ctx, run, *index, *probe);
        }
      });
    }
    for (size_t i = 0; i < run->paths().size(); i++) {
      // Sending watches the job's context, so a stop ends the loop even while the workers are
      // busy.
      if (!queue.Send(ctx, i)) break;
    }
    // Closing ends the workers' receive loops, so it must come before the wait. The wait itself
    // ignores the job's context because the workers still use the queue and the prober by
    // reference.
    queue.Close();
    workers.Close();
    (void)workers.Wait(base::Context::Background());  // every worker ends with the queue
  }
  // Comes before the check for a stop, so answers already put in the store are flushed for a
  // stopped job too.
  tagLooks(*svc)->flush(true);

  const tagTally t = run->tally();
  // Read once, so that the log line and the decision below agree even if the stop arrives between
  // them.
  const bool stopped = static_cast<bool>(ctx.Err());
  // Rounded to the nearest second for the log: 2.6 seconds are told as 3.
  const auto took =
      std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  seam_.log.Info("looked files up for their tags", {{"files", t.files},
                                                    {"sure", t.sure},
                                                    {"unsure", t.unsure},
                                                    {"took", base::Duration(took)},
                                                    {"stopped", stopped}});
  // A stopped job sends no tags:done and no tally, so neither can be taken for a finished one.
  if (stopped) return;
  tools_.emit<"tags:done">(ToolDone{});
  if (seam_.tagsLookedUp) seam_.tagsLookedUp(t);
}

// Answers one file, from the store if it may and otherwise from the services. An answer is
// recorded in the run before the page is told, so a page opening in between finds it through
// KnownTags.
void tagsTool::lookUpTags(const base::Context& ctx, const std::shared_ptr<tagRun>& run,
                          size_t index, media::Prober& probe) {
  const std::string& path = run->paths()[index];
  // Asked again for each file; without a service the file is passed over with no event.
  auto svc = seam_.service();
  if (!svc) return;
  std::shared_ptr<toolspages::tagLooks> store = tagLooks(**svc);
  // Looking again skips the stored answer but still stores the new one.
  if (!run->again()) {
    auto [look, valid] = store->get(path);
    if (valid) {
      TagsMatch m = fromStore(static_cast<int64_t>(index), path, look);
      run->found(m);
      tools_.emit<"tags:match">(m);
      return;
    }
  }
  run->looking(path);
  tools_.emit<"tags:looking">(TagsLooking{path});

  retag::Match m{.Path = path};
  // Says whether the answer is complete enough to store. One that isn't goes to the page all the
  // same, and a later run asks the services again.
  bool keep = false;
  auto info = probe.Info(ctx, path);
  if (!info) {
    m.Error = info.error().Message();
  } else {
    m.Now = info->Tags;
    m.Genre = info->Genre;
    // A width of 0 stands for no cover.
    m.Cover = info->Cover ? info->Cover->Width : 0;
    if (isKind(path, media::kVideo)) {
      // No query, so the show comes from the file itself.
      matchEpisode(ctx, m, "");
      keep = m.Error.empty();
    } else {
      keep = matchSong(ctx, m, *info);
    }
  }
  // Checked before the error is logged or anything stored, because a stop can make a lookup fail
  // for no fault of the file.
  if (ctx.Err()) {
    // A stopped or replaced job tells nothing more of this file.
    run->forget(path);
    return;
  }
  if (!m.Error.empty()) {
    seam_.log.Info("couldn't look a file up", {{"path", path}, {"err", m.Error}});
  }
  if (keep) {
    store->put(path, m);
    store->flush(false);
  }
  TagsMatch result{.Index = static_cast<int64_t>(index), .Match = std::move(m)};
  // Must precede the emit: the page may ask for the known tags as soon as it hears the event.
  run->found(result);
  tools_.emit<"tags:match">(result);
}

// Searches by the file's tags, with gaps filled from its name, and returns whether the answer may
// be stored. An empty list without an error may be: that nothing was found is an answer too.
bool tagsTool::matchSong(const base::Context& ctx, retag::Match& m, const media::Info& info) {
  retag::Song song;
  // A placeholder counts as no title, so that the file's name gets its chance below.
  song.Title = retag::Placeholder(info.Tags.Title) ? "" : info.Tags.Title;
  song.Artist = retag::Placeholder(info.Tags.Artist) ? "" : info.Tags.Artist;
  song.Length = info.Length;
  const std::string name = tagBaseName(m.Path);
  // Cuts the name where its extension starts: Tune.mp3 gives Tune.
  song.Name = name.substr(0, base::ExtensionAt(name));
  if (song.Title.empty() || song.Artist.empty()) {
    filenames::Song named = filenames::SongOfName(m.Path);
    // A real tag wins over the name; each of the two is filled in by itself.
    if (song.Title.empty()) song.Title = named.title;
    if (song.Artist.empty()) song.Artist = named.artist;
  }
  std::shared_ptr<retag::Finder> finder = tagFinder();
  std::vector<retag::Found> list;
  base::Error err = finder->Find(ctx, song, &list);
  // An error together with candidates means that part of the search worked, so it fails the file
  // just when the list is empty.
  if (err && list.empty()) {
    m.Error = err.Message();
    return false;
  }
  m.Found = list;
  // Judges the first candidate alone, against the song's length.
  m.Sure = !list.empty() && retag::IsSure(list.front(), song.Length);
  bool keep = !err;
  if (err) {
    seam_.log.Info("looked a file up on one service of two", {{"path", m.Path}, {"err", err}});
  }
  if (m.Sure && list.front().Partial) {
    // Works on a copy, so a failed completion leaves the candidate in the list as it was. The
    // match is still shown, but not stored.
    retag::Found first = list.front();
    if (base::Error complete_err = finder->Complete(ctx, first)) {
      keep = false;
    } else {
      (*m.Found)[0] = first;
    }
  }
  return keep;
}

// Finds the episode by the numbers in the file's name. An empty query takes the show from the
// file, otherwise the query is the show. The result is in m: either one sure match or an error
// text.
void tagsTool::matchEpisode(const base::Context& ctx, retag::Match& m, const std::string& query) {
  filenames::EpisodeNumber number = filenames::EpisodeOf(m.Path);
  if (!number.found) {
    m.Error = "Its name doesn't say which episode it is";
    return;
  }
  auto [folder, file] = detail::splitPath(m.Path);
  const std::string asked = query.empty() ? look::ShowOf(m.Path, folder, m.Now) : query;
  auto [found_show, err] = tools_.show(ctx, asked);
  if (err) {
    m.Error = "TVmaze doesn't know " + asked;
    return;
  }
  // A season below 1 is looked up as 1: a name that gives just episode 5 means season 1, episode
  // 5.
  const int64_t season = number.season < 1 ? 1 : number.season;
  for (const tvmaze::Episode& e : found_show.Episodes) {
    if (e.Season != season || e.Number != number.episode) continue;
    retag::Found f{.Source = "TVmaze", .Score = 1};
    // A lookup by file keeps the show's name as derived from the file; a search by hand takes the
    // catalogue's spelling of what the user typed.
    f.Tags.Show = query.empty() ? asked : found_show.Name;
    f.Tags.Season = season;
    f.Tags.Episode = number.episode;
    f.Tags.Title = e.Name;
    f.Tags.Date = e.AirDate;
    m.Found = std::vector<retag::Found>{f};
    // Season and number both agree, so there is no choice to leave to the user.
    m.Sure = true;
    return;
  }
  m.Error = "TVmaze has no such episode of " + found_show.Name;
}

// ---- the page's other calls ----

TagsKnown tagsTool::KnownTags(const std::shared_ptr<::zorv::service::Service>& svc,
                              const std::vector<std::string>& paths) {
  std::shared_ptr<toolspages::tagLooks> store = tagLooks(*svc);
  std::shared_ptr<tagRun> run;
  {
    // Held just to copy the pointer. The copy keeps the run alive if the job ends meanwhile, and
    // state has its own lock.
    std::lock_guard lock(mu_);
    run = tagRun_;
  }
  TagsKnown known;
  tagRun::snapshot state;
  if (run) {
    state = run->state();
    known.Running = true;
    known.Asked = state.asked;
    known.Looking = state.looking;
  }
  for (const std::string& p : paths) {
    // The running job's answer goes before the stored one, as it has the file's index and may hold
    // an error, which isn't stored.
    if (auto it = state.got.find(p); it != state.got.end()) {
      known.Matches->push_back(it->second);
      continue;
    }
    if (!tagFile(p)) continue;
    auto [look, valid] = store->get(p);
    // -1 because no job gave the file a place. Paths without a valid stored answer are left out.
    if (valid) known.Matches->push_back(fromStore(-1, p, look));
  }
  return known;
}

base::Result<retag::Found> tagsTool::CompleteTag(const base::Context& ctx, retag::Found f) {
  auto [limited, release] = base::WithTimeout(ctx, kCompleteLimit);
  base::Error err = tagFinder()->Complete(limited, f);
  // Released before the error is looked at, so both ways out have given the time limit back.
  release();
  if (err) return base::Fail(err);
  return f;
}

base::Error tagsTool::PickTag(const std::shared_ptr<::zorv::service::Service>& svc,
                              const TagPick& pick) {
  if (!tagFile(pick.Path)) return ErrNotMedia;
  // Records the choice in the store; the file's own tags are the business of WriteTags.
  tagLooks(*svc)->pick(pick.Path, pick.Found);
  return {};
}

void tagsTool::StopTags() { tools_.runs().cancel("tags"); }

base::Result<std::vector<retag::Found>> tagsTool::SearchTags(
    const base::Context& ctx, const std::shared_ptr<::zorv::service::Service>& svc,
    const TagSearch& search) {
  if (!tagFile(search.Path)) return base::Fail(ErrNotMedia);
  const std::string query(base::TrimSpace(search.Query));
  // A query of blanks answers at once, without probing the file or asking a service.
  if (query.empty()) return std::vector<retag::Found>{};
  // One limit for the probing and the search together.
  auto [limited, release] = base::WithTimeout(ctx, kTagSearchLimit);
  base::Result<std::vector<retag::Found>> out;
  if (isKind(search.Path, media::kVideo)) {
    retag::Match m{.Path = search.Path};
    // The query replaces the show alone; season and episode still come from the file's name.
    // Searching "Lost" for x.s01e02.mkv asks for season 1, episode 2 of Lost.
    matchEpisode(limited, m, query);
    if (!m.Error.empty()) {
      out = base::Fail(base::New(m.Error));
    } else {
      out = m.Found.value_or(std::vector<retag::Found>{});
    }
  } else if (auto info = tools_.prober(*svc)->Info(limited, search.Path); !info) {
    out = base::Fail(info.error());
  } else {
    // The search also gets the length of the file itself, which is why the file is probed first.
    out = tagFinder()->Search(limited, query, info->Length);
    if (!out) {
      seam_.log.Info("couldn't search for a file's tags",
                     {{"path", search.Path}, {"err", out.error()}});
    }
  }
  release();
  return out;
}

// ---- writing ----

base::Error tagsTool::WriteTags(const std::shared_ptr<::zorv::service::Service>& svc,
                                std::vector<retag::Write> writes) {
  // Made now so the write starts warm; the write asks for it again.
  (void)tagLooks(*svc);
  return tools_.runs().start("tagwrite", false,
                             [this, svc, writes = std::move(writes)](const base::Context& ctx) {
                               writeTags(ctx, svc, writes);
                             });
}

void tagsTool::writeTags(const base::Context& ctx,
                         const std::shared_ptr<::zorv::service::Service>& svc,
                         const std::vector<retag::Write>& writes) {
  std::shared_ptr<toolspages::tagLooks> store = tagLooks(*svc);
  // The random part keeps the folder apart from those of other runs, so removing it at the end
  // touches no one else's covers.
  const std::string covers = svc->Paths().Work + "/retag-" + store::RandomHex(4);
  for (const retag::Write& w : writes) {
    // A stop is noticed between files here; within a file it is up to Apply, which gets the same
    // context.
    if (ctx.Err()) break;
    if (!tagFile(w.Path)) continue;
    base::Error err;
    // An empty cover passes. A foreign one fails the whole file before Apply, so its tags aren't
    // written either.
    if (!w.Cover.empty() && !retag::CoverFrom(w.Cover)) {
      err = ErrForeignCover;
    } else {
      err = retag::Apply(ctx, svc->Tools().FFmpeg, covers, w);
    }
    if (!err) {
      // Called just after a successful write; a failed one leaves the store as it was.
      store->moved(w.Path);
      seam_.log.Info("wrote a file's tags", {{"path", w.Path}});
    } else if (!base::Is(err, base::kCanceled) && !ctx.Err()) {
      seam_.log.Warn("couldn't write a file's tags", {{"path", w.Path}, {"err", err}});
    }
    // Sent for each file that was tried; an empty text means it was written.
    tools_.emit<"tagwrite:file">(TagWritten{w.Path, err ? err.Message() : ""});
  }
  // The covers' folder was only this run's; Apply leaves it empty.
  (void)base::RemoveDir(covers);
  store->flush(true);
  // Sent after a stop as well, unlike tags:done, so the page learns that the writing is over
  // either way.
  tools_.emit<"tagwrite:done">(ToolDone{});
}

// ---- the page calls ----

void tagsTool::addMethods(bind::Table& t) {
  using bind::Svc;
  t.Served("MatchTags", [this](const base::Context&, const Svc& svc, TagsLookUp request) {
    return MatchTags(svc, std::move(request));
  });
  t.Served("KnownTags", [this](const base::Context&, const Svc& svc,
                               std::vector<std::string> paths) { return KnownTags(svc, paths); });
  // Plain, as completing needs no service: the finder takes what it needs from the seam.
  t.Plain("CompleteTag",
          [this](const base::Context& ctx, retag::Found f) { return CompleteTag(ctx, f); });
  t.Served("PickTag", [this](const base::Context&, const Svc& svc, TagPick pick) {
    return PickTag(svc, pick);
  });
  t.Plain("StopTags", [this](const base::Context&) { StopTags(); });
  // A list, never null: an empty search answers [].
  t.Served("SearchTags",
           [this](const base::Context& ctx, const Svc& svc,
                  TagSearch search) -> base::Result<std::optional<std::vector<retag::Found>>> {
             auto found = SearchTags(ctx, svc, search);
             if (!found) return base::Fail(found.error());
             return std::optional<std::vector<retag::Found>>(std::move(*found));
           });
  t.Served("WriteTags",
           [this](const base::Context&, const Svc& svc, std::vector<retag::Write> writes) {
             return WriteTags(svc, std::move(writes));
           });
}

}  // namespace zorv::toolspages
