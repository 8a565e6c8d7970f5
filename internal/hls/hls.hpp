// HLS streams: reading playlists, learning the sizes of single pieces in the cheapest way a
// server answers, and turning a handful of known sizes into an estimate of the whole (Estimate)
// or asking every piece for an exact total (Count). Every request looks like the browser's, with
// the page's headers and cookies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "cookies/cookies.hpp"
#include "hls/playlist.hpp"
#include "net/net.hpp"

namespace zorv::hls {

inline const base::Error kMasterPlaylist = base::New("a master playlist, not a stream's pieces");
inline const base::Error kLiveStream = base::New("a live stream, which has no size");
inline const base::Error kNoPieces = base::New("a playlist without pieces");
inline const base::Error kTooManyPieces = base::New("too many pieces to count one by one");
inline const base::Error kSizesMissing = base::New("the server didn't say every piece's size");

// A playlist is read up to 4 MiB; more is cut off.
inline constexpr int64_t kPlaylistMax = 4 << 20;
// Count refuses more pieces than this whose size it must ask for.
inline constexpr int kCountMax = 8000;

// A text fetched with Get and the address it finally came from, after redirects.
struct Fetched {
  std::string text;
  std::string url;
};

// Called by Count with its running estimate of the whole; it runs on a worker task under Count's
// lock, so it must return quickly and must not call back into Count.
using ProgressFunc = std::function<void(int64_t estimate)>;

// Fetches playlists and pieces the way the page's browser would. Read only: copies may be used by
// any number of calls at once. Keeps no state between calls.
struct Client {
  const net::Client* HTTP = nullptr;           // with its own time limits; outlives the calls
  std::map<std::string, std::string> Headers;  // the page's request headers from the browser
  std::vector<cookies::Cookie> Cookies;        // the browser's cookies
  // The group Estimate and Count send their requests from, beside the calling thread; outlives
  // the calls. None: the calling thread sends them one after another.
  base::Tasks* Tasks = nullptr;

  // A request for an http or https address with the browser's headers, the Cookie header the
  // cookies give for that address, and an Origin made from the Referer when only that is given.
  base::Result<net::Request> NewRequest(std::string_view method, std::string_view address) const;

  // The first `most` bytes of the body (the rest ignored); status 400 and above is a StatusError.
  base::Result<Fetched> Get(const base::Context& ctx, std::string_view address, int64_t most) const;

  // A piece's size from a one-byte ranged GET or a HEAD; 0 when it cannot be learned.
  int64_t Size(const base::Context& ctx, std::string_view address) const;

  // A piece's size by reading all of it (at most 32 MiB); 0 when it cannot be learned.
  int64_t Read(const base::Context& ctx, std::string_view address) const;

  // The number of media pieces and their seconds of a finished media playlist.
  base::Result<hls::Shape> Shape(const base::Context& ctx, std::string_view address) const;

  // The stream's size from the sizes of `samples` pieces spread over it; 0 when unknown. A live
  // playlist is estimated from the pieces it lists now.
  int64_t Estimate(const base::Context& ctx, std::string_view address, int samples) const;

  // The exact size of a finished stream, asking `workers` pieces at a time; all or nothing.
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view address, int workers,
                              const ProgressFunc& progress) const;

  // The page's Authorization header goes only to this origin (scheme, host and port) when set:
  // pieces elsewhere never get it. Estimate and Count set it to the playlist's own origin.
  std::string auth_origin;
};

namespace detail {

// The piece URI resolved against the playlist's final address; empty when either does not parse
// or the result is not an http or https address.
std::string resolve(std::string_view playlist, std::string_view uri);

// "scheme://host:port" of an address (the scheme's port when none is written), host lower-cased;
// empty when it does not parse.
std::string origin(std::string_view address);

}  // namespace detail
}  // namespace zorv::hls
