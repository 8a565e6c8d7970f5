/*
 * Turns requests from another device into calls on this computer's engine and prober, fetching the
 * service from the App anew on each call. Look offers qualities in the prober's order, and Add
 * takes an index into that order; no preview is kept between the two, so Add probes the link
 * again. Pause, Resume and Forget run through withEngine, which passes on the error when there is
 * no service, whereas List then gives an empty list.
 */
#include "app/device_downloads.hpp"

#include "app/app.hpp"
#include "app/downloads.hpp"
#include "applemusic/applemusic.hpp"
#include "devicepages/devicepages.hpp"
#include "engine/download.hpp"
#include "engine/download_actions.hpp"
#include "playlist/feed.hpp"
#include "probe/prober.hpp"
#include "spotify/spotify.hpp"

namespace zorv::app {

base::Error nodeDownloads::withEngine(const std::function<base::Error(engine::Engine&)>& op) {
  auto svc = app_.service();
  if (!svc) return svc.error();
  return op(*(*svc)->Engine);
}

std::vector<remote::Item> nodeDownloads::List() {
  std::vector<remote::Item> out;
  auto svc = app_.service();
  if (!svc) return out;
  for (const auto& d : (*svc)->Engine->List()) {
    if (out.size() >= kListed) break;
    // Skipped entries don't count towards kListed: with 3 being removed among the first 53, all 50
    // places are still filled.
    if (d.Status == engine::kStatusRemoving) continue;
    Download v = app_.view(d);
    out.push_back({v.ID, v.Name, v.Status, v.Done, v.Size, v.Speed});
  }
  return out;
}

base::Result<remote::Look> nodeDownloads::Look(const std::string& link) {
  auto svc = app_.service();
  if (!svc) return std::unexpected(svc.error());
  remote::Look out;
  // These are known as lists from the address alone, so no probe is spent on them and the title
  // and count stay unset.
  if (spotify::Parse(link).second || applemusic::Parse(link).second ||
      playlist::LooksLikeFeed(link)) {
    out.List = true;
    return out;
  }
  auto [ctx, release] = base::WithTimeout(app_.cloudPart().cloudLife(), kLookFor);
  probe::Request req;
  req.URL = link;
  probe::Result r = (*svc)->Prober->Probe(ctx, req);
  release();
  // An unsupported link without a reason is not an error: the caller gets a Look with no title and
  // no choices.
  if (!r.Supported) {
    if (!r.Reason.empty()) return std::unexpected(base::New(r.Reason));
    return out;
  }
  // A link with both choices and a playlist is shown as a single item; it counts as a list only
  // when there is nothing to choose.
  if (r.Choices.empty() && r.Playlist) {
    out.Title = r.Playlist->Title;
    out.Site = r.Site;
    out.List = true;
    out.Count = r.Playlist->Count;
    return out;
  }
  out.Title = r.Title;
  out.Site = r.Site;
  out.Duration = r.Duration;
  for (const auto& c : r.Choices) out.Choices.push_back({c.Label, c.Detail, c.Size});
  return out;
}

base::Result<remote::Item> nodeDownloads::Add(const std::string& link, int64_t choice) {
  auto svc = app_.service();
  if (!svc) return std::unexpected(svc.error());
  auto item = [](const Download& v) {
    return remote::Item{v.ID, v.Name, v.Status, v.Done, v.Size, v.Speed};
  };
  // A negative choice leaves the quality to the program. The two flags mark the link as confirmed,
  // so no save dialog holds it, and as sent by a device.
  if (choice < 0) {
    auto a = addLinkAs(app_, app_.cloudPart().cloudLife(), link, true, true);
    if (!a) return std::unexpected(a.error());
    if (!a->Playlist.empty()) return std::unexpected(ErrListOpened);
    if (!a->Duplicate) notifyFromDevice(a->Download);
    return item(a->Download);
  }
  auto [ctx, release] = base::WithTimeout(app_.cloudPart().cloudLife(), kLookFor);
  probe::Request preq;
  preq.URL = link;
  probe::Result r = (*svc)->Prober->Probe(ctx, preq);
  release();
  // The new probe may offer fewer choices than the preview did. With 3 choices, 0 to 2 pass and 3
  // is refused; negatives were handled above.
  if (!r.Supported || choice >= static_cast<int64_t>(r.Choices.size())) {
    return std::unexpected(ErrQualityNotOffered);
  }
  const probe::Choice& c = r.Choices[static_cast<size_t>(choice)];
  engine::AddRequest req;
  req.URL = link;
  req.Page = link;
  req.Title = r.Title;
  req.Label = c.Label;
  req.Kind = std::string(engine::kKindStream);
  req.Choice.Format = c.Format;
  req.Choice.Sort = c.Sort;
  req.Choice.Audio = c.Audio;
  req.Confirmed = true;
  req.FromDevice = true;
  auto a = (*svc)->Engine->Add(req);
  if (!a) return std::unexpected(a.error());
  Download v = app_.view(a->Download);
  // A download the engine already had is returned without a second notice.
  if (!a->Existed) notifyFromDevice(v);
  return item(v);
}

base::Error nodeDownloads::Pause(const std::string& id) {
  return withEngine([&id](engine::Engine& e) { return e.Actions().Pause(id); });
}

base::Error nodeDownloads::Resume(const std::string& id) {
  return withEngine([&id](engine::Engine& e) { return e.Actions().Resume(id); });
}

base::Error nodeDownloads::Forget(const std::string& id) {
  return withEngine([&id](engine::Engine& e) -> base::Error {
    auto d = e.Get(id);
    if (!d) return d.error();
    if (d->Status != engine::kStatusDone) return ErrOnlyFinished;
    // The false keeps the finished file on disk; only the entry goes.
    return e.Actions().Remove(id, false);
  });
}

void nodeDownloads::notifyFromDevice(const Download& view) {
  auto svc = app_.service();
  if (!svc || !(*svc)->Settings().Config().Notify) return;
  ui::Notice n;
  n.ID = "zorv-from-device-" + view.ID;
  n.Title = "Downloading from your device";
  n.Body = view.Name;
  app_.send(std::move(n));
}

}  // namespace zorv::app
