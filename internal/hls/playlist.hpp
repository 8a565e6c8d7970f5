// Reading HLS playlists: the pieces of a media playlist, the default sound language of a master
// playlist, and the small tests and helpers the size estimates build on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace zorv::hls {

// One entry of a media playlist.
struct Piece {
  std::string URI;     // as written in the playlist, relative or absolute
  double Seconds = 0;  // the piece's duration
  int64_t Bytes = 0;   // its length when the playlist gives a byte range, else 0
  bool Init = false;   // an initialisation section named by #EXT-X-MAP, not media

  bool operator==(const Piece&) const = default;
};

// The outline of a finished media playlist; a stream download keeps it to see whether a stream
// is still the one it measured.
struct Shape {
  int Pieces = 0;
  double Seconds = 0;

  // Equal piece counts and durations less than half a second apart.
  bool Same(const Shape& other) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("pieces", &Shape::Pieces),
                           base::json::F("seconds", &Shape::Seconds));
  }
};

// The pieces of a media playlist, in playlist order. A map line repeated word for word before
// every piece yields a single init piece.
std::vector<Piece> Pieces(std::string_view text);

// The LANGUAGE, as written, of the first DEFAULT=YES audio rendition of a master playlist, when
// the master offers sound in more than one language; otherwise empty.
std::string DefaultSound(std::string_view text);

namespace detail {

// The list is complete (a finished stream, not a live one).
bool ended(std::string_view text);
// A master playlist, which lists variants instead of pieces.
bool master(std::string_view text);
// The attributes of a tag line ("#EXT-X-MEDIA:TYPE=AUDIO,...") by name, quotes removed.
std::map<std::string, std::string> attributes(std::string_view line);
// The size of the whole stream from the sizes known so far (one per piece, 0 or less = missing).
int64_t extrapolate(const std::vector<Piece>& pieces, const std::vector<int64_t>& sizes);
// 0 .. n-1 in bit-reversed order, so that any prefix covers the stream evenly.
std::vector<int> spreadOrder(int n);

}  // namespace detail
}  // namespace zorv::hls
