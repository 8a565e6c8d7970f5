/*
 * Turns an Apple Music address into a list of songs in three stages: Parse checks the address and
 * makes it canonical, Client::Read fetches its page, and detail::parse decodes the JSON embedded
 * there. The page's items are read loosely into lockup records, from which song() builds each Song
 * by trying one source after another, ending with what the surrounding list knows. For whole
 * albums and single songs, the lookup interface then supplies facts that merge puts mostly into
 * fields still empty, so the page's data generally wins. Empty strings, zero numbers and zero
 * durations mean "unknown" throughout, and both the fallbacks and merge depend on that.
 */
#include "applemusic/applemusic.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/trim.hpp"
#include "web/query.hpp"
#include "web/url.hpp"

namespace zorv::applemusic {

namespace {

using namespace std::chrono_literals;
using base::json::F;

constexpr base::Duration kRequestLimit = 30s;
constexpr size_t kMaxBody = 4 << 20;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kMiddleDot = "\u00B7";

// Captures the storefront, the kind and the last path segment: "/us/album/some-name/1234567890"
// gives "us", "album" and "1234567890". The storefront may be missing, but the name segment before
// the identifier is required. The pattern is compiled on first use and shared afterwards, as are
// the ones below.
const RE2& PathPattern() {
  static const RE2 re(R"(^/(?:([a-z]{2})/)?(album|song|playlist|artist)/[^/]+/([^/]+)/?$)");
  return re;
}

// Needs at least two digits, so a one-digit identifier is refused.
const RE2& Digits() {
  static const RE2 re(R"(^[0-9]{2,}$)");
  return re;
}

// After "pl." come hex digits alone; an identifier with a dash or another letter in it does not
// match.
const RE2& PlaylistID() {
  static const RE2 re(R"(^pl\.[0-9a-fA-F]+$)");
  return re;
}

// "100 songs, 6 hours" yields 100. The singular "1 song" does not match, which leaves the page's
// count at zero.
const RE2& SongCount() {
  static const RE2 re(R"(^(\d+) songs\b)");
  return re;
}

// Accepts 1900 to 2099, with nothing around the four digits.
const RE2& Year() {
  static const RE2 re(R"(^(19|20)\d{2}$)");
  return re;
}

const RE2& MonthDayYear() {
  static const RE2 re(
      R"(^(January|February|March|April|May|June|July|August|September|October|November|December) (\d{1,2}), (\d{4})$)");
  return re;
}

const RE2& DayMonthYear() {
  static const RE2 re(
      R"(^(\d{1,2}) (January|February|March|April|May|June|July|August|September|October|November|December) (\d{4})$)");
  return re;
}

// Anchored at the start but not at the end, so a timestamp such as "2019-05-17T12:00:00Z" matches
// and dateOf can take its first ten characters. Month and day ranges are not checked here.
const RE2& IsoDate() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2})");
  return re;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keeps empty pieces and returns at least one element, even for empty text; yearOf relies on that
// when it takes the last piece. The separator must not be empty.
std::vector<std::string> SplitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + sep.size());
  }
}

// An address from outside that may be fetched later: http and https only, else "".
std::string Fetchable(std::string address) {
  // Parsing serves the checks alone; the address goes back exactly as it came in.
  auto url = web::Parse(address);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) return "";
  return address;
}

base::Duration Millis(double ms) {
  // Written as a negated comparison so that NaN is caught together with zero and negative lengths.
  // The zero returned counts as unknown in merge.
  if (!(ms > 0)) return base::Duration(0);
  constexpr double kMost = 3.15e14;  // ten thousand years keeps the nanoseconds within range
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMost)));
}

// Negative values become 0, the mark for unknown, and 5000000000 becomes 2147483647 instead of
// wrapping around.
int Int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

// A catalogue identifier, written as a string or as a number.
struct adam_id {
  // Holds whatever text the page gave, with no check that it is digits; lookupSong makes that
  // check before it sends a request.
  std::string digits;
};

}  // namespace
}  // namespace zorv::applemusic

