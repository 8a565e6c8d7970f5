/*
 * Turns a page that names a song into the address of a recording of it, and leaves other pages to
 * the browser. Resolve reads the song's facts from Spotify, Apple Music or the request's tags,
 * then searches for it, trying the queue's fallback site when the main search has no match. If
 * that fails too, the download waits for the user: SearchElsewhere lists what another site offers
 * and UseFound hands the chosen address to the engine. Those two need Attach to have been called
 * first, as they use the engine without checking it.
 */
#include "service/songs.hpp"

#include <algorithm>

#include "base/format.hpp"
#include "base/number.hpp"
#include "base/trim.hpp"
#include "engine/actions.hpp"
#include "engine/download_actions.hpp"

namespace zorv::service {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// The text split at every ", ", every part kept as it is; no parts for an empty text.
std::vector<std::string> splitAll(std::string_view text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  for (;;) {
    size_t at = text.find(", ");
    // Without a further separator at is npos, and substr then takes the whole rest. A text ending
    // in ", " gives a last empty part: "A, " becomes "A" and "".
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 2);
  }
  return parts;
}

ytmusic::Song lookedFor(const std::string& title, const std::vector<std::string>& artists,
                        const std::string& album, base::Duration length) {
  return ytmusic::Song{.Title = title, .Artists = artists, .Album = album, .Duration = length};
}

}  // namespace

ytmusic::Song SongOf(base::Duration length, const meta::Tags& tags) {
  ytmusic::Song song{.Title = tags.Title, .Album = tags.Album, .Duration = length};
  for (const std::string& part : splitAll(tags.Artist)) {
    // "A, B ,   , C " is split into "A", "B ", two spaces and "C "; trimming and dropping the
    // blank one leaves A, B and C.
    std::string_view name = base::TrimSpace(part);
    if (!name.empty()) song.Artists.emplace_back(name);
  }
  return song;
}

Songs::Songs(Settings& settings, Browser& browser, spotify::Client spotify,
             applemusic::Client apple, ytmusic::Finder finder)
    : settings_(settings),
      browser_(browser),
      spotify_(std::move(spotify)),
      apple_(std::move(apple)),
      songs_(std::move(finder)) {}

void Songs::Attach(std::shared_ptr<engine::Engine> engine) { engine_ = std::move(engine); }

base::Result<pagedl::Source> Songs::Resolve(const base::Context& ctx,
                                            const pagedl::Request& request) {
  // An empty optional means the page is not a song. A song that failed comes back as a filled
  // optional holding the error, so it is returned here and the browser isn't asked.
  if (auto song = resolveSong(ctx, request)) return std::move(*song);
  return browser_.Resolve(ctx, request);
}

std::optional<base::Result<pagedl::Source>> Songs::resolveSong(const base::Context& ctx,
                                                               const pagedl::Request& request) {
  if (auto [ref, ok] = spotify::Parse(request.Page); ok && ref.Kind == "track") {
    return findSong(ctx, ref, request.Fallback);
  }
  if (auto [ref, ok] = applemusic::Parse(request.Page); ok && ref.One()) {
    return findAppleSong(ctx, request.Fallback, ref);
  }
  // The search needs a title, so a search page without one goes to the browser.
  if (ytmusic::IsSearchPage(request.Page) && !request.Tags.Title.empty()) {
    return foundSong(ctx, request.Fallback, SongOf(request.Length, request.Tags), request.Tags);
  }
  return std::nullopt;
}

base::Result<pagedl::Source> Songs::findSong(const base::Context& ctx, const spotify::Ref& ref,
                                             const std::string& fallback) {
  base::Result<spotify::List> list = spotify_.Read(ctx, ref, nullptr);
  if (!list) {
    return base::Fail(base::Errorf("couldn't read the song from Spotify: %w", list.error()));
  }
  // A read can succeed and still hold no song; front() below needs at least one.
  if (list->Songs.empty()) {
    return base::Fail(
        base::Errorf("couldn't read the song from Spotify: %w", spotify::ErrNothingThere));
  }
  const spotify::Song& s = list->Songs.front();
  // The album helps the search below but isn't put in the tags, unlike for an Apple Music song.
  meta::Tags tags{.Title = s.Title, .Artist = joined(s.Artists), .Date = s.Date, .Cover = s.Cover};
  return foundSong(ctx, fallback, lookedFor(s.Title, s.Artists, s.Album, s.Duration), tags);
}

base::Result<pagedl::Source> Songs::findAppleSong(const base::Context& ctx,
                                                  const std::string& fallback,
                                                  const applemusic::Ref& ref) {
  base::Result<applemusic::Song> s = apple_.Song(ctx, ref);
  if (!s) return base::Fail(s.error());
  meta::Tags tags{.Title = s->Title,
                  .Artist = joined(s->Artists),
                  .Album = s->Album,
                  .AlbumArtist = joined(s->AlbumArtists),
                  .Track = s->Number,
                  .Disc = s->Disc,
                  .Date = s->Date,
                  .Cover = s->Cover};
  return foundSong(ctx, fallback, lookedFor(s->Title, s->Artists, s->Album, s->Duration), tags);
}

