// Adding downloads: checking a request, the captions defaults, the duplicate rule and the new
// download's fields.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/unicode.hpp"
#include "engine/engine.hpp"
#include "engine/entry.hpp"
#include "engine/placing.hpp"
#include "naming/naming.hpp"
#include "store/store.hpp"
#include "web/web.hpp"

namespace zorv::engine {

namespace {

// The statuses in which a repeated link counts as the same download. Finished and failed ones are
// left out, so adding such a link again makes a new download.
bool IsWaitingOrRunning(std::string_view status) {
  return status == kStatusPending || status == kStatusQueued || status == kStatusDownloading ||
         status == kStatusPaused || status == kStatusThere;
}

}  // namespace

namespace detail {

// Compares host with port and ignores letter case, but not the scheme. An address without a host
// matches nothing, not even itself, so two relative pages never count as one site.
bool sameSite(std::string_view a, std::string_view b) {
  auto ua = web::Parse(a);
  auto ub = web::Parse(b);
  if (!ua || !ub || ua->Host.empty()) return false;
  return base::json::EqualFold(ua->Host, ub->Host);
}

// Looks at the lowercased path alone: "/live/INDEX.M3U8?x=1" is a stream, while "/get?file=a.m3u8"
// is http because the name sits in the query. An address that can't be parsed also gives http.
Kind guessKind(std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return std::string(kKindHTTP);
  std::string path = base::ToLower(url->Path);
  for (std::string_view tail : {".m3u8", ".mpd", ".f4m", ".ism/manifest"}) {
    if (path.ends_with(tail)) return std::string(kKindStream);
  }
  return std::string(kKindHTTP);
}

// Times are in seconds. With a length of 60, a clip from 0 to 60.5 fits, since its end may pass
// the length by up to one second, but 60 to 61 fails because it starts at the end. Without a
// length (zero or less) the only limit is an end within 86400.
base::Error clipFits(const clip::Range& clip, double length) {
  constexpr double kDay = 24 * 3600;
  constexpr double kRounding = 1;
  if (!clip.IsSet()) return {};
  if (length > 0) {
    if (clip.From >= length || clip.To > length + kRounding) return ErrClipPastEnd;
    return {};
  }
  if (clip.To > kDay) return ErrClipTooLate;
  return {};
}

}  // namespace detail

base::Result<Engine::Added> Engine::Add(const AddRequest& request) {
  std::vector<There> there;
  std::unique_lock lock = lookThenLock({request}, &there);
  return add(true, request, &there.front());
}

Engine::AddedMany Engine::AddMany(const std::vector<AddRequest>& requests) {
  AddedMany result;
  if (requests.empty()) return result;
  std::vector<There> there;
  std::unique_lock lock = lookThenLock(requests, &there);
  // Checked before the loop so that a closed engine neither schedules nor sends a reset.
  if (closed_) {
    result.Err = ErrShutDown;
    return result;
  }
  for (size_t i = 0; i < requests.size(); i++) {
    auto added = add(false, requests[i], &there[i]);
    if (!added) {
      result.Err = added.error();
      // The first refusal ends the batch, but what was added before it stays, so the schedule and
      // the reset below still have to run. They run once for the whole batch, which is why add is
      // called with announce off.
      break;
    }
    (added->Existed ? result.Existed : result.Added)++;
  }
  schedule();
  events_->Reset();
  return result;
}

// Fills in the settings' caption language only where the request chose no subtitles itself. The
// request's own mode wins over the settings', and "off" stops it. With "srt" and "de" in the
// settings, a caught page gets Subs "de" and Sidecar true; SubsIfAny marks the choice as a
// default, not something the user asked for.
AddRequest Engine::withCaptions(std::string_view kind, AddRequest request) const {
  Choice& c = request.Choice;
  const std::string& mode = c.Captions.empty() ? settings_.Captions.How : c.Captions;
  if (!c.Subs.empty() || mode == "off") return request;
  if (kind != kKindStream && !request.Resolve && !request.Caught) return request;
  if (!c.Audio.empty() || c.Format.starts_with("ba")) return request;
  if (settings_.Captions.Language.empty()) return request;
  c.Subs = settings_.Captions.Language;
  c.Sidecar = mode == "srt";
  c.SubsIfAny = true;
  return request;
}

// Two passes. The first finds a live download with the same link and media choice. The second, for
// streams with a page only, finds one whose link has changed and moves the new link into it,
// keeping its ID and place. Returns null when the request is really new. Lyrics play no part in
// either match; add handles them.
Engine::Entry Engine::sameDownload(std::string_view kind, const AddRequest& request) {
  for (const Entry& e : entries_) {
    const Download& d = e->d();
    if (d.URL == request.URL && IsWaitingOrRunning(d.Status) &&
        d.Choice.SameMedia(request.Choice) && d.Choice.SubURL == request.Choice.SubURL) {
      return e;
    }
  }
  if (kind != kKindStream || request.Page.empty()) return nullptr;
  for (const Entry& e : entries_) {
    Download& d = e->edit();
    bool relinking = d.Status == kStatusDownloading && !d.Relinking.empty();
    bool status_fits = d.Status == kStatusPaused || d.Status == kStatusError ||
                       d.Status == kStatusQueued || relinking;
    if (d.Kind != kKindStream || !status_fits || d.URL == request.URL) continue;
    // The same page is enough in most cases. A download that has expired or is being relinked may
    // also match by site alone, but title, label and media choice must still agree.
    bool same_page = d.Page == request.Page ||
                     ((d.Expired || relinking) && detail::sameSite(d.Page, request.Page));
    if (!same_page || d.Title != request.Title || d.Label != request.Label ||
        !d.Choice.SameMedia(request.Choice)) {
      continue;
    }
    log_.Info("new link for a download", {{"id", d.ID}});
    e->say("Given a new link, as its video was downloaded again");
    d.URL = request.URL;
    d.Page = request.Page;
    d.Resolve = request.Resolve;
    d.Caught = request.Caught;
    d.FromDevice = d.FromDevice || request.FromDevice;  // the link it takes may be the device's
    d.Choice.SubURL = request.Choice.SubURL;
    // Empty headers or cookies in the request leave the old ones in place.
    if (!request.Headers.empty()) d.Headers = request.Headers;
    if (!request.Cookies.empty()) d.Cookies = request.Cookies;
    if (relinking) {
      restart(e, Replay::Link);
    } else if (d.Status == kStatusError) {
      // A failed download goes to paused, not straight to queued: add then resumes it unless the
      // request itself asks for paused.
      d.Status = std::string(kStatusPaused);
      d.Error.clear();
      d.Expired = false;
    }
    markDirty();
    events_->Changed(e->d(), &e->lastEvent, true);
    return e;
  }
  return nullptr;
}

// Checks a request and builds the draft without changing the engine, so it can run several times
// for one request. It reads the settings, so callers hold mu_. ID, status and position are left
// for add to set.
base::Result<Engine::Plan> Engine::plan(AddRequest request) const {
  auto [url, acceptable] = web::Address(request.URL);
  if (!url || !acceptable) return base::Fail(ErrNeedAddress);
  if (!request.Choice.Clip.Valid()) return base::Fail(ErrBadClip);
  if (base::Error err = detail::clipFits(request.Choice.Clip, request.Length))
    return base::Fail(err);
  Kind kind = request.Kind.empty() ? detail::guessKind(request.URL) : request.Kind;
  // A clip makes the download a stream even when the request names another kind, so this has to
  // come before the runner check.
  if (request.Choice.Clip.IsSet()) kind = std::string(kKindStream);
  if (!runners_.contains(kind)) return base::Fail(ErrCantDownloadKind);
  std::string directory = request.Directory.empty() ? settings_.DownloadDir : request.Directory;
  if (!std::filesystem::path(directory).is_absolute()) return base::Fail(ErrFolderNotFull);
  request = withCaptions(kind, std::move(request));
  Plan p;
  Download& d = p.draft;
  d.URL = request.URL;
  d.Page = request.Page;
  d.Title = request.Title;
  d.Label = request.Label;
  d.Thumb = request.Thumb;
  d.Choice = request.Choice;
  d.Resolve = request.Resolve;
  d.Caught = request.Caught;
  d.FromDevice = request.FromDevice;
  d.Meta = request.Meta;
  d.Naming = request.Naming;
  d.Headers = request.Headers;
  d.Cookies = request.Cookies;
  d.Size = request.Size;
  d.Length = request.Length;
  d.ChecksumFiles = request.ChecksumFiles;
  d.Subscription = request.Subscription;
  d.Kind = kind;
  d.Directory = directory;
  d.Filename = naming::Safe(request.Filename, "");
  if (kind == kKindStream) d.Filename = detail::withoutMediaExtension(d.Filename);
  // The clip's times go into the name: "AC/DC live" from 75 to 130 becomes "AC DC live
  // (1.15-2.10)". The filename is preferred, then the title, then "Clip".
  if (d.Choice.Clip.IsSet()) {
    std::string base = d.Filename;
    if (base.empty()) base = naming::Safe(request.Title, "");
    if (base.empty()) base = "Clip";
    d.Filename = naming::Clipped(base, d.Choice.Clip.From, d.Choice.Clip.To);
  }
  d.Queue = request.Queue.empty() ? "main" : request.Queue;
  d.Estimated = d.Size > 0 && kind == kKindStream;
  d.Resumable = true;
  // A checksum that can't be read is dropped; it does not refuse the download.
  if (auto sum = checksum::Parse(request.Checksum)) d.Check.use(*sum, "page");

  // A download placed in line at once may first wait on a file of its name already there.
  p.askIfThere = request.AskIfThere && !request.Paused && !(settings_.Ask && !request.Confirmed) &&
                 !d.Filename.empty();
  p.request = std::move(request);
  return p;
}

// Plans under the lock, then searches the folders after releasing it, so slow disks don't hold up
// the engine. The result has one slot per request, in the same order; slots stay empty for
// requests that don't ask or can't be planned, and add reports the error of the latter.
std::vector<Engine::There> Engine::lookIfThere(const std::vector<AddRequest>& requests) const {
  std::vector<There> there(requests.size());
  std::vector<std::pair<size_t, ClashScan>> scans;
  {
    std::lock_guard lock(mu_);
    std::set<std::string, std::less<>> claimed;
    for (size_t i = 0; i < requests.size(); i++) {
      if (!requests[i].AskIfThere) continue;
      auto p = plan(requests[i]);
      if (!p || !p->askIfThere) continue;
      if (claimed.empty()) claimed = claimedPaths();
      there[i].directory = p->draft.Directory;
      there[i].filename = p->draft.Filename;
      scans.push_back({i, ClashScan{.path = "",
                                    .stream = p->draft.Kind == kKindStream,
                                    .fallback = naming::Safe(p->draft.Name(), "download"),
                                    .claimed = claimed}});
    }
  }
  // The folders are looked at without the lock; add checks the claims again under it.
  for (const auto& [i, scan] : scans) {
    there[i].found = files_.Find(scan, there[i].directory, there[i].filename);
  }
  return there;
}

// Plans again under the lock and compares folder and name with what was searched. False means
// something such as the download folder changed in between, and the search no longer applies.
bool Engine::lookedFor(const std::vector<AddRequest>& requests,
                       const std::vector<There>& there) const {
  for (size_t i = 0; i < requests.size(); i++) {
    if (!requests[i].AskIfThere) continue;
    auto p = plan(requests[i]);
    if (!p || !p->askIfThere) continue;
    if (!there[i].found || there[i].directory != p->draft.Directory ||
        there[i].filename != p->draft.Filename) {
      return false;
    }
  }
  return true;
}

// Returns holding mu_, with search results that match the current settings. Call it without mu_,
// as lookIfThere takes the lock itself. When the check fails, the lock is released at the end of
// the turn and the search starts over.
std::unique_lock<base::Mutex> Engine::lookThenLock(const std::vector<AddRequest>& requests,
                                                   std::vector<There>* there) {
  for (;;) {
    *there = lookIfThere(requests);
    std::unique_lock lock(mu_);
    if (lookedFor(requests, *there)) return lock;
  }
}

// Needs mu_ held by the caller. An existing download is returned with Existed true and no "added"
// event.
base::Result<Engine::Added> Engine::add(bool announce, AddRequest request, There* there) {
  auto p = plan(std::move(request));
  if (!p) return base::Fail(p.error());
  request = std::move(p->request);
  // This refers into the draft, which is moved into the new entry below, so kind must not be read
  // after that.
  const Kind& kind = p->draft.Kind;
  if (closed_) return base::Fail(ErrShutDown);

  if (Entry e = sameDownload(kind, request)) {
    if (e->d().Choice.Lyrics != request.Choice.Lyrics) {
      e->edit().Choice.Lyrics = request.Choice.Lyrics;
      markDirty();
    }
    if (e->d().Status == kStatusPaused && !request.Paused) resume(*e);
    return Added{e->d(), true};
  }

  auto e = std::make_shared<entry>();
  Download& d = e->edit();
  d = std::move(p->draft);
  d.ID = store::RandomHex(6);
  d.Work = store::RandomHex(16);
  d.Position = ++last_position_;
  d.Created = base::Time::Now();

  // The order decides: a paused request stays paused even when the settings ask for a place, and
  // only a request that goes straight to queued can end up in "there".
  if (request.Paused) {
    d.Status = std::string(kStatusPaused);
  } else if (settings_.Ask && !request.Confirmed) {
    d.Status = std::string(kStatusPending);
    log_.Info("download waits for a place to save", {{"id", d.ID}});
  } else {
    d.Status = std::string(kStatusQueued);
    if (p->askIfThere) {
      // What was found on disk without the lock was found for this folder and name (the
      // caller looked again when the settings changed since); claims made meanwhile are
      // checked again.
      if (there && there->found && there->directory == d.Directory &&
          there->filename == d.Filename) {
        Clashes found = std::move(*there->found);
        found.InUse = found.InUse || claimedNow(*e, found);
        if (!found.Paths.empty() && !found.InUse) {
          d.Status = std::string(kStatusThere);
          d.There = found.Paths.front();
        }
      }
    }
  }

  // Newest first in the list, while Position keeps counting up in the order of adding.
  entries_.push_front(e);
  markDirty();
  if (announce) {
    events_->Emit(kEventAdded, d);
    schedule();
  }
  return Added{e->d(), false};
}

}  // namespace zorv::engine
