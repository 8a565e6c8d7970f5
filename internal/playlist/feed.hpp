// Podcast and video feeds in RSS or Atom form, read leniently. The feed lister answers for an
// address that looks like a feed, and for a page whose podcast feeds the browser extension found.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/net.hpp"
#include "playlist/list.hpp"

namespace zorv::playlist {

class Feed : public Lister {
 public:
  // The client of every fetch; none: a new client with a 30-second limit per fetch.
  std::shared_ptr<const net::Client> Client;

  // The feed at the request's address, or (for a page) the first podcast among the page's feeds.
  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;
  bool ReadsFeeds() const override { return true; }

  // Fetches the feed and reads it.
  base::Result<Playlist> Read(const base::Context& ctx, const std::string& address) const;
};

// Whether the address's path, query or host looks like a feed's.
bool LooksLikeFeed(std::string_view address);

// The entries of an RSS or Atom document, newest first as feeds list them; ErrNotPlaylist when
// the document is neither or has no entry with an address.
base::Result<Playlist> ParseFeed(std::string_view document, const std::string& address);

// The feed fetch's limits.
inline constexpr int64_t kMaxFeed = 64 << 20;
inline constexpr size_t kMaxFeedEntries = 1000;
inline constexpr size_t kMaxPageFeeds = 3;

namespace detail {
// "YYYY-MM-DD" of a feed's date in one of the forms feeds write; "" when none fits.
std::string feedDate(std::string_view text);
// Seconds of an itunes:duration ("1:02:03", "75"); 0 when it is not one.
double feedDuration(std::string_view text);
// The words of the text joined by single spaces.
std::string clean(std::string_view text);
}  // namespace detail

}  // namespace zorv::playlist