// Ends in one of three ways: a source with the found address and the given tags, a request for a
// place when nothing matched, or the search's own error when it couldn't be done.
base::Result<pagedl::Source> Songs::foundSong(const base::Context& ctx, const std::string& fallback,
                                              const ytmusic::Song& song, const meta::Tags& tags) {
  base::Result<std::string> page = songs_.Find(ctx, song);
  if (!page && base::Is(page.error(), ytmusic::ErrNoMatch)) {
    // Copied because page may be overwritten below. The user is told of the first search's miss,
    // even when the fallback site was tried as well.
    const base::Error no_match = page.error();
    if (!fallback.empty()) {
      auto [address, candidates, err] = songs_.FindOn(ctx, song, fallback);
      // A fallback site that can't be searched is a failure of its own; asking the user for a
      // place would hide it.
      if (err && !base::Is(err, ytmusic::ErrNoMatch)) return base::Fail(err);
      if (!err) page = address;
    }
    // The user says where else to look.
    if (!page) return base::Fail(engine::NewNeedsPlace(no_match.Message()));
  }
  // Only failures other than "no match" get here, since a miss has either been replaced by an
  // address or returned above.
  if (!page) return base::Fail(page.error());
  return pagedl::Source{.URL = *page, .Tags = tags};
}

// Describes a waiting download's song for a new search: from Spotify or Apple Music if one of its
// addresses names a song there, else from the tags kept with the download.
base::Result<ytmusic::Song> Songs::songFor(const base::Context& ctx,
                                           const engine::Download& download) {
  for (const std::string* address : {&download.URL, &download.Page}) {
    if (auto [ref, ok] = spotify::Parse(*address); ok && ref.Kind == "track") {
      base::Result<spotify::List> list = spotify_.Read(ctx, ref, nullptr);
      // Leaves the loop over both addresses, so a song that can't be read falls through to the
      // tags instead of failing.
      if (!list || list->Songs.empty()) break;
      const spotify::Song& s = list->Songs.front();
      return lookedFor(s.Title, s.Artists, s.Album, s.Duration);
    }
    if (auto [ref, ok] = applemusic::Parse(*address); ok && ref.One()) {
      base::Result<applemusic::Song> s = apple_.Song(ctx, ref);
      if (!s || s->Title.empty()) break;
      return lookedFor(s->Title, s->Artists, s->Album, s->Duration);
    }
  }
  meta::Tags tags = download.Meta.Known(download.Title);
  if (tags.Title.empty()) return base::Fail(ErrNothingKnown);
  // The parts are not trimmed or dropped here, so joining them again gives the same text: "A, , B"
  // stays "A, , B". The tags hold no length, hence 0.
  return lookedFor(tags.Title, splitAll(tags.Artist), tags.Album, base::Duration(0));
}

base::Result<std::vector<Found>> Songs::SearchElsewhere(const base::Context& ctx,
                                                        std::string_view id,
                                                        const std::string& site) {
  base::Result<engine::Download> download = engine_->Get(id);
  if (!download) return base::Fail(download.error());
  // Checked before the song is read, so a download that isn't waiting costs no request to another
  // service.
  if (!download->WaitingForPlace()) return base::Fail(engine::ErrNotWaitingForPlace);
  base::Result<ytmusic::Song> song = songFor(ctx, *download);
  if (!song) return base::Fail(song.error());

  auto [best, candidates, err] = songs_.FindOn(ctx, *song, site);
  // No match is no failure here: the candidates are still listed for the user to choose from.
  if (err && !base::Is(err, ytmusic::ErrNoMatch)) return base::Fail(err);
  std::vector<Found> found;
  for (const ytdlp::Info& c : candidates) {
    const std::string& title = c.Track.empty() ? c.Title : c.Track;
    // A result without a name can't be shown, and one without an address can't be downloaded.
    if (title.empty() || base::TrimSpace(c.WebpageURL).empty()) continue;
    // The length loses its fraction, so 201.9 becomes 201. Match comes from the same scoring of
    // the song against the candidate, not from its place in the list.
    found.push_back(Found{.Title = title,
                          .By = c.Artists.empty() ? c.Channel : joined(c.Artists),
                          .Seconds = base::Saturate<int64_t>(c.Duration),
                          .URL = c.WebpageURL,
                          .Match = ytmusic::Score(*song, c).second});
  }
  return found;
}

base::Error Songs::UseFound(std::string_view id, std::string_view address, const std::string& site,
                            bool remember) {
  // Goes first, so a refused address leaves the queue's fallback as it was.
  if (base::Error err = engine_->Actions().UseFound(id, address)) return err;
  if (!remember || (site != "youtube" && site != "soundcloud")) return {};
  base::Result<engine::Download> download = engine_->Get(id);
  if (!download) return download.error();
  // The download already has its address by now; an error from here on means only that the site
  // wasn't remembered. The change is made on Update's copy and matches the queue by its ID.
  auto updated = settings_.Update([&](config::Config& c) {
    for (config::Queue& q : c.Queues) {
      if (q.ID == download->Queue) q.Fallback = site;
    }
  });
  if (!updated) return updated.error();
  return {};
}

}  // namespace zorv::service
