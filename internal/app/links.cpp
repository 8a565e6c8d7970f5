// Adding links: at once (addLinkAs), previewed (Look) and after the preview (AddLooked); link
// sets made from text or an imported file, and the links sheet's page service.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app/app.hpp"
#include "app/downloads.hpp"
#include "applemusic/applemusic.hpp"
#include "base/file.hpp"
#include "engine/engine.hpp"
#include "playlist/feed.hpp"
#include "probe/prober.hpp"
#include "service/playlists.hpp"
#include "spotify/spotify.hpp"
#include "web/web.hpp"

namespace zorv::app {

using bind::Svc;

// An address that doesn't parse gives an empty host, not an error, so Look can use the result as a
// site name without a check of its own.
std::string hostOf(std::string_view link) {
  auto url = web::Parse(link);
  if (!url) return "";
  return url->Hostname();
}

namespace detail {

// Both halves of the answer must hold: an address came back and it was accepted. addLinkAs, Look
// and AddLooked ask this before they start their limit or probe anything.
bool isLink(std::string_view link) {
  auto [url, ok] = web::Address(link);
  return url && ok;
}

// Reads at most kImportCap bytes from the start of the file; what lies beyond is left out without
// an error. An empty file gives an empty text.
base::Result<std::string> importText(const std::string& path) {
  // Opened without waiting, so that a FIFO or a device neither hangs the open nor the read.
  auto fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  // The open descriptor is asked, not the path, so the type and size belong to the very file that
  // is read, even if the path is replaced meanwhile.
  auto st = base::StatFd(fd->get(), path);
  if (!st) return std::unexpected(st.error());
  // This has to come before the size is used: directories, FIFOs and devices have no st_size that
  // tells how much text there is.
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Errorf("%s is not a plain file", path));
  std::string text(static_cast<size_t>(std::min<int64_t>(st->st_size, kImportCap)), '\0');
  if (auto err = base::ReadAllAt(fd->get(), 0, text.data(), text.size(), path)) {
    return std::unexpected(err);
  }
  return text;
}

}  // namespace detail

namespace {

// Look answers "list" on this test before it probes. addLinkAs makes the same tests separately,
// because only a feed-looking link may fall back to a download.
bool looksLikeList(std::string_view link) {
  return spotify::Parse(link).second || applemusic::Parse(link).second ||
         playlist::LooksLikeFeed(link);
}

// Lists the link (the service keeps the list) and shows it in the playlist sheet.
base::Result<Added> openList(App& app, const base::Context& ctx,
                             ::zorv::service::Playlists& playlists, const std::string& link) {
  playlist::Request req;
  req.URL = link;
  auto list = playlists.ListPlaylist(ctx, req);
  // A failed listing returns before the sheet is shown, so a caller can still go on to add the
  // link as a download.
  if (!list) return std::unexpected(list.error());
  app.sheet().showSheet("playlist", list->ID, "", "");
  Added out;
  out.Playlist = list->ID;
  return out;
}

Added added(App& app, const engine::Engine::Added& a) {
  Added out;
  out.Download = app.view(a.Download);
  out.Duplicate = a.Existed;
  return out;
}

}  // namespace

// Tries the most specific reading of a link first: a Spotify or Apple Music list, then a feed,
// then a stream, and last a plain HTTP download. The result names either a playlist or a download,
// depending on which one took the link.
base::Result<Added> addLinkAs(App& app, const base::Context& parent, const std::string& link,
                              bool confirmed, bool from_device) {
  auto running = app.service();
  if (!running) return std::unexpected(running.error());
  const Svc& svc = *running;
  if (!detail::isLink(link)) return std::unexpected(ErrNotLink);
  // One limit spans every attempt below, so a failed feed listing uses up part of what the stream
  // check has left. ctx refers into call, which therefore has to live until the function ends.
  detail::limited call(parent, kAddLimit);
  const base::Context& ctx = call.ctx;
  // These links have no fallback: a listing error goes straight to the caller.
  if (spotify::Parse(link).second || applemusic::Parse(link).second) {
    return openList(app, ctx, svc->Playlists(), link);
  }
  if (playlist::LooksLikeFeed(link)) {
    // A feed-looking address that isn't one is added as a download instead.
    if (auto list = openList(app, ctx, svc->Playlists(), link)) return list;
  }
  engine::AddRequest req;
  req.URL = link;
  req.Kind = std::string(engine::kKindHTTP);
  req.Confirmed = confirmed;
  req.FromDevice = from_device;
  // A stream link is first tried as a list. If that fails it becomes a single stream download with
  // the default sort, as nobody has picked a quality on this path.
  if (svc->Prober->IsStream(ctx, link)) {
    if (auto list = openList(app, ctx, svc->Playlists(), link)) return list;
    req.Kind = std::string(engine::kKindStream);
    req.Choice.Sort = std::string(kDefaultSort);
  }
  auto a = svc->Engine->Add(req);
  if (!a) return std::unexpected(a.error());
  return added(app, *a);
}

