// The web player's API: persisted queries replayed with the browser's session.
#include <optional>

#include "base/format.hpp"
#include "spotify/common.hpp"
#include "spotify/spotify.hpp"

namespace zorv::spotify {

namespace {

// Upper bound handed to doHTTP with each query: 16 << 20 is 16777216, or 16 MiB counted in bytes.
constexpr size_t kMaxAnswer = 16 << 20;
// Paging stops once the offset reaches this, whatever total the server claims: at most 100
// requests with pages of 100, or 200 with the library's pages of 50.
constexpr int kMostEntries = 10000;
// Serves both as the limit sent and as the measure of a short page, so the two uses must stay the
// same number.
constexpr int kPage = 100;
constexpr int kLibraryPage = 50;
// Read by webLiked when the library query can't be used or fails.
constexpr std::string_view kLikedPlaylist = "spotify:playlist:37i9dQZF1F5p3rmiWPIYgZ";

using base::json::F;
using detail::picture;

// The records of the API's answers, as far as they are read.
struct sources_rec {
  std::vector<picture> sources;
  // Pairs each key of the answer with the member it fills. The key must match the answer's
  // spelling, while the member may be named differently, as typeName is for "__typename".
  static constexpr auto JsonFields() {
    return std::make_tuple(F("sources", &sources_rec::sources));
  }
};

struct profile_rec {
  std::string name;
  static constexpr auto JsonFields() { return std::make_tuple(F("name", &profile_rec::name)); }
};

struct artist_item {
  profile_rec profile;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("profile", &artist_item::profile));
  }
};

struct artists_rec {
  std::vector<artist_item> items;
  static constexpr auto JsonFields() { return std::make_tuple(F("items", &artists_rec::items)); }
};

struct date_rec {
  std::string isoString;
  std::string precision;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("isoString", &date_rec::isoString),
                           F("precision", &date_rec::precision));
  }
};

struct album_of_track {
  std::string name;
  artists_rec artists;
  sources_rec coverArt;
  date_rec date;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &album_of_track::name), F("artists", &album_of_track::artists),
                           F("coverArt", &album_of_track::coverArt),
                           F("date", &album_of_track::date));
  }
};

struct millis_rec {
  // Zero also stands for "not given"; song() relies on that to choose between its two durations.
  double totalMilliseconds = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("totalMilliseconds", &millis_rec::totalMilliseconds));
  }
};

// Shared by playlist entries and library entries, which is why it has two duration fields: song()
// takes trackDuration and turns to duration when the first comes to zero.
struct track_rec {
  std::string typeName;
  std::string uri;
  std::string name;
  artists_rec artists;
  album_of_track albumOfTrack;
  int64_t discNumber = 0;
  int64_t trackNumber = 0;
  millis_rec trackDuration;
  millis_rec duration;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("__typename", &track_rec::typeName), F("uri", &track_rec::uri),
        F("name", &track_rec::name), F("artists", &track_rec::artists),
        F("albumOfTrack", &track_rec::albumOfTrack), F("discNumber", &track_rec::discNumber),
        F("trackNumber", &track_rec::trackNumber), F("trackDuration", &track_rec::trackDuration),
        F("duration", &track_rec::duration));
  }
};

struct owner_data {
  profile_rec data;
  static constexpr auto JsonFields() { return std::make_tuple(F("data", &owner_data::data)); }
};

struct images_rec {
  // A list of lists: each image has its own sources, and webPlaylist looks only at the first
  // image.
  std::vector<sources_rec> items;
  static constexpr auto JsonFields() { return std::make_tuple(F("items", &images_rec::items)); }
};

struct item_v2 {
  track_rec data;
  static constexpr auto JsonFields() { return std::make_tuple(F("data", &item_v2::data)); }
};

struct content_item {
  item_v2 itemV2;
  static constexpr auto JsonFields() { return std::make_tuple(F("itemV2", &content_item::itemV2)); }
};

struct content_rec {
  // Compared with the offset, so it has to count entries of every kind, not just the songs that
  // are kept.
  int64_t totalCount = 0;
  std::vector<content_item> items;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("totalCount", &content_rec::totalCount),
                           F("items", &content_rec::items));
  }
};

struct playlist_rec {
  std::string typeName;
  std::string name;
  owner_data ownerV2;
  images_rec images;
  content_rec content;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("__typename", &playlist_rec::typeName), F("name", &playlist_rec::name),
                           F("ownerV2", &playlist_rec::ownerV2), F("images", &playlist_rec::images),
                           F("content", &playlist_rec::content));
  }
};

