// Apple's catalogue search: one spaced request gives complete candidates.
#include <algorithm>
#include <chrono>

#include "base/format.hpp"
#include "retag/lookup.hpp"
#include "web/query.hpp"

namespace zorv::retag {

namespace {

struct appleSong {
  std::string trackName;
  std::string artistName;
  std::string collectionName;
  std::string collectionArtistName;
  int64_t trackNumber = 0;
  int64_t discNumber = 0;
  int64_t discCount = 0;
  std::string releaseDate;
  std::string primaryGenreName;
  std::string artworkUrl100;
  int64_t trackTimeMillis = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    using S = appleSong;
    return std::make_tuple(
        F("trackName", &S::trackName), F("artistName", &S::artistName),
        F("collectionName", &S::collectionName),
        F("collectionArtistName", &S::collectionArtistName), F("trackNumber", &S::trackNumber),
        F("discNumber", &S::discNumber), F("discCount", &S::discCount),
        F("releaseDate", &S::releaseDate), F("primaryGenreName", &S::primaryGenreName),
        F("artworkUrl100", &S::artworkUrl100), F("trackTimeMillis", &S::trackTimeMillis));
  }
};

struct appleAnswer {
  std::vector<appleSong> results;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("results", &appleAnswer::results));
  }
};

// Milliseconds from outside, kept within what a duration holds.
base::Duration millis(int64_t ms) {
  // A negative length becomes 0 and anything above 2^40 ms, nearly 35 years, becomes 2^40, so a
  // nonsense number in the answer can't overflow a later conversion.
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, int64_t{1} << 40));
}

}  // namespace

base::Result<std::vector<Found>> detail::lookups::iTunes(const base::Context& ctx,
                                                         const std::string& text,
                                                         const Scorer& rate) {
  // The pause between requests comes first. Its error is returned as it is, while a failed request
  // below gets the "couldn't ask" prefix.
  if (base::Error err = wait(ctx)) return base::Fail(err);
  std::string address = ITunes.empty() ? std::string(detail::kITunes) : ITunes;
  address += "?" + web::EncodeQuery({{"entity", "song"}, {"limit", "10"}, {"term", text}});
  appleAnswer answer;
  if (base::Error err = get(ctx, address, &answer)) {
    // Only a too-many-requests answer makes the service rest for pacing.apple_rest. This call
    // still fails, since the rest serves later ones.
    if (base::As<errTooMany>(err)) rest(kApple, pacing.apple_rest);
    return base::Fail(base::Errorf("couldn't ask Apple Music: %w", err));
  }
  std::vector<Found> list;
  for (const appleSong& s : answer.results) {
    Found f;
    f.Source = "Apple Music";
    f.Tags.Title = s.trackName;
    f.Tags.Artist = s.artistName;
    f.Tags.Album = s.collectionName;
    f.Tags.AlbumArtist = s.collectionArtistName;
    f.Tags.Track = s.trackNumber;
    // A disc number is kept only for a set of several discs: disc 1 of 1 leaves Tags.Disc at 0,
    // disc 2 of 2 gives 2.
    if (s.discCount > 1) f.Tags.Disc = s.discNumber;
    f.Tags.Date = detail::date(s.releaseDate);
    f.Genre = s.primaryGenreName;
    f.Length = millis(s.trackTimeMillis);
    if (!s.artworkUrl100.empty()) {
      f.Cover = s.artworkUrl100;
      // The size is part of the artwork's address, so a larger picture is had by rewriting it.
      // Only the first match changes, and 9 is the length of "100x100bb": ".../100x100bb.jpg"
      // becomes ".../1200x1200bb.jpg".
      if (size_t at = f.Cover.find("100x100bb"); at != std::string::npos) {
        f.Cover.replace(at, 9, "1200x1200bb");
      }
      f.Size = 1200;
    }
    // The rating comes after the fields are filled, because the scorer reads them from f, and
    // before the move, which empties f.
    f.Score = rate(f);
    list.push_back(std::move(f));
  }
  return list;
}

}  // namespace zorv::retag
