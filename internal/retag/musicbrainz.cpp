// MusicBrainz recording lookups and covers from the Cover Art Archive with their widths.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "retag/likeness.hpp"
#include "retag/lookup.hpp"
#include "retag/text.hpp"
#include "web/query.hpp"

namespace zorv::retag {

namespace {

// frontCover empties the whole cache once it holds this many entries, rather than dropping single
// ones.
constexpr size_t kMaxCovers = 2000;
constexpr int64_t kProbeRange = 262143;  // the last byte asked of an image
constexpr size_t kMaxProbe = 1 << 20;    // the most bytes of an image read

struct mbAnswer {
  std::vector<detail::mbRecording> recordings;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("recordings", &mbAnswer::recordings));
  }
};

// The keys of thumbnails are size names, of which frontCover asks for "1200" and "large"; image is
// the picture at full size.
struct caaImage {
  bool front = false;
  std::string image;
  std::map<std::string, std::string> thumbnails;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("front", &caaImage::front), F("image", &caaImage::image),
                           F("thumbnails", &caaImage::thumbnails));
  }
};

struct caaList {
  std::vector<caaImage> images;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("images", &caaList::images));
  }
};

// Drops one trailing slash, since callers append a path that starts with its own; an empty field
// selects the builtin address.
std::string trimmedBase(const std::string& field, std::string_view builtin) {
  std::string b = field.empty() ? std::string(builtin) : field;
  if (b.ends_with("/")) b.pop_back();
  return b;
}

// The weights rank by status first: "Official" alone gives 8, more than the 4 + 3 = 7 that an
// unofficial plain album can reach. An official album with a secondary type gets 8 + 3 = 11, below
// an official plain single at 13.
int points(const detail::mbRelease& r) {
  int p = 0;
  if (r.Status == "Official") p += 8;
  if (r.Group.Secondary.empty()) p += 4;
  if (r.Group.Primary == "Album") p += 3;
  if (r.Group.Primary == "EP") p += 2;
  if (r.Group.Primary == "Single") p += 1;
  return p;
}

}  // namespace

namespace detail {

// Gives a full day or only a year: "2004-05-17" stays whole, "2004-05" becomes "2004", and fewer
// than four characters give an empty string.
std::string date(std::string_view s) {
  if (s.size() >= 10 && s[4] == '-') return std::string(s.substr(0, 10));
  if (s.size() >= 4) return std::string(s.substr(0, 4));
  return "";
}

// Puts " & " before the last name and ", " before the others, so three names read "A, B & C".
std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = names.front();
  for (size_t i = 1; i < names.size(); i++) {
    out += (i + 1 == names.size() ? " & " : ", ") + names[i];
  }
  return out;
}

// Escapes only the backslash and the double quote, which is enough because musicBrainz puts the
// result inside a quoted phrase. Outside quotes other characters would act as operators.
std::string lucene(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> credited(const std::vector<mbCredit>& credit) {
  std::vector<std::string> main, featured;
  bool past = false;
  for (const mbCredit& c : credit) {
    (past ? featured : main).push_back(c.Name);
    // Join is the text after this name, so it is tested after the name is stored and affects only
    // later ones: "A" joined by " feat. " to "B" makes A main and B featured. Once set, past stays
    // set for the rest of the credit.
    if (has(pats().featTail, c.Join)) past = true;
  }
  return {joinNames(main), featured};
}

// Picks the release with the most points and, on a tie, the earliest date; an undated release
// loses to a dated one. Dates compare as text, so "2004" comes before "2004-05". The pointer leads
// into Releases and is null only when that is empty.
const mbRelease* mbRecording::release() const {
  const mbRelease* chosen = nullptr;
  // Starts below the lowest score of 0, so the first release is always taken and chosen is not
  // null when the tie branch reads it.
  int most = -1;
  for (const mbRelease& r : Releases) {
    int p = points(r);
    if (p > most) {
      chosen = &r;
      most = p;
    } else if (p == most && !r.Date.empty() && (chosen->Date.empty() || chosen->Date > r.Date)) {
      chosen = &r;
    }
  }
  return chosen;
}

Found mbRecording::found() const {
  Found f;
  f.Source = "MusicBrainz";
  f.Partial = true;
  f.Tags.Title = Title;
  auto [artist, featured] = credited(Credit);
  f.Tags.Artist = artist;
  // The upper bound, about 1.1e12 ms, keeps an absurd length from the answer within what 64-bit
  // nanoseconds can hold.
  f.Length = std::chrono::milliseconds(std::clamp<int64_t>(Length, 0, int64_t{1} << 40));
  f.Ref = "musicbrainz:" + ID;
  // Featured names go into the title only if it doesn't name any already, which avoids a doubled
  // "feat." part.
  if (!featured.empty() && read(Title).featured.empty()) {
    f.Tags.Title += " (feat. " + joinNames(featured) + ")";
  }
  const mbRelease* r = release();
  if (!r) {
    f.Tags.Date = date(First);
    return f;
  }
  // coverArt splits this reference at its colons and needs all four parts: source, recording,
  // release and release group. Without a release there are only two.
  f.Ref += ":" + r->ID + ":" + r->Group.ID;
  f.Tags.Album = r->Title;
  f.Tags.Date = date(r->Date);
  if (f.Tags.Date.empty()) f.Tags.Date = date(First);
  std::string album_artist = credited(r->Credit).first;
  if (!album_artist.empty() && base::FoldCase(album_artist) != base::FoldCase(f.Tags.Artist)) {
    f.Tags.AlbumArtist = album_artist;
  }
  if (!r->Media.empty()) {
    const mbMedium& m = r->Media.front();
    if (!m.Tracks.empty()) {
      const std::string& n = m.Tracks.front().Number;
      int64_t track = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), track);
      // The whole text must be a number: "7" sets the track, while "A1" or "7b" leaves it unset.
      if (ec == std::errc() && end == n.data() + n.size() && !n.empty()) f.Tags.Track = track;
    }
    if (m.Position > 1) f.Tags.Disc = m.Position;
  }
  return f;
}

}  // namespace detail

