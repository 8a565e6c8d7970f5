// Songs: the media behind a Spotify or Apple Music song, or a YouTube Music search page, found by
// a music search (other pages are asked of the browser); and searching another site when that
// search found nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applemusic/applemusic.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "meta/meta.hpp"
#include "pagedl/pagedl.hpp"
#include "service/browser.hpp"
#include "service/settings.hpp"
#include "spotify/spotify.hpp"
#include "ytmusic/ytmusic.hpp"

namespace zorv::service {

inline const base::Error ErrNothingKnown = base::New("nothing is known of this song");

// One result of a search on another site, as the window lists it.
struct Found {
  std::string Title;    // its track name, else its title
  std::string By;       // its artists joined with ", ", else its channel
  int64_t Seconds = 0;  // its length in whole seconds; 0 when unknown
  std::string URL;      // its page
  bool Match = false;   // the automatic search would take it

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("title", &Found::Title), F("by", &Found::By),
                           F("seconds", &Found::Seconds), F("url", &Found::URL),
                           F("match", &Found::Match));
  }
};

// The song to look for from a download's length and tags: the artist text is split at every
// ", ", each part trimmed, empty parts dropped.
ytmusic::Song SongOf(base::Duration length, const meta::Tags& tags);

class Songs final : public pagedl::Resolver {
 public:
  // finder: the music search.
  Songs(Settings& settings, Browser& browser, spotify::Client spotify, applemusic::Client apple,
        ytmusic::Finder finder);
  Songs(const Songs&) = delete;
  Songs& operator=(const Songs&) = delete;

  // The engine whose downloads SearchElsewhere and UseFound serve; set once, before they are
  // called (Resolve doesn't need it: the engine's own runs call it).
  void Attach(std::shared_ptr<engine::Engine> engine);

  // The media behind a page: a song found by a music search for Spotify and Apple Music songs
  // and YouTube Music search pages, else asked of the browser.
  base::Result<pagedl::Source> Resolve(const base::Context& ctx,
                                       const pagedl::Request& request) override;

  // The site's results for the waiting download's song ("youtube" or "soundcloud"), each marked
  // when the automatic search would take it.
  base::Result<std::vector<Found>> SearchElsewhere(const base::Context& ctx, std::string_view id,
                                                   const std::string& site);
  // Gives the waiting download the chosen address; with remember, the site ("youtube" or
  // "soundcloud") becomes its queue's fallback.
  base::Error UseFound(std::string_view id, std::string_view address, const std::string& site,
                       bool remember);

 private:
  // The music rows of Resolve; none when the page is for the browser.
  std::optional<base::Result<pagedl::Source>> resolveSong(const base::Context& ctx,
                                                          const pagedl::Request& request);
  base::Result<pagedl::Source> findSong(const base::Context& ctx, const spotify::Ref& ref,
                                        const std::string& fallback);
  base::Result<pagedl::Source> findAppleSong(const base::Context& ctx, const std::string& fallback,
                                             const applemusic::Ref& ref);
  base::Result<pagedl::Source> foundSong(const base::Context& ctx, const std::string& fallback,
                                         const ytmusic::Song& song, const meta::Tags& tags);
  base::Result<ytmusic::Song> songFor(const base::Context& ctx, const engine::Download& download);

  std::shared_ptr<engine::Engine> engine_;  // set once by Attach
  Settings& settings_;
  Browser& browser_;
  const spotify::Client spotify_;
  const applemusic::Client apple_;
  const ytmusic::Finder songs_;
};

}  // namespace zorv::service
