// Chapters of a video: the list yt-dlp reports, cut to a clip, and written into a file with
// ffmpeg. The file is rewritten to a temporary output beside it, which replaces it only when
// ffmpeg succeeded.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "clip/clip.hpp"

namespace zorv::chapters {

// One chapter, as yt-dlp writes it.
struct Chapter {
  double Start = 0;  // seconds
  double End = 0;    // seconds
  std::string Title;

  bool operator==(const Chapter&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("start_time", &Chapter::Start),
                           json::F("end_time", &Chapter::End), json::F("title", &Chapter::Title));
  }
};

// The chapter list yt-dlp prints (a JSON array); anything else gives an empty list.
std::vector<Chapter> Parse(std::string_view json);

// The chapters that overlap the clip, timed from the clip's start and cut to its ends. A chapter
// whose start is not before its end runs to the clip's end.
std::vector<Chapter> Cut(const std::vector<Chapter>& chapters, const clip::Range& range);

// Writes the chapters into the media file, replacing any it had. An empty list does nothing.
base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
                  const std::vector<Chapter>& chapters);

// Writes the media file with the chapters (replacing any it had) as a new file `into`, leaving
// `path` as it is; a file at `into` is overwritten, and a failure leaves none there. An empty list
// fails: there would be nothing to write.
base::Error EmbedInto(const base::Context& ctx, const std::string& ffmpeg, const std::string& path,
                      const std::string& into, const std::vector<Chapter>& chapters);

namespace detail {
// The ffmetadata text of the chapters (times in milliseconds, titles escaped).
std::string metadata(const std::vector<Chapter>& chapters);
}  // namespace detail

}  // namespace zorv::chapters