// Waits for its turn through pace before each attempt and tries at most twice. Only errTooMany
// leads to the second attempt, after rest has been told to hold back further requests; other
// errors return at once.
base::Result<std::string> detail::lookups::mbGet(const base::Context& ctx,
                                                 const std::string& path) {
  std::string address = trimmedBase(MusicBrainz, detail::kMusicBrainz) + path;
  for (int attempt = 1;; attempt++) {
    if (base::Error err = pace(ctx, kMusicBrainz, pacing.music_brainz)) return base::Fail(err);
    base::Result<std::string> text = getText(ctx, address);
    if (text || attempt == 2 || !base::As<errTooMany>(text.error())) return text;
    rest(kMusicBrainz, pacing.music_brainz_rest);
  }
}

base::Result<std::vector<Found>> detail::lookups::mbSearch(
    const base::Context& ctx, std::vector<std::pair<std::string, std::string>> fields,
    const Scorer& rate) {
  fields.emplace_back("fmt", "json");
  fields.emplace_back("limit", "10");
  base::Result<std::string> body = mbGet(ctx, "/ws/2/recording?" + web::EncodeQuery(fields));
  mbAnswer answer;
  base::Error err = body ? base::json::Unmarshal(*body, &answer) : body.error();
  if (err) return base::Fail(base::Errorf("couldn't ask MusicBrainz: %w", err));
  std::vector<Found> list;
  for (const detail::mbRecording& r : answer.recordings) {
    Found f = r.found();
    f.Score = rate(f);
    list.push_back(std::move(f));
  }
  detail::bestFirst(list);
  return list;
}

// Asks by title and artist first, and by title alone if the best score stays under 0.45. A failed
// first query ends the lookup. The second answer is appended without sorting the joined list
// again.
base::Error detail::lookups::musicBrainz(const base::Context& ctx, base::Duration length,
                                         const Scorer& rate, const detail::guess& g,
                                         std::vector<Found>* list) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
  std::string window;
  // Allows 8 seconds either way: 200000 ms gives 192000 to 208000, and 5000 ms gives 0 to 13000.
  // An unknown length adds no condition.
  if (ms > 0)
    window = base::Sprintf(" AND dur:[%d TO %d]", std::max<int64_t>(ms - 8000, 0), ms + 8000);
  std::string title = "recording:\"" + detail::lucene(g.r.plain) + "\"";
  list->clear();
  if (!g.artist.empty()) {
    // The first piece of the artist at a name separator.
    re2::StringPiece input(g.artist);
    re2::StringPiece match;
    std::string piece = g.artist;
    if (detail::pats().nameSplit.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) {
      piece = g.artist.substr(0, static_cast<size_t>(match.data() - input.data()));
    }
    piece = std::string(base::TrimSpace(piece));
    // A separator at the very start leaves an empty piece, so the full artist is used instead.
    std::string artist = piece.empty() ? g.artist : piece;
    base::Result<std::vector<Found>> answer =
        mbSearch(ctx, {{"query", title + " AND artist:\"" + detail::lucene(artist) + "\""}}, rate);
    if (!answer) return answer.error();
    *list = std::move(*answer);
    if (detail::best(*list) >= 0.45) return {};
  }
  // The title alone; after a first query its candidates follow the first's, which come back
  // also when this one fails.
  base::Result<std::vector<Found>> second = mbSearch(ctx, {{"query", title + window}}, rate);
  if (!second) return second.error();
  list->insert(list->end(), second->begin(), second->end());
  return {};
}

