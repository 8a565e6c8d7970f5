/*
 * Answers the playlist sheet's three calls by way of a table of bound methods. Each handler gets
 * the running service and passes the list's id on to it, so no list is kept here between calls.
 * Get gathers a view from the list, its subscription and the settings; Download either follows the
 * list or downloads from it, then closes the sheet if the result carries no note. Errors from the
 * service go back to the page as they are.
 */
#include "app/playlists.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "bind/bind.hpp"

namespace zorv::app {
namespace {

using bind::Svc;

// Copies the settings once, so that the naming, captions and language in a view come from the same
// reading. An unknown id ends it with the service's error.
base::Result<PlaylistView> viewOf(::zorv::service::Playlists& lists,
                                  ::zorv::service::Subscriptions& followed,
                                  ::zorv::service::Settings& settings_now, const std::string& id) {
  auto list = lists.Playlist(id);
  if (!list) return std::unexpected(list.error());
  config::Config settings = settings_now.Config();
  PlaylistView v;
  // Chosen first, because the naming and the kind below depend on it.
  v.Quality = playlist::DefaultQuality(*list);
  // The subscription is found by the list's page, not its id. Without one, Following stays empty
  // and reaches the page as null.
  if (auto [s, ok] = followed.Following(list->Page); ok) v.Following = subscriptionView(false, s);
  v.List = list->Named();
  v.Folder = lists.PlaylistFolder(*list);
  v.Naming = lists.PlaylistNaming(*list, v.Quality, "");
  v.Kind = playlist::KindOf(*list, v.Quality);
  v.Defaults = settings.Naming;
  v.Fields = naming::Offered();
  v.Qualities = playlist::QualitiesFor(*list);
  v.Captions = followingCaptions(v.Following);
  // A subscription's own choice wins: one with "srt" shows "srt" even when the settings say
  // "file".
  if (v.Captions.empty()) v.Captions = settings.Captions.Choice();
  v.CanFollow = list->Via != playlist::kViaBrowser;
  v.Language = settings.Captions.Language;
  return v;
}

}  // namespace

// The empty result is what makes viewOf fall back to the settings.
std::string followingCaptions(const std::optional<Subscription>& following) {
  return following ? following->Captions : "";
}

std::map<std::string, ui::Method> PlaylistsService::Methods() {
  // Passes a way to ask for the service, not the service itself, so the table can be made before a
  // back end is attached.
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("Get", [](const base::Context&, const Svc& svc, std::string id) {
    return viewOf(svc->Playlists(), svc->Subscriptions(), svc->Settings(), id);
  });
  t.Served("Have", [](const base::Context&, const Svc& svc, std::string id, std::string quality,
                      std::string folder, std::string name_template) {
    return svc->Playlists().PlaylistHave(id, quality, folder, name_template);
  });
  // The hours are clamped as 64-bit before the cast, so 5000000000 becomes 168 instead of being
  // cut down to some other int. 0 passes through, and following raises it to 1.
  t.Served("Download",
           [&app = app_](const base::Context&, const Svc& svc, std::string id,
                         PlaylistPick pick) -> base::Result<::zorv::service::PlaylistAdded> {
             // Saturated into an int; following keeps the hours within 1 to 168 itself.
             auto [added, err] =
                 pick.Follow ? svc->Playlists().FollowPlaylist(
                                   id, std::move(pick.Choice),
                                   static_cast<int>(std::clamp<int64_t>(pick.EveryHours, 0, 168)))
                             : svc->Playlists().DownloadPlaylist(id, std::move(pick.Choice));
             if (err) return std::unexpected(err);
             // A note is something the user has to read, so the sheet stays open when there is
             // one.
             if (added.Note.empty()) {
               app.sheet().closeSheet(id);
               app.windows().show();
             }
             return added;
           });
  return t.Take();
}

}  // namespace zorv::app
