// What the name of a file the user already has says: the season and episode of a TV file, the
// show it belongs to, the artist and title of a song, a film's title without release tags. The
// patterns are looser than the episode test of naming, as such names are written by anyone.
#pragma once

#include <string>
#include <string_view>

namespace zorv::filenames {

struct EpisodeNumber {
  int season = 0;  // 0 when the name gives only an episode
  int episode = 0;
  bool found = false;
};

// The season and episode that the file name of path gives ("Show.S02E05.720p.mkv": 2 and 5).
EpisodeNumber EpisodeOf(std::string_view path);

struct Song {
  std::string artist;  // empty when the name holds none
  std::string title;
};

// The artist and title of "03 - Artist - Title.mp3" (a leading track number is dropped).
Song SongOfName(std::string_view path);

// The show's name in a file name without its extension ("The.Office.US.S05E14": "The Office US").
std::string ShowName(std::string_view name);

// A title without bracketed parts, years and release tags ("Movie.Name.2019.1080p": "Movie Name").
std::string TitleOf(std::string_view name);

// The words of text (split at dots, underscores and spaces) joined by single spaces, without
// spaces or dashes at the ends.
std::string Words(std::string_view text);

namespace detail {
// The last element of path without the path's extension.
std::string_view plainName(std::string_view path);
}  // namespace detail

// A file name without folders or extension, shared with the caption lookups.
using detail::plainName;

}  // namespace zorv::filenames