struct playlist_data {
  // Optional so that an absent playlist can be told from an empty one; webPlaylist answers the
  // first with ErrNothingThere and the second with a list without songs.
  std::optional<playlist_rec> playlistV2;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("playlistV2", &playlist_data::playlistV2));
  }
};

// Has no album, cover or date of its own; webAlbum fills those in from the album around it.
struct album_track {
  std::string uri;
  std::string name;
  artists_rec artists;
  int64_t discNumber = 0;
  int64_t trackNumber = 0;
  millis_rec duration;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("uri", &album_track::uri), F("name", &album_track::name),
        F("artists", &album_track::artists), F("discNumber", &album_track::discNumber),
        F("trackNumber", &album_track::trackNumber), F("duration", &album_track::duration));
  }
};

struct album_item {
  album_track track;
  static constexpr auto JsonFields() { return std::make_tuple(F("track", &album_item::track)); }
};

struct album_tracks {
  int64_t totalCount = 0;
  std::vector<album_item> items;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("totalCount", &album_tracks::totalCount),
                           F("items", &album_tracks::items));
  }
};

struct album_rec {
  std::string typeName;
  std::string name;
  artists_rec artists;
  sources_rec coverArt;
  date_rec date;
  album_tracks tracksV2;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("__typename", &album_rec::typeName), F("name", &album_rec::name),
                           F("artists", &album_rec::artists), F("coverArt", &album_rec::coverArt),
                           F("date", &album_rec::date), F("tracksV2", &album_rec::tracksV2));
  }
};

struct album_data {
  std::optional<album_rec> albumUnion;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("albumUnion", &album_data::albumUnion));
  }
};

struct library_item {
  // The library puts the URI beside the data under "_uri"; webLibrary copies it into the track
  // when the track has none.
  std::string uri;
  track_rec data;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("_uri", &library_item::uri), F("data", &library_item::data));
  }
};

struct library_entry {
  library_item track;
  static constexpr auto JsonFields() { return std::make_tuple(F("track", &library_entry::track)); }
};

struct library_tracks {
  int64_t totalCount = 0;
  std::vector<library_entry> items;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("totalCount", &library_tracks::totalCount),
                           F("items", &library_tracks::items));
  }
};

struct library_rec {
  library_tracks tracks;
  static constexpr auto JsonFields() { return std::make_tuple(F("tracks", &library_rec::tracks)); }
};

struct me_rec {
  library_rec library;
  static constexpr auto JsonFields() { return std::make_tuple(F("library", &me_rec::library)); }
};

struct liked_data {
  // Absent when the answer names no user, which webLibrary reports as a session that isn't signed
  // in.
  std::optional<me_rec> me;
  static constexpr auto JsonFields() { return std::make_tuple(F("me", &liked_data::me)); }
};

struct error_rec {
  std::string message;
  static constexpr auto JsonFields() { return std::make_tuple(F("message", &error_rec::message)); }
};

struct answer_rec {
  // Kept as a generic value because its shape depends on the operation; queryData writes it out
  // again for the caller to parse into its own record.
  base::json::Value data;
  std::vector<error_rec> errors;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("data", &answer_rec::data), F("errors", &answer_rec::errors));
  }
};

// Artist names: each item's profile name, trimmed, empty ones dropped.
std::vector<std::string> names(const artists_rec& artists) {
  std::vector<std::string> out;
  for (const artist_item& a : artists.items) {
    std::string name = detail::trimmed(a.profile.name);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Cuts an ISO timestamp to the precision given: "2019-05-17T00:00:00Z" becomes "2019" for "YEAR"
// and "2019-05-17" for any other precision. Text shorter than ten characters gives an empty date,
// so substr never starts from a partial one.
std::string dateOf(const date_rec& date) {
  if (date.isoString.size() < 10) return "";
  return date.isoString.substr(0, date.precision == "YEAR" ? 4 : 10);
}

// Playlists can hold entries that aren't tracks. An entry without a type name fails here too;
// webLibrary has a wider test for that case.
bool isSong(const track_rec& t) { return t.typeName == "Track"; }

// Clamps before narrowing, so the cast can't wrap: -1 becomes 0 and 3000000000 becomes 2147483647
// where int has 32 bits.
int Int(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max()));
}

