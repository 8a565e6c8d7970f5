#include "app/playlists.hpp"

#include "app/app.hpp"
#include "app/bind.hpp"

namespace zorv::app {
namespace {

using bind::Svc;

base::Result<PlaylistView> viewOf(::zorv::service::Service& svc, const std::string& id) {
  auto list = svc.Playlist(id);
  if (!list) return std::unexpected(list.error());
  config::Config settings = svc.Config();
  PlaylistView v;
  v.Quality = playlist::DefaultQuality(*list);
  if (auto [s, ok] = svc.Following(list->Page); ok) v.Following = subscriptionView(false, s);
  v.List = list->Named();
  v.Folder = svc.PlaylistFolder(*list);
  v.Naming = svc.PlaylistNaming(*list, v.Quality, "");
  v.Kind = playlist::KindOf(*list, v.Quality);
  v.Defaults = settings.Naming;
  v.Fields = naming::Offered();
  v.Qualities = playlist::QualitiesFor(*list);
  v.Captions = followingCaptions(v.Following);
  if (v.Captions.empty()) v.Captions = settings.Captions.Choice();
  v.CanFollow = list->Via != "browser";
  v.Language = settings.Captions.Language;
  return v;
}

}  // namespace

std::string followingCaptions(const std::optional<Subscription>& following) {
  return following ? following->Captions : "";
}

std::map<std::string, ui::Method> PlaylistsService::Methods() {
  bind::Table t([&app = app_] { return app.service(); });
  t.Served("Get",
           [](const base::Context&, const Svc& svc, std::string id) { return viewOf(*svc, id); });
  t.Served("Have", [](const base::Context&, const Svc& svc, std::string id, std::string quality,
                      std::string folder, std::string name_template) {
    return svc->PlaylistHave(id, quality, folder, name_template);
  });
  t.Served("Download",
           [&app = app_](const base::Context&, const Svc& svc, std::string id,
                         PlaylistPick pick) -> base::Result<::zorv::service::PlaylistAdded> {
             auto [added, err] =
                 pick.Follow ? svc->FollowPlaylist(
                                   id, std::move(pick.Choice),
                                   static_cast<int>(std::clamp<int64_t>(pick.EveryHours, 0, 168)))
                             : svc->DownloadPlaylist(id, std::move(pick.Choice));
             if (err) return std::unexpected(err);
             if (added.Note.empty()) {
               app.closeSheet(id);
               app.show();
             }
             return added;
           });
  return t.Take();
}

}  // namespace zorv::app
