// Deezer lookups: the track search, the detail and album lookups with the album cache, the
// cover address and Complete.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "retag/lookup.hpp"
#include "retag/text.hpp"
#include "web/query.hpp"

namespace zorv::retag {

namespace {

// The most albums the cache holds; deezerAlbum empties the whole cache when it is reached.
constexpr size_t kMaxAlbums = 2000;

struct dzName {
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("name", &dzName::name));
  }
};

// The part of a search answer that is used. A picture hash can stand on the track or on its album,
// and both are read so that one can replace the other. The field album_ has its underscore only to
// differ from the type's name; its JSON key is "album".
struct dzSearch {
  struct album {
    int64_t id = 0;
    std::string title;
    std::string cover_xl;
    std::string md5_image;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("id", &album::id), F("title", &album::title),
                             F("cover_xl", &album::cover_xl), F("md5_image", &album::md5_image));
    }
  };
  struct track {
    int64_t id = 0;
    std::string title;
    int64_t duration = 0;
    std::string md5_image;
    dzName artist;
    album album_;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("id", &track::id), F("title", &track::title),
                             F("duration", &track::duration), F("md5_image", &track::md5_image),
                             F("artist", &track::artist), F("album", &track::album_));
    }
  };
  std::vector<track> data;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("data", &dzSearch::data));
  }
};

// The answer of a track lookup, with what the search doesn't give: position, disc, date and the
// contributors with their roles.
struct dzTrack {
  struct contributor {
    std::string name;
    std::string role;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("name", &contributor::name), F("role", &contributor::role));
    }
  };
  struct album {
    std::string release_date;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("release_date", &album::release_date));
    }
  };
  int64_t track_position = 0;
  int64_t disk_number = 0;
  std::string release_date;
  std::vector<contributor> contributors;
  album album_;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("track_position", &dzTrack::track_position),
                           F("disk_number", &dzTrack::disk_number),
                           F("release_date", &dzTrack::release_date),
                           F("contributors", &dzTrack::contributors), F("album", &dzTrack::album_));
  }
};

struct dzAlbum {
  struct genres {
    std::vector<dzName> data;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("data", &genres::data));
    }
  };
  std::string release_date;
  dzName artist;
  genres genres_;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("release_date", &dzAlbum::release_date), F("artist", &dzAlbum::artist),
                           F("genres", &dzAlbum::genres_));
  }
};

// Errors are read from the body of an answer that was fetched without trouble, so the presence of
// "error" is what tells a refusal from a result.
struct dzError {
  struct body {
    int64_t code = 0;
    std::string message;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("code", &body::code), F("message", &body::message));
    }
  };
  std::optional<body> error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("error", &dzError::error));
  }
};

// Turns some of Deezer's genre names into the ones used here, such as "Electro" into "Electronic".
// The comparison is exact, case included, and a name not in the table is returned as it is.
std::string genreName(const std::string& deezer) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kGenres = {
      {"Rap/Hip Hop", "Hip-Hop/Rap"}, {"R&B", "R&B/Soul"},      {"Electro", "Electronic"},
      {"Films/Games", "Soundtrack"},  {"Latin Music", "Latin"}, {"Kids", "Children's Music"}};
  for (const auto& [from, to] : kGenres) {
    if (deezer == from) return std::string(to);
  }
  return deezer;
}

// Keeps the order in which names first appear, which becomes their order in the joined artist
// text.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

namespace detail {

// Returns the cover's address and its width. A hash of the right form gives an address for 1200
// pixels; otherwise the address from the answer is used and counted as 1000, and with neither the
// result is empty and 0. The sizes are taken on trust from the address, as no image is fetched
// here.
std::pair<std::string, int64_t> deezerCover(std::string_view hash, std::string_view xl) {
  if (has(pats().md5Hex, hash)) {
    return {base::Sprintf("https://%s/images/cover/%s/1200x1200-000000-80-0-0.jpg",
                          kDeezerImageHost, hash),
            1200};
  }
  if (!xl.empty()) return {std::string(xl), 1000};
  return {"", 0};
}

}  // namespace detail

