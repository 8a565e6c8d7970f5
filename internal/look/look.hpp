// The small rules the library tools share: when two files of a folder are the same video or song,
// the name key that ignores copy marks, track numbers and bracketed notes, copy and conversion
// marks, the show an episode belongs to, subtitle languages, and short texts for sizes and play
// times. Every function here is pure: it reads no file and keeps no state beyond the patterns,
// which are compiled once.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "library/library.hpp"
#include "media/media.hpp"
#include "meta/meta.hpp"

namespace zorv::look {

// One scanned media file with what a look-over learned about it. Lives only while a look-over
// runs; it has no JSON form.
struct File : library::File {
  media::Info Info;           // ffprobe's facts; empty when probing failed
  base::Error Err;            // why probing failed
  base::Duration Stops{};     // where a video really stops when that is early; else 0
  base::Duration Expected{};  // the length the download that wrote this path recorded; else 0
  std::string Sum;  // the quick sum, only when another file has the same size and extension
};

// The files of files that are the same video or song: groups of two or more, each in file order,
// the groups in the order of their first members. Files that failed to probe or are empty take no
// part.
std::vector<std::vector<File>> Groups(const std::vector<File>& files);

// The name key of a file: its name without extension, copy mark, leading track number and
// bracketed notes, lower-cased, as words joined by single spaces ("01 - Song (2).mp3": "song").
std::string SameName(std::string_view path);

// Whether the file's name ends in a copy mark ("Movie (2)", "Movie - Copy") or a conversion mark.
bool IsCopy(std::string_view path);

// A name without extension split into what comes before its conversion mark and the mark, with
// one space before it ("Film (700 MB) 2": "Film" and " (700 MB) 2"). Without a mark: the name and
// "".
std::pair<std::string, std::string> ConversionMark(std::string_view stem);

// The show an episode file belongs to: the show tag when set, else the show part of the file's
// name, else the name of the folder holding it (folder when the path has none), without a season
// suffix. Lower-case names come back capitalized.
std::string ShowOf(std::string_view path, std::string_view folder, const meta::Tags& tags);

// Whether a and b name the same base language ("en-GB" and "eng"); false when either can't be
// read or a is "und".
bool SameLanguage(std::string_view a, std::string_view b);

// The code of a language tag's base language ("pt-BR": "pt", "eng": "en", "und-DE": "de"); empty
// when the tag can't be read or is "und".
std::string BaseLanguage(std::string_view tag);

// A byte count for people: "512 B", "2 KB", "5.5 MB", "12 GB".
std::string Size(int64_t n);

namespace detail {

// The patterns the rules match with, compiled once on first use and only read afterwards.
struct Patterns {
  // S01E05 as a word of its own, not followed by a further digit.
  RE2 episodeCode{R"((?i)(?:^|[^a-z0-9])s\d{2}e\d{2,4}(?:[^0-9]|$))"};
  // "Season 2", "season2" or "S02" ending a text, with the white space around it.
  RE2 seasonSuffix{R"((?i)\s*(?:\bseason\s*\d+|\bs\d{1,2})\s*$)"};
  // "(2)", "- Copy", "- Copy (3)", " copy 2" or a conversion mark ending a name.
  RE2 copyMark{
      R"((?i)(\s*\(\d{1,3}\)|\s*-\s*copy(\s*\(\d+\))?|\s+copy(\s+\d+)?|\s*\((anywhere|smaller|\d+(\.\d+)?\s[kmg]b)\)(\s+\d+)?)$)"};
  // "(anywhere)", "(smaller)" or "(12.5 MB)", maybe followed by a number, ending a name: the marks
  // the conversion tool puts on what it makes.
  RE2 conversionMark{R"((?i)\s*\((anywhere|smaller|\d+(\.\d+)?\s[kmg]b)\)(\s+\d+)?$)"};
  // A leading track number: "01 - ", "3.", "12 ".
  RE2 trackNumber{R"(^\d{1,3}(\s*[-.]\s*|\s+))"};
  // One part in square brackets.
  RE2 bracket{R"(\[[^\]]*\])"};
};
const Patterns& patterns();

// The content key under which Groups looks for copies: size, lower-case extension, quick sum.
struct sizeKey {
  int64_t size = 0;
  std::string ext;
  std::string sum;
  bool operator==(const sizeKey&) const = default;
};

// text lower-cased one character at a time (simple Unicode mapping); invalid bytes become U+FFFD.
std::string lowerText(std::string_view text);

// The English name of a language tag's base language ("pt-BR": "Portuguese"); empty when the tag
// can't be read or is "und".
std::string languageName(std::string_view tag);

// A play time for people: "0:59", "59:59", "1:02:05" (whole seconds, halves away from zero).
std::string clock(base::Duration d);

// name without its extension (from the last dot after the last "/" or "\"): ".nfo" gives "".
std::string stem(std::string_view name);

// Whether every file has the first one's extension, letter case aside. files is not empty.
bool sameExt(const std::vector<File>& files);

// A text without capitals given one at the start of every word ("the office": "The Office");
// a text with any capital comes back unchanged.
std::string capitalized(std::string_view text);

// Whether two lengths agree within tolerance (strictly); a length of 0 agrees only with 0.
bool near(base::Duration a, base::Duration b, base::Duration tolerance);

}  // namespace detail

// The library tools above share the play-time rule.
using detail::clock;

}  // namespace zorv::look
