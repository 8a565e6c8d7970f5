// The song finder's records: the one Finder of a program run with its settings, pacing times
// and caches, what the finder is told about a file (Song), one candidate (Found), and the small
// tests on candidates that the lookups and the tags tool share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "meta/meta.hpp"
#include "net/net.hpp"

namespace zorv::retag {

inline const base::Error ErrUnknownSong = base::New("its tags and name don't say which song it is");

namespace detail {

// A Deezer album as the album cache keeps it.
struct deezerAlbum {
  std::string Genre;
  std::string Artist;
  std::string Released;
};

// A cover found on the Cover Art Archive; address is empty when the lookup found none.
struct caaCover {
  std::string address;
  int64_t size = 0;  // the image's width in pixels
};

}  // namespace detail

// The song finder, one per program run, shared by every tag job, search and completion. A
// default-made Finder is ready to use; it is never copied, since its pacing and caches are
// what every lookup shares.
class Finder {
 public:
  Finder() = default;
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // The client of every catalogue request; when absent, one with a 20-second limit is used.
  std::shared_ptr<const net::Client> HTTP;
  // The User-Agent of every request; empty means "Zorv".
  std::string UserAgent;
  // Base addresses of the catalogues; empty means the public ones.
  std::string ITunes;
  std::string Deezer;
  std::string MusicBrainz;
  std::string CoverArt;

 private:
  // Guards the three pacing times and the two caches.
  std::mutex mu_;
  // The earliest moment of the next request to Apple's search, Deezer and MusicBrainz; the zero
  // time lets the first one leave at once.
  base::Time next_;
  base::Time dzNext_;
  base::Time mbNext_;
  // Deezer albums by number, emptied when full.
  std::map<int64_t, detail::deezerAlbum> albums_;
  // Covers by Cover Art Archive key ("release/<id>", "release-group/<id>"), misses too; emptied
  // when full.
  std::map<std::string, detail::caaCover> covers_;
};

// What the finder knows of a file; never stored.
struct Song {
  std::string Title;         // the title tag
  std::string Artist;        // the artist tag
  base::Duration Length{0};  // the playing time; 0 when missing
  std::string Name;          // the file's name
};

// One candidate, as the page and the tag store see it.
struct Found {
  meta::Tags Tags;
  std::string Genre;
  std::string Cover;         // the cover image's address
  int64_t Size = 0;          // the cover's width in pixels, when known
  base::Duration Length{0};  // 0 when missing
  std::string Source;        // "Deezer", "Apple Music", "MusicBrainz" or "TVmaze"
  double Score = 0;          // 0 to 1
  bool Partial = false;      // Complete can still fetch details
  std::string Ref;           // how to look the candidate up again ("deezer:…", "musicbrainz:…")
  int64_t track = 0;         // Deezer's track number, not written
  int64_t album = 0;         // Deezer's album number, not written

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("tags", &Found::Tags), F("genre", &Found::Genre, kOmitEmpty),
        F("cover", &Found::Cover, kOmitEmpty), F("size", &Found::Size, kOmitEmpty),
        F("length", &Found::Length), F("source", &Found::Source), F("score", &Found::Score),
        F("partial", &Found::Partial, kOmitEmpty), F("ref", &Found::Ref, kOmitEmpty));
  }
};

// The candidate scores at least 0.8 and its length is within 30 seconds of the file's, or
// either length is missing.
bool IsSure(const Found& f, base::Duration length);

namespace detail {
// The highest score of the list; 0 for an empty list.
double best(std::span<const Found> list);
}  // namespace detail

}  // namespace zorv::retag
