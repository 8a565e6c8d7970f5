// Song matching on YouTube Music: from the facts of a song (title, artists, album, length) to the
// page of one upload that can be downloaded. A search function brings candidates; each is scored
// against the song, doubtful ones (covers, karaoke, live takes, sped-up edits, other lengths) are
// refused, and the best is taken. Also builds and recognises YouTube Music search pages. The
// package keeps no state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ytdlp/info.hpp"

namespace zorv::ytmusic {

// What is looked for.
struct Song {
  std::string Title;
  std::vector<std::string> Artists;  // the first is the main artist; may be empty
  std::string Album;                 // may be empty
  base::Duration Duration{};         // zero or negative: unknown
};

// Runs one search: (context, query, largest number of results) → candidates. The query is a
// YouTube Music search page address or a yt-dlp search key ("ytsearch3:terms").
using Searcher = std::function<base::Result<std::vector<ytdlp::Info>>(
    const base::Context& ctx, const std::string& query, int most)>;

// "no match": no candidate was acceptable.
inline const base::Error ErrNoMatch = base::New("no match");

inline constexpr std::string_view kWebHost = "music.youtube.com";

// Finds songs through its Search function. Immutable; usable from any number of tasks.
struct Finder {
  Searcher Search;

  // The page address of the song's best upload: the YouTube Music search page first, then a
  // YouTube search of three results.
  base::Result<std::string> Find(const base::Context& ctx, const Song& song) const;

  // Looks for the song on another site ("youtube" or "soundcloud") among eight results: the best
  // candidate's page (empty when none fits, with ErrNoMatch itself) and every candidate.
  std::tuple<std::string, std::vector<ytdlp::Info>, base::Error> FindOn(
      const base::Context& ctx, const Song& song, const std::string& site) const;
};

// The service's finder: yt-dlp's search with these programs.
Finder New(const std::string& ytdlp, const std::string& ffmpeg, const std::string& node);

// The candidate's score against the song and whether it is acceptable (score 0 when refused).
std::pair<double, bool> Score(const Song& song, const ytdlp::Info& candidate);

// The YouTube Music search page for the song.
std::string SearchPage(const Song& song);

// Whether the address is a YouTube Music search page with a query.
bool IsSearchPage(std::string_view address);

namespace detail {
// The acceptable candidate with the highest score (the earlier on a tie); found when above zero.
std::pair<ytdlp::Info, bool> pick(const Song& song, const std::vector<ytdlp::Info>& candidates);
// Lower case, letters and decimal digits only, words between single spaces with one space before
// and after; "" when the text has no letter or digit.
std::string words(std::string_view text);
// Whether the phrase occurs in the normalised text as a run of whole words.
bool contains(std::string_view normalised, std::string_view phrase);
}  // namespace detail

}  // namespace zorv::ytmusic