// Adds nothing; it only says what the link would become. Kind is "list", "stream", "page" or
// "file".
base::Result<Look> DownloadsService::Look(const base::Context& parent, probe::Prober& prober,
                                          ::zorv::service::Links& links, const std::string& link) {
  if (!detail::isLink(link)) return std::unexpected(ErrNotLink);
  detail::limited call(parent, kAddLimit);
  const base::Context& ctx = call.ctx;
  app::Look out;
  if (looksLikeList(link)) {
    out.Kind = "list";
    out.Site = hostOf(link);
    return out;
  }
  if (prober.IsStream(ctx, link)) {
    probe::Request req;
    req.URL = link;
    probe::Result r = prober.Probe(ctx, req);
    if (r.Supported) {
      out.Kind = "stream";
      out.Title = r.Title;
      out.Site = r.Site;
      out.Thumbnail = r.Thumbnail;
      out.Duration = r.Duration;
      // Qualities is present, perhaps empty, for streams and files, and absent for pages and links
      // recognised as lists by address. Its order is that of the probe's choices, because
      // AddLooked takes the picked position as an index.
      out.Qualities.emplace();
      for (const auto& c : r.Choices) out.Qualities->push_back({c.Label, c.Detail, c.Size});
      if (r.Playlist) {
        out.List = r.Playlist->Title;
        out.ListCount = r.Playlist->Count;
        // A titled playlist turns the answer into a list only if there is no quality to pick or
        // the probe set Page. With a title, 12 entries, three choices and Page unset, Kind stays
        // "stream" while List and ListCount still describe the playlist.
        if (!r.Playlist->Title.empty() && (out.Qualities->empty() || r.Playlist->Page)) {
          out.Kind = "list";
        }
      }
      return out;
    }
    // An unsupported stream with a reason ends here with that reason as the error; without one,
    // the link is looked up like any other file.
    if (!r.Reason.empty()) return base::Fail(base::New(r.Reason));
  }
  protocol::Look l = links.LookUp(ctx, link, {}, {});
  out.Site = hostOf(link);
  if (l.Reached && l.Page) {
    out.Kind = "page";
    return out;
  }
  out.Kind = "file";
  out.Title = l.Name;
  // Without a name from the lookup, the last part of the path serves: "/a/b.zip" gives "b.zip",
  // and a path ending in a slash leaves the title empty.
  if (out.Title.empty()) {
    auto url = web::Parse(link);
    if (url) out.Title = std::filesystem::path(url->Path).filename().string();
  }
  out.Size = l.Size;
  out.Qualities.emplace();
  return out;
}

