// The few facts about a local media file that ffmpeg's description of its input gives: length,
// overall bit rate, the codecs of the first sound and picture streams, the picture size, and the
// title, artist and album tags. Needs ffmpeg only.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/time.hpp"

namespace zorv::fileinfo {

// What was learned; fields stay empty or zero when unknown.
struct FileFacts {
  base::Duration Length{};  // 0 for a still picture
  int Bitrate = 0;          // kilobits per second
  std::string Audio;        // codec of the first sound stream
  std::string Video;        // codec of the first picture stream that is not a cover
  int Width = 0;
  int Height = 0;
  std::string Title;
  std::string Artist;  // "artist", else "album_artist"
  std::string Album;

  bool operator==(const FileFacts&) const = default;
};

// Runs ffmpeg (the given path, else "ffmpeg" on the search path) on the file within 20 seconds
// and parses what it says. Never fails: whatever goes wrong leaves the facts empty or partial.
FileFacts Read(const base::Context& ctx, const std::string& ffmpeg, const std::string& path);

// The facts in ffmpeg's description of its input (standard output and error together).
FileFacts Parse(std::string_view output);

}  // namespace zorv::fileinfo
