// The page's service behind the playlist sheet: the sheet's view of a kept list (Get), which of its
// entries are had already (Have), and the pick turned into downloads, possibly following the list
// (Download).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/subscriptions.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "naming/template.hpp"
#include "playlist/list.hpp"
#include "playlist/quality.hpp"
#include "ui/ui.hpp"

namespace zorv::app {

class App;

// The sheet's view of one list: the list's own keys, then what the sheet offers and preselects.
struct PlaylistView {
  playlist::Playlist List;  // the named copy of the kept list
  std::string Folder;
  naming::Template Naming;
  std::string Kind;  // "songs", "videos" or "episodes"
  config::Naming Defaults;
  naming::FieldSet Fields;
  std::string Quality;
  std::vector<playlist::Quality> Qualities;
  bool CanFollow = false;
  std::optional<Subscription> Following;
  std::string Captions;
  std::string Language;

  // The named copy of the view's list.
  playlist::Playlist Named() const { return List.Named(); }

  static constexpr auto JsonFields() {
    using base::json::F;
    using V = PlaylistView;
    return std::tuple_cat(
        base::json::Embed(&V::List),
        std::make_tuple(F("folder", &V::Folder), F("naming", &V::Naming), F("kind", &V::Kind),
                        F("defaults", &V::Defaults), F("fields", &V::Fields),
                        F("quality", &V::Quality), F("qualities", &V::Qualities),
                        F("canFollow", &V::CanFollow), F("following", &V::Following),
                        F("captions", &V::Captions), F("language", &V::Language)));
  }
};

// What the page sends with Download: the choice's own keys, whether to follow the list and how
// often to look at it.
struct PlaylistPick {
  playlist::Choice Choice;
  bool Follow = false;
  int64_t EveryHours = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple_cat(base::json::Embed(&PlaylistPick::Choice),
                          std::make_tuple(F("follow", &PlaylistPick::Follow),
                                          F("everyHours", &PlaylistPick::EveryHours)));
  }
};

// The caption handling of the subscription following a list, or empty without one.
std::string followingCaptions(const std::optional<Subscription>& following);

class PlaylistsService {
 public:
  explicit PlaylistsService(App& app) : app_(app) {}
  // The methods the page calls as zorv.services.PlaylistsService.<name>.
  std::map<std::string, ui::Method> Methods();

 private:
  App& app_;
};

}  // namespace zorv::app