Song song(const track_rec& t) {
  Song s;
  s.ID = detail::afterLastColon(t.uri);
  s.Title = detail::trimmed(t.name);
  s.Artists = names(t.artists);
  s.Album = detail::trimmed(t.albumOfTrack.name);
  s.AlbumArtists = names(t.albumOfTrack.artists);
  s.Cover = detail::largest(t.albumOfTrack.coverArt.sources);
  s.Date = dateOf(t.albumOfTrack.date);
  s.Disc = Int(t.discNumber);
  s.Number = Int(t.trackNumber);
  s.Duration = detail::millis(t.trackDuration.totalMilliseconds);
  // Tested after conversion, so a missing trackDuration and one that converts to zero both lead to
  // the other field.
  if (s.Duration == base::Duration(0)) s.Duration = detail::millis(t.duration.totalMilliseconds);
  return s;
}

// The variables of one page: "uri" (when given), "offset", "limit" and any extra members.
std::string Variables(std::string_view uri, int offset, int limit, bool playlist_flags,
                      bool locale) {
  base::json::Writer w(false);
  w.BeginObject();
  // The library query concerns the signed-in user and names no URI, so webLibrary passes an empty
  // one and the key is left out.
  if (!uri.empty()) {
    w.Key("uri");
    w.String(uri);
  }
  if (locale) {
    w.Key("locale");
    w.String("");
  }
  w.Key("offset");
  w.Int(offset);
  w.Key("limit");
  w.Int(limit);
  // Sent with fetchPlaylist but not with fetchPlaylistContents; webPlaylist decides by the
  // operation it picked.
  if (playlist_flags) {
    w.Key("enableWatchFeedEntrypoint");
    w.Bool(false);
    w.Key("includeEpisodeContentRatingsV2");
    w.Bool(false);
  }
  w.EndObject();
  // For the library's third page the result is {"offset":100,"limit":50}, in the order the keys
  // were written.
  return w.Take();
}

}  // namespace

// Sends an operation by name and hash instead of query text. The hash comes from the session, so
// an operation the session has no hash for is refused before any request is made. On success only
// the "data" member is returned, serialised again as JSON.
base::Result<std::string> Client::queryData(const base::Context& ctx, const std::string& operation,
                                            const Session& session,
                                            const std::string& variables) const {
  auto hash = session.Hashes.find(operation);
  if (hash == session.Hashes.end() || hash->second.empty()) {
    return base::Fail(base::Errorf("%w: it never asked for %s", ErrSessionRefused, operation));
  }
  base::json::Writer body(false);
  body.BeginObject();
  body.Key("variables");
  // Inserted as it stands because it is already JSON; writing it as a string would quote the whole
  // object. The caller must therefore pass one complete JSON value.
  body.Raw(variables);
  body.Key("operationName");
  body.String(operation);
  body.Key("extensions");
  body.BeginObject();
  body.Key("persistedQuery");
  body.BeginObject();
  body.Key("version");
  body.Int(1);
  body.Key("sha256Hash");
  body.String(hash->second);
  body.EndObject();
  body.EndObject();
  body.EndObject();

  net::Request request;
  request.method = "POST";
  request.url = apiBase() + "/pathfinder/v2/query";
  request.body = body.Take();
  // Leaves a header out when the session has no value for it, rather than sending it blank.
  auto set = [&](const char* name, const std::string& value) {
    if (!value.empty()) request.headers.Set(name, value);
  };
  set("App-Platform", "WebPlayer");
  set("Content-Type", "application/json;charset=UTF-8");
  set("Accept", "application/json");
  set("Authorization", session.Token);
  set("Client-Token", session.ClientToken);
  set("Spotify-App-Version", session.AppVersion);
  set("User-Agent", session.UserAgent);

  base::Result<std::string> text = doHTTP(ctx, request, kMaxAnswer);
  if (!text) return base::Fail(text.error());
  answer_rec answer;
  if (base::Error err = base::json::Unmarshal(*text, &answer)) {
    return base::Fail(base::Errorf("couldn't read Spotify's answer: %w", err));
  }
  // One error rejects the whole answer, even if data came along with it. Wrapping
  // ErrSessionRefused lets Read recognise the case for liked songs; only the first message is
  // kept.
  if (!answer.errors.empty()) {
    return base::Fail(base::Errorf("%w: %s", ErrSessionRefused, answer.errors.front().message));
  }
  return base::json::Marshal(answer.data);
}

