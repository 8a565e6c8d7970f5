// The song finder's records: the one Finder of a program run, made of the catalogue lookups with
// their settings, pacing times and caches, what the finder is told about a file (Song), one
// candidate (Found), and the small tests on candidates that the lookups and the tags tool share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "meta/meta.hpp"
#include "net/net.hpp"

namespace zorv::base {
class Tasks;
}  // namespace zorv::base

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

struct guess;
}  // namespace detail

struct Found;
struct Song;

// The clock and the spacing of catalogue requests. The program keeps the defaults; tests put in
// a clock of their own and benchmarks zero the spacing.
struct Pacing {
  // The current time; empty: the system clock.
  std::function<base::Time()> now;
  // Waits until the time has come, or returns the context's error when it ends first; empty:
  // a timer on the system clock.
  std::function<base::Error(const base::Context&, base::Time)> until;
  // Spacing between requests and the back-off after a refusal, per service.
  base::Duration apple = std::chrono::seconds(3);
  base::Duration apple_rest = std::chrono::seconds(30);
  base::Duration deezer = std::chrono::milliseconds(125);
  base::Duration deezer_rest = std::chrono::seconds(5);
  base::Duration music_brainz = std::chrono::milliseconds(1100);
  base::Duration music_brainz_rest = std::chrono::seconds(3);
};

// A rating of a candidate, from 0 to 1.
using Scorer = std::function<double(const Found&)>;
// A test on a candidate.
using Filter = std::function<bool(const Found&)>;

namespace detail {

// The catalogue lookups the finder is made of: their settings, the pacing of each service and
// the two caches, shared by every lookup made through them. The package's tests drive them one
// by one.
class lookups {
 public:
  lookups();
  ~lookups();
  lookups(const lookups&) = delete;
  lookups& operator=(const lookups&) = delete;

  // The client of every catalogue request; when absent, one with a 20-second limit is used.
  std::shared_ptr<const net::Client> HTTP;
  // The User-Agent of every request; empty means "Zorv".
  std::string UserAgent;
  // Base addresses of the catalogues; empty means the public ones.
  std::string ITunes;
  std::string Deezer;
  std::string MusicBrainz;
  std::string CoverArt;
  // Read at each use; not to be changed while lookups run.
  Pacing pacing;

  // The candidate with the details a search left out (Deezer's track and album, a MusicBrainz
  // cover), filled in place, also as far as it got when it fails.
  base::Error Complete(const base::Context& ctx, Found& f);

  // Reserves the service's next slot and waits for it.
  base::Error pace(const base::Context& ctx, base::Time lookups::*slot, base::Duration spacing);
  // pace on Apple's slot.
  base::Error wait(const base::Context& ctx);
  // Pushes the service's next slot back to now plus the back-off, never forward.
  void rest(base::Time lookups::*slot, base::Duration backoff);
  // One GET of a JSON answer: the text of its first value, read from at most 2 MiB.
  base::Result<std::string> getText(const base::Context& ctx, const std::string& address);
  // One GET whose JSON answer is decoded into the target.
  template <class T>
  base::Error get(const base::Context& ctx, const std::string& address, T* target);
  // The client of every request.
  std::shared_ptr<const net::Client> client() const;
  std::string userAgent() const;

  // Deezer.
  base::Result<std::vector<Found>> deezer(const base::Context& ctx, const std::string& text,
                                          const Scorer& rate, const Filter& wanted,
                                          const Filter& enough, int most);
  base::Error deezerDetails(const base::Context& ctx, Found& f);
  std::optional<detail::deezerAlbum> deezerAlbum(const base::Context& ctx, int64_t id);
  base::Result<std::string> deezerGet(const base::Context& ctx, const std::string& path);

  // Apple's catalogue search.
  base::Result<std::vector<Found>> iTunes(const base::Context& ctx, const std::string& text,
                                          const Scorer& rate);

  // MusicBrainz and the Cover Art Archive.
  // The list holds what was found also beside a failure of the second query.
  base::Error musicBrainz(const base::Context& ctx, base::Duration length, const Scorer& rate,
                          const detail::guess& g, std::vector<Found>* list);
  base::Result<std::vector<Found>> mbSearch(const base::Context& ctx,
                                            std::vector<std::pair<std::string, std::string>> fields,
                                            const Scorer& rate);
  base::Result<std::string> mbGet(const base::Context& ctx, const std::string& path);
  void findCovers(const base::Context& ctx, std::vector<Found>& list);
  void coverArt(const base::Context& ctx, Found& f);
  std::optional<detail::caaCover> frontCover(const base::Context& ctx, const std::string& key);
  int64_t width(const base::Context& ctx, const std::string& address);

 private:
  base::Time now() const;

  // Guards the three pacing times and the two caches.
  base::Mutex mu_;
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
  // The client made on first use when HTTP is absent: one for every request, so that requests
  // to one catalogue reuse its connections.
  mutable std::once_flag own_http_once_;
  mutable std::shared_ptr<const net::Client> own_http_;

 public:
  // The pacing slots, named for pace and rest.
  static constexpr base::Time lookups::*kApple = &lookups::next_;
  static constexpr base::Time lookups::*kDeezer = &lookups::dzNext_;
  static constexpr base::Time lookups::*kMusicBrainz = &lookups::mbNext_;
};

}  // namespace detail

// The song finder, one per program run, shared by every tag job, search and completion. A
// default-made Finder is ready to use; it is never copied, since its pacing and caches are
// what every lookup shares. It is made of the catalogue lookups, whose settings it shows.
class Finder : private detail::lookups {
 public:
  Finder();
  ~Finder();
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  using detail::lookups::CoverArt;
  using detail::lookups::Deezer;
  using detail::lookups::HTTP;
  using detail::lookups::ITunes;
  using detail::lookups::MusicBrainz;
  using detail::lookups::pacing;
  using detail::lookups::UserAgent;

  // The best candidates for a file, best first: Deezer, then Apple's catalogue, then MusicBrainz
  // while nothing is sure. A failure of a catalogue comes beside the list when nothing kept is
  // sure; a song that says nothing gives ErrUnknownSong.
  // The list is set also when a failure comes with it.
  base::Error Find(const base::Context& ctx, const Song& song, std::vector<Found>* list);
  // The candidates of a free-text search, at most 20, best first; fails only when all three
  // catalogues fail.
  base::Result<std::vector<Found>> Search(const base::Context& ctx, std::string_view query,
                                          base::Duration length);
  using detail::lookups::Complete;

 private:
  // Runs each of jobs on the finder's task group and here on the calling thread, and returns
  // once all of them have ended.
  void beside(std::vector<std::function<void()>> jobs, const std::function<void()>& here);

  // The catalogue searches that run beside each other.
  std::unique_ptr<base::Tasks> tasks_;
};

// The kinds of failing answers: a refusal (403, 429, 503) and any other status but 200.
struct errTooMany {
  std::string status;  // the status line: code, a blank and the reason phrase
};
struct errStatus {
  int code = 0;
  std::string status;
};

template <class T>
base::Error detail::lookups::get(const base::Context& ctx, const std::string& address, T* target) {
  base::Result<std::string> text = getText(ctx, address);
  if (!text) return text.error();
  return base::json::Unmarshal(*text, target);
}

// The address is one of the image servers the program trusts: https, no port and no user
// information, on the Cover Art Archive's host or under Apple's or Deezer's image domains.
bool CoverFrom(std::string_view address);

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
