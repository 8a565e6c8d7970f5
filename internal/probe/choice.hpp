// Quality choices: what the window, the phone remote and the browser extension's card offer for a
// page or a stream manifest, made from yt-dlp's description of it, and the fixed tables that go
// with them (standard heights, sound-only choices, language tables, address patterns).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "ytdlp/info.hpp"

namespace re2 {
class RE2;
}

namespace zorv::probe {

// One quality choice offered to the user.
struct Choice {
  std::string Label;   // 1080p, 1080p60, "Video", "Best", "Stream" or "Audio"
  std::string Detail;  // container in capitals, then optional parts joined by " · "
  std::string Format;  // yt-dlp format selector
  std::string Sort;    // yt-dlp format sort order (page video choices only)
  int64_t Size = 0;    // expected size in bytes; 0 when unknown
  int Height = 0;      // quality height in pixels; 0 when unknown
  bool AudioOnly = false;
  std::string Audio;    // sound format to extract to ("m4a" or "mp3") on sound-only choices
  std::string Variant;  // a stream choice's own media playlist address; never written to JSON

  bool operator==(const Choice&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("label", &Choice::Label), json::F("detail", &Choice::Detail),
        json::F("format", &Choice::Format), json::F("sort", &Choice::Sort, json::kOmitEmpty),
        json::F("size", &Choice::Size), json::F("height", &Choice::Height, json::kOmitEmpty),
        json::F("audioOnly", &Choice::AudioOnly, json::kOmitEmpty),
        json::F("audio", &Choice::Audio, json::kOmitEmpty));
  }
};

// The heights a picture is offered under, ascending.
inline constexpr std::array<int, 10> kStandardHeights = {144, 240,  360,  480,  540,
                                                         720, 1080, 1440, 2160, 4320};

// Three-letter language codes (terminological and bibliographic) to two-letter codes.
const std::map<std::string, std::string, std::less<>>& LanguageCodes();
// Two-letter language codes to the language's own name.
const std::map<std::string, std::string, std::less<>>& LanguageNames();

// Address and output patterns, compiled once.
const re2::RE2& HeightInPathPattern();   // a height written in a manifest's address path
const re2::RE2& MPDPattern();            // the root element of a DASH manifest
const re2::RE2& VideoSizePattern();      // the picture size in ffmpeg's stream listing
const re2::RE2& ManifestPathPattern();   // an address path that names a stream manifest
const re2::RE2& PlainFilePathPattern();  // an address path that names a plain file

namespace detail {

// The choices of a web page from yt-dlp's description of it: one per picture height (and smooth
// frame rate), best first, then the two sound-only choices; "Best" when there is no picture.
std::vector<Choice> pageChoices(const ytdlp::Info& info);

// The choices of an HLS or DASH manifest at `address`: one per variant, highest first, then the
// sound-only choice; a single "Stream" choice when yt-dlp names no variant.
std::vector<Choice> streamChoices(std::string_view address, const ytdlp::Info& info);

// A format's size in whole bytes: its file size, else its approximate size, else its total bit
// rate over the duration; 0 when unknown.
int64_t sizeOf(const ytdlp::Format& format, double duration);

// The sound-only format with the highest bit rate; the first wins ties.
std::optional<ytdlp::Format> bestAudio(const std::vector<ytdlp::Format>& formats);

// The info's formats, or its own top-level format fields when it lists none.
std::vector<ytdlp::Format> formatsOf(const ytdlp::Info& info);

bool hasVideo(const ytdlp::Format& format);   // VCodec is neither empty nor "none"
bool hasAudio(const ytdlp::Format& format);   // ACodec is neither empty nor "none"
bool audioOnly(const ytdlp::Format& format);  // VCodec is "none" and hasAudio

// The height a picture of this height and width is offered under: the short side, or nine
// sixteenths of the long side when larger, snapped to a standard height within 4 per cent.
int qualityHeight(double height, double width);

}  // namespace detail
}  // namespace zorv::probe
