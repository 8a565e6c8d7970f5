/*
 * Turns ffprobe's JSON answer into an Info and tells videos from songs by extension. Parse decodes
 * the text into private structs shaped like the JSON, walks the streams once in order, and gathers
 * the tags of the format and the sound streams into one lower-cased set, which tagsOf reads at the
 * end. The small readers in detail answer 0 or an empty string for text they can't use, so a bad
 * number costs one field and not the whole answer.
 */
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/format.hpp"
#include "base/number.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "media/media.hpp"

namespace zorv::media {

namespace {

// ffprobe's answer: only the members read here.
struct ProbeStream {
  int64_t index = 0;
  std::string codec_type;
  std::string codec_name;
  int64_t width = 0;
  int64_t height = 0;
  int64_t channels = 0;
  // Kept as text because ffprobe quotes these numbers; ParseInt, kbps and rate convert them later,
  // and a missing member stays empty and reads as 0.
  std::string sample_rate;
  std::string bit_rate;
  std::string avg_frame_rate;
  std::map<std::string, int64_t> disposition;
  std::map<std::string, std::string> tags;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("index", &ProbeStream::index), json::F("codec_type", &ProbeStream::codec_type),
        json::F("codec_name", &ProbeStream::codec_name), json::F("width", &ProbeStream::width),
        json::F("height", &ProbeStream::height), json::F("channels", &ProbeStream::channels),
        json::F("sample_rate", &ProbeStream::sample_rate),
        json::F("bit_rate", &ProbeStream::bit_rate),
        json::F("avg_frame_rate", &ProbeStream::avg_frame_rate),
        json::F("disposition", &ProbeStream::disposition), json::F("tags", &ProbeStream::tags));
  }
};

struct ProbeFormat {
  std::string format_name;
  std::string duration;
  std::string bit_rate;
  std::map<std::string, std::string> tags;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("format_name", &ProbeFormat::format_name),
                           json::F("duration", &ProbeFormat::duration),
                           json::F("bit_rate", &ProbeFormat::bit_rate),
                           json::F("tags", &ProbeFormat::tags));
  }
};

struct ProbeAnswer {
  std::vector<ProbeStream> streams;
  ProbeFormat format;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("streams", &ProbeAnswer::streams),
                           json::F("format", &ProbeAnswer::format));
  }
};

using TagSet = std::map<std::string, std::string>;

// A whole decimal number with an optional sign and nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus sign, so "+5" needs its sign removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // std::from_chars stops quietly at the first character that doesn't fit, so the end is compared
  // to refuse "12x"; a number beyond int64_t sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<double> ParseFloat(std::string_view s) {
  // std::strtod needs a terminated string, which a string_view doesn't promise.
  std::string text(s);
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::string Get(const TagSet& tags, std::string_view key) {
  auto it = tags.find(std::string(key));
  return it == tags.end() ? "" : it->second;
}

std::string FirstOf(const TagSet& tags, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // An empty value counts as missing: with "album_artist" empty and "albumartist" set to "AA",
    // the answer is "AA".
    if (std::string v = Get(tags, key); !v.empty()) return v;
  }
  return "";
}

}  // namespace