base::Result<std::string> detail::lookups::deezerGet(const base::Context& ctx,
                                                     const std::string& path) {
  std::string base_address = Deezer.empty() ? std::string(detail::kDeezer) : Deezer;
  // The paths begin with "/", so a slash at the end of the base would be doubled.
  if (base_address.ends_with("/")) base_address.pop_back();
  // Only error code 4 is tried again, at most three times in all: attempts 1 and 2 are followed by
  // a rest, the third returns the error. Each attempt is paced anew. A body that can't be read as
  // an error answer is handed back unchanged, and the caller's own decoding judges it.
  for (int attempt = 1;; attempt++) {
    if (base::Error err = pace(ctx, kDeezer, pacing.deezer)) return base::Fail(err);
    base::Result<std::string> text = getText(ctx, base_address + path);
    if (!text) return text;
    dzError answer;
    if (base::json::Unmarshal(*text, &answer) || !answer.error) return text;
    if (answer.error->code != 4 || attempt == 3) {
      return base::Fail(base::Errorf("it said %q", answer.error->message));
    }
    rest(kDeezer, pacing.deezer_rest);
  }
}

// Searches, rates the answers and then looks up details for the best ones, because a search answer
// lacks the date, track number and genre. Candidates without details stay in the list as Partial.
// The lookups stop at the limit, when the context is done, or when enough accepts a candidate.
base::Result<std::vector<Found>> detail::lookups::deezer(const base::Context& ctx,
                                                         const std::string& text,
                                                         const Scorer& rate, const Filter& wanted,
                                                         const Filter& enough, int most) {
  dzSearch answer;
  base::Result<std::string> body =
      deezerGet(ctx, "/search?" + web::EncodeQuery({{"limit", "10"}, {"q", text}}));
  base::Error err = body ? base::json::Unmarshal(*body, &answer) : body.error();
  if (err) return base::Fail(base::Errorf("couldn't ask Deezer: %w", err));

  std::vector<Found> list;
  for (const dzSearch::track& t : answer.data) {
    Found f;
    f.Source = "Deezer";
    f.Partial = true;
    f.Tags.Title = t.title;
    f.Tags.Artist = t.artist.name;
    f.Tags.Album = t.album_.title;
    // The clamp keeps a nonsensical duration from overflowing in the conversion: 2^32 seconds are
    // about 4.3e18 nanoseconds, still below the 9.2e18 a 64-bit number holds.
    f.Length = std::chrono::seconds(std::clamp<int64_t>(t.duration, 0, int64_t{1} << 32));
    // Complete takes this text apart again to find both ids, so the two must change together.
    f.Ref = base::Sprintf("deezer:%d:%d", t.id, t.album_.id);
    f.track = t.id;
    f.album = t.album_.id;
    std::tie(f.Cover, f.Size) = detail::deezerCover(
        t.album_.md5_image.empty() ? t.md5_image : t.album_.md5_image, t.album_.cover_xl);
    // Rated only after the fields above are filled in, since the scorer reads them.
    f.Score = rate(f);
    list.push_back(std::move(f));
  }
  // Sorted before the lookups so that the limited number of them goes to the likeliest candidates.
  detail::bestFirst(list);
  int looked = 0;
  for (Found& f : list) {
    if (looked >= most || ctx.Done()) break;
    if (!wanted(f)) continue;
    if (deezerDetails(ctx, f)) continue;
    // The details can change the title and the artist, so the earlier score no longer fits; the
    // list is sorted again below for the same reason.
    f.Score = rate(f);
    if (enough && enough(f)) break;
    looked++;
  }
  detail::bestFirst(list);
  return list;
}

