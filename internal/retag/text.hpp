// Reading song titles and names: the folded form of a name, the reading of a title (the title
// without brackets, noise, credits and version words, with what was taken out), and the small
// splitters of artist and title texts. Pure functions over tables built once at first use.
//
// Tags come from files, so any text may hold invalid UTF-8 or be huge: every function reads a
// bad byte as U+FFFD and at most kMaxChars characters of each text, and writes valid UTF-8.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::retag::detail {

// The most characters of one text that the reading and likeness functions look at. No real
// title or name is longer; a crafted megabyte tag must not stall the quadratic measures.
inline constexpr size_t kMaxChars = 1024;

// A text as these functions read it: valid UTF-8 (a bad byte becomes U+FFFD), cut to kMaxChars
// characters. Copies only when the text needs it. Neither copyable nor movable: it views itself.
class bounded {
 public:
  explicit bounded(std::string_view s);
  bounded(const bounded&) = delete;
  bounded& operator=(const bounded&) = delete;

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: reads as the text it holds

 private:
  std::string own_;
  std::string_view view_;
};

// The patterns of the package, compiled once; RE2's defaults (UTF-8, leftmost-first).
struct patterns {
  RE2 md5Hex;
  RE2 channelWords;
  RE2 coverWord;
  RE2 soundtrackWords;
  RE2 liveAlbum;
  RE2 coverAlbum;
  RE2 coverActs;
  RE2 featTail;
  RE2 mbid;
  // The versions table: a version word and its pattern, searched in this order.
  std::array<std::pair<std::string_view, RE2>, 10> versions;
  RE2 audioExt;
  RE2 remixTail;
  RE2 slowedWords;
  RE2 plainVersion;
  RE2 releaseWords;
  RE2 versionWord;
  RE2 videoWords;
  RE2 featLead;
  RE2 featEnd;
  RE2 brackets;
  RE2 hashtag;
  RE2 tailPart;
  RE2 videoTail;
  RE2 strongVideo;
  RE2 dash;
  RE2 quoted;
  RE2 nameSplit;
  RE2 channelTail;
  RE2 article;
  RE2 partSplit;
  RE2 placeholder;

  patterns();
};
const patterns& pats();

// Whether p matches somewhere in s.
bool has(const RE2& p, std::string_view s);

// The reading of one title.
struct reading {
  std::string plain;                  // the cleaned title as written, case kept, single spaces
  std::string name;                   // fold of plain
  std::string whole;                  // name and alt joined by one space, trimmed
  std::string alt;                    // fold of the bracketed side parts, joined by spaces
  std::vector<std::string> featured;  // folded names of featured artists, in order found
  std::string take;  // the kind of version ("live", "version spanish"), empty for the release

  friend bool operator==(const reading&, const reading&) = default;
};

// The folded form of a name: lower case, no accents, apostrophes or punctuation, some letters
// transliterated, words separated by single spaces.
std::string fold(std::string_view s);

// The reading of a title.
reading read(std::string_view title);

struct split {
  std::string left;
  std::string right;
  bool ok = false;
};
// An "artist - title" text cut at its one dash; not ok unless there is exactly one and both
// sides are non-empty.
split parted(std::string_view s);

// The folded names of a credit ("A feat. B & C" gives "a", "b", "c").
std::vector<std::string> names(std::string_view s);

// An uploader name without its channel suffixes (" - Topic", "VEVO", " Official").
std::string uploader(std::string_view s);

// The folded parts of a file's "artist - title" text, cut at separators, quotes and brackets
// and into runs of one writing system.
std::vector<std::string> partsOf(std::string_view s);

// Replaces the en, em and figure dashes, the horizontal bar and the minus sign by "-", and "|"
// by " | ".
std::string dashes(std::string_view s);

// The words of s at Unicode white space.
std::vector<std::string_view> words(std::string_view s);

}  // namespace zorv::retag::detail