namespace zorv::base::json {
// A specialisation has to be declared in a namespace enclosing its template, and before its first
// use by identifiers_rec. That is why the applemusic namespaces are closed above and opened again
// below.
template <>
struct Codec<applemusic::adam_id> {
  static void Write(Writer& w, const applemusic::adam_id& v) { w.String(v.digits); }
  static void Read(Source& s, applemusic::adam_id* out, Reader& r) {
    switch (s.Peek()) {
      case Value::Type::kString:
        s.String(&out->digits);
        return;
      case Value::Type::kNumber:
        out->digits = std::string(s.Number());
        return;
      default:
        Expect(s, Value::Type::kString, r, "string");
    }
  }
  static bool IsEmpty(const applemusic::adam_id& v) { return v.digits.empty(); }
};
}  // namespace zorv::base::json

namespace zorv::applemusic {
namespace {

// The page's catalogue data, as far as it is read.
struct identifiers_rec {
  adam_id storeAdamID;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("storeAdamID", &identifiers_rec::storeAdamID));
  }
};

// Describes a catalogue entry, used both for what a link leads to and for a lockup itself.
struct content_rec {
  std::string kind;
  identifiers_rec identifiers;
  std::string url;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("kind", &content_rec::kind),
                           F("identifiers", &content_rec::identifiers),
                           F("url", &content_rec::url));
  }
};

struct destination_rec {
  content_rec contentDescriptor;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("contentDescriptor", &destination_rec::contentDescriptor));
  }
};

struct segue_rec {
  destination_rec destination;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("destination", &segue_rec::destination));
  }
};

struct link_rec {
  std::string title;
  segue_rec segue;
  // The kind of a link's destination, such as "artist" or "album"; linkTitles filters by it to
  // tell the links of one subtitle apart.
  const std::string& kind() const { return segue.destination.contentDescriptor.kind; }
  static constexpr auto JsonFields() {
    return std::make_tuple(F("title", &link_rec::title), F("segue", &link_rec::segue));
  }
};

struct dictionary_rec {
  std::string url;
  static constexpr auto JsonFields() { return std::make_tuple(F("url", &dictionary_rec::url)); }
};

struct artwork_rec {
  dictionary_rec dictionary;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("dictionary", &artwork_rec::dictionary));
  }
};

// One record for every kind of item parse reads: headers, track rows, footers and the artist
// page's block of tracks. An item fills some of the fields, and the others keep their empty
// defaults, which song() takes as a cue to try the next source.
struct lockup {
  std::string title;
  std::string artistName;
  std::string artists;
  std::string album;
  std::string releaseDate;
  int64_t trackNumber = 0;
  // In milliseconds, as song() hands it to Millis.
  double duration = 0;
  std::vector<link_rec> subtitleLinks;
  std::vector<link_rec> tertiaryLinks;
  std::vector<link_rec> artistLinks;
  std::string quaternaryTitle;
  std::string description;
  artwork_rec artwork;
  content_rec contentDescriptor;
  // Filled for items that carry whole tracks inside them; parse lifts these out and treats them
  // like ordinary track rows.
  std::vector<lockup> tracks;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("title", &lockup::title), F("artistName", &lockup::artistName),
        F("artists", &lockup::artists), F("album", &lockup::album),
        F("releaseDate", &lockup::releaseDate), F("trackNumber", &lockup::trackNumber),
        F("duration", &lockup::duration), F("subtitleLinks", &lockup::subtitleLinks),
        F("tertiaryLinks", &lockup::tertiaryLinks), F("artistLinks", &lockup::artistLinks),
        F("quaternaryTitle", &lockup::quaternaryTitle), F("description", &lockup::description),
        F("artwork", &lockup::artwork), F("contentDescriptor", &lockup::contentDescriptor),
        F("tracks", &lockup::tracks));
  }
};

struct section_rec {
  std::string itemKind;
  // Kept as undecoded values because the shape differs by itemKind. parse decodes them one by one,
  // so an item that doesn't fit is skipped without losing the page.
  std::vector<base::json::Value> items;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("itemKind", &section_rec::itemKind), F("items", &section_rec::items));
  }
};

struct sections_rec {
  std::vector<section_rec> sections;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("sections", &sections_rec::sections));
  }
};