// Asks about the link again instead of taking titles, sizes or formats from the caller, who sends
// only the picked quality and where and how to add the download.
base::Result<Added> DownloadsService::AddLooked(const base::Context& parent, probe::Prober& prober,
                                                ::zorv::service::Links& links,
                                                engine::Engine& engine, const std::string& link,
                                                const LookChoice& choice) {
  if (!detail::isLink(link)) return std::unexpected(ErrNotLink);
  detail::limited call(parent, kAddLimit);
  const base::Context& ctx = call.ctx;
  engine::AddRequest req;
  req.URL = link;
  req.Kind = std::string(engine::kKindHTTP);
  req.Confirmed = true;
  req.Directory = choice.Directory;
  req.Queue = choice.Queue;
  req.Paused = choice.Paused;
  if (prober.IsStream(ctx, link)) {
    probe::Request preq;
    preq.URL = link;
    probe::Result r = prober.Probe(ctx, preq);
    // The index is checked against this new probe. With three choices 0 to 2 pass, while -1 and 3
    // give ErrQualityGone, as does every index when the probe offers none. The negative test must
    // precede the cast to size_t, which would turn -1 into a huge index.
    if (choice.Quality < 0 || choice.Quality >= static_cast<int64_t>(r.Choices.size())) {
      return std::unexpected(ErrQualityGone);
    }
    const probe::Choice& c = r.Choices[static_cast<size_t>(choice.Quality)];
    req.Kind = std::string(engine::kKindStream);
    req.Page = link;
    req.Title = r.Title;
    req.Thumb = r.Thumbnail;
    req.Label = c.Label;
    req.Choice.Format = c.Format;
    req.Choice.Sort = c.Sort;
    req.Choice.Audio = c.Audio;
    req.Size = c.Size;
  } else {
    protocol::Look l = links.LookUp(ctx, link, {}, {});
    // An unreached link or a page is still added, but without a name or size from the lookup.
    if (l.Reached && !l.Page) {
      req.Filename = l.Name;
      req.Size = l.Size;
    }
  }
  auto a = engine.Add(req);
  if (!a) return std::unexpected(a.error());
  return added(app_, *a);
}

// The set's id doubles as the sheet's key: LinksService's "Download" closes the sheet by the same
// id.
base::Result<std::string> DownloadsService::AddLinks(::zorv::service::Links& links,
                                                     const std::string& text) {
  auto set = links.LinksFromText(text);
  if (!set) return std::unexpected(set.error());
  app_.sheet().showSheet("links", set->ID, "", "");
  return set->ID;
}

base::Result<std::string> DownloadsService::ImportLinks() {
  const std::vector<ui::Filter> filters = {
      {"Text and pages", {"*.txt", "*.list", "*.csv", "*.html", "*.htm", "*.md"}},
      {"All files", {"*"}},
  };
  std::string path = app_.shell().OpenFile("Import links from a file", filters);
  // A dialog closed without a file is no error: the caller gets an empty id and no sheet opens.
  if (path.empty()) return "";
  auto text = detail::importText(path);
  if (!text) return std::unexpected(text.error());
  auto svc = app_.service();
  if (!svc) return std::unexpected(svc.error());
  auto id = AddLinks((*svc)->Links(), *text);
  // Only the "no links" error is reworded for a file; others pass through unchanged.
  if (!id && base::Is(id.error(), links::ErrNoLinks)) return std::unexpected(ErrFileNoLinks);
  return id;
}

// The handlers keep a pointer to the App, not to this service object, so the App must outlive the
// table.
std::map<std::string, ui::Method> LinksService::Methods() {
  App* a = &app_;
  bind::Table t([a] { return a->service(); });
  using Ctx = const base::Context&;
  t.Served("Get", [](Ctx, const Svc& svc, std::string id) -> base::Result<LinksView> {
    auto set = svc->Links().Get(id);
    if (!set) return std::unexpected(set.error());
    return LinksView{std::move(*set), svc->Settings().Config().DownloadDir};
  });
  t.Served("Have", [](Ctx, const Svc& svc, std::string id) { return svc->Links().LinksHave(id); });
  t.Served("Look",
           [](Ctx ctx, const Svc& svc, std::string id,
              std::vector<int64_t> indexes) -> base::Result<std::vector<links::Link>> {
             detail::limited call(ctx, kSearchLimit);
             auto [looked, err] = svc->Links().LookAtLinks(call.ctx, id, indexes);
             if (err) return std::unexpected(err);
             return looked;
           });
  t.Served("Download",
           [a](Ctx, const Svc& svc, std::string id,
               links::Choice choice) -> base::Result<::zorv::service::LinksAdded> {
             auto done = svc->Links().DownloadLinks(id, choice);
             // On failure the sheet stays open and the error is returned; only a successful start
             // closes it and brings up the window.
             if (!done) return done;
             a->sheet().closeSheet(id);
             a->windows().show();
             return done;
           });
  return t.Take();
}

}  // namespace zorv::app
