// TV episode lists: a streaming site's episode page (a show id under a "tv", "series" or "show"
// path, perhaps with a season and an episode) becomes the list of the show's aired episodes,
// each at its own page, to be caught in the browser while it plays. The episodes come from the
// TMDB-style interface the page used, else from TVmaze by the show's name in the page's title.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "net/net.hpp"
#include "playlist/list.hpp"

namespace zorv::playlist {

class Episodes : public Lister {
 public:
  std::string TVmaze;                       // TVmaze's base address; empty: the public interface
  std::shared_ptr<const net::Client> HTTP;  // for both interfaces; none: their own clients
  std::function<base::Time()> Now;          // none: the current time

  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
};

inline constexpr size_t kMaxEpisodes = 1000;

namespace detail {
// The show's name in a page title: the title before its episode marker or first spaced
// separator, without a leading "Watch".
std::string showNameOf(std::string_view title);
// Whether the found name's words occur, as whole words, among the title's.
bool sameShow(std::string_view found, std::string_view title);
}  // namespace detail

}  // namespace zorv::playlist
