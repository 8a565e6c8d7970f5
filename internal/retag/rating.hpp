// Readings of a file and the rating of candidates: what a file says (tags, uploader, file name)
// becomes a short list of guesses, each an assumed artist with a reading of the assumed title,
// and a catalogue candidate is rated against one guess from 0 to 1. At 0.8 or more (with lengths
// that agree, IsSure) a candidate is sure; under 0.45 the finder drops it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "retag/finder.hpp"
#include "retag/text.hpp"

namespace zorv::retag::detail {

// One reading of a file: an assumed artist and a reading of the assumed title.
struct guess {
  std::string artist;                // trimmed; may be empty
  reading r;                         // the reading of the assumed title
  std::vector<std::string> artists;  // names of artist; empty when artist is
  std::string all;                   // fold of the artist tag and the title tag
  std::vector<std::string> parts;    // partsOf the artist tag, " - " and the title tag

  // The text sent to a catalogue search.
  std::string query() const;

  // How well the candidate f fits this guess, for a file of the given length.
  double rate(base::Duration length, const Found& f) const;

  // How well a candidate's artist and featured names fit this guess's artist.
  double artistLike(std::string_view c, const std::vector<std::string>& featured) const;
};

// The guesses that a file's tags and name allow, in the order made; may be empty.
std::vector<guess> guessesOf(const Song& song);

// The two texts name the same artist.
bool sameArtist(std::string_view a, std::string_view b);

// How well two lengths agree: 1, 0.6, 0.2 or 0, or 0.5 when either is missing (0 or less).
double near(base::Duration l, base::Duration m);

// a is the first whole word or words of b, at least 5 bytes without spaces.
bool leads(std::string_view a, std::string_view b);

// When the shorter word list of the two occurs in order within the longer: its number of words
// and their bytes; (0, 0) otherwise, or when both have as many words.
std::pair<int, int> wordsWithin(std::string_view a, std::string_view b);

// "live" or "cover" when the album's title says so; empty otherwise.
std::string albumTake(std::string_view album);
// "cover" when the credit is a karaoke, tribute or cover act; empty otherwise.
std::string creditTake(std::string_view artist);

// Some part of the file's text is the name once the candidate's artist is cut from its ends.
bool partNames(const std::vector<std::string>& parts, std::string_view name, std::string_view c);

// Some name of the candidate's artist stands as whole words in the text.
bool artistIn(std::string_view c, std::string_view text);

// How well a candidate of a free-text search fits the query, for a file of the given length.
double searchScore(std::string_view query, base::Duration length, const Found& f);

}  // namespace zorv::retag::detail
