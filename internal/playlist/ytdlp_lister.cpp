/*
 * Turns a flat yt-dlp listing into a Playlist. The request goes to the prober, and entries with an
 * address are copied over in their order. ErrNotPlaylist means that there is no list here: no
 * prober, an unsupported address, a single item or fewer than two usable entries. Other failures
 * are passed on as they are.
 */
#include "playlist/ytdlp_lister.hpp"

#include <algorithm>

#include "base/trim.hpp"

namespace zorv::playlist {

base::Result<Playlist> YtDLP::List(const base::Context& ctx, const Request& request) const {
  if (!prober_) return base::Fail(ErrNotPlaylist);
  probe::Request ask;
  ask.URL = request.URL;
  ask.Headers = request.Headers;
  ask.Cookies = request.Cookies;
  ask.Fresh = request.Fresh;
  // Clamped before the cast, so that a huge or negative Max can't wrap around in an int.
  ask.Max = static_cast<int>(std::clamp<int64_t>(request.Max, 0, 1 << 20));
  base::Result<ytdlp::Info> info = prober_(ctx, ask);
  if (!info) {
    if (base::Is(info.error(), ytdlp::ErrUnsupported)) return base::Fail(ErrNotPlaylist);
    return base::Fail(info.error());
  }
  if (!info->IsList()) return base::Fail(ErrNotPlaylist);

  Playlist list;
  list.Title = std::string(base::TrimSpace(info->Title));
  list.Site = info->Site;
  list.Page = request.URL;
  list.Headers = request.Headers;
  list.Cookies = request.Cookies;
  const bool youtube_tab = info->Site == "YoutubeTab";
  if (youtube_tab) {
    const std::string& id = info->ID;
    // A channel's ID is "UC" and 22 more characters; the length keeps other IDs that start alike
    // from getting a channel feed.
    if (id.size() == 24 && id.starts_with("UC")) {
      list.NewestFirst = true;
      list.Feed = std::string(kYouTubeFeeds) + "?channel_id=" + id;
    } else if (id.starts_with("PL") || id.starts_with("UU") || id.starts_with("OL")) {
      list.Feed = std::string(kYouTubeFeeds) + "?playlist_id=" + id;
    }
  }

  const int own = info->EntryFor(request.URL);
  for (size_t i = 0; i < info->Entries.size(); i++) {
    const ytdlp::Info& e = info->Entries[i];
    if (e.URL.empty()) continue;
    // own counts in yt-dlp's listing, while Current counts the entries kept. If own is 3 and one
    // earlier entry had no address, Current is 2. It must be set before the entry is pushed.
    if (static_cast<int>(i) == own) list.Current = static_cast<int64_t>(list.Entries.size());
    Entry entry;
    entry.URL = e.URL;
    entry.Title = std::string(base::TrimSpace(e.Title));
    entry.Duration = e.Duration;
    entry.Waiting = e.LiveStatus == "is_upcoming" || e.LiveStatus == "is_live";
    // Title and length both missing marks an entry as unavailable on YouTube; elsewhere a flat
    // listing may simply lack them.
    entry.Unavailable = youtube_tab && entry.Title.empty() && e.Duration == 0;
    entry.Meta.Defaults.Album = list.Title;
    entry.Meta.Defaults.Track = static_cast<int64_t>(list.Entries.size()) + 1;
    list.Entries.push_back(std::move(entry));
  }
  if (list.Entries.size() < 2) return base::Fail(ErrNotPlaylist);
  return list;
}

}  // namespace zorv::playlist
