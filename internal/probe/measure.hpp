// Measuring what a stream manifest leaves open (sizes and picture heights) and sniffing whether
// an address serves an HLS or a DASH manifest.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace zorv::probe {

// What an address serves: an HLS or a DASH manifest, and its text.
struct Sniffed {
  std::string Kind;  // "hls", "dash", or empty when neither
  std::string Text;  // the manifest text, at most 262,144 bytes; empty when Kind is empty

  bool operator==(const Sniffed&) const = default;
};

namespace detail {

// The kind and text of a fetched body (at most 524,288 bytes of it): invalid UTF-8 repaired, an
// HLS playlist by its first line, a DASH manifest by its root element near the start.
Sniffed sniffBody(std::string_view body);

// The picture size in ffmpeg's stream listing, (0, 0) when there is none.
std::pair<int, int> videoSize(std::string_view text);

}  // namespace detail
}  // namespace zorv::probe
