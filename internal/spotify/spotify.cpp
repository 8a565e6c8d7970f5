/*
 * Turns a Spotify address into a Ref and reads that item's public embed page into a List. Parse
 * tries the text as a URI, then as a web address, and yields a kind and an identifier. Embed
 * builds the page address from them, doHTTP fetches it and maps failures to the package's errors,
 * NextDataPattern cuts out the JSON the page carries, and ListOf turns the decoded entity into
 * songs. Just the compiled patterns outlive a call, so no call depends on an earlier one.
 */
#include "spotify/spotify.hpp"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "spotify/common.hpp"
#include "web/url.hpp"

namespace zorv::spotify {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kExchangeLimit = 20s;
// doHTTP cuts a longer page here instead of failing. If the cut falls before the data's closing
// tag, Embed finds no match and reports a changed page.
constexpr size_t kMaxEmbedPage = 4 << 20;
constexpr std::string_view kEmbedUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 "
    "Safari/537.36";

const RE2& URIPattern() {
  // Groups are kind, id and liked, in the same order as in PathPattern, so Parse can handle both
  // alike. The alternative that didn't match leaves its groups empty, which is how Parse tells
  // Liked Songs from an item.
  static const RE2 re(
      R"(^spotify:(?:(playlist|album|track|artist):([A-Za-z0-9]{22})|(collection:tracks|user:[^:]+:collection))$)");
  return re;
}

const RE2& PathPattern() {
  // The language prefix takes two letters and an optional two-letter region, so
  // /intl-pt-BR/artist/... matches and /intl-deu/... doesn't.
  static const RE2 re(
      R"(^/(?:intl-[a-z]{2}(?:-[A-Za-z]{2})?/)?(?:embed/)?(?:(playlist|album|track|artist)/([A-Za-z0-9]{22})|(collection/tracks))/?$)");
  return re;
}

const RE2& NextDataPattern() {
  // (?s) lets the dot cross line breaks, and the lazy (.*?) stops at the first closing tag; a
  // greedy match would run on to the page's last script.
  static const RE2 re(
      R"re((?s)<script id="__NEXT_DATA__" type="application/json">(.*?)</script>)re");
  return re;
}

// The embed page's data, down to the entity it shows.
struct identity_image {
  std::string url;
  double maxWidth = 0;
  double maxHeight = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("url", &identity_image::url), F("maxWidth", &identity_image::maxWidth),
                           F("maxHeight", &identity_image::maxHeight));
  }
};

struct named {
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("name", &named::name));
  }
};

struct cover_art {
  std::vector<detail::picture> sources;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("sources", &cover_art::sources));
  }
};

struct visual_identity {
  std::vector<identity_image> image;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("image", &visual_identity::image));
  }
};

struct release_date {
  std::string isoString;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("isoString", &release_date::isoString));
  }
};

struct track_entry {
  std::string uri;
  std::string title;
  std::string subtitle;
  double duration = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("uri", &track_entry::uri), F("title", &track_entry::title),
                           F("subtitle", &track_entry::subtitle),
                           F("duration", &track_entry::duration));
  }
};

struct entity {
  std::string name;
  std::string subtitle;
  std::vector<named> artists;
  cover_art coverArt;
  visual_identity visualIdentity;
  release_date releaseDate;
  double duration = 0;
  std::vector<track_entry> trackList;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("name", &entity::name), F("subtitle", &entity::subtitle),
                           F("artists", &entity::artists), F("coverArt", &entity::coverArt),
                           F("visualIdentity", &entity::visualIdentity),
                           F("releaseDate", &entity::releaseDate), F("duration", &entity::duration),
                           F("trackList", &entity::trackList));
  }
};

struct state_data {
  // Empty when the page holds null here, which Embed reports as ErrNothingThere instead of
  // returning a list without songs.
  std::optional<entity> entity_;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("entity", &state_data::entity_));
  }
};

struct page_state {
  state_data data;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("data", &page_state::data));
  }
};

struct page_props {
  page_state state;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("state", &page_props::state));
  }
};

struct props {
  page_props pageProps;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("pageProps", &props::pageProps));
  }
};

// Root of the decoded JSON. The wrapper types above open one level each, so the entity is reached
// as props.pageProps.state.data.entity.
struct next_data {
  props props_;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("props", &next_data::props_));
  }
};