base::Error detail::lookups::deezerDetails(const base::Context& ctx, Found& f) {
  base::Result<std::string> body = deezerGet(ctx, base::Sprintf("/track/%d", f.track));
  if (!body) return body.error();
  dzTrack t;
  if (base::Error err = base::json::Unmarshal(*body, &t)) return err;
  // Cleared only once the answer is decoded, so a candidate whose lookup failed can still be
  // completed later.
  f.Partial = false;
  f.Tags.Date =
      detail::date(t.album_.release_date.empty() ? t.release_date : t.album_.release_date);
  f.Tags.Track = t.track_position;
  if (t.disk_number > 1) f.Tags.Disc = t.disk_number;

  std::vector<std::string> main, featured;
  for (const dzTrack::contributor& c : t.contributors) {
    if (c.role == "Main") addOnce(main, c.name);
    if (c.role == "Featured") addOnce(featured, c.name);
  }
  // Someone listed in both roles counts as a main artist only and isn't repeated as a guest.
  std::erase_if(featured, [&](const std::string& n) {
    return std::find(main.begin(), main.end(), n) != main.end();
  });
  // With fewer than two main artists the name from the search stays.
  if (main.size() >= 2) f.Tags.Artist = detail::joinNames(main);
  // A title that already names its guests isn't given a second "(feat. ...)".
  if (!featured.empty() && detail::read(f.Tags.Title).featured.empty()) {
    f.Tags.Title += " (feat. " + detail::joinNames(featured) + ")";
  }

  // A failed album lookup isn't an error; the genre and album artist just stay as they were. This
  // step comes after the artists are joined, because the album's artist is kept only where it
  // differs from the final text: a track by A and B on A's album gets the album artist A.
  if (std::optional<detail::deezerAlbum> a = deezerAlbum(ctx, f.album)) {
    f.Genre = a->Genre;
    if (!a->Artist.empty() && base::FoldCase(a->Artist) != base::FoldCase(f.Tags.Artist)) {
      f.Tags.AlbumArtist = a->Artist;
    }
    if (f.Tags.Date.empty()) f.Tags.Date = detail::date(a->Released);
  }
  return {};
}

std::optional<detail::deezerAlbum> detail::lookups::deezerAlbum(const base::Context& ctx,
                                                                int64_t id) {
  if (id == 0) return std::nullopt;
  {
    // Held only for the look into the cache, not during the request, so a slow answer doesn't
    // block other threads. Two threads may then fetch the same album, and the later one overwrites
    // the entry.
    std::lock_guard lock(mu_);
    if (auto it = albums_.find(id); it != albums_.end()) return it->second;
  }
  base::Result<std::string> body = deezerGet(ctx, base::Sprintf("/album/%d", id));
  // Failures aren't cached, so the next track of this album asks again.
  if (!body) return std::nullopt;
  dzAlbum answer;
  if (base::json::Unmarshal(*body, &answer)) return std::nullopt;
  detail::deezerAlbum a;
  if (!answer.genres_.data.empty()) a.Genre = genreName(answer.genres_.data.front().name);
  a.Artist = answer.artist.name;
  a.Released = answer.release_date;
  std::lock_guard lock(mu_);
  if (albums_.size() >= kMaxAlbums) albums_.clear();
  albums_[id] = a;
  return a;
}

// Fills in a candidate that was left Partial, going by its Ref. For MusicBrainz only the cover is
// missing, and not finding one is no error; just a done context is reported.
base::Error detail::lookups::Complete(const base::Context& ctx, Found& f) {
  if (!f.Partial) return {};
  if (f.Ref.starts_with("musicbrainz:")) {
    coverArt(ctx, f);
    return ctx.Err();
  }
  static const base::Error kNotAgain = base::New("it can't be looked up again");
  std::string_view ref = f.Ref;
  if (!ref.starts_with("deezer:")) return kNotAgain;
  ref.remove_prefix(7);
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos) return kNotAgain;
  // Accepts a number only if it takes up the whole text: "", "12x" and values too large for 64
  // bits are refused. A minus sign would pass, hence the range check below.
  auto number = [](std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  // From "deezer:12:34" this gets track 12 and album 34. An album of 0 is allowed and means that
  // no album is looked up.
  int64_t track = 0, album = 0;
  if (!number(ref.substr(0, colon), &track) || !number(ref.substr(colon + 1), &album) ||
      track <= 0 || album < 0) {
    return kNotAgain;
  }
  f.track = track;
  f.album = album;
  if (base::Error err = deezerDetails(ctx, f)) {
    return base::Errorf("couldn't ask Deezer: %w", err);
  }
  return {};
}

}  // namespace zorv::retag
