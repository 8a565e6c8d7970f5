// Anything yt-dlp can list flat: channels, playlists, albums. For YouTube's channels and
// playlists the list also carries the site's own feed address, so a followed list can be looked
// at again cheaply through its feed.
#pragma once

#include <functional>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "playlist/list.hpp"
#include "probe/prober.hpp"
#include "ytdlp/info.hpp"

namespace zorv::playlist {

class YtDLP : public Lister {
 public:
  // A flat listing of an address, as the link prober's List gives it.
  using ListFunc =
      std::function<base::Result<ytdlp::Info>(const base::Context&, const probe::Request&)>;

  // prober is the link prober's flat listing, which runs yt-dlp and keeps listings a while; none
  // lists nothing.
  explicit YtDLP(ListFunc prober) : prober_(std::move(prober)) {}

  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;

 private:
  ListFunc prober_;
};

// YouTube's web host in the feed addresses of its channels and playlists.
inline constexpr std::string_view kYouTubeFeeds = "https://www.youtube.com/feeds/videos.xml";

}  // namespace zorv::playlist
