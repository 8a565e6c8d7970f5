// A loopback server that answers like four catalogue services, for the song finder, the tags
// tool and the dev bridge: Deezer's API (under /deezer), Apple's catalogue search
// (/itunes/search), MusicBrainz's recording search (under /musicbrainz) and the Cover Art Archive
// (under /coverart), with images of its own (under /img). The test fills a song table; answers
// come in each service's documented shapes, fields the program ignores included. Faults are
// scripted per service, and every request is logged with the test clock's time.
//
//   catalogues::Clock clock;
//   catalogues::Server fake(&clock);
//   fake.Add({.title = "Song", .artist = "Band", .deezer_id = 7, .deezer_album = 70});
//   finder.Deezer = fake.DeezerBase();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "testserver/testserver.hpp"

namespace zorv::catalogues {

// A clock for tests. Waits end when the clock reaches their time; by default the clock moves
// forward on its own to the earliest waiter's time, so spaced requests take no real time. With
// auto-advance off, waits end only through Advance (or their context).
class Clock {
 public:
  Clock();
  base::Time Now() const;
  // How far the clock has moved since it was made.
  base::Duration Elapsed() const;
  void Advance(base::Duration d);
  void SetAutoAdvance(bool on);
  // Waits until the clock reaches t; the context's error when it ends first.
  base::Error WaitUntil(const base::Context& ctx, base::Time t);
  // Waits in real time until n waits are pending; false after the timeout.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::Time start_;
  base::Time now_;
  bool auto_ = true;
  std::multiset<base::Time> pending_;
};

// A MusicBrainz credit.
struct Credit {
  std::string name;
  std::string join;
};

// A MusicBrainz release of a recording.
struct Release {
  std::string id;
  std::string title;
  std::string status = "Official";
  std::string date;
  std::string group;  // the release group's id
  std::string primary_type = "Album";
  std::vector<std::string> secondary_types;
  std::vector<Credit> credit;
  int64_t position = 1;  // of the first medium
  std::string number;    // the track's number on it; empty: no media listed
};

// A song as the catalogues know it. A song is in a catalogue when it has an id there.
struct Song {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  int64_t length_ms = 0;
  int64_t track = 0;
  int64_t disc = 0;
  std::string date;   // as the catalogues write it
  std::string genre;  // Deezer's genre name, and Apple's
  // Deezer.
  int64_t deezer_id = 0;
  int64_t deezer_album = 0;
  std::string md5_image;                                          // the album's picture hash
  std::string cover_xl;                                           // the album's large cover
  std::vector<std::pair<std::string, std::string>> contributors;  // name, role
  std::string album_date;  // the album's release date; the track's is date
  // Apple.
  bool apple = false;
  int64_t disc_count = 1;
  std::string artwork;  // artworkUrl100
  // MusicBrainz.
  std::string mbid;
  std::vector<Credit> credit;  // empty: the artist alone
  std::string first_release;
  std::vector<Release> releases;
};

// The front image of a Cover Art Archive entry.
struct Cover {
  std::string image;
  std::map<std::string, std::string> thumbnails;  // "250", "500", "1200", "large", "small"
};

enum class Service { kDeezer, kApple, kMusicBrainz, kCoverArt, kImage };
std::string_view Name(Service s);

// A scripted misbehaviour of a service, for its next `times` answers (-1: every answer).
struct Fault {
  int times = 1;
  int status = 0;              // answer with this status
  int deezer_code = 0;         // a Deezer error object under 200
  std::string deezer_message;  // its message
  bool huge = false;           // a 200 answer whose JSON runs past 2 MiB
  std::chrono::milliseconds delay{0};
  // The answer waits until a request to this service has arrived (at most 10 s).
  std::optional<Service> hold_for;
};

struct Logged {
  Service service;
  std::string path;   // without the service's prefix
  std::string query;  // as sent
  std::string user_agent;
  std::string accept;
  std::string range;
  base::Duration at{0};  // the test clock's time since it was made
  uint64_t arrived = 0;  // order of events: arrivals and answers share one count
  uint64_t answered = 0;
};

class Server {
 public:
  explicit Server(const Clock* clock = nullptr);
  ~Server();

  // Base addresses as the Finder takes them.
  std::string DeezerBase() const;
  std::string ITunesAddress() const;
  std::string MusicBrainzBase() const;
  std::string CoverArtBase() const;

  void Add(Song song);
  // The front cover of "release/<id>" or "release-group/<id>"; without one such a key is 404.
  void SetCover(const std::string& key, Cover cover);
  // Serves the bytes at /img/<name> (with ranges) and returns the address.
  std::string Image(const std::string& name, std::string bytes);
  void Script(Service s, Fault f);

  std::vector<Logged> Log() const;
  std::vector<Logged> Log(Service s) const;
  // Forgets the request log (the loopback server's too).
  void ClearLog();

 private:
  struct State;
  std::shared_ptr<State> state_;
  testserver::Server http_;
};

}  // namespace zorv::catalogues