// Playlists and albums go through the session when it is usable and fall back to Embed. Liked
// songs have no such fallback and need the session. Any other kind goes straight to Embed.
base::Result<List> Client::Read(const base::Context& ctx, const Ref& ref,
                                const Session* session) const {
  // Usable must turn down a null session, since the pointer is dereferenced right after it, here
  // and in the collection branch.
  if ((ref.Kind == "playlist" || ref.Kind == "album") && Usable(session)) {
    base::Result<List> list = Web(ctx, ref, *session);
    if (list) {
      named(ctx, &*list);
      return list;
    }
    // Once the context is done, another request would be pointless, so the error from Web is
    // returned instead of going on to Embed.
    if (ctx.Done()) return list;
  } else if (ref.Kind == "collection") {
    if (!Usable(session)) return base::Fail(ErrLikedInBrowser);
    base::Result<List> list = Web(ctx, ref, *session);
    // Wraps both errors, so a caller can match ErrLikedInBrowser and still see why the session was
    // refused. Other failures, such as one from doHTTP, pass unchanged.
    if (!list && base::Is(list.error(), ErrSessionRefused)) {
      return base::Fail(base::Errorf("%w (%w)", ErrLikedInBrowser, list.error()));
    }
    return list;
  }
  // Also reached when Web failed for a playlist or album; that error is dropped and the caller
  // sees only what Embed gives.
  return Embed(ctx, ref);
}

base::Result<List> Client::Web(const base::Context& ctx, const Ref& ref,
                               const Session& session) const {
  if (ref.Kind == "album") return webAlbum(ctx, ref, session);
  // The URI is passed apart from the ref because webLiked fetches one playlist while labelling the
  // list as something else.
  if (ref.Kind == "playlist") return webPlaylist(ctx, ref.uri(), ref, session);
  if (ref.Kind == "collection") return webLiked(ctx, session);
  return base::Fail(base::Errorf("%s isn't read through the web player's API", ref.Kind.Noun()));
}

// Fills in a list that came back without a title. The list itself serves as the Ref for Embed, so
// its Ref part must be set before this call. A failure is ignored: the songs are already there,
// and the list just stays untitled.
void Client::named(const base::Context& ctx, List* list) const {
  if (!list->Title.empty()) return;
  base::Result<List> page = Embed(ctx, *list);
  if (!page) return;
  list->Title = page->Title;
  list->Owner = page->Owner;
  list->Cover = page->Cover;
}

base::Result<List> Client::webPlaylist(const base::Context& ctx, const std::string& uri,
                                       const Ref& ref, const Session& session) const {
  const std::string operation = detail::pick(session, {"fetchPlaylist", "fetchPlaylistContents"});
  if (operation.empty()) {
    return base::Fail(base::Errorf("%w: it never asked for a playlist", ErrSessionRefused));
  }
  List list;
  // Assigns only the Ref base of the list and leaves its other members alone.
  static_cast<Ref&>(list) = ref;
  // The offset advances in the body by whole pages. With 250 entries the requests start at 0, 100
  // and 200, and the third page, holding 50, ends the loop.
  for (int offset = 0; offset < kMostEntries;) {
    playlist_data data;
    if (base::Error err = query(
            ctx, operation, session,
            Variables(uri, offset, kPage, operation != "fetchPlaylistContents", false), &data)) {
      return base::Fail(err);
    }
    // A missing type name is accepted, but any type other than "Playlist" counts as nothing there.
    if (!data.playlistV2 ||
        !(data.playlistV2->typeName.empty() || data.playlistV2->typeName == "Playlist")) {
      return base::Fail(ErrNothingThere);
    }
    const playlist_rec& p = *data.playlistV2;
    // Title, owner and cover are taken once, from the first page; later pages only add songs.
    if (offset == 0) {
      list.Title = detail::trimmed(p.name);
      list.Owner = detail::trimmed(p.ownerV2.data.name);
      if (!p.images.items.empty()) list.Cover = detail::largest(p.images.items.front().sources);
    }
    for (const content_item& item : p.content.items) {
      if (isSong(item.itemV2.data)) list.Songs.push_back(song(item.itemV2.data));
    }
    // Measures entries received, not songs kept: a full page with three entries that aren't tracks
    // must still lead to the next page.
    if (p.content.items.size() < static_cast<size_t>(kPage)) break;
    offset += kPage;
    // Saves an empty request when the total is an exact multiple of the page: with 200 entries it
    // stops after the second page.
    if (offset >= p.content.totalCount) break;
  }
  // Matters only if the server sends pages longer than the limit asked for, since the loop itself
  // requests at most 10000 entries.
  if (list.Songs.size() > static_cast<size_t>(kMostEntries)) list.Songs.resize(kMostEntries);
  return list;
}

