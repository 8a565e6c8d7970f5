// Filling in lyrics and subtitles of files already on disk: the fill runner with the service's
// tools, and the site subtitle source that reads a page's list and fetches each entry's captions
// through the browser or yt-dlp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fill/fill.hpp"
#include "pagedl/pagedl.hpp"
#include "playlist/list.hpp"
#include "playlist/playlist.hpp"
#include "tools/tools.hpp"

namespace zorv::service {

// What Fill is given: the files and how to fill them in, and the subtitle source to ask (none: no
// subtitles).
struct FillJob : fill::Job {
  std::shared_ptr<fill::Finder> Subtitles;
};

class FillIn {
 public:
  using ListFunc = std::function<base::Result<playlist::Playlist>(const base::Context&,
                                                                  const playlist::Request&)>;

  // work: the program's work folder (empty: a temporary one per run); lrclib: LRCLIB's address
  // (empty: the public service); lists: how a page's list is read; pages: how an entry's page
  // gives its media and captions when the list came through the browser.
  FillIn(tools::Paths tools, std::string work, std::string lrclib, ListFunc lists,
         pagedl::Resolver& pages);

  // Runs the job on the caller's task with the service's tools, an LRCLIB lyrics finder (none when
  // the job's lyrics are "off") and a work folder of the run's own; report hears each file when
  // it starts and when it is finished. Fails only with the context's end.
  base::Error Fill(const base::Context& ctx, const FillJob& job,
                   std::function<void(size_t index, const fill::Result& result)> report);
  // A subtitle source over the captions of the episodes or videos the page lists.
  std::shared_ptr<fill::Finder> SiteSubtitles(const std::string& page);

 private:
  // One list entry's captions for SiteSubtitles: asked of the browser when the list came through
  // the browser or a search, else fetched by yt-dlp; within 120 seconds.
  base::Result<fill::Subtitle> siteCaptions(const base::Context& ctx,
                                            const playlist::Playlist& list,
                                            const playlist::Entry& entry, const std::string& lang);
  // One list entry's captions by a captions-only yt-dlp run.
  base::Result<fill::Subtitle> ytdlpCaptions(const base::Context& ctx,
                                             const playlist::Playlist& list,
                                             const playlist::Entry& entry, const std::string& lang);

  const tools::Paths tools_;
  const std::string work_;
  const std::string lrclib_;
  const ListFunc lists_;
  pagedl::Resolver& pages_;
};

}  // namespace zorv::service
