// Writing the tags and the cover the user picked into one file, in place: MP3 files through the
// program's own ID3 writer, every other kind through an ffmpeg copy. The new file is written
// beside the old one (beside the file a link leads to) and moved over it, so a failure leaves
// the old file as it was.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "meta/meta.hpp"

namespace zorv::retag {

inline const base::Error ErrNoCoverHere = base::New("this kind of file can't hold a cover");

// What to write into one file. Empty texts and numbers of 0 or less are not written: the file
// keeps what it had there.
struct Write {
  std::string Path;  // the file's full path
  meta::Tags Tags;   // Show, Season and Episode reach only files written through ffmpeg
  std::string Genre;
  std::string Cover;  // the cover image's address; empty leaves the file's cover alone

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("path", &Write::Path), F("tags", &Write::Tags),
                           F("genre", &Write::Genre), F("cover", &Write::Cover));
  }
};

// Fetches the cover (when one is given) into folder, made when missing, and writes w into its
// file; the fetched cover is deleted again on every way out. An empty ffmpeg path runs
// "ffmpeg" from the search path.
base::Error Apply(const base::Context& ctx, const std::string& ffmpeg, const std::string& folder,
                  const Write& w);

namespace detail {
// The path's extension in lower case is ".mp3", ".m4a" or ".flac".
bool holdsCover(const std::string& path);
// Rewrites the MP3's ID3 tag with w and the cover file (none when empty).
base::Error writeID3(const std::string& cover, const Write& w);
// Copies the file through ffmpeg with w's tags and the cover file (none when empty).
base::Error writeFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                        const std::string& cover, const Write& w);
// w's values as ffmpeg's "key=value" metadata texts.
std::vector<std::string> metadata(const Write& w);
// The arguments of writeFFmpeg's run writing w's file (at path) into temp.
std::vector<std::string> ffmpegArgs(const std::string& path, const std::string& cover,
                                    const Write& w, const std::string& temp);
}  // namespace detail

}  // namespace zorv::retag
