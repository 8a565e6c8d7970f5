// Records of the lists, Spotify and page-resolving sides as the browser protocol reads and hands
// them on. They carry exactly what the protocol needs of those sides, in the shapes the browser
// sends, so that the protocol stands on its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "cookies/cookies.hpp"

namespace zorv::protocol {

// The browser's Spotify web player session, lifted from a signed-in Spotify tab.
struct SpotifySession {
  std::string Token;  // the whole Authorization value: "Bearer " and the access token
  std::string ClientToken;
  std::string AppVersion;
  std::string UserAgent;
  std::map<std::string, std::string> Hashes;  // persisted-query operation name -> hash

  static constexpr auto JsonFields() {
    using S = SpotifySession;
    using base::json::F;
    return std::make_tuple(F("token", &S::Token), F("client_token", &S::ClientToken),
                           F("app_version", &S::AppVersion), F("user_agent", &S::UserAgent),
                           F("hashes", &S::Hashes));
  }
};

// Whether a session can be used at all: it has a token and at least one query hash.
bool Usable(const std::optional<SpotifySession>& s);
// Whether a usable session can read the user's Liked Songs: it holds a hash for one of the
// queries that read them.
bool ReadsLiked(const std::optional<SpotifySession>& s);

// What a list is read from.
struct PlaylistRequest {
  std::string URL;
  std::string Title;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::string TMDB;
  std::optional<SpotifySession> Spotify;
  std::vector<std::string> Feeds;
  bool FeedsOnly = false;
  bool Follow = false;
  bool Fresh = false;
  int64_t Max = 0;
};

// A list that was read and kept.
struct PlaylistFound {
  std::string ID;
  std::string Title;
  int64_t Count = 0;  // its entries

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &PlaylistFound::ID), F("title", &PlaylistFound::Title),
                           F("count", &PlaylistFound::Count));
  }
};

// The error with which a lister passes on an address that holds no list.
inline const base::Error ErrNotPlaylist = base::New("not a playlist");

// One link found on a page.
struct Found {
  std::string URL;
  std::string Text;
  std::string Name;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("url", &Found::URL), F("text", &Found::Text), F("name", &Found::Name));
  }
};

// The links of one page or selection, to be made into a link set and kept.
struct LinkSetRequest {
  std::string Page;
  std::string Title;
  std::string Source;  // "page" or "selection"
  std::vector<Found> Links;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
};

// A kept link set.
struct LinksFound {
  std::string ID;
  int64_t Count = 0;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &LinksFound::ID), F("count", &LinksFound::Count));
  }
};

// One caption track seen by the browser.
struct Track {
  std::string URL;
  std::string Lang;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("url", &Track::URL), F("lang", &Track::Lang));
  }
};

// What a download asks of the browser: a fresh media address for a page.
struct ResolveRequest {
  std::string Page;
  bool Show = false;  // the user must see the page: play the video or click the link
  bool File = false;  // a file link is wanted, not a video
  std::string Name;   // the download's name, for the note shown on the page
};

// The browser's answer: the media address with what it takes to fetch it.
struct Source {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  bool Caught = false;
  std::vector<Track> Captions;
};

// What the link prober is asked by "probe".
struct ProbeRequest {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  bool Stream = false;  // treat the address as a stream manifest
};

// Whether an address serves an HLS ("hls") or DASH ("dash") manifest, with the text read; both
// empty otherwise.
struct Sniffed {
  std::string Kind;
  std::string Text;
};

inline const base::Error ErrNoBrowser = base::New("no browser with Zorv's extension is open");

}  // namespace zorv::protocol
