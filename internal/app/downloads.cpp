// The download list's page service: one engine or service call per method, the save and move
// dialogs' answers, and the clipboard.
#include "app/downloads.hpp"

#include "app/app.hpp"
#include "base/trim.hpp"
#include "checksum/checksum.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "engine/file_control.hpp"
#include "platform/browsers.hpp"

namespace zorv::app {

namespace {

using bind::Svc;

// A zero time becomes 0, so the page can tell "no time" from a real one; otherwise 1,500,000 ns
// gives 1 ms.
int64_t unixMilli(const base::Time& t) { return t.IsZero() ? 0 : t.UnixNano() / 1000000; }

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

}  // namespace

// SetClipboardText gives a true value on failure, and the caller supplies the error that names
// what could not be copied.
base::Error DownloadsService::copy(const std::string& text, const base::Error& failed) {
  if (app_.shell().SetClipboardText(text)) return failed;
  return {};
}

// The engine takes the answer first, and settings change only once it has accepted it. An error
// from the later steps therefore doesn't mean the download is still unconfirmed.
base::Error DownloadsService::Confirm(engine::Engine& engine, ::zorv::service::Settings& settings,
                                      const std::string& id, const SaveAnswer& answer) {
  engine::Engine::ConfirmRequest req;
  req.Directory = answer.Directory;
  req.Filename = answer.Filename;
  req.Paused = !answer.Start;
  req.Replace = answer.Replace;
  req.Queue = answer.Queue;
  if (auto err = engine.Actions().Confirm(id, req)) return err;
  // The record is read back so that the folder remembered is the one the engine settled on, not
  // the text of the answer.
  auto d = engine.Get(id);
  if (!d) return d.error();
  const std::string folder = d->Directory;
  auto updated = settings.Update([&](config::Config& c) {
    c.AddRecentDir(folder);
    // Both settings change in the same update as the recent folder, so a new download folder is
    // never stored while asking stays on.
    if (answer.Remember) {
      c.DownloadDir = folder;
      c.Ask = false;
    }
  });
  if (!updated) return updated.error();
  return {};
}

// The folder joins the recent ones only after the file has moved, so a refused move leaves the
// settings untouched. As in Confirm, a settings error can follow a move that worked.
base::Error DownloadsService::Move(engine::Engine& engine, ::zorv::service::Settings& settings,
                                   const std::string& id, const MoveAnswer& answer) {
  if (auto err = engine.Files().Move(id, answer.Directory, answer.Filename, answer.Replace)) {
    return err;
  }
  auto updated = settings.Update([&](config::Config& c) { c.AddRecentDir(answer.Directory); });
  if (!updated) return updated.error();
  return {};
}

// Gives the SHA-256 of a finished download and puts it on the clipboard. The digest is returned
// only if the copy worked, so a result tells the page that both happened.
base::Result<std::string> DownloadsService::CopyChecksum(const base::Context& ctx,
                                                         engine::Engine& engine,
                                                         const std::string& id) {
  auto d = engine.Get(id);
  if (!d) return std::unexpected(d.error());
  if (d->Status != engine::kStatusDone) return std::unexpected(ErrNotFinished);
  std::string digest;
  // A digest from an earlier check is reused only if it is SHA-256 and not empty. After a check
  // with another algorithm the file is hashed here instead.
  if (d->Check.Algo == checksum::kSHA256 && !d->Check.Got.empty()) {
    digest = d->Check.Got;
  } else {
    // Hashing a large file can be slow, so it gets its own limit within the caller's context; the
    // holder cancels that context when this block ends.
    detail::limited call(ctx, kChecksumLimit);
    auto sum = checksum::File(call.ctx, d->Path, checksum::kSHA256);
    if (!sum) return std::unexpected(sum.error());
    digest = *sum;
  }
  if (auto err = copy(digest, ErrCopyChecksum)) return std::unexpected(err);
  return digest;
}

// Builds the name-to-function table the page calls. Methods added with Served receive the current
// service as an argument, while Plain ones run without it. The lambdas mostly forward to the
// engine or service, and those needing this class's own members call them on the captured copy.
std::map<std::string, ui::Method> DownloadsService::Methods() {
  // The table outlives this object: every method holds a copy, which holds only the App.
  DownloadsService self = *this;
  // Captured by value as a pointer, so lambdas that need only the App don't depend on this object
  // or on this local.
  App* a = &app_;
  bind::Table t([a] { return a->service(); });
  using Ctx = const base::Context&;

  t.Served("List", [a](Ctx, const Svc& svc) { return a->shortViews(*svc->Engine); });
  // The false means unconfirmed, so a link added here may still be held for the save dialog.
  t.Served("Add",
           [a](Ctx ctx, const Svc&, std::string link) { return addLinkAs(*a, ctx, link, false); });
  t.Served("Get", [a](Ctx, const Svc& svc, std::string id) -> base::Result<Download> {
    auto d = svc->Engine->Get(id);
    if (!d) return std::unexpected(d.error());
    return a->view(*d);
  });
  t.Served("SearchElsewhere", [](Ctx ctx, const Svc& svc, std::string id, std::string site) {
    detail::limited call(ctx, kSearchLimit);
    return svc->Songs().SearchElsewhere(call.ctx, id, site);
  });
  t.Served("UseFound",
           [](Ctx, const Svc& svc, std::string id, std::string address, std::string site,
              bool remember) { return svc->Songs().UseFound(id, address, site, remember); });
  t.Served("Choose", [a](Ctx, const Svc& svc, std::string id) -> base::Error {
    auto d = svc->Engine->Get(id);
    if (!d) return d.error();
    // Only a pending download still lacks a folder; a later answer from the save dialog would have
    // nothing to settle.
    if (d->Status != engine::kStatusPending) return ErrHasPlace;
    a->saves().show(id);
    return {};
  });
  t.Served("OpenMove", [a](Ctx, const Svc& svc, std::string id) -> base::Error {
    auto d = svc->Engine->Get(id);
    if (!d) return d.error();
    // A pending download has no place to move from, so the same request opens the save dialog,
    // where its first folder and name are chosen.
    if (d->Status == engine::kStatusPending) {
      a->saves().show(id);
    } else {
      a->moves().show(id);
    }
    return {};
  });
  // The lambda is mutable because Move is not const and a captured copy otherwise would be. The
  // other lambdas that call members through self need it for the same reason.
  t.Served("Move", [self](Ctx, const Svc& svc, std::string id, MoveAnswer answer) mutable {
    return self.Move(*svc->Engine, svc->Settings(), id, answer);
  });
  t.Served("Refresh",
           [](Ctx, const Svc& svc, std::string id) { return svc->Engine->Actions().Refresh(id); });
  t.Served("Relink", [](Ctx ctx, const Svc& svc, std::string id, std::string link) {
    detail::limited call(ctx, kRelinkLimit);
    // Pasted text often brings spaces or a line break along, which are cut off here before the
    // link is used; Check does the same with a checksum.
    return svc->Relinking().Relink(call.ctx, id, trimmed(link));
  });
  t.Served("Pause",
           [](Ctx, const Svc& svc, std::string id) { return svc->Engine->Actions().Pause(id); });
  t.Served("Resume",
           [](Ctx, const Svc& svc, std::string id) { return svc->Engine->Actions().Resume(id); });
  t.Served("Remove", [](Ctx, const Svc& svc, std::string id, bool delete_file) {
    return svc->Engine->Actions().Remove(id, delete_file);
  });
  t.Served("Confirm", [self](Ctx, const Svc& svc, std::string id, SaveAnswer answer) mutable {
    return self.Confirm(*svc->Engine, svc->Settings(), id, answer);
  });
  t.Served("Clash", [](Ctx, const Svc& svc, std::string id, std::string folder, std::string name) {
    return svc->Engine->Files().Clash(id, folder, name);
  });
  // Players are looked up for a sample mp4 name, so the answer is the same whichever download the
  // page is showing.
  t.Served("Players", [](Ctx, const Svc&) { return platform::StreamPlayers("video.mp4"); });
  t.Served("Watch", [](Ctx, const Svc& svc, std::string id, std::string player) {
    return svc->Watching().Watch(id, player);
  });
  t.Served("CopyStreamAddress", [self](Ctx, const Svc& svc, std::string id) mutable -> base::Error {
    auto address = svc->Watching().StreamAddress(id);
    // On failure the clipboard keeps what it held, since the copy is reached only with an address
    // in hand.
    if (!address) return address.error();
    return self.copy(*address, ErrCopyAddress);
  });
  t.Served("Open", [](Ctx, const Svc& svc, std::string id) { return svc->Window().Open(id); });
  t.Served("Reveal", [](Ctx, const Svc& svc, std::string id) { return svc->Window().Reveal(id); });
  t.Served("CopyLink", [self](Ctx, const Svc& svc, std::string id) mutable -> base::Error {
    auto d = svc->Engine->Get(id);
    if (!d) return d.error();
    return self.copy(d->URL, ErrCopyLink);
  });
  t.Served("Check", [](Ctx, const Svc& svc, std::string id, std::string checksum) {
    return svc->Engine->Actions().Check(id, trimmed(checksum));
  });
  t.Served("Redownload", [a](Ctx, const Svc& svc, std::string id) -> base::Result<Download> {
    // The engine's record is turned into the page's view before it is returned, as in Get, so the
    // page handles one shape of download.
    auto d = svc->Engine->Actions().Redownload(id);
    if (!d) return std::unexpected(d.error());
    return a->view(*d);
  });
  t.Served("CopyChecksum", [self](Ctx ctx, const Svc& svc, std::string id) mutable {
    return self.CopyChecksum(ctx, *svc->Engine, id);
  });
  t.Served("Activity", [](Ctx, const Svc& svc, std::string id) -> base::Result<std::vector<Said>> {
    auto lines = svc->Engine->Activity(id);
    if (!lines) return std::unexpected(lines.error());
    std::vector<Said> out;
    out.reserve(lines->size());
    // Times leave as Unix milliseconds, the unit Said promises, with 0 for a line that has no
    // time.
    for (const auto& l : *lines) out.push_back({unixMilli(l.At), l.Text});
    return out;
  });
  // These three act on the whole list and return nothing, so the page learns the outcome from the
  // list rather than from the call.
  t.Served("PauseAll", [](Ctx, const Svc& svc) { svc->Engine->Actions().PauseAll(); });
  t.Served("ResumeAll", [](Ctx, const Svc& svc) { svc->Engine->Actions().ResumeAll(); });
  t.Served("ClearDone", [](Ctx, const Svc& svc) { svc->Engine->Actions().ClearDone(); });

  t.Served("Look", [self](Ctx ctx, const Svc& svc, std::string link) mutable {
    return self.Look(ctx, *svc->Prober, svc->Links(), link);
  });
  // The choice carries an index into the qualities that Look returned, so the order of that list
  // matters between the two calls.
  t.Served("AddLooked",
           [self](Ctx ctx, const Svc& svc, std::string link, LookChoice choice) mutable {
             return self.AddLooked(ctx, *svc->Prober, svc->Links(), *svc->Engine, link, choice);
           });
  t.Served("AddLinks", [self](Ctx, const Svc& svc, std::string text) mutable {
    return self.AddLinks(svc->Links(), text);
  });
  // The dialog comes first; the back end is asked for only when there is text to hand on.
  t.Plain("ImportLinks", [self](Ctx) mutable { return self.ImportLinks(); });

  t.Served("Compare", [self](Ctx ctx, const Svc& svc, std::string id) mutable {
    // The ffmpeg path is read from the service's tools at each call rather than stored in the
    // table, so a changed path is picked up.
    return self.Compare(ctx, *svc->Engine, svc->Tools().FFmpeg, id);
  });
  t.Served("Settle", [](Ctx, const Svc& svc, std::string id, std::string answer) {
    return svc->Engine->Files().Settle(id, answer);
  });
  t.Served("SettleAll", [](Ctx, const Svc& svc, std::string answer) {
    return svc->Engine->Files().SettleAll(answer);
  });
  return t.Take();
}

}  // namespace zorv::app