List ListOf(const Ref& ref, const entity& e) {
  List list;
  // Assigns just the Ref part of the list, so Kind and ID come from the request and not from the
  // page.
  static_cast<Ref&>(list) = ref;
  list.Title = detail::trimmed(e.name);
  list.Owner = detail::trimmed(e.subtitle);
  list.Cover =
      detail::largest(e.coverArt.sources, [](const detail::picture& p) { return p.width; });
  if (list.Cover.empty()) {
    list.Cover =
        detail::largest(e.visualIdentity.image, [](const identity_image& p) { return p.maxWidth; });
  }
  // Keeps the day of a full timestamp: 2011-05-20T00:00:00Z gives 2011-05-20. Anything under ten
  // characters, such as 2020, gives an empty date.
  std::string date =
      e.releaseDate.isoString.size() >= 10 ? e.releaseDate.isoString.substr(0, 10) : "";

  if (ref.Kind == "track") {
    std::vector<std::string> artists;
    for (const named& a : e.artists) artists.push_back(a.name);
    list.Owner = detail::join(artists, ", ");
    Song song;
    song.ID = ref.ID;
    song.Title = list.Title;
    song.Artists = artists;
    song.Cover = list.Cover;
    song.Date = date;
    song.Duration = detail::millis(e.duration);
    list.Songs.push_back(std::move(song));
    return list;
  }
  if (ref.Kind == "artist") list.Owner = list.Title;
  int position = 0;
  for (const track_entry& t : e.trackList) {
    position++;
    Song song;
    song.ID = detail::afterLastColon(t.uri);
    song.Title = detail::trimmed(t.title);
    song.Artists = detail::splitArtists(t.subtitle);
    song.Duration = detail::millis(t.duration);
    // The rows carry no album data, so an album's songs take it from the entity. For the other
    // kinds these fields stay empty: there the title and cover belong to the playlist or artist,
    // not to an album.
    if (ref.Kind == "album") {
      song.Album = list.Title;
      song.AlbumArtists = detail::splitArtists(e.subtitle);
      song.Cover = list.Cover;
      song.Date = date;
      song.Number = position;
    }
    list.Songs.push_back(std::move(song));
  }
  // No total is read from the page, so a playlist with 100 rows or more is taken as cut short: 99
  // rows give false, 100 give true.
  list.Partial = ref.Kind == "playlist" && e.trackList.size() >= 100;
  return list;
}

}  // namespace

std::string Kind::Noun() const {
  if (value_ == "track") return "the song";
  if (value_ == "artist") return "the artist's top songs";
  if (value_ == "collection") return "your Liked Songs";
  return "the " + value_;
}

std::string Ref::URL() const {
  if (Kind == "collection") return std::string(kPublicOpen) + "/collection/tracks";
  return std::string(kPublicOpen) + "/" + Kind.String() + "/" + ID;
}

std::string Ref::uri() const { return "spotify:" + Kind.String() + ":" + ID; }

// On failure the Ref is empty and the flag false. All forms of Liked Songs end as the same Ref,
// collection with the ID tracks, so the user name in spotify:user:...:collection is dropped.
std::pair<Ref, bool> Parse(std::string_view address) {
  std::string text(base::TrimSpace(address));
  std::string kind, id, liked;
  if (RE2::FullMatch(text, URIPattern(), &kind, &id, &liked)) {
    if (!liked.empty()) return {Ref{"collection", "tracks"}, true};
    return {Ref{kind, id}, true};
  }
  auto url = web::Parse(text);
  if (!url || (url->Scheme != "http" && url->Scheme != "https")) return {Ref{}, false};
  // Hostname leaves out the port, so open.spotify.com:443 passes. The comparison is exact: a
  // subdomain or an upper-case letter fails.
  if (url->Hostname() != kOpenHost) return {Ref{}, false};
  if (!RE2::FullMatch(url->Path, PathPattern(), &kind, &id, &liked)) return {Ref{}, false};
  if (!liked.empty()) return {Ref{"collection", "tracks"}, true};
  return {Ref{kind, id}, true};
}

bool Usable(const Session* session) {
  return session != nullptr && !session->Token.empty() && !session->Hashes.empty();
}

std::vector<std::string> LikedQueries() {
  return {"fetchLibraryTracks", "fetchPlaylist", "fetchPlaylistContents"};
}

// Usable must be tested first: it rules out null before the session is dereferenced.
bool ReadsLiked(const Session* session) {
  return Usable(session) && !detail::pick(*session, LikedQueries()).empty();
}

namespace detail {

std::string fetchable(std::string_view address) {
  auto url = web::Parse(address);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) return "";
  return std::string(address);
}