struct page_rec {
  sections_rec data;
  static constexpr auto JsonFields() { return std::make_tuple(F("data", &page_rec::data)); }
};

struct document_rec {
  // parse reads the first element and ignores the rest.
  std::vector<base::json::Value> data;
  static constexpr auto JsonFields() { return std::make_tuple(F("data", &document_rec::data)); }
};

// The lookup interface's answer.
struct result_rec {
  std::string wrapperType;
  std::string trackName;
  std::string artistName;
  std::string collectionName;
  std::string collectionArtistName;
  // 0 stands for a missing identifier, and lookupTracks drops such entries.
  int64_t trackId = 0;
  int64_t trackNumber = 0;
  int64_t discNumber = 0;
  std::string releaseDate;
  double trackTimeMillis = 0;
  std::string artworkUrl100;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("wrapperType", &result_rec::wrapperType), F("trackName", &result_rec::trackName),
        F("artistName", &result_rec::artistName), F("collectionName", &result_rec::collectionName),
        F("collectionArtistName", &result_rec::collectionArtistName),
        F("trackId", &result_rec::trackId), F("trackNumber", &result_rec::trackNumber),
        F("discNumber", &result_rec::discNumber), F("releaseDate", &result_rec::releaseDate),
        F("trackTimeMillis", &result_rec::trackTimeMillis),
        F("artworkUrl100", &result_rec::artworkUrl100));
  }
};

struct lookup_rec {
  std::vector<result_rec> results;
  static constexpr auto JsonFields() { return std::make_tuple(F("results", &lookup_rec::results)); }
};

// What a song of a list takes from its list.
struct album_context {
  std::string album;
  std::string date;
  std::string cover;
  std::string storefront;
  std::vector<std::string> artists;
};

// Keeps the order of the links, drops blank titles and leaves duplicates in.
std::vector<std::string> linkTitles(const std::vector<link_rec>& links, std::string_view kind) {
  std::vector<std::string> out;
  for (const link_rec& link : links) {
    if (link.kind() != kind) continue;
    std::string title = Trimmed(link.title);
    if (!title.empty()) out.push_back(std::move(title));
  }
  return out;
}

std::string firstLink(const std::vector<link_rec>& links, std::string_view kind) {
  std::vector<std::string> titles = linkTitles(links, kind);
  return titles.empty() ? "" : detail::cleanAlbum(titles.front());
}

// Builds a song by going from the most specific source to the least and stopping at the first that
// isn't empty. Nothing here fails: a missing title or identifier stays empty, and the callers
// decide whether the song can be used.
Song song(const lockup& l, const album_context& context) {
  Song s;
  // Links come before plain text because each link holds one whole name, whereas splitArtists
  // would cut a single artist called "A & B" in two.
  s.Artists = linkTitles(l.subtitleLinks, "artist");
  if (s.Artists.empty()) s.Artists = linkTitles(l.artistLinks, "artist");
  if (s.Artists.empty()) s.Artists = detail::splitArtists(l.artistName);
  if (s.Artists.empty()) s.Artists = detail::splitArtists(l.artists);
  if (s.Artists.empty()) s.Artists = context.artists;

  std::string year;
  s.Album = firstLink(l.tertiaryLinks, "album");
  if (s.Album.empty()) s.Album = detail::cleanAlbum(l.album);
  if (s.Album.empty()) {
    // A subtitle may hold album and year in one link: "Some Album · 2019" gives the album "Some
    // Album" and the year "2019". The first link of this form settles it, even if its album part
    // turns out empty.
    for (const link_rec& link : l.subtitleLinks) {
      if (link.kind() == "artist" || link.title.find(kMiddleDot) == std::string::npos) continue;
      std::tie(s.Album, year) = detail::albumYear(link.title);
      break;
    }
  }
  if (s.Album.empty()) s.Album = context.album;

  s.Date = detail::dateOf(l.releaseDate);
  // The year is set only if the album came from such a combined link, and it ranks below a release
  // date but above the list's date.
  if (s.Date.empty()) s.Date = year;
  if (s.Date.empty()) s.Date = context.date;

  s.Cover = Fetchable(detail::coverTemplate(l.artwork.dictionary.url));
  if (s.Cover.empty()) s.Cover = context.cover;

  s.AlbumArtists = context.artists;
  if (s.AlbumArtists.empty()) s.AlbumArtists = linkTitles(l.artistLinks, "artist");

  s.ID = l.contentDescriptor.identifiers.storeAdamID.digits;
  s.URL = Fetchable(l.contentDescriptor.url);
  if (s.URL.empty() && !s.ID.empty()) {
    s.URL = "https://" + std::string(kMainHost) + "/" +
            (context.storefront.empty() ? std::string("us") : context.storefront) + "/song/song/" +
            s.ID;
  }
  s.Number = Int(l.trackNumber);
  s.Duration = Millis(l.duration);
  s.Title = Trimmed(l.title);
  return s;
}

