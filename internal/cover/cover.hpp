// Cover pictures of songs: fetching one from an address into a folder, and putting one into an
// MP3 or M4A file as its attached front cover with ffmpeg. The song is rewritten to a temporary
// output beside it, which replaces it only when ffmpeg succeeded.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "net/net.hpp"

namespace zorv::cover {

// The song's type can't carry a cover Zorv puts in.
inline const base::Error ErrNotSong = base::New("not a song file Zorv can put a cover in");

// The largest picture kept; more of an answer is left out.
inline constexpr int64_t kMaxPicture = 10 << 20;

// Fetches the picture (http and https only, within a minute) into "zorv-cover.png" (when the
// answer's type says PNG) or "zorv-cover.jpg" in the folder, and returns its path.
base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address,
                                const std::string& folder);

// Puts the picture into the song (".mp3" or ".m4a", any case) as its only attached picture,
// keeping its sound and tags; MP3 tags are written as ID3 version 2.3. The ffmpeg path may be
// empty ("ffmpeg" on the search path).
base::Error Embed(const base::Context& ctx, const std::string& ffmpeg, const std::string& song,
                  const std::string& picture);

namespace detail {
// Fetch through the given client, whose limits bound the request.
base::Result<std::string> fetch(const base::Context& ctx, const net::Client& client,
                                const std::string& address, const std::string& folder);
}  // namespace detail

}  // namespace zorv::cover
