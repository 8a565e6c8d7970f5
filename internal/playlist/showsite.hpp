// Show sites: an episode page at "/<show slug>/ep-<number>-<code>" on a site with a JSON
// interface under "api/" becomes the list of the episodes of every season of the show, in the
// sound language the page was found in, each to be caught in the browser while it plays.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/net.hpp"
#include "playlist/list.hpp"

namespace zorv::playlist {

class ShowSite : public Lister {
 public:
  std::shared_ptr<const net::Client> HTTP;  // none: a new client with a 20-second limit

  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
};

// The most the site's interface may answer with.
inline constexpr int64_t kMaxShowAnswer = 4 << 20;

namespace detail {
// A show title split into its name and season: "Name Season 2" and "Name 2nd Season" give
// ("Name", 2); anything else is season 1.
std::pair<std::string, int64_t> splitSeason(std::string_view title);
}  // namespace detail

}  // namespace zorv::playlist
