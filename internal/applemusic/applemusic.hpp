// Reading what stands behind an Apple Music address: an album, one song (a song page, or an album
// page pointing at one of its songs), a playlist or an artist's top songs. The public web page
// carries the catalogue data it was built from as JSON inside a script element; the public
// iTunes lookup interface completes the songs (track and disc numbers, lengths, dates, large
// covers). No account is used; the package keeps no state and writes nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::applemusic {

// "album", "song", "playlist" or "artist".
class Kind {
 public:
  Kind() = default;
  Kind(std::string value) : value_(std::move(value)) {}
  Kind(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  // "the song", "the artist's top songs", else "the " and the kind.
  std::string Noun() const;

  friend bool operator==(const Kind&, const Kind&) = default;

 private:
  std::string value_;
};

// One Apple Music address.
struct Ref {
  applemusic::Kind Kind;
  std::string ID;    // digits; "pl." and hex digits for playlists
  std::string Song;  // the one song meant (a song page, or an album's "i" value); may be empty
  std::string Storefront;  // the two-letter country code of the path; may be empty
  std::string Address;     // the address made canonical

  // The address means one song.
  bool One() const { return !Song.empty(); }
  const std::string& URL() const { return Address; }

  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Song {
  std::string ID;  // Apple's catalogue identifier (digits)
  std::string Title;
  std::vector<std::string> Artists;
  std::string Album;  // without a trailing " - Single" or " - EP"
  std::vector<std::string> AlbumArtists;
  int Number = 0;     // 0 = unknown
  int Disc = 0;       // 0 = unknown
  std::string Date;   // "YYYY-MM-DD", "YYYY" or empty
  std::string Cover;  // a 1400 by 1400 picture; may be empty
  std::string URL;    // the song's page; empty when only the lookup interface was asked
  base::Duration Duration{};
};

struct List {
  std::string Title;
  std::string Owner;      // the album's or artist's artists (never for playlists), or the song's
  applemusic::Kind Kind;  // the kind asked for, or "song" when the address means one song
  std::vector<Song> Songs;
  int Total = 0;  // the songs the page says there are, when more than it listed; else 0
};

// "there's nothing on Apple Music at that address"
inline const base::Error ErrNothingThere =
    base::New("there's nothing on Apple Music at that address");

// The public hosts.
inline constexpr std::string_view kMainHost = "music.apple.com";
inline constexpr std::string_view kGeoHost = "geo.music.apple.com";
inline constexpr std::string_view kEmbedHost = "embed.music.apple.com";
inline constexpr std::string_view kPublicLookup = "https://itunes.apple.com/lookup";

// Recognises an Apple Music address.
std::pair<Ref, bool> Parse(std::string_view address);

// How to reach Apple Music. Immutable; any number of tasks may use one at once.
class Client {
 public:
  // None: a new client per read with a 30-second limit on each request.
  std::shared_ptr<const net::Client> HTTP;
  std::string Page;    // replaces the scheme and host of every page address; empty: unchanged
  std::string Lookup;  // the lookup interface's full address; empty: kPublicLookup

  // The list at the address: the page's catalogue, completed by the lookup interface.
  base::Result<List> Read(const base::Context& ctx, const Ref& ref) const;
  // The facts of the address's one song, from the lookup interface alone.
  base::Result<applemusic::Song> Song(const base::Context& ctx, const Ref& ref) const;

  std::string pageURL(const Ref& ref) const;
  std::string lookupURL(std::string_view id, std::string_view entity) const;
  // GETs the address: the body of a 200 answer (at most 4 MiB), ErrNothingThere for 404.
  base::Result<std::string> get(const base::Context& ctx, const net::Client& client,
                                const std::string& address) const;
  base::Result<std::vector<applemusic::Song>> lookupTracks(const base::Context& ctx,
                                                           const net::Client& client,
                                                           const std::string& address) const;
  base::Result<applemusic::Song> lookupSong(const base::Context& ctx, const net::Client& client,
                                            const std::string& id) const;
  // Completes the album's songs from the lookup interface; fails only when ctx has ended.
  base::Error fillAlbum(const base::Context& ctx, const net::Client& client, const std::string& id,
                        std::vector<applemusic::Song>* songs) const;

 private:
  std::shared_ptr<const net::Client> client() const;
};

namespace detail {
// Fills the song's empty fields from the other; a year-only date gives way to a full one.
void merge(Song* song, const Song& facts);
// The JSON text of the page's serialized data.
base::Result<std::string_view> serverData(std::string_view page);
// The list the page's data shows.
base::Result<List> parse(std::string_view page, const Ref& ref);

std::vector<std::string> splitArtists(std::string_view text);
std::string cleanAlbum(std::string_view text);
std::pair<std::string, std::string> albumYear(std::string_view text);
std::string dateOf(std::string_view text);
std::string yearOf(std::string_view text);
std::string coverTemplate(std::string_view address);
}  // namespace detail

}  // namespace zorv::applemusic
