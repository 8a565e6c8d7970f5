// A subtitle Finder over the captions a streaming or video site offers: the user names a page
// listing the show's episodes or videos; the list is read once, each video file on disk is matched
// to its entry (by season and episode, else by title), and that entry's captions are fetched.
// Reading the list and fetching captions are functions the value is given.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fill/finder.hpp"
#include "playlist/list.hpp"

namespace zorv::fill {

class Site : public Finder {
 public:
  using ListFunc =
      std::function<base::Result<playlist::Playlist>(const base::Context&, const std::string&)>;
  using CaptionsFunc = std::function<base::Result<Subtitle>(
      const base::Context&, const playlist::Playlist&, const playlist::Entry&, const std::string&)>;

  std::string Page;       // the list page's address, cleaned by the caller
  ListFunc List;          // reads a list page
  CaptionsFunc Captions;  // fetches one entry's captions in a language

  // The captions of the video's entry. The first call reads the list with its own context, and
  // calls meanwhile wait for it; what that reading left serves every later call. A page that
  // can't be read as a list, or an empty list, gives ErrSiteUnreadable joined with the cause; a
  // file that matches no entry gives an error wrapping ErrNoSubtitles.
  base::Result<Subtitle> Find(const base::Context& ctx, const std::string& video,
                              const std::string& lang) override;

 private:
  void read(const base::Context& ctx);

  std::once_flag once_;
  playlist::Playlist list_;
  base::Error err_;
};

namespace detail {

// The index of the entry the file is; an error wrapping ErrNoSubtitles when none fits.
base::Result<size_t> match(std::string_view path, const playlist::Playlist& list);

// Only the letters and digits of text, lower-cased.
std::string folded(std::string_view text);

// Whether any entry has an episode number.
bool hasEpisodes(const playlist::Playlist& list);

}  // namespace detail
}  // namespace zorv::fill