base::Result<List> Client::webAlbum(const base::Context& ctx, const Ref& ref,
                                    const Session& session) const {
  List list;
  // Declared outside the loop because they are read on the first page but copied into the songs of
  // every page.
  std::vector<std::string> album_artists;
  std::string date;
  for (int offset = 0; offset < kMostEntries;) {
    album_data data;
    if (base::Error err = query(ctx, "getAlbum", session,
                                Variables(ref.uri(), offset, kPage, false, true), &data)) {
      return base::Fail(err);
    }
    if (!data.albumUnion ||
        !(data.albumUnion->typeName.empty() || data.albumUnion->typeName == "Album")) {
      return base::Fail(ErrNothingThere);
    }
    const album_rec& a = *data.albumUnion;
    if (offset == 0) {
      static_cast<Ref&>(list) = ref;
      list.Title = detail::trimmed(a.name);
      album_artists = names(a.artists);
      list.Owner = detail::join(album_artists, ", ");
      list.Cover = detail::largest(a.coverArt.sources);
      date = dateOf(a.date);
    }
    // Every item becomes a song without the isSong test, as album tracks are read without a type
    // name.
    for (const album_item& item : a.tracksV2.items) {
      const album_track& t = item.track;
      Song s;
      s.ID = detail::afterLastColon(t.uri);
      s.Title = detail::trimmed(t.name);
      s.Artists = names(t.artists);
      s.Album = list.Title;
      s.AlbumArtists = album_artists;
      s.Cover = list.Cover;
      s.Date = date;
      s.Disc = Int(t.discNumber);
      s.Number = Int(t.trackNumber);
      s.Duration = detail::millis(t.duration.totalMilliseconds);
      list.Songs.push_back(std::move(s));
    }
    if (a.tracksV2.items.size() < static_cast<size_t>(kPage)) break;
    offset += kPage;
    if (offset >= a.tracksV2.totalCount) break;
  }
  return list;
}

base::Result<List> Client::webLiked(const base::Context& ctx, const Session& session) const {
  // Picking from a single name tests whether the session knows the operation at all.
  if (detail::pick(session, {"fetchLibraryTracks"}) == "fetchLibraryTracks") {
    base::Result<List> library = webLibrary(ctx, session);
    // Any failure other than a finished context is dropped here, and the playlist below gets its
    // turn.
    if (library || ctx.Done()) return library;
  }
  base::Result<List> list =
      webPlaylist(ctx, std::string(kLikedPlaylist), Ref{"collection", "tracks"}, session);
  if (!list) return list;
  // Replaces what the playlist calls itself, so both routes give the same title and no owner.
  list->Title = "Liked Songs";
  list->Owner.clear();
  return list;
}

base::Result<List> Client::webLibrary(const base::Context& ctx, const Session& session) const {
  List list;
  static_cast<Ref&>(list) = Ref{"collection", "tracks"};
  list.Title = "Liked Songs";
  for (int offset = 0; offset < kMostEntries;) {
    liked_data data;
    if (base::Error err = query(ctx, "fetchLibraryTracks", session,
                                Variables("", offset, kLibraryPage, false, false), &data)) {
      return base::Fail(err);
    }
    // Reported as a refused session so that, should the playlist route fail the same way, Read can
    // still point to the browser.
    if (!data.me) return base::Fail(base::Errorf("%w: it isn't signed in", ErrSessionRefused));
    const library_tracks& tracks = data.me->library.tracks;
    for (const library_entry& entry : tracks.items) {
      // A copy, because the answer is read through a const reference and the URI may need filling
      // in. That has to come first, as both the test below and song() read it.
      track_rec t = entry.track.data;
      if (t.uri.empty()) t.uri = entry.track.uri;
      // Accepts an untyped entry if its URI marks it as a track; an entry with a type other than
      // "Track" is skipped whatever its URI says.
      if (isSong(t) || (t.typeName.empty() && t.uri.starts_with("spotify:track:"))) {
        list.Songs.push_back(song(t));
      }
    }
    // Same paging as in webPlaylist, with pages of 50: 120 entries take requests at 0, 50 and 100,
    // the last returning 20.
    if (tracks.items.size() < static_cast<size_t>(kLibraryPage)) break;
    offset += kLibraryPage;
    if (offset >= tracks.totalCount) break;
  }
  return list;
}

}  // namespace zorv::spotify
