// Reading what stands behind a Spotify address: a playlist, an album, one song, an artist's top
// songs or the user's Liked Songs. Two sources: the public embed page of an item (no account; a
// playlist shows at most its first hundred or so songs there) and the web player's own API,
// replayed with the session the browser extension lifts from the user's signed-in Spotify tab.
// Read picks between them. The package keeps no state and writes nothing; the session's token
// stays in memory and never reaches a log line or an error text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::spotify {

// What an address shows: "playlist", "album", "track" (one song), "artist" (the artist's top
// songs) or "collection" (the user's Liked Songs).
class Kind {
 public:
  Kind() = default;
  Kind(std::string value) : value_(std::move(value)) {}
  Kind(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  // The kind in words for messages: "the song", "the artist's top songs", "your Liked Songs",
  // else "the " and the kind.
  std::string Noun() const;

  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string value_;
};

// One Spotify item.
struct Ref {
  spotify::Kind Kind;
  std::string ID;  // the 22-character identifier; "tracks" for Liked Songs

  // The item's public address on Spotify's open web host (Liked Songs: "/collection/tracks").
  std::string URL() const;
  // "spotify:" + kind + ":" + id, the form the web player's API takes.
  std::string uri() const;

  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Song {
  std::string ID;  // the part of the track's URI after its last ":"
  std::string Title;
  std::vector<std::string> Artists;
  std::string Album;                      // empty where the source doesn't tell
  std::vector<std::string> AlbumArtists;  // empty where the source doesn't tell
  std::string Cover;                      // the album's cover picture; may be empty
  std::string Date;                       // "YYYY-MM-DD", "YYYY" or empty
  int Disc = 0;                           // 0 = unknown
  int Number = 0;                         // track number on its album; 0 = unknown
  base::Duration Duration{};              // whole milliseconds; 0 = unknown
};

// What was read.
struct List : Ref {
  std::string Title;
  std::string Owner;  // the playlist's owner, the album's artists, the artist, the song's artists
  std::string Cover;
  std::vector<Song> Songs;
  bool Partial = false;  // the embed page showed only part of the playlist
};

// The browser's web player session, as the extension sends it.
struct Session {
  std::string Token;        // the whole Authorization value: "Bearer " and the access token
  std::string ClientToken;  // the client token header value
  std::string AppVersion;   // the app version header value
  std::string UserAgent;
  std::map<std::string, std::string> Hashes;  // operation name -> SHA-256 hash (hex)

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("token", &Session::Token), F("client_token", &Session::ClientToken),
                           F("app_version", &Session::AppVersion),
                           F("user_agent", &Session::UserAgent), F("hashes", &Session::Hashes));
  }
};

// "there's nothing on Spotify at that address, or it is private"
inline const base::Error ErrNothingThere =
    base::New("there's nothing on Spotify at that address, or it is private");
// "the browser's Spotify session was refused"
inline const base::Error ErrSessionRefused = base::New("the browser's Spotify session was refused");
// Liked Songs have no public page: they are read only with the browser's session.
inline const base::Error ErrLikedInBrowser = base::New(
    "your Liked Songs are read through Spotify's page in your browser: open them there, signed in, "
    "and use the Zorv button on the page");

// The public hosts used when a Client leaves its fields empty.
inline constexpr std::string_view kOpenHost = "open.spotify.com";
inline constexpr std::string_view kPublicOpen = "https://open.spotify.com";
inline constexpr std::string_view kPublicAPI = "https://api-partner.spotify.com";

// Recognises a Spotify address or URI.
std::pair<Ref, bool> Parse(std::string_view address);

// The session exists, has a token and at least one hash.
bool Usable(const Session* session);
// Usable, and it holds a hash for one of LikedQueries.
bool ReadsLiked(const Session* session);
// The operation names that can read Liked Songs, in order of preference.
std::vector<std::string> LikedQueries();

// How to reach Spotify. Immutable; any number of tasks may use one at once.
class Client {
 public:
  std::shared_ptr<const net::Client>
      HTTP;          // none: a new client with a 20-second limit per exchange
  std::string Open;  // base address of the open web host; empty: kPublicOpen
  std::string API;   // base address of the web player's API host; empty: kPublicAPI

  // The front door: the web player's API for playlists, albums and Liked Songs when the session
  // is usable, the embed page for the rest and after a failed API read (Liked Songs never come
  // from the embed page). session may be null.
  base::Result<List> Read(const base::Context& ctx, const Ref& ref, const Session* session) const;
  // Playlists, albums and Liked Songs through the web player's API.
  base::Result<List> Web(const base::Context& ctx, const Ref& ref, const Session& session) const;
  // The item's public embed page.
  base::Result<List> Embed(const base::Context& ctx, const Ref& ref) const;

  // The package's one HTTP exchange: the body of a 200 answer, at most max_body bytes of it.
  base::Result<std::string> doHTTP(const base::Context& ctx, const net::Request& request,
                                   size_t max_body) const;
  // One persisted query; its "data" is decoded into *out.
  template <class T>
  base::Error query(const base::Context& ctx, const std::string& operation, const Session& session,
                    const std::string& variables, T* out) const;
  base::Result<std::string> queryData(const base::Context& ctx, const std::string& operation,
                                      const Session& session, const std::string& variables) const;

  base::Result<List> webPlaylist(const base::Context& ctx, const std::string& uri, const Ref& ref,
                                 const Session& session) const;
  base::Result<List> webAlbum(const base::Context& ctx, const Ref& ref,
                              const Session& session) const;
  base::Result<List> webLiked(const base::Context& ctx, const Session& session) const;
  base::Result<List> webLibrary(const base::Context& ctx, const Session& session) const;
  // Fills an empty title, owner and cover from the embed page.
  void named(const base::Context& ctx, List* list) const;

 private:
  std::string openBase() const;
  std::string apiBase() const;
};

template <class T>
base::Error Client::query(const base::Context& ctx, const std::string& operation,
                          const Session& session, const std::string& variables, T* out) const {
  base::Result<std::string> data = queryData(ctx, operation, session, variables);
  if (!data) return data.error();
  return base::json::Unmarshal(*data, out);
}

namespace detail {
// The first of the operation names (each followed by its aliases) for which the session holds a
// non-empty hash; "" when none.
std::string pick(const Session& session, const std::vector<std::string>& names);
// Splits an artists line at every comma followed by a no-break space.
std::vector<std::string> splitArtists(std::string_view text);
// Milliseconds from outside, cut to whole milliseconds and kept within range.
base::Duration millis(double ms);
}  // namespace detail

}  // namespace zorv::spotify
