// What a file is about (Tags) and the tags to give a download with their fallbacks (Label).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.hpp"

namespace zorv::meta {

// What a song, video or episode is about. Every field is left out of JSON when empty or zero;
// a number of 0 always means "missing".
struct Tags {
  std::string Title;
  std::string Artist;  // several separated by commas
  std::string Album;
  std::string AlbumArtist;  // several separated by commas
  int64_t Track = 0;
  int64_t Disc = 0;
  std::string Show;  // the show an episode belongs to
  int64_t Season = 0;
  int64_t Episode = 0;
  std::string Date;   // release date as the source writes it, year first
  std::string Page;   // address of the page the item came from
  std::string Cover;  // address of the cover picture

  // Any field is not empty or zero.
  bool IsSet() const;
  bool IsZero() const { return !IsSet(); }

  // These tags with every empty text and every zero number taken from other.
  Tags Or(const Tags& other) const;

  friend bool operator==(const Tags&, const Tags&) = default;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("title", &Tags::Title, kOmitEmpty), F("artist", &Tags::Artist, kOmitEmpty),
        F("album", &Tags::Album, kOmitEmpty), F("album_artist", &Tags::AlbumArtist, kOmitEmpty),
        F("track", &Tags::Track, kOmitEmpty), F("disc", &Tags::Disc, kOmitEmpty),
        F("show", &Tags::Show, kOmitEmpty), F("season", &Tags::Season, kOmitEmpty),
        F("episode", &Tags::Episode, kOmitEmpty), F("date", &Tags::Date, kOmitEmpty),
        F("page", &Tags::Page, kOmitEmpty), F("cover", &Tags::Cover, kOmitEmpty));
  }
};

// The tags known for a download, the defaults to fall back on where they are missing, and
// whether the known tags alone may be used.
struct Label {
  meta::Tags Tags;
  meta::Tags Defaults;
  bool Only = false;

  // Any field of Tags or Defaults is set, or Only is true.
  bool IsSet() const { return Tags.IsSet() || Defaults.IsSet() || Only; }
  bool IsZero() const { return !IsSet(); }

  // The tags to write for a download titled title: with Only, Tags as they are; otherwise Tags,
  // then the title where Tags has none, then Defaults where still missing.
  meta::Tags Known(const std::string& title) const;

  friend bool operator==(const Label&, const Label&) = default;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("tags", &Label::Tags, kOmitEmpty),
                           F("defaults", &Label::Defaults, kOmitEmpty),
                           F("only", &Label::Only, kOmitEmpty));
  }
};

}  // namespace zorv::meta
