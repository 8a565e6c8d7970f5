// Song lyrics: looked up on LRCLIB, cleaned into plain and timed text, put into the song (M4A
// through ffmpeg, MP3 through its ID3 tag) and written as a ".lrc" file beside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::lyrics {

// "no lyrics found for this song": a normal outcome, not a failure.
inline const base::Error ErrNoLyrics = base::New("no lyrics found for this song");

// The song to find lyrics for.
struct Song {
  std::string Title;
  std::string Artist;
  std::string Album;
  base::Duration Duration{};  // 0 when unknown
};

struct Lyrics {
  std::string Plain;          // the words without timing
  std::string Synced;         // the words with LRC time tags; empty when none are known
  bool Instrumental = false;  // the service lists the song as having no words

  // The text to put in the file for a lyrics option: the timed text for the empty option when
  // there is one, else the plain text.
  std::string ForFile(std::string_view option) const;
};

// Looks up a song's lyrics.
class Finder {
 public:
  virtual ~Finder() = default;
  virtual base::Result<Lyrics> Find(const base::Context& ctx, const Song& song) = 0;
};

namespace detail {
struct record;
}

// The public LRCLIB service. At most two lookups of all LRCLIB values of the program talk to the
// service at once; further ones wait in Find until a slot is free or their context ends.
class LRCLIB : public Finder {
 public:
  std::shared_ptr<const net::Client> HTTP;  // none: a new client with a 20-second limit per request
  std::string Base;                         // the service's address; empty: the public service
  std::string UserAgent;                    // sent as "User-Agent"; empty: "Zorv"

  // The song's lyrics: an exact look-up first, a search when that finds nothing. ErrNoLyrics
  // when the service has none; an instrumental song gives Lyrics with Instrumental set.
  base::Result<Lyrics> Find(const base::Context& ctx, const Song& song) override;

 private:
  base::Result<detail::record> get(const base::Context& ctx, const Song& song) const;
  base::Result<detail::record> search(const base::Context& ctx, const Song& song) const;
  // GETs Base + path with the query and returns the answer's body; 404 is ErrNoLyrics.
  base::Result<std::string> call(
      const base::Context& ctx, std::string_view path,
      const std::vector<std::pair<std::string, std::string>>& query) const;
  std::string Host() const;
};

// The public service's address when Base is empty.
inline constexpr std::string_view kPublicLRCLIB = "https://lrclib.net";

// The lyrics option of downloads, playlists and subscriptions: "lrc" and "off" stay, anything
// else is the empty option (lyrics in the file).
std::string Choice(std::string_view option);

// Whether the file can take lyrics: an ".m4a" or ".mp3" in any letter case.
bool Embeds(std::string_view path);

// Puts the text into the file as its lyrics (empty ffmpeg: "ffmpeg" on the search path).
base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& file,
                  std::string_view text);

// Writes the text and a line feed as the ".lrc" file beside the song (readable by all), through
// a temporary file, so that a failed write leaves an earlier ".lrc" as it was.
base::Error WriteBeside(const std::string& path, std::string_view text);

namespace detail {

// One answer object of LRCLIB.
struct record {
  std::string trackName;
  std::string artistName;
  std::string albumName;
  double duration = 0;  // seconds
  bool instrumental = false;
  std::string plainLyrics;
  std::string syncedLyrics;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("trackName", &record::trackName), json::F("artistName", &record::artistName),
        json::F("albumName", &record::albumName), json::F("duration", &record::duration),
        json::F("instrumental", &record::instrumental),
        json::F("plainLyrics", &record::plainLyrics),
        json::F("syncedLyrics", &record::syncedLyrics));
  }
};

// A record's answer for a song of this length.
Lyrics lyrics(const record& r, base::Duration song);

// The comparable form of a title, artist or album: no bracketed parts, nothing after " - ", no
// featuring tail, lower-case letters and digits only.
std::string key(std::string_view text);

// The first of several artists.
std::string firstArtist(std::string_view artist);

// Line ends as "\n", no trailing blanks on lines, at most one empty line in a row, trimmed.
std::string tidy(std::string_view text);

// Whether any line starts with LRC time tags.
bool timed(std::string_view text);

// The words of a timed text: header lines dropped, time tags removed.
std::string plainOf(std::string_view synced);

// Whether a record's length in seconds is within two seconds of the song's.
bool withinTwoSeconds(double record_seconds, base::Duration song);

}  // namespace detail

// A lookup service's record, which the loopback fakes of packages above answer with.
using detail::record;

}  // namespace zorv::lyrics
