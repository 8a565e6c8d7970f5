// Fetching the captions of one list entry for the site subtitle finder: a captions-only yt-dlp run
// of the entry's page, and the "none found" error for a page whose player has other languages.
#pragma once

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fill/finder.hpp"
#include "playlist/list.hpp"
#include "subs/subs.hpp"
#include "ytdlp/args.hpp"

namespace zorv::fill {

// What a captions-only yt-dlp run needs of the program.
struct CaptionTools {
  std::string YtDLP;         // the yt-dlp to run
  ytdlp::Programs Programs;  // its ffmpeg and Node.js; what it understands is asked of it
  std::string Work;          // the folder its "captions-" work folders are made in
};

// The entry's captions in the language (regional variants count: "pt" also takes "pt-BR"), by a
// yt-dlp run within 120 seconds with the list's headers and cookies. No caption file: yt-dlp's
// last error when it failed, else ErrNoSubtitles (also when the time ran out). The run's folder
// and cookie file are removed on every way out.
base::Result<Subtitle> YtDLPCaptions(const base::Context& ctx, const CaptionTools& tools,
                                     const playlist::Playlist& list, const playlist::Entry& entry,
                                     const std::string& lang);

// ErrNoSubtitles for a page whose tracks have none in the wanted language; when the tracks name
// languages, it reads "no subtitles found; its player has en, fr".
base::Error NoneIn(const std::vector<subs::Track>& tracks);

namespace detail {

// The language as a yt-dlp subtitle-language list: itself, then a pattern for its regional forms.
std::string captionLanguages(const std::string& lang);

}  // namespace detail
}  // namespace zorv::fill
