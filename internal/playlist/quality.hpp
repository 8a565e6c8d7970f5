// The quality rows offered for playlists and followed lists, the naming kind of a list, and the
// plan that turns the user's pick of entries into the engine's add requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/add_request.hpp"
#include "naming/naming.hpp"
#include "playlist/list.hpp"

namespace zorv::playlist {

// One row of the quality table.
struct Quality {
  std::string ID;      // sent back by the window in a Choice
  std::string Label;   // shown, and the downloads' quality label
  std::string Format;  // yt-dlp format selector
  std::string Sort;    // yt-dlp format sort; empty for sound rows
  std::string Audio;   // sound file type to convert to ("m4a", "mp3"); empty for picture rows
  bool AudioOnly = false;

  friend bool operator==(const Quality&, const Quality&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("id", &Quality::ID), F("label", &Quality::Label),
                           F("audioOnly", &Quality::AudioOnly, kOmitEmpty));
  }
};

// The fixed table the window offers, best first, sound rows last.
const std::vector<Quality>& Qualities();

// The podcast row: the file as the feed publishes it. Not in the table.
inline constexpr std::string_view kPublished = "published";

// Which of the settings' default file-name templates a list's files take.
using NameKind = std::string;
inline constexpr std::string_view kSongs = "songs";
inline constexpr std::string_view kVideos = "videos";
inline constexpr std::string_view kEpisodes = "episodes";

// What the user picked from a playlist.
struct Choice {
  std::vector<int64_t> Entries;  // indexes into the entries, in the order to add them
  std::string Quality;           // a quality row's ID
  std::string Directory;
  std::string Queue;
  std::string QueueName;  // name for a new queue when Queue names none
  naming::Template Naming;
  std::string Lyrics;    // "lrc", "off" or empty (into the file)
  std::string Captions;  // "off", "srt", "file" or empty (as the settings say)

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("entries", &Choice::Entries), F("quality", &Choice::Quality),
                           F("directory", &Choice::Directory), F("queue", &Choice::Queue),
                           F("queueName", &Choice::QueueName, kOmitEmpty),
                           F("naming", &Choice::Naming), F("lyrics", &Choice::Lyrics, kOmitEmpty),
                           F("captions", &Choice::Captions, kOmitEmpty));
  }
};

// The row with exactly this id ("published" included); false when there is none.
std::pair<Quality, bool> QualityOf(std::string_view id);

// The quality a list starts with: "published" for a podcast, "mp3" for music, else "best".
std::string DefaultQuality(const Playlist& list);

// The rows the window offers for the list.
std::vector<Quality> QualitiesFor(const Playlist& list);

// The naming kind of the list's files at that quality.
NameKind KindOf(const Playlist& list, std::string_view quality);

// The naming of the entry at index: its number zero-padded to the width of the entry count (at
// least two digits) and the list's title.
naming::Naming NamingOf(int64_t index, const naming::Template& tmpl, const Playlist& list);

// One add request per chosen entry, in the order chosen; repeated and unavailable entries are
// left out. Fails, planning nothing, on an unknown quality, an empty pick, a template that
// doesn't parse or an index outside the list.
base::Result<std::vector<engine::AddRequest>> Plan(const Playlist& list, const Choice& choice);

}  // namespace zorv::playlist