namespace detail {

TagSet Lower(const std::map<std::string, std::string>& tags) {
  TagSet out;
  // Keys that differ only in case fall together and the last in map order wins; capitals sort
  // first, so "title" overrides "TITLE".
  for (const auto& [key, value] : tags)
    out[base::ToLower(key)] = std::string(base::TrimSpace(value));
  return out;
}

void tagsOf(const TagSet& tags, Info* info) {
  meta::Tags& t = info->Tags;
  t.Title = Get(tags, "title");
  t.Artist = Get(tags, "artist");
  t.Album = Get(tags, "album");
  t.Show = Get(tags, "show");
  t.AlbumArtist = FirstOf(tags, {"album_artist", "albumartist", "album artist"});
  t.Track = detail::number(Get(tags, "track"));
  t.Disc = detail::number(FirstOf(tags, {"disc", "discnumber"}));
  t.Season = detail::number(Get(tags, "season_number"));
  t.Episode = detail::number(Get(tags, "episode_sort"));
  t.Date = detail::year(FirstOf(tags, {"date", "year", "date_released", "originaldate"}));
  info->Genre = Get(tags, "genre");
  // A prefix match, because the key may carry a language, as in "lyrics-eng"; a blank value
  // doesn't count as lyrics.
  info->Lyrics = std::any_of(tags.begin(), tags.end(), [](const auto& tag) {
    const auto& [key, value] = tag;
    if (base::TrimSpace(value).empty()) return false;
    return key.starts_with("lyrics") || key == "unsyncedlyrics" || key == "unsynced lyrics";
  });
}

int64_t number(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // "3/12" becomes "3"; without a slash, find gives npos and the whole text stays.
  t = t.substr(0, t.find('/'));
  std::optional<int64_t> n = ParseInt(t);
  return n && *n >= 0 ? *n : 0;
}

std::string year(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The size test comes first, so that t[4] and t[7] exist; "2019-05-03T10:00:00Z" gives
  // "2019-05-03", and "2019 05" falls through to "2019".
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-') return std::string(t.substr(0, 10));
  if (t.size() >= 4 && ParseInt(t.substr(0, 4))) return std::string(t.substr(0, 4));
  return "";
}

int64_t kbps(std::string_view text) {
  std::optional<int64_t> n = ParseInt(text);
  if (!n || *n <= 0) return 0;
  // Adding 500 rounds to the nearest thousand: 499 gives 0 and 500 gives 1. The saturating sum
  // keeps a huge bit rate from overflowing.
  return base::SaturatingAdd(*n, 500) / 1000;
}

double rate(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<double> a = ParseFloat(text.substr(0, slash));
  if (!a) return 0;
  if (slash == std::string_view::npos) return *a;
  std::optional<double> b = ParseFloat(text.substr(slash + 1));
  // ffprobe writes "0/0" for a rate it doesn't know, and dividing that would give NaN.
  if (!b || *b == 0) return 0;
  return *a / *b;
}

std::string firstLine(std::string_view text) {
  // Trimming before the cut skips leading blank lines, which would otherwise make the first line
  // empty.
  std::string_view t = base::TrimSpace(text);
  return std::string(base::TrimSpace(t.substr(0, t.find('\n'))));
}

}  // namespace detail

std::optional<Kind> KindOf(std::string_view path) {
  // Directories are cut off at either separator before the dot is sought, so "a.b\c" has no
  // extension.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = base::ToLower(name.substr(dot));
  static constexpr std::string_view kVideos[] = {".mp4", ".mkv", ".webm", ".mov", ".m4v", ".avi"};
  static constexpr std::string_view kSongs[] = {".mp3", ".m4a", ".flac", ".ogg", ".opus", ".wav"};
  if (std::ranges::find(kVideos, ext) != std::end(kVideos)) return Kind(kVideo);
  if (std::ranges::find(kSongs, ext) != std::end(kSongs)) return Kind(kSong);
  return std::nullopt;
}

base::Result<Info> Parse(std::string_view output) {
  ProbeAnswer answer;
  if (base::Error err = base::json::Unmarshal(output, &answer)) {
    return base::Fail(base::Errorf("couldn't read ffprobe's answer: %w", err));
  }
  if (answer.streams.empty()) return base::Fail(ErrUnreadable);

  Info info;
  info.Format = answer.format.format_name;
  info.Bitrate = detail::kbps(answer.format.bit_rate);
  // Text that isn't a number, zero and negative lengths leave Length at 0, which stands for
  // unknown.
  if (std::optional<double> seconds = ParseFloat(answer.format.duration); seconds && *seconds > 0) {
    info.Length = base::SecondsDuration(*seconds);
  }
  // The format's tags go in first, and the insert in the loop never replaces a key, so they win
  // over those of the streams.
  TagSet tags = detail::Lower(answer.format.tags);
  for (const ProbeStream& s : answer.streams) {
    TagSet own = detail::Lower(s.tags);
    auto disposition = [&](const char* name) {
      auto it = s.disposition.find(name);
      return it != s.disposition.end() && it->second == 1;
    };
    if (s.codec_type == "audio") {
      // Only the first sound stream fills Audio, but the tags of later ones are still merged
      // below.
      if (!info.Audio) {
        info.Audio = AudioStream{s.codec_name, s.channels, ParseInt(s.sample_rate).value_or(0),
                                 detail::kbps(s.bit_rate)};
      }
      tags.insert(own.begin(), own.end());  // keys already present keep their values
    } else if (s.codec_type == "video" && disposition("attached_pic")) {
      // Cover art arrives as a video stream, so this branch must stay ahead of the plain video
      // one; otherwise a song with a cover would answer true to IsVideo.
      if (!info.Cover) info.Cover = Picture{s.width, s.height};
    } else if (s.codec_type == "video") {
      if (!info.Video) {
        info.Video = VideoStream{s.codec_name, s.width, s.height, detail::kbps(s.bit_rate),
                                 detail::rate(s.avg_frame_rate)};
      }
    } else if (s.codec_type == "subtitle") {
      info.Subtitles.push_back(Subtitle{s.index, Get(own, "language"), s.codec_name,
                                        Get(own, "title"), disposition("forced")});
    }
  }
  detail::tagsOf(tags, &info);
  return info;
}

}  // namespace zorv::media
