/*
 * Turns what the Spotify and Apple Music clients read into a Playlist. Each List parses the
 * address, reads it through its client, chooses the title, note and shape by the kind of list
 * read, and copies each song into the common song record, from which entryOf builds the entry. An
 * address that doesn't parse gives ErrNotPlaylist, so a chain goes on to its next lister. Later
 * failures are returned as errors of their own, which end the chain.
 */
#include "playlist/music.hpp"

#include <chrono>

#include "base/format.hpp"
#include "base/trim.hpp"

namespace zorv::playlist {

namespace {

// A song of either service, as an entry is made from it.
struct song {
  std::string url;
  std::string title;
  std::vector<std::string> artists;
  std::string album;
  std::vector<std::string> album_artists;
  // Stays 0 when the service gives no number; Named then shows the list position from the label's
  // defaults, if entryOf set one.
  int number = 0;
  int disc = 0;
  std::string date;
  std::string cover;
  base::Duration duration{};
};

// What decides the shape of a list's entries.
struct shape {
  bool album = false;  // entries are titled with the song's title alone
  bool one = false;    // a single song or an artist's top songs: no album or track fall-backs
  std::string title;   // the list's title, the album fall-back
};

// The separator goes in once there is text before it: {"A", "B"} gives "A, B", one name stays bare
// and no names give an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Position counts from 0. The tags take what the service said about the song, while the defaults
// hold what the list itself can offer where a tag is empty.
Entry entryOf(const song& s, size_t position, const shape& list) {
  Entry entry;
  entry.URL = s.url;
  entry.Title = s.title;
  // In a playlist a song reads "Singer, Friend - Tune 229"; in an album, or with no artists known,
  // it is the bare title.
  if (!list.album && !s.artists.empty()) entry.Title = join(s.artists) + " - " + s.title;
  // A floating-point count keeps the fraction of a second: 215250 ms becomes 215.25.
  entry.Duration = std::chrono::duration<double>(s.duration).count();
  meta::Tags& tags = entry.Meta.Tags;
  tags.Title = s.title;
  tags.Artist = join(s.artists);
  tags.Album = s.album;
  tags.AlbumArtist = join(s.album_artists);
  tags.Track = s.number;
  tags.Disc = s.disc;
  tags.Date = s.date;
  tags.Cover = s.cover;
  tags.Page = entry.URL;
  // The song at index 229 of "Road Trip" gets the defaults album "Road Trip" and track 230. For a
  // single song or an artist's top songs, the list is no album and the position no track number,
  // so the defaults stay unset.
  if (!list.one) {
    entry.Meta.Defaults.Album = list.title;
    entry.Meta.Defaults.Track = static_cast<int64_t>(position) + 1;
  }
  return entry;
}

// "Owner - Title" of a one-song list, trimmed.
std::string songTitle(const std::string& owner, const std::string& title) {
  return std::string(base::TrimSpace(owner + " - " + title));
}

}  // namespace

base::Result<Playlist> Spotify::List(const base::Context& ctx, const Request& request) const {
  auto [ref, ok] = spotify::Parse(request.URL);
  if (!ok) return base::Fail(ErrNotPlaylist);
  const std::string noun = ref.Kind.Noun();
  base::Result<spotify::List> read = Client.Read(ctx, ref, request.Spotify.get());
  if (!read) {
    const base::Error& err = read.error();
    // These two are returned unwrapped, so their own message is what the caller sees, without the
    // "couldn't read" prefix.
    if (base::Is(err, spotify::ErrNothingThere) || base::Is(err, spotify::ErrLikedInBrowser)) {
      return base::Fail(err);
    }
    return base::Fail(base::Errorf("couldn't read %s from Spotify: %w", noun, err));
  }
  // A list without songs is an error here and not an empty playlist.
  if (read->Songs.empty()) {
    return base::Fail(base::Errorf("%s has no songs Zorv can find", noun));
  }

  Playlist list;
  list.Site = "Spotify";
  list.Via = std::string(kViaSearch);
  list.Current = -1;
  list.Page = ref.URL();
  list.Title = read->Title;
  if (read->Kind == "track") list.Title = songTitle(read->Owner, read->Title);
  if (read->Kind == "artist") list.Title = read->Title + " - Top songs";
  if (read->Partial) {
    list.Note = base::Sprintf(
        "Spotify shows %d of its songs to Zorv on its own. For all of them, open the playlist in "
        "your browser and use the Zorv button on the page.",
        read->Songs.size());
  }
  // The shape gets the title as read. It differs from list.Title just for a track or an artist,
  // and there entryOf sets no defaults from it.
  const shape s{.album = read->Kind == "album",
                .one = read->Kind == "track" || read->Kind == "artist",
                .title = read->Title};
  list.Entries.reserve(read->Songs.size());
  for (size_t i = 0; i < read->Songs.size(); i++) {
    const spotify::Song& from = read->Songs[i];
    // The song's address is built from its id, since an entry must point to the song's own page
    // and not to the list.
    list.Entries.push_back(entryOf(song{.url = spotify::Ref{"track", from.ID}.URL(),
                                        .title = from.Title,
                                        .artists = from.Artists,
                                        .album = from.Album,
                                        .album_artists = from.AlbumArtists,
                                        .number = from.Number,
                                        .disc = from.Disc,
                                        .date = from.Date,
                                        .cover = from.Cover,
                                        .duration = from.Duration},
                                   i, s));
  }
  return list;
}

base::Result<Playlist> AppleMusic::List(const base::Context& ctx, const Request& request) const {
  auto [ref, ok] = applemusic::Parse(request.URL);
  if (!ok) return base::Fail(ErrNotPlaylist);
  // The noun follows the address, while the title and shape below follow the kind that was read.
  // They can differ: an album address that names one song reads back as a song, but a failure
  // still speaks of the album.
  const std::string noun = ref.Kind.Noun();
  base::Result<applemusic::List> read = Client.Read(ctx, ref);
  if (!read) {
    if (base::Is(read.error(), applemusic::ErrNothingThere)) return base::Fail(read.error());
    return base::Fail(base::Errorf("couldn't read %s from Apple Music: %w", noun, read.error()));
  }
  if (read->Songs.empty()) {
    return base::Fail(base::Errorf("%s has no songs Zorv can find", noun));
  }

  Playlist list;
  list.Site = "Apple Music";
  list.Via = std::string(kViaSearch);
  list.Current = -1;
  list.Page = ref.URL();
  list.Title = read->Title;
  if (read->Kind == "song") list.Title = songTitle(read->Owner, read->Title);
  if (read->Kind == "artist") list.Title = read->Title + " - Top songs";
  // The size is cast so that both sides are signed. With 20 songs read of 25 the note is set; with
  // 25 of 25, or a total of 0, it stays empty.
  if (static_cast<int64_t>(read->Songs.size()) < read->Total) {
    list.Note = base::Sprintf("Apple Music shows %d of its %d songs on this page.",
                              read->Songs.size(), read->Total);
  }
  const shape s{.album = read->Kind == "album",
                .one = read->Kind == "song" || read->Kind == "artist",
                .title = read->Title};
  list.Entries.reserve(read->Songs.size());
  for (size_t i = 0; i < read->Songs.size(); i++) {
    const applemusic::Song& from = read->Songs[i];
    list.Entries.push_back(entryOf(song{.url = from.URL,
                                        .title = from.Title,
                                        .artists = from.Artists,
                                        .album = from.Album,
                                        .album_artists = from.AlbumArtists,
                                        .number = from.Number,
                                        .disc = from.Disc,
                                        .date = from.Date,
                                        .cover = from.Cover,
                                        .duration = from.Duration},
                                   i, s));
  }
  return list;
}

}  // namespace zorv::playlist
