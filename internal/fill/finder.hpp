// What every subtitle source of the fill-in shares: the Finder contract, what it finds and the
// errors the runner tells apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cookies/cookies.hpp"

namespace zorv::fill {

// There are no subtitles in the asked language. Finders return it, or an error wrapping it whose
// text after "; " the runner adds to the file's detail.
inline const base::Error ErrNoSubtitles = base::New("no subtitles found");
// OpenSubtitles refused further downloads for today.
inline const base::Error ErrQuota = base::New("OpenSubtitles allows no more downloads today");
// No OpenSubtitles API key was given.
inline const base::Error ErrNoAPIKey =
    base::New("add your OpenSubtitles API key in Settings, Subtitles & lyrics");
// The page meant to list a show's episodes could not be read as a list.
inline const base::Error ErrSiteUnreadable =
    base::New("Zorv couldn't read the episodes or videos on that page");

// What a subtitle Finder found: the file's content or its address, and how to fetch that.
struct Subtitle {
  std::string Text;
  std::string URL;   // fetched when Text is empty
  std::string Lang;  // may be empty: the asked language is meant
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::optional<int64_t> Remaining;  // downloads the source still allows today, when it says
};

// A source of subtitles for video files on disk.
class Finder {
 public:
  virtual ~Finder() = default;
  // The subtitle of the video in the language; ErrNoSubtitles (or an error wrapping it) when
  // there is none, any other error when the search failed.
  virtual base::Result<Subtitle> Find(const base::Context& ctx, const std::string& video,
                                      const std::string& lang) = 0;
};

}  // namespace zorv::fill