// Looks only at the first three candidates, in order, so a cover fetched for one can spare a
// request for the next. A candidate skipped because an earlier one has the same song's cover
// remains Partial.
void detail::lookups::findCovers(const base::Context& ctx, std::vector<Found>& list) {
  for (size_t i = 0; i < std::min<size_t>(3, list.size()); i++) {
    Found& f = list[i];
    if (f.Source != "MusicBrainz" || !f.Partial || ctx.Done()) continue;
    std::string name = detail::read(f.Tags.Title).name;
    bool covered = false;
    for (size_t j = 0; j < i && !covered; j++) {
      const Found& e = list[j];
      covered = !e.Cover.empty() && detail::similar(detail::read(e.Tags.Title).name, name) >= 0.9 &&
                detail::sameArtist(e.Tags.Artist, f.Tags.Artist);
    }
    if (!covered) coverArt(ctx, f);
  }
}

void detail::lookups::coverArt(const base::Context& ctx, Found& f) {
  std::vector<std::string_view> parts;
  std::string_view ref = f.Ref;
  for (size_t at; (at = ref.find(':')) != std::string_view::npos; ref.remove_prefix(at + 1)) {
    parts.push_back(ref.substr(0, at));
  }
  parts.push_back(ref);
  const RE2& mbid = detail::pats().mbid;
  // Both ids become part of a request path, so they must match the id pattern first.
  if (parts.size() == 4 && detail::has(mbid, parts[2]) && detail::has(mbid, parts[3])) {
    for (const std::string& key :
         {"release/" + std::string(parts[2]), "release-group/" + std::string(parts[3])}) {
      // No value means the lookup failed and an empty address means no usable cover; either way
      // the release group is tried after the release.
      if (std::optional<detail::caaCover> c = frontCover(ctx, key); c && !c->address.empty()) {
        f.Cover = c->address;
        f.Size = c->size;
        break;
      }
      // Returning here leaves Partial set, so a cancelled lookup does not count as finished.
      if (ctx.Done()) return;
    }
  }
  f.Partial = false;
}

// The lock covers only the map and not the network calls, so two threads may fetch the same key at
// once; the later result replaces the earlier.
std::optional<detail::caaCover> detail::lookups::frontCover(const base::Context& ctx,
                                                            const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (auto it = covers_.find(key); it != covers_.end()) return it->second;
  }
  caaList answer;
  base::Error err = get(ctx, trimmedBase(CoverArt, detail::kCoverArt) + "/" + key, &answer);
  if (err) {
    const errStatus* s = base::As<errStatus>(err);
    // A 404 means there is no cover, which is remembered as an empty one. Other errors are not
    // cached, so the key is asked for again next time.
    if (!s || s->code != 404) return std::nullopt;
    answer = {};
  }
  detail::caaCover cover;
  auto front = std::find_if(answer.images.begin(), answer.images.end(),
                            [](const caaImage& i) { return i.front; });
  if (front != answer.images.end()) {
    std::vector<std::string> tries;
    for (const char* size : {"1200", "large"}) {
      auto it = front->thumbnails.find(size);
      tries.push_back(it == front->thumbnails.end() ? "" : it->second);
    }
    tries.push_back(front->image);
    for (std::string address : tries) {
      // With the built-in archive, addresses are moved to https and must pass CoverFrom; a
      // configured base uses them as they come.
      if (CoverArt.empty()) {
        if (size_t at = address.find("http://"); at != std::string::npos) {
          address.replace(at, 7, "https://");
        }
        if (!CoverFrom(address)) continue;
      }
      if (int64_t w = width(ctx, address); w > 0) {
        cover = {address, w};
        break;
      }
    }
  }
  std::lock_guard lock(mu_);
  if (covers_.size() >= kMaxCovers) covers_.clear();
  covers_[key] = cover;
  return cover;
}

// Reads just the start of the image, as its header is enough to tell the width. A failed request
// or a status other than 200 and 206 gives 0, which makes frontCover try the next address.
int64_t detail::lookups::width(const base::Context& ctx, const std::string& address) {
  net::Request request;
  request.url = address;
  request.headers.Set("User-Agent", userAgent());
  request.headers.Set("Range", base::Sprintf("bytes=0-%d", kProbeRange));
  int status = 0;
  std::string head;
  base::Result<net::Response> done = client()->Stream(
      ctx, request,
      [&](const net::Response& r) {
        status = r.status;
        // A server may ignore Range and answer 200 with the whole image, which is why the body is
        // also capped below.
        return status == 200 || status == 206;
      },
      [&](std::string_view data) {
        // Cuts the last chunk to the room left, so head never exceeds kMaxProbe and the
        // subtraction can't wrap around.
        head.append(data.substr(0, kMaxProbe - head.size()));
        return head.size() < kMaxProbe;
      });
  if (!done || (status != 200 && status != 206)) return 0;
  return detail::imageWidth(head);
}

}  // namespace zorv::retag