// Makes a list of one from a song page's header. The identifier and address fall back to those
// asked for, but a header without a title means there is no song.
base::Result<List> songList(const lockup& header, const Ref& ref) {
  Song s = song(header, album_context{.storefront = ref.Storefront});
  if (s.Title.empty()) return base::Fail(ErrNothingThere);
  if (s.ID.empty()) s.ID = ref.ID;
  if (s.URL.empty()) s.URL = ref.Address;
  List list;
  // Title and owner have to be read before the song is moved into the list.
  list.Title = s.Title;
  list.Owner = Join(s.Artists);
  list.Kind = "song";
  list.Songs.push_back(std::move(s));
  return list;
}

// Decodes a value already parsed by writing it out as JSON and reading that into the wanted type.
template <class T>
base::Error Redecode(const base::json::Value& value, T* out) {
  return base::json::Unmarshal(base::json::Marshal(value), out);
}

// The month must be 1 to 12, as it indexes the table unchecked; dateOf ensures this by matching
// month names first. February has 29 days in the table, and the leap rule then turns down
// 2023-02-29 and 1900-02-29 but lets 2024-02-29 and 2000-02-29 through.
bool ValidDate(int year, int month, int day) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

int MonthNumber(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

std::string Kind::Noun() const {
  if (value_ == "song") return "the song";
  if (value_ == "artist") return "the artist's top songs";
  return "the " + value_;
}

// Returns an empty Ref and false for anything it doesn't recognise. The host must equal one of the
// three known ones, and the identifier must suit its kind: hex for playlists, digits for the rest.
std::pair<Ref, bool> Parse(std::string_view address) {
  auto url = web::Parse(base::TrimSpace(address));
  if (!url || (url->Scheme != "http" && url->Scheme != "https")) return {Ref{}, false};
  const std::string host = url->Hostname();
  if (host != kMainHost && host != kGeoHost && host != kEmbedHost) return {Ref{}, false};
  std::string storefront, kind, id;
  if (!RE2::FullMatch(url->Path, PathPattern(), &storefront, &kind, &id)) return {Ref{}, false};
  std::string song;
  if (kind == "playlist") {
    if (!RE2::FullMatch(id, PlaylistID())) return {Ref{}, false};
  } else {
    if (!RE2::FullMatch(id, Digits())) return {Ref{}, false};
    if (kind == "album") {
      // "i" picks one song of the album. If it is present but not digits, the whole address is
      // refused; it does not fall back to the full album.
      song = web::QueryValue(url->RawQuery, "i");
      if (!song.empty() && !RE2::FullMatch(song, Digits())) return {Ref{}, false};
    } else if (kind == "song") {
      // With the song set to the page's own identifier, One() holds for song pages as well as for
      // albums with "i".
      song = id;
    }
  }
  web::URL canonical = *url;
  canonical.Host = std::string(kMainHost);
  canonical.Username.reset();
  canonical.Password.reset();
  canonical.Fragment.clear();
  canonical.RawFragment.clear();
  canonical.ForceQuery = false;
  canonical.RawQuery = kind == "album" && !song.empty() ? "i=" + song : "";
  return {Ref{kind, id, song, storefront, canonical.String()}, true};
}

std::shared_ptr<const net::Client> Client::client() const {
  if (HTTP) return HTTP;
  return std::make_shared<net::Client>(net::Options{.timeout = kRequestLimit});
}

// Takes just the scheme and host from Page and ignores its path and query. If either address can't
// be parsed, the Ref's own address is used unchanged.
std::string Client::pageURL(const Ref& ref) const {
  if (Page.empty()) return ref.Address;
  auto page = web::Parse(Page);
  auto address = web::Parse(ref.Address);
  if (!page || !address) return ref.Address;
  address->Scheme = page->Scheme;
  address->Host = page->Host;
  return address->String();
}

// Query values already in the base address survive unless they clash with the ones set here. A
// base ending in "?country=de", with id 123 and entity "song", yields country=de, id=123,
// entity=song and limit=200. Without an entity, an existing entity or limit is left in place.
std::string Client::lookupURL(std::string_view id, std::string_view entity) const {
  const std::string base = Lookup.empty() ? std::string(kPublicLookup) : Lookup;
  auto url = web::Parse(base);
  if (!url) return base;
  std::vector<web::QueryPair> query;
  for (auto& pair : web::QueryPairs(url->RawQuery)) {
    if (pair.first == "id" ||
        (!entity.empty() && (pair.first == "entity" || pair.first == "limit"))) {
      continue;
    }
    query.push_back(std::move(pair));
  }
  query.emplace_back("id", std::string(id));
  if (!entity.empty()) {
    query.emplace_back("entity", std::string(entity));
    query.emplace_back("limit", "200");
  }
  url->RawQuery = web::EncodeQuery(std::move(query));
  url->ForceQuery = false;
  return url->String();
}

base::Result<std::string> Client::get(const base::Context& ctx, const net::Client& client,
                                      const std::string& address) const {
  net::Request request;
  request.url = address;
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.headers.Set("Accept-Language", "en-US,en;q=0.9");
  net::Response head;
  std::string body;
  // The first callback keeps the answer's head and declines the body unless the status is 200. The
  // status checks after the call therefore rely on a declined body not coming back as an error.
  base::Result<net::Response> answer = client.Stream(
      ctx, request,
      [&](const net::Response& r) {
        head = r;
        return r.status == 200;
      },
      [&](std::string_view data) {
        // Cuts the last piece to fit, so the body never exceeds kMaxBody and the subtraction can't
        // wrap below zero. Reaching the limit ends the reading.
        body.append(data.substr(0, kMaxBody - body.size()));
        return body.size() < kMaxBody;
      });
  if (!answer) return base::Fail(answer.error());
  if (head.status == 200) return body;
  if (head.status == 404) return base::Fail(ErrNothingThere);
  return base::Fail(
      base::Errorf("Apple Music answered %d %s", head.status,
                   head.reason.empty() ? std::string(net::StatusText(head.status)) : head.reason));
}

// Turns a lookup answer into songs, leaving out entries that aren't tracks or that lack a title or
// identifier. An answer without usable tracks gives an empty vector, not an error.
base::Result<std::vector<applemusic::Song>> Client::lookupTracks(const base::Context& ctx,
                                                                 const net::Client& client,
                                                                 const std::string& address) const {
  base::Result<std::string> text = get(ctx, client, address);
  if (!text) return base::Fail(text.error());
  lookup_rec answer;
  if (base::Error err = base::json::Unmarshal(*text, &answer)) {
    return base::Fail(base::Errorf("couldn't read Apple Music's catalog: %w", err));
  }
  std::vector<applemusic::Song> songs;
  for (const result_rec& r : answer.results) {
    if (r.wrapperType != "track" || r.trackName.empty() || r.trackId == 0) continue;
    applemusic::Song s;
    s.ID = std::to_string(r.trackId);
    s.Title = r.trackName;
    s.Artists = detail::splitArtists(r.artistName);
    s.Album = detail::cleanAlbum(r.collectionName);
    s.AlbumArtists = detail::splitArtists(r.collectionArtistName);
    s.Number = Int(r.trackNumber);
    s.Disc = Int(r.discNumber);
    s.Date = detail::dateOf(r.releaseDate);
    std::string cover = r.artworkUrl100;
    // The picture's size is part of its address, so "100x100bb.jpg" becomes "1400x1400bb.jpg". An
    // address without that size is kept as it is.
    if (size_t at = cover.find("100x100"); at != std::string::npos)
      cover.replace(at, 7, "1400x1400");
    s.Cover = Fetchable(cover);
    s.Duration = Millis(r.trackTimeMillis);
    songs.push_back(std::move(s));
  }
  return songs;
}

// An empty or non-numeric identifier fails before any request is sent. An exact match is
// preferred; a sole result is accepted even under another identifier, but several results without
// a match count as nothing found.
base::Result<applemusic::Song> Client::lookupSong(const base::Context& ctx,
                                                  const net::Client& client,
                                                  const std::string& id) const {
  if (!RE2::FullMatch(id, Digits())) return base::Fail(ErrNothingThere);
  base::Result<std::vector<applemusic::Song>> songs = lookupTracks(ctx, client, lookupURL(id, ""));
  if (!songs) return base::Fail(songs.error());
  for (const applemusic::Song& s : *songs) {
    if (s.ID == id) return s;
  }
  if (songs->size() == 1) return songs->front();
  return base::Fail(ErrNothingThere);
}

base::Error Client::fillAlbum(const base::Context& ctx, const net::Client& client,
                              const std::string& id, std::vector<applemusic::Song>* songs) const {
  base::Result<std::vector<applemusic::Song>> looked =
      lookupTracks(ctx, client, lookupURL(id, "song"));
  // A failed lookup is no failure of the album, because the page's songs can stand without it.
  // Only the end of ctx is passed on.
  if (!looked) return ctx.Done() ? ctx.Err() : base::Error();
  for (applemusic::Song& s : *songs) {
    for (const applemusic::Song& facts : *looked) {
      // Matching goes by identifier, not position. A song without one matches nothing, since
      // lookupTracks gives each of its songs an identifier, and so it keeps just what the page
      // said.
      if (facts.ID == s.ID) {
        detail::merge(&s, facts);
        break;
      }
    }
  }
  return {};
}

// The page comes first and must succeed. A whole album is completed with one lookup for all its
// songs, a single song with a lookup of its own, and a whole playlist or an artist's page with
// none.
base::Result<List> Client::Read(const base::Context& ctx, const Ref& ref) const {
  std::shared_ptr<const net::Client> http = client();
  base::Result<std::string> page = get(ctx, *http, pageURL(ref));
  if (!page) return base::Fail(page.error());
  base::Result<List> list = detail::parse(*page, ref);
  if (!list) return list;
  if (ref.Kind == "album" && !ref.One()) {
    if (base::Error err = fillAlbum(ctx, *http, ref.ID, &list->Songs)) return base::Fail(err);
  } else if (ref.One()) {
    for (applemusic::Song& s : list->Songs) {
      base::Result<applemusic::Song> facts = lookupSong(ctx, *http, s.ID);
      if (facts) {
        detail::merge(&s, *facts);
      } else if (ctx.Done()) {
        // Other lookup errors are dropped, so the song is returned with the page's facts.
        return base::Fail(ctx.Err());
      }
    }
  }
  return list;
}

base::Result<applemusic::Song> Client::Song(const base::Context& ctx, const Ref& ref) const {
  // The temporary pointer from client() lives until the end of this full expression, which keeps a
  // newly made client alive for the whole lookup. A playlist's identifier isn't digits, so without
  // a song it ends in ErrNothingThere, wrapped in the message below.
  base::Result<applemusic::Song> song =
      lookupSong(ctx, *client(), ref.Song.empty() ? ref.ID : ref.Song);
  if (!song)
    return base::Fail(base::Errorf("couldn't read the song from Apple Music: %w", song.error()));
  return song;
}

namespace detail {

// Leaves the song's identifier alone, even when the facts came under a different one.
void merge(Song* song, const Song& facts) {
  auto text = [](std::string& mine, const std::string& theirs) {
    if (mine.empty()) mine = theirs;
  };
  text(song->Title, facts.Title);
  if (song->Artists.empty()) song->Artists = facts.Artists;
  text(song->Album, facts.Album);
  if (song->AlbumArtists.empty()) song->AlbumArtists = facts.AlbumArtists;
  if (song->Number == 0) song->Number = facts.Number;
  if (song->Disc == 0) song->Disc = facts.Disc;
  text(song->Cover, facts.Cover);
  if (song->Duration == base::Duration(0)) song->Duration = facts.Duration;
  text(song->URL, facts.URL);
  // "2019" gives way to "2019-05-17", while a full date stays whatever the facts say. The length
  // tells the two forms apart: four characters is a bare year.
  if (song->Date.empty() || (song->Date.size() == 4 && facts.Date.size() > 4)) {
    if (!facts.Date.empty()) song->Date = facts.Date;
  }
}

// The result is a view into the page, so the page's text must outlive it. The marker includes the
// closing ">", which means the id has to be the last attribute of its tag.
base::Result<std::string_view> serverData(std::string_view page) {
  static constexpr std::string_view kStart = "id=\"serialized-server-data\">";
  size_t start = page.find(kStart);
  if (start == std::string_view::npos)
    return base::Fail(base::New("Apple Music's page has no catalog"));
  start += kStart.size();
  size_t end = page.find("</script>", start);
  if (end == std::string_view::npos)
    return base::Fail(base::New("Apple Music's page has no catalog"));
  return page.substr(start, end - start);
}

// Gathers headers and track rows in one pass over the sections and builds the songs afterwards.
// Since the context is complete before song() runs, a header may stand before or after the tracks
// it describes.
base::Result<List> parse(std::string_view page, const Ref& ref) {
  base::Result<std::string_view> data = serverData(page);
  if (!data) return base::Fail(data.error());
  document_rec doc;
  if (base::Error err = base::json::Unmarshal(*data, &doc)) {
    return base::Fail(base::Errorf("couldn't read Apple Music's catalog: %w", err));
  }
  if (doc.data.empty()) return base::Fail(ErrNothingThere);
  page_rec first;
  if (base::Error err = Redecode(doc.data.front(), &first)) {
    return base::Fail(base::Errorf("couldn't read Apple Music's catalog: %w", err));
  }

  std::string header_title;
  std::vector<std::string> header_artists;
  std::string header_date, header_cover;
  int count = 0;
  std::vector<lockup> candidates;
  for (const section_rec& section : first.data.sections) {
    for (const base::json::Value& item : section.items) {
      lockup l;
      // Redecode returns an error when the item doesn't fit, and the item is then passed over.
      if (Redecode(item, &l)) continue;
      const std::string& kind = section.itemKind;
      if (kind == "trackLockup") {
        if (!l.title.empty()) candidates.push_back(std::move(l));
      } else if (kind == "songDetailHeader") {
        // A song page's header settles the answer at once; anything gathered so far is discarded.
        return songList(l, ref);
      } else if (kind == "artistDetailHeader") {
        // The first header with a title wins, and the container header below shares this rule.
        if (!header_title.empty()) continue;
        header_title = Trimmed(l.title);
        if (!header_title.empty()) header_artists = {header_title};
      } else if (kind == "containerDetailHeaderLockup") {
        if (!header_title.empty()) continue;
        header_title = cleanAlbum(l.title);
        header_artists = linkTitles(l.subtitleLinks, "artist");
        header_date = dateOf(l.quaternaryTitle);
        if (!(ref.Kind == "playlist"))
          header_cover = Fetchable(coverTemplate(l.artwork.dictionary.url));
      } else if (kind == "artistFeaturedContentAndTracks") {
        for (lockup& track : l.tracks) candidates.push_back(std::move(track));
      } else if (kind == "containerDetailTracklistFooterLockup") {
        // Read into a separate variable, so a description that doesn't match leaves an earlier
        // count untouched.
        int n = 0;
        if (RE2::PartialMatch(l.description, SongCount(), &n)) count = n;
      }
    }
  }
  // Differs from the ErrNothingThere further down: here the page offered no tracks at all, whereas
  // there none of them had a title or was the song asked for.
  if (candidates.empty()) {
    return base::Fail(base::Errorf("%s has no songs Zorv can find", ref.Kind.Noun()));
  }
  album_context context{.storefront = ref.Storefront};
  if (!(ref.Kind == "playlist")) {
    context.album = header_title;
    context.date = header_date;
    context.cover = header_cover;
    context.artists = header_artists;
  }
  List list;
  for (const lockup& l : candidates) {
    Song s = song(l, context);
    // For an address that means one song, the other tracks of its album are dropped here.
    if (s.Title.empty() || (ref.One() && s.ID != ref.Song)) continue;
    list.Songs.push_back(std::move(s));
  }
  if (list.Songs.empty()) return base::Fail(ErrNothingThere);
  list.Title = header_title;
  list.Kind = ref.Kind;
  if (!(ref.Kind == "playlist")) list.Owner = Join(header_artists);
  if (ref.One()) {
    list.Kind = "song";
    list.Title = list.Songs.front().Title;
    list.Owner = Join(list.Songs.front().Artists);
  } else if (count > static_cast<int>(list.Songs.size())) {
    list.Total = count;
  }
  return list;
}

// "A, B & C" gives three names. The separators include their spaces, so "A&B" stays whole.
std::vector<std::string> splitArtists(std::string_view text) {
  std::vector<std::string> out;
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return out;
  for (const std::string& piece : SplitOn(trimmed, ", ")) {
    for (const std::string& name : SplitOn(piece, " & ")) {
      std::string t = Trimmed(name);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

// Trims first, since the suffixes are recognised only at the very end. They are case-sensitive and
// are tried in this order, so "X - EP - Single" loses both.
std::string cleanAlbum(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.ends_with(" - Single")) s.remove_suffix(9);
  if (s.ends_with(" - EP")) s.remove_suffix(5);
  return Trimmed(s);
}

// Splits only when there is exactly one middle dot: "Name - EP · 2020" gives "Name" and "2020".
// With none or several, the whole text is the album and the year is empty.
std::pair<std::string, std::string> albumYear(std::string_view text) {
  std::vector<std::string> parts = SplitOn(text, kMiddleDot);
  if (parts.size() == 2) return {cleanAlbum(parts[0]), yearOf(parts[1])};
  return {cleanAlbum(text), ""};
}

// Tries a written date, then an ISO date, then a bare year. "May 17, 2019" and "17 May 2019" both
// give "2019-05-17", and "Pop · 2019" gives "2019". An impossible date such as "February 30, 2020"
// matches none of them in the end and gives an empty string.
std::string dateOf(std::string_view text) {
  // The date patterns contain ordinary spaces, so the no-break kinds have to be replaced before
  // matching.
  std::string s = ReplaceAll(ReplaceAll(std::string(text), "\u202F", " "), "\u00A0", " ");
  s = Trimmed(s);
  if (s.empty()) return "";
  std::string month_name;
  int day = 0, year = 0;
  if (RE2::FullMatch(s, MonthDayYear(), &month_name, &day, &year) ||
      RE2::FullMatch(s, DayMonthYear(), &day, &month_name, &year)) {
    int month = MonthNumber(month_name);
    if (ValidDate(year, month, day)) return base::Sprintf("%04d-%02d-%02d", year, month, day);
  }
  if (RE2::PartialMatch(s, IsoDate())) return s.substr(0, 10);
  return yearOf(s);
}

// Looks at the text after the last middle dot, or at all of it if there is none. What remains must
// be a year and nothing else.
std::string yearOf(std::string_view text) {
  std::string s = Trimmed(ReplaceAll(std::string(text), "\u202F", " "));
  std::vector<std::string> parts = SplitOn(s, kMiddleDot);
  std::string year = Trimmed(parts.back());
  return RE2::FullMatch(year, Year()) ? year : "";
}

// "{w}x{h}bb.{f}" becomes "1400x1400bb.jpg"; an address without these placeholders passes through
// unchanged.
std::string coverTemplate(std::string_view address) {
  if (address.empty()) return "";
  return ReplaceAll(ReplaceAll(ReplaceAll(std::string(address), "{w}", "1400"), "{h}", "1400"),
                    "{f}", "jpg");
}

}  // namespace detail

}  // namespace zorv::applemusic
