// Anything yt-dlp can list flat: channels, playlists, albums. For YouTube's channels and
// playlists the list also carries the site's own feed address, so a followed list can be looked
// at again cheaply through its feed.
#pragma once

#include <functional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "playlist/list.hpp"
#include "probe/prober.hpp"
#include "ytdlp/info.hpp"

namespace zorv::playlist {

class YtDLP : public Lister {
 public:
  // The link prober's flat listing (its List), which runs yt-dlp and keeps listings a while.
  std::function<base::Result<ytdlp::Info>(const base::Context&, const probe::Request&)> Prober;

  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
};

// YouTube's web host in the feed addresses of its channels and playlists.
inline constexpr std::string_view kYouTubeFeeds = "https://www.youtube.com/feeds/videos.xml";

}  // namespace zorv::playlist
