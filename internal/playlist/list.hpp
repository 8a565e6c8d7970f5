// The shared records of playlists (Playlist, Entry, Request), the Lister contract with its
// ErrNotPlaylist, the ordered chain of listers and the store of recently listed playlists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cookies/cookies.hpp"
#include "meta/meta.hpp"

namespace zorv::spotify {
struct Session;
}

namespace zorv::playlist {

// How a list's entries become media when downloaded.
using Via = std::string;
inline constexpr std::string_view kViaSearch = "search";    // a music search finds each song
inline constexpr std::string_view kViaBrowser = "browser";  // the browser plays each entry's page

// One entry of a playlist.
struct Entry {
  std::string URL;           // what to download
  std::string Title;         // shown in the list
  double Duration = 0;       // seconds; 0 when the source doesn't tell
  std::string Group;         // heading the window groups the entry under ("Season 2")
  meta::Tags Tags;           // filled only by Playlist::Named
  meta::Label Meta;          // the tags known for the entry, carried into the download
  bool Waiting = false;      // upcoming or live: not downloadable yet
  bool Unavailable = false;  // listed but gone; never planned as a download
  std::string Language;      // the sound language to prefer
  std::string ID;            // the source's own id of the entry (a feed item's guid)

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("url", &Entry::URL), F("title", &Entry::Title, kOmitEmpty),
                           F("duration", &Entry::Duration, kOmitEmpty),
                           F("group", &Entry::Group, kOmitEmpty), F("tags", &Entry::Tags),
                           F("waiting", &Entry::Waiting, kOmitEmpty),
                           F("unavailable", &Entry::Unavailable, kOmitEmpty));
  }
};

// A playlist's entries, which JSON writes as [] when there are none: an empty list is a list.
struct EntryList : std::vector<Entry> {
  using std::vector<Entry>::vector;
  EntryList(std::vector<Entry> entries) : std::vector<Entry>(std::move(entries)) {}  // NOLINT
};

// The entries found at one address.
struct Playlist {
  std::string ID;     // the store's id; empty until put in a Store
  std::string Title;  // the list's name, also the naming field "playlist"
  std::string Site;   // "Spotify", the page's host, yt-dlp's extractor; empty for feeds
  std::string Page;   // the address the list stands for
  EntryList Entries;
  int64_t Current = -1;  // index of the entry that is the listed page itself; -1 when none
  playlist::Via Via;
  std::string Note;  // set when the source showed only part of the list
  bool NewestFirst = false;
  std::string Feed;  // the list's feed address, when known
  bool Podcast = false;
  bool Follow = false;
  std::map<std::string, std::string> Headers;  // the browser's, passed on to the downloads
  std::vector<cookies::Cookie> Cookies;        // the browser's, passed on to the downloads

  // A copy whose entries show as Tags what their labels know for their titles, as a file-name
  // template would see them, without the page and cover addresses.
  Playlist Named() const;

  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("id", &Playlist::ID), F("title", &Playlist::Title),
        F("site", &Playlist::Site, kOmitEmpty), F("page", &Playlist::Page),
        F("entries", &Playlist::Entries), F("current", &Playlist::Current),
        F("via", &Playlist::Via, kOmitEmpty), F("note", &Playlist::Note, kOmitEmpty),
        F("newestFirst", &Playlist::NewestFirst, kOmitEmpty),
        F("feed", &Playlist::Feed, kOmitEmpty), F("podcast", &Playlist::Podcast, kOmitEmpty),
        F("follow", &Playlist::Follow, kOmitEmpty));
  }
};

// What a lister is asked.
struct Request {
  std::string URL;
  std::string Title;  // the page's title as the browser saw it
  std::map<std::string, std::string> Headers;
  std::vector<cookies::Cookie> Cookies;
  std::string TMDB;  // a TMDB-style interface's address (with its query) the page used
  std::shared_ptr<const spotify::Session> Spotify;  // the browser's Spotify session, if any
  std::vector<std::string> Feeds;                   // feed addresses found on the page
  bool FeedsOnly = false;                           // only the feed lister may answer
  bool Follow = false;
  bool Fresh = false;  // don't answer from a cached listing
  int64_t Max = 0;     // most entries wanted from yt-dlp; 0: its default
};

// "not a playlist": the address is not one the lister can list. Callers test for it with Is.
inline const base::Error ErrNotPlaylist = base::New("not a playlist");

// Lists one kind of address.
class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<Playlist> List(const base::Context& ctx, const Request& request) const = 0;
  // Whether this lister reads feeds (the only kind asked for a FeedsOnly request).
  virtual bool ReadsFeeds() const { return false; }
};

// The listers in the order they are asked. The first whose answer is not ErrNotPlaylist decides.
class Listers : public Lister {
 public:
  Listers() = default;
  explicit Listers(std::vector<std::shared_ptr<const Lister>> listers)
      : listers_(std::move(listers)) {}

  base::Result<Playlist> List(const base::Context& ctx, const Request& request) const override;

 private:
  std::vector<std::shared_ptr<const Lister>> listers_;
};

// Playlists listed in the last hour, at most 20, by id. Safe for use from several tasks.
class Store {
 public:
  // now is the clock that ages the kept lists.
  explicit Store(std::function<base::Time()> now = base::Time::Now) : now_(std::move(now)) {}

  // Keeps the playlist under a new 12-hex-digit id and returns it with that id.
  Playlist Put(Playlist list);
  // The kept playlist with exactly this id; false when none (or it was forgotten).
  std::pair<Playlist, bool> Get(const std::string& id);

 private:
  struct kept {
    Playlist list;
    base::Time at;
  };
  void forget();  // under mu_

  base::Mutex mu_;
  std::vector<kept> lists_;
  std::function<base::Time()> now_;
};

// Kept lists and their age.
inline constexpr size_t kKeptLists = 20;
inline constexpr base::Duration kKeepFor = std::chrono::hours(1);

}  // namespace zorv::playlist

namespace zorv::base::json {
template <>
struct Codec<playlist::EntryList> {
  using List = std::vector<playlist::Entry>;
  static void Write(Writer& w, const playlist::EntryList& v) { Codec<List>::WriteItems(w, v); }
  static void Read(Source& s, playlist::EntryList* out, Reader& r) { Codec<List>::Read(s, out, r); }
  static bool IsEmpty(const playlist::EntryList& v) { return v.empty(); }
};
// Written as a list even when empty.
template <>
struct TsType<playlist::EntryList> {
  static std::string Of(TypeScript& ts) {
    return TsElement(TsType<playlist::Entry>::Of(ts)) + "[]";
  }
};
}  // namespace zorv::base::json