std::string afterLastColon(const std::string& uri) {
  size_t colon = uri.rfind(':');
  return colon == std::string::npos ? uri : uri.substr(colon + 1);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string pick(const Session& session, const std::vector<std::string>& names) {
  auto has = [&](const std::string& name) {
    auto it = session.Hashes.find(name);
    return it != session.Hashes.end() && !it->second.empty();
  };
  for (const std::string& name : names) {
    if (has(name)) return name;
    // The alias ranks straight after its main name and before the next name in the list. The alias
    // itself is returned, since its hash is stored under it.
    if (name == "fetchPlaylist" && has("fetchPlaylistMetadata")) return "fetchPlaylistMetadata";
  }
  return "";
}

// A comma and a plain space don't split, so Earth, Wind & Fire stays one artist. Blank pieces are
// dropped, and an empty text gives an empty list.
std::vector<std::string> splitArtists(std::string_view text) {
  static constexpr std::string_view kSeparator = ",\u00A0";
  std::vector<std::string> out;
  while (true) {
    size_t at = text.find(kSeparator);
    std::string piece = detail::trimmed(text.substr(0, at));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + kSeparator.size());
  }
  return out;
}

base::Duration millis(double ms) {
  // Written as a negation so that NaN, which fails this comparison too, gives 0 and doesn't reach
  // the cast.
  if (!(ms > 0)) return base::Duration(0);
  // Ten thousand years in milliseconds keeps the nanoseconds within range.
  constexpr double kMost = 3.15e14;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMost)));
}

}  // namespace detail

std::string Client::openBase() const { return Open.empty() ? std::string(kPublicOpen) : Open; }
std::string Client::apiBase() const { return API.empty() ? std::string(kPublicAPI) : API; }

base::Result<std::string> Client::doHTTP(const base::Context& ctx, const net::Request& request,
                                         size_t max_body) const {
  std::shared_ptr<const net::Client> client = HTTP;
  if (!client) client = std::make_shared<net::Client>(net::Options{.timeout = kExchangeLimit});
  net::Response head;
  std::string body;
  base::Result<net::Response> answer = client->Stream(
      ctx, request,
      [&](const net::Response& r) {
        head = r;
        return r.status == 200;
      },
      [&](std::string_view data) {
        // body never exceeds max_body, so the subtraction can't wrap around. With a cap of 10 and
        // 8 bytes held, a chunk of 5 adds 2, and the false returned next tells Stream to stop.
        body.append(data.substr(0, max_body - body.size()));
        return body.size() < max_body;
      });
  if (!answer) return base::Fail(base::Errorf("couldn't reach Spotify: %w", answer.error()));
  if (head.status == 200) return body;
  std::string status =
      base::Sprintf("%d %s", head.status,
                    head.reason.empty() ? std::string(net::StatusText(head.status)) : head.reason);
  switch (head.status) {
    // These three become ErrSessionRefused even for a request that carried no session; Embed
    // translates that for its own page.
    case 400:
    case 401:
    case 403:
      return base::Fail(base::Errorf("%w (%s)", ErrSessionRefused, status));
    case 404:
      return base::Fail(ErrNothingThere);
    default:
      return base::Fail(base::Errorf("Spotify answered %s", status));
  }
}

base::Result<List> Client::Embed(const base::Context& ctx, const Ref& ref) const {
  net::Request request;
  request.url = openBase() + "/embed/" + ref.Kind.String() + "/" + ref.ID;
  request.headers.Set("User-Agent", std::string(kEmbedUserAgent));
  base::Result<std::string> page = doHTTP(ctx, request, kMaxEmbedPage);
  if (!page) {
    // No session was sent, so a refusal here is reported as an item that is missing or private.
    if (base::Is(page.error(), ErrSessionRefused)) return base::Fail(ErrNothingThere);
    return base::Fail(page.error());
  }
  // Points into *page without copying, so page must stay alive until Unmarshal is done.
  re2::StringPiece data;
  if (!RE2::PartialMatch(*page, NextDataPattern(), &data)) {
    return base::Fail(base::New("the Spotify page has changed: Zorv can't read it"));
  }
  next_data doc;
  if (base::Error err = base::json::Unmarshal(std::string_view(data.data(), data.size()), &doc))
    return base::Fail(err);
  const std::optional<entity>& e = doc.props_.pageProps.state.data.entity_;
  if (!e) return base::Fail(ErrNothingThere);
  return ListOf(ref, *e);
}

}  // namespace zorv::spotify
