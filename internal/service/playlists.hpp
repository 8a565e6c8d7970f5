// Playlists for the window and the browser: listing an address through the lister chain and
// keeping the list, keeping the browser's Spotify session, proposing a folder and a naming,
// telling which entries are already there, and downloading (and following) a pick of a kept list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "naming/naming.hpp"
#include "playlist/list.hpp"
#include "playlist/playlist.hpp"
#include "protocol/protocol.hpp"
#include "service/browser.hpp"
#include "service/queues.hpp"
#include "service/settings.hpp"
#include "service/subscriptions.hpp"

namespace zorv::service {

inline const base::Error ErrPlaylistGone =
    base::New("that playlist is gone; open it again from its page");
inline const base::Error ErrCantFollowBrowser = base::New(
    "Zorv can't follow a streaming site's show yet: its episodes only come by playing them");

// The answer of DownloadPlaylist and FollowPlaylist.
struct PlaylistAdded {
  config::Queue Queue;  // the queue the downloads went to
  int64_t Added = 0;    // downloads newly added
  int64_t Already = 0;  // chosen entries already in the download list
  bool Following = false;
  std::string Note;  // a sentence for the user (the list's own queue couldn't be made)

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("queue", &PlaylistAdded::Queue), F("added", &PlaylistAdded::Added),
                           F("already", &PlaylistAdded::Already),
                           F("following", &PlaylistAdded::Following, kOmitEmpty),
                           F("note", &PlaylistAdded::Note, kOmitEmpty));
  }
};

class Playlists final : public protocol::Playlists {
 public:
  // listers: the lister chain (Spotify, Apple Music, TV episodes, show sites, feeds, then
  // yt-dlp).
  Playlists(std::shared_ptr<engine::Engine> engine, Settings& settings, Queues& queues,
            Subscriptions& subscriptions, Browser& browser,
            std::shared_ptr<const playlist::Lister> listers, base::Logger log);

  // Lists the address through the chain and keeps the list; ErrNotPlaylist (possibly wrapped)
  // when no lister knows it.
  base::Result<playlist::Playlist> ListPlaylist(const base::Context& ctx,
                                                const playlist::Request& request) override;
  void KeepSpotify(std::shared_ptr<const spotify::Session> session) override;
  // A kept list.
  base::Result<playlist::Playlist> Playlist(const std::string& id);
  // The folder a list's downloads go to by default, and the subfolder named after a list.
  std::string PlaylistFolder(const playlist::Playlist& list);
  static std::string PlaylistSubfolder(std::string_view title);
  naming::Template PlaylistNaming(const playlist::Playlist& list, std::string_view quality,
                                  std::string_view queue);
  // Per entry: "zorv" when the download list holds it in that quality, "file" when the folder
  // holds a file of the name it would get, else "".
  base::Result<std::vector<std::string>> PlaylistHave(const std::string& id,
                                                      std::string_view quality,
                                                      std::string_view folder,
                                                      std::string_view name_template);
  // The answer (with what was done before a failure) and the failure.
  [[nodiscard]] std::pair<PlaylistAdded, base::Error> DownloadPlaylist(const std::string& id,
                                                                       playlist::Choice choice);
  // Downloads the chosen entries and follows the list, checking it every hours (1 when 0 or
  // less).
  [[nodiscard]] std::pair<PlaylistAdded, base::Error> FollowPlaylist(const std::string& id,
                                                                     playlist::Choice choice,
                                                                     int hours);

 private:
  [[nodiscard]] std::pair<PlaylistAdded, base::Error> downloadPlaylist(const std::string& id,
                                                                       playlist::Choice choice,
                                                                       int hours);
  // The queue the downloads go to: the one named by id, else the one called name (or after the
  // list), made when there is none; Main with a note when it can't be made.
  std::pair<config::Queue, std::string> playlistQueue(const std::string& id, std::string_view name,
                                                      const playlist::Playlist& list);

  const std::shared_ptr<engine::Engine> engine_;
  Settings& settings_;
  Queues& queues_;
  Subscriptions& subscriptions_;
  Browser& browser_;
  const std::shared_ptr<const playlist::Lister> listers_;
  const base::Logger log_;
  playlist::Store lists_;
};

}  // namespace zorv::service
