// Helpers of the catalogue lookups and the song finder: the built-in service addresses, catalogue
// dates, credits, the Lucene escape, the width of an image from its header, and the ordering of
// candidate lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "retag/finder.hpp"
#include "retag/rating.hpp"

namespace zorv::retag::detail {

// The public services.
inline constexpr std::string_view kITunes = "https://itunes.apple.com/search";
inline constexpr std::string_view kDeezer = "https://api.deezer.com";
inline constexpr std::string_view kMusicBrainz = "https://musicbrainz.org";
inline constexpr std::string_view kCoverArt = "https://coverartarchive.org";
// The hosts of the trusted image servers: the Cover Art Archive, and the domains under which
// Apple's artwork and Deezer's pictures are served.
inline constexpr std::string_view kCoverArtHost = "coverartarchive.org";
inline constexpr std::string_view kAppleImages = "mzstatic.com";
inline constexpr std::string_view kDeezerImages = "dzcdn.net";
inline constexpr std::string_view kDeezerImageHost = "e-cdns-images.dzcdn.net";

// The most bytes of a JSON answer that are read.
inline constexpr size_t kMaxAnswer = 2 << 20;

// Where the first JSON value of the text ends: the index after it, or nullopt when the text is
// cut inside it (or holds no value at all).
std::optional<size_t> jsonValueEnd(std::string_view text);

// A catalogue date: its first 10 characters when it has at least 10 and a "-" as fifth, else its
// first 4, else nothing.
std::string date(std::string_view s);

// "A", "A & B", "A, B & C".
std::string joinNames(const std::vector<std::string>& names);

// The text with "\" and the double quote escaped for a Lucene phrase, nothing else changed.
std::string lucene(std::string_view s);

// A Deezer cover: the 1200-pixel picture of a well-formed hash, else the large cover at 1000,
// else none.
std::pair<std::string, int64_t> deezerCover(std::string_view hash, std::string_view xl);

// The width of a PNG, GIF, JPEG or WebP image from its first bytes; 0 when they don't say.
int64_t imageWidth(std::string_view head);

// One MusicBrainz credit: a name and the text that follows it.
struct mbCredit {
  std::string Name;
  std::string Join;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &mbCredit::Name), F("joinphrase", &mbCredit::Join));
  }
};

// The main artists' text and the featured names of a credit list.
std::pair<std::string, std::vector<std::string>> credited(const std::vector<mbCredit>& credit);

struct mbGroup {
  std::string ID;
  std::string Primary;
  std::vector<std::string> Secondary;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &mbGroup::ID), F("primary-type", &mbGroup::Primary),
                           F("secondary-types", &mbGroup::Secondary));
  }
};

struct mbMedium {
  int64_t Position = 0;
  struct track {
    std::string Number;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("number", &track::Number));
    }
  };
  std::vector<track> Tracks;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("position", &mbMedium::Position), F("track", &mbMedium::Tracks));
  }
};

struct mbRelease {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string Date;
  std::vector<mbCredit> Credit;
  mbGroup Group;
  std::vector<mbMedium> Media;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("id", &mbRelease::ID), F("title", &mbRelease::Title),
                           F("status", &mbRelease::Status), F("date", &mbRelease::Date),
                           F("artist-credit", &mbRelease::Credit),
                           F("release-group", &mbRelease::Group), F("media", &mbRelease::Media));
  }
};

struct mbRecording {
  std::string ID;
  std::string Title;
  int64_t Length = 0;  // milliseconds
  std::vector<mbCredit> Credit;
  std::string First;
  std::vector<mbRelease> Releases;

  Found found() const;
  // The release that tells the album, or nullptr.
  const mbRelease* release() const;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(
        F("id", &mbRecording::ID), F("title", &mbRecording::Title),
        F("length", &mbRecording::Length), F("artist-credit", &mbRecording::Credit),
        F("first-release-date", &mbRecording::First), F("releases", &mbRecording::Releases));
  }
};

// Keeps the first of every group of candidates that are the same entry of one catalogue.
std::vector<Found> once(const std::vector<Found>& list);
// A stable sort by score, highest first.
void bestFirst(std::vector<Found>& list);
// The file gave only a title, and the first result is that title with no rival artist.
bool alone(const std::vector<guess>& guesses, const std::vector<Found>& results,
           base::Duration length);
// The guess that rates highest against any result; the first when none rates above 0.
const guess& likeliest(const std::vector<guess>& guesses, const std::vector<Found>& results,
                       base::Duration length);

}  // namespace zorv::retag::detail
