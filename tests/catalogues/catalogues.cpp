/*
 * Answers HTTP requests as several music catalogues would, from a song table that a test fills, on
 * a clock that the test controls. Every route leads to one handler, which logs the request, takes
 * the next scripted fault for that service and then either acts out the fault or builds JSON from
 * the table. Songs, covers, faults and the log sit in one shared state under one mutex, and the
 * route handlers share its ownership. The clock has a mutex of its own, which the handler takes
 * briefly while holding the state's. Track, album and cover routes appear as songs and covers are
 * added, so a test adds them before it asks for them.
 */
#include "catalogues/catalogues.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/format.hpp"
#include "base/json.hpp"
#include "web/query.hpp"

namespace zorv::catalogues {

// now_ is copied from start_, which works because start_ is declared first in the class and so is
// initialized first.
Clock::Clock() : start_(base::Time::FromUnix(1700000000)), now_(start_) {}

base::Time Clock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

// start_ doesn't change after construction, so it is read without the lock. Now() takes the mutex
// itself, so calling this with mu_ held would deadlock.
base::Duration Clock::Elapsed() const { return Now() - start_; }

void Clock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_ + d;
  // Waiters for different times and WaitForWaiters share this condition variable, so all of them
  // are woken and each tests its own condition.
  cv_.notify_all();
}

void Clock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_ = on;
  // A waiter already asleep has to look at auto_ again, or turning auto-advance on would leave it
  // sleeping.
  cv_.notify_all();
}

// Each waiter puts its time in pending_, and with auto-advance on the earliest one moves the
// clock. With waits for 5 s and 8 s, the first sets the clock to 5 s, leaves and wakes the second,
// which is now the earliest and sets it to 8 s. A time already reached returns at once with no
// error, even when the context has ended.
base::Error Clock::WaitUntil(const base::Context& ctx, base::Time t) {
  // Registered before the lock is taken: the callback runs at once when the context has ended.
  base::Registration woken = ctx.OnDone([this] {
    // Holding the mutex keeps this wake-up from falling between a waiter's test of its condition
    // and its going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The iterator is kept so that exactly this entry is erased later: several waits may be pending
  // for the same time, and erasing by value would drop them all.
  auto mine = pending_.insert(t);
  // A new entry may be the one WaitForWaiters is counting towards.
  cv_.notify_all();
  while (now_ < t && !ctx.Done()) {
    if (auto_ && *pending_.begin() == t) {
      // The loop runs only while now_ is before t, so this moves the clock forward and never back.
      now_ = t;
      break;
    }
    cv_.wait(lock);
  }
  pending_.erase(mine);
  // Another entry may be the earliest now, and its waiter has to wake to move the clock in turn.
  // Waiters for the time just reached are let go too.
  cv_.notify_all();
  // Read while the lock is still held. Reaching the time wins over a context that ended meanwhile.
  bool reached = !(now_ < t);
  lock.unlock();
  return reached ? base::Error() : ctx.Err();
}

// With auto-advance on, a wait that is the earliest enters and leaves pending_ under one hold of
// the mutex, so it isn't seen here. Counting such waits needs auto-advance off.
bool Clock::WaitForWaiters(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pending_.size() >= n; });
}

std::string_view Name(Service s) {
  switch (s) {
    case Service::kDeezer:
      return "deezer";
    case Service::kApple:
      return "apple";
    case Service::kMusicBrainz:
      return "musicbrainz";
    case Service::kCoverArt:
      return "coverart";
    case Service::kImage:
      return "image";
  }
  return "";
}

namespace {

// These must agree with the paths given to Serve, because the handler cuts the prefix off by its
// length: "/itunes/search" becomes "/search".
std::string prefixOf(Service s) {
  switch (s) {
    case Service::kDeezer:
      return "/deezer";
    case Service::kApple:
      return "/itunes";
    case Service::kMusicBrainz:
      return "/musicbrainz";
    case Service::kCoverArt:
      return "/coverart";
    case Service::kImage:
      return "/img";
  }
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // the bytes of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Every word of the query stands in the text, letter case aside.
bool matches(std::string_view query, std::string_view text) {
  std::string t = lower(text);
  std::string q = lower(query);
  // Words are found as parts of the text, so "art" matches "Party", and an empty query matches
  // everything. In "ab  cd" the second space gives an empty word at index 3, which is skipped, and
  // "cd" is taken from index 4.
  size_t i = 0;
  while (i < q.size()) {
    size_t end = q.find(' ', i);
    if (end == std::string::npos) end = q.size();
    if (end > i && t.find(q.substr(i, end - i)) == std::string::npos) return false;
    i = end + 1;
  }
  return true;
}

using W = base::json::Writer;

void str(W& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}
void num(W& w, std::string_view key, int64_t value) {
  w.Key(key);
  w.Int(value);
}

// Begins with a key, so the caller must have an object open. All the artists get the same id, so a
// reader can tell them apart by name alone.
void credits(W& w, const std::vector<Credit>& list) {
  w.Key("artist-credit");
  w.BeginArray();
  for (const Credit& c : list) {
    w.BeginObject();
    str(w, "name", c.name);
    str(w, "joinphrase", c.join);
    w.Key("artist");
    w.BeginObject();
    str(w, "id", "00000000-0000-0000-0000-000000000000");
    str(w, "name", c.name);
    str(w, "sort-name", c.name);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
}

std::vector<Credit> creditOf(const Song& s) {
  if (!s.credit.empty()) return s.credit;
  return {{s.artist, ""}};
}

// The phrase of a Lucene field ("recording:\"a \\\" b\""), unescaped; empty when absent.
std::string phrase(std::string_view query, std::string_view field) {
  // The colon and opening quote are part of the key, so a field without a quoted phrase counts as
  // absent.
  std::string key = std::string(field) + ":\"";
  size_t at = query.find(key);
  if (at == std::string_view::npos) return "";
  std::string out;
  for (size_t i = at + key.size(); i < query.size(); i++) {
    // The character after a backslash is taken as it is, so an escaped quote doesn't end the
    // phrase. A backslash at the very end has nothing to escape and is kept, and an unclosed
    // phrase runs to the end of the query.
    if (query[i] == '\\' && i + 1 < query.size()) {
      out += query[++i];
    } else if (query[i] == '"') {
      break;
    } else {
      out += query[i];
    }
  }
  return out;
}

}  // namespace

// The mutex guards everything here but the clock pointer, which is set once at construction. The
// functions that build answers read songs without locking, so they must be called with mu held, as
// handle does.
struct Server::State {
  const Clock* clock = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Song> songs;
  std::map<std::string, Cover> covers;
  std::map<Service, std::vector<Fault>> faults;
  std::vector<Logged> log;
  std::map<Service, int> arrivals;
  uint64_t events = 0;

  base::Duration now() const { return clock ? clock->Elapsed() : base::Duration(0); }

  testserver::Reply handle(Service s, const testserver::Request& r);
  std::string deezerSearch(const std::string& query);
  std::string deezerTrack(const Song& song);
  std::string deezerAlbum(const Song& song);
  std::string apple(const std::string& query);
  std::string musicBrainz(const std::string& query);
  std::string coverList(const Cover& c, const std::string& key);
};

// Works under the lock twice: first to log the request and pick a fault, then to build the answer.
// Between the two the lock is free, so a delayed answer doesn't hold up other requests.
testserver::Reply Server::State::handle(Service s, const testserver::Request& r) {
  Fault fault;
  size_t entry;
  {
    std::unique_lock lock(mu);
    // The values are given by position and must follow the order of Logged's fields. The last one,
    // answered, stays 0 until the answer is ready.
    Logged l{s,
             r.path.substr(prefixOf(s).size()),
             r.query,
             r.Header("User-Agent"),
             r.Header("Accept"),
             r.Header("Range"),
             now(),
             ++events,
             0};
    // An index and not a pointer, since the log may grow and move its entries while the lock is
    // free.
    entry = log.size();
    log.push_back(std::move(l));
    arrivals[s]++;
    // Wakes answers that a hold_for fault keeps waiting for this service.
    cv.notify_all();
    auto& queue = faults[s];
    if (!queue.empty()) {
      fault = queue.front();
      // The fault was copied above, so its entry can go. One with times 2 serves two requests and
      // is then erased; one with times -1 is never counted down and stays at the front, ahead of
      // any scripted later.
      if (queue.front().times > 0 && --queue.front().times == 0) queue.erase(queue.begin());
    }
    if (fault.hold_for) {
      Service other = *fault.hold_for;
      // Waiting frees the mutex, which lets the other request in to be counted. Arrivals count
      // from the last ClearLog, so an earlier request ends the wait at once. After the timeout the
      // answer goes ahead anyway.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals[other] > 0; });
    }
  }
  if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);

  testserver::Reply reply;
  reply.content_type = "application/json; charset=utf-8";
  std::string path = r.path.substr(prefixOf(s).size());
  {
    std::lock_guard lock(mu);
    // One kind of answer is chosen in this order: status, Deezer error, oversized body, then the
    // real one. Delay and hold_for have already taken effect and combine with any of them.
    if (fault.status != 0) {
      reply.status = fault.status;
      reply.body = "{\"error\":\"scripted\"}";
    } else if (fault.deezer_code != 0) {
      W w(false);
      w.BeginObject();
      w.Key("error");
      w.BeginObject();
      str(w, "type", "Exception");
      str(w, "message", fault.deezer_message);
      num(w, "code", fault.deezer_code);
      w.EndObject();
      w.EndObject();
      reply.body = w.Take();
    } else if (fault.huge) {
      // The padding alone is 2,097,168 bytes, 16 more than 2 MiB, so the body is over that size
      // whatever surrounds it.
      reply.body = "{\"data\":[],\"pad\":\"" + std::string((2 << 20) + 16, 'x') + "\"}";
    } else if (s == Service::kDeezer && path == "/search") {
      reply.body = deezerSearch(web::QueryValue(r.query, "q"));
    } else if (s == Service::kDeezer) {
      // The loop doesn't stop at a match, so when two songs share an album number, the one added
      // last describes the album.
      for (const Song& song : songs) {
        if (path == "/track/" + std::to_string(song.deezer_id)) reply.body = deezerTrack(song);
        if (path == "/album/" + std::to_string(song.deezer_album)) reply.body = deezerAlbum(song);
      }
      if (reply.body.empty()) {
        reply.body = R"({"error":{"type":"DataException","message":"no data","code":800}})";
      }
    } else if (s == Service::kApple) {
      reply.body = apple(web::QueryValue(r.query, "term"));
    } else if (s == Service::kMusicBrainz) {
      reply.body = musicBrainz(web::QueryValue(r.query, "query"));
    } else if (s == Service::kCoverArt) {
      // Without its leading slash the path has the form of SetCover's keys, such as "release/abc".
      std::string key = path.substr(1);
      if (auto it = covers.find(key); it != covers.end()) {
        reply.body = coverList(it->second, key);
      } else {
        reply.status = 404;
        reply.content_type = "text/plain";
        reply.body = "No cover art found for " + key + "\n";
      }
    }
    // Arrivals and answers draw on the same counter, so overlap shows in the numbers: two requests
    // that arrive as 1 and 2 and are answered as 3 and 4 were open together.
    if (entry < log.size()) log[entry].answered = ++events;
  }
  return reply;
}

std::string Server::State::deezerSearch(const std::string& query) {
  W w(false);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  int n = 0;
  for (const Song& s : songs) {
    // Songs without a Deezer id are left out, and the list stops at ten.
    if (s.deezer_id == 0 || !matches(query, s.title + " " + s.artist) || n == 10) continue;
    n++;
    w.BeginObject();
    num(w, "id", s.deezer_id);
    w.Key("readable");
    w.Bool(true);
    str(w, "title", s.title);
    str(w, "title_short", s.title);
    str(w, "link", "https://www.deezer.com/track/" + std::to_string(s.deezer_id));
    // Whole seconds, rounded down: 215,999 ms gives 215.
    num(w, "duration", s.length_ms / 1000);
    num(w, "rank", 500000);
    w.Key("explicit_lyrics");
    w.Bool(false);
    str(w, "md5_image", s.md5_image);
    str(w, "type", "track");
    w.Key("artist");
    w.BeginObject();
    num(w, "id", 1);
    str(w, "name", s.artist);
    str(w, "type", "artist");
    w.EndObject();
    w.Key("album");
    w.BeginObject();
    num(w, "id", s.deezer_album);
    str(w, "title", s.album);
    str(w, "cover_xl", s.cover_xl);
    str(w, "md5_image", s.md5_image);
    str(w, "type", "album");
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  // Counts the songs listed above, so it is at most 10 even when more match.
  num(w, "total", n);
  w.EndObject();
  return w.Take();
}

std::string Server::State::deezerTrack(const Song& s) {
  W w(false);
  w.BeginObject();
  num(w, "id", s.deezer_id);
  str(w, "title", s.title);
  num(w, "duration", s.length_ms / 1000);
  num(w, "track_position", s.track);
  // A disc left at 0 in the song table is reported as disc 1.
  num(w, "disk_number", s.disc == 0 ? 1 : s.disc);
  str(w, "release_date", s.date);
  w.Key("contributors");
  w.BeginArray();
  for (const auto& [name, role] : s.contributors) {
    w.BeginObject();
    num(w, "id", 1);
    str(w, "name", name);
    str(w, "type", "artist");
    str(w, "role", role);
    w.EndObject();
  }
  w.EndArray();
  w.Key("artist");
  w.BeginObject();
  str(w, "name", s.artist);
  w.EndObject();
  w.Key("album");
  w.BeginObject();
  num(w, "id", s.deezer_album);
  str(w, "title", s.album);
  str(w, "release_date", s.album_date);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string Server::State::deezerAlbum(const Song& s) {
  W w(false);
  w.BeginObject();
  num(w, "id", s.deezer_album);
  str(w, "title", s.album);
  str(w, "release_date", s.album_date);
  w.Key("genres");
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  // Without a genre the list is still written, but empty.
  if (!s.genre.empty()) {
    w.BeginObject();
    num(w, "id", 116);
    str(w, "name", s.genre);
    str(w, "type", "genre");
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.Key("artist");
  w.BeginObject();
  num(w, "id", 1);
  str(w, "name", s.album_artist.empty() ? s.artist : s.album_artist);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string Server::State::apple(const std::string& query) {
  W w(false);
  w.BeginObject();
  // Hits are collected first because their count is written before them. The pointers into songs
  // stay valid because handle holds the mutex until the answer is built.
  std::vector<const Song*> hits;
  for (const Song& s : songs) {
    if (s.apple && matches(query, s.title + " " + s.artist) && hits.size() < 10) hits.push_back(&s);
  }
  num(w, "resultCount", static_cast<int64_t>(hits.size()));
  w.Key("results");
  w.BeginArray();
  for (const Song* s : hits) {
    w.BeginObject();
    str(w, "wrapperType", "track");
    str(w, "kind", "song");
    str(w, "artistName", s->artist);
    str(w, "collectionName", s->album);
    if (!s->album_artist.empty()) str(w, "collectionArtistName", s->album_artist);
    str(w, "trackName", s->title);
    // An empty artwork or album artist leaves its key out altogether, so a client meets a missing
    // field and not an empty string.
    if (!s->artwork.empty()) str(w, "artworkUrl100", s->artwork);
    str(w, "releaseDate", s->date);
    num(w, "discCount", s->disc_count);
    num(w, "discNumber", s->disc == 0 ? 1 : s->disc);
    num(w, "trackNumber", s->track);
    num(w, "trackTimeMillis", s->length_ms);
    str(w, "country", "USA");
    str(w, "primaryGenreName", s->genre);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Understands two kinds of query: one with a quoted recording field, where title and artist are
// matched separately, and plain words, matched against title and credit together.
std::string Server::State::musicBrainz(const std::string& query) {
  std::string recording = phrase(query, "recording");
  std::string artist = phrase(query, "artist");
  int64_t from = -1, to = -1;
  if (size_t at = query.find("dur:["); at != std::string::npos) {
    std::sscanf(query.c_str() + at, "dur:[%ld TO %ld]", &from, &to);
  }
  // Tested apart from the phrase, which is empty both for a missing field and for an empty one.
  // With a recording but no artist field, the empty artist phrase matches every credit.
  bool fielded = query.find("recording:\"") != std::string::npos;
  W w(false);
  w.BeginObject();
  str(w, "created", "2026-12-15T12:00:00.000Z");
  std::vector<const Song*> hits;
  for (const Song& s : songs) {
    if (s.mbid.empty() || hits.size() == 10) continue;
    std::string credit;
    // Joins the credit as it reads: "A" with " & ", then "B", gives "A & B".
    for (const Credit& c : creditOf(s)) credit += c.name + c.join;
    bool ok = fielded ? matches(recording, s.title) && matches(artist, credit)
                      : matches(query, s.title + " " + credit);
    // A from of -1 means that no range was given. For dur:[200000 TO 210000], a song of 205,000 ms
    // stays and one of 211,000 ms is dropped; both ends are included.
    if (from >= 0 && (s.length_ms < from || s.length_ms > to)) ok = false;
    if (ok) hits.push_back(&s);
  }
  num(w, "count", static_cast<int64_t>(hits.size()));
  num(w, "offset", 0);
  w.Key("recordings");
  w.BeginArray();
  for (const Song* s : hits) {
    w.BeginObject();
    str(w, "id", s->mbid);
    num(w, "score", 100);
    str(w, "title", s->title);
    if (s->length_ms > 0) num(w, "length", s->length_ms);
    w.Key("video");
    w.Null();
    credits(w, creditOf(*s));
    if (!s->first_release.empty()) str(w, "first-release-date", s->first_release);
    w.Key("releases");
    w.BeginArray();
    for (const Release& r : s->releases) {
      w.BeginObject();
      str(w, "id", r.id);
      str(w, "status-id", "4e304316-386d-3409-af2e-78857eec5cfe");
      num(w, "count", 1);
      str(w, "title", r.title);
      str(w, "status", r.status);
      // A release without a credit of its own has none written; the recording's credit isn't
      // repeated.
      if (!r.credit.empty()) credits(w, r.credit);
      w.Key("release-group");
      w.BeginObject();
      str(w, "id", r.group);
      str(w, "type-id", "f529b476-6e62-324f-b0aa-1f3e33d313fc");
      str(w, "primary-type", r.primary_type);
      str(w, "title", r.title);
      if (!r.secondary_types.empty()) {
        w.Key("secondary-types");
        w.BeginArray();
        for (const std::string& t : r.secondary_types) w.String(t);
        w.EndArray();
      }
      w.EndObject();
      if (!r.date.empty()) str(w, "date", r.date);
      str(w, "country", "XW");
      num(w, "track-count", 12);
      if (!r.number.empty()) {
        w.Key("media");
        w.BeginArray();
        w.BeginObject();
        num(w, "position", r.position);
        str(w, "format", "Digital Media");
        w.Key("track");
        w.BeginArray();
        w.BeginObject();
        str(w, "id", "11111111-1111-1111-1111-111111111111");
        str(w, "number", r.number);
        str(w, "title", s->title);
        num(w, "length", s->length_ms);
        w.EndObject();
        w.EndArray();
        num(w, "track-count", 12);
        num(w, "track-offset", 0);
        w.EndObject();
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::string Server::State::coverList(const Cover& c, const std::string& key) {
  W w(false);
  w.BeginObject();
  w.Key("images");
  w.BeginArray();
  w.BeginObject();
  w.Key("approved");
  w.Bool(true);
  w.Key("back");
  w.Bool(false);
  str(w, "comment", "");
  num(w, "edit", 1);
  w.Key("front");
  w.Bool(true);
  num(w, "id", 1);
  str(w, "image", c.image);
  w.Key("thumbnails");
  w.BeginObject();
  for (const auto& [size, address] : c.thumbnails) str(w, size, address);
  w.EndObject();
  w.Key("types");
  w.BeginArray();
  w.String("Front");
  w.EndArray();
  w.EndObject();
  w.EndArray();
  str(w, "release", "https://musicbrainz.org/" + key);
  w.EndObject();
  return w.Take();
}

// Handlers hold a share of the state and not the Server itself. The clock is kept as a plain
// pointer, so it must outlive the requests.
Server::Server(const Clock* clock) : state_(std::make_shared<State>()) {
  state_->clock = clock;
  auto route = [this](Service s) {
    return testserver::Route::Handler(
        [state = state_, s](const testserver::Request& r) { return state->handle(s, r); });
  };
  http_.Serve("/deezer/search", route(Service::kDeezer));
  http_.Serve("/itunes/search", route(Service::kApple));
  http_.Serve("/musicbrainz/ws/2/recording", route(Service::kMusicBrainz));
}

Server::~Server() { http_.Stop(); }

std::string Server::DeezerBase() const { return http_.URL("/deezer"); }
// A complete search address, unlike the others, which are prefixes that the caller extends.
std::string Server::ITunesAddress() const { return http_.URL("/itunes/search"); }
std::string Server::MusicBrainzBase() const { return http_.URL("/musicbrainz"); }
std::string Server::CoverArtBase() const { return http_.URL("/coverart"); }

// Routes are made before the song is moved into the table, since they read its ids.
void Server::Add(Song song) {
  auto route = [this](Service s) {
    return testserver::Route::Handler(
        [state = state_, s](const testserver::Request& r) { return state->handle(s, r); });
  };
  if (song.deezer_id != 0) {
    http_.Serve("/deezer/track/" + std::to_string(song.deezer_id), route(Service::kDeezer));
    http_.Serve("/deezer/album/" + std::to_string(song.deezer_album), route(Service::kDeezer));
  }
  // These routes exist even when no cover is set, so such a request is logged, can meet a fault
  // and gets this server's own 404 text.
  for (const Release& r : song.releases) {
    http_.Serve("/coverart/release/" + r.id, route(Service::kCoverArt));
    http_.Serve("/coverart/release-group/" + r.group, route(Service::kCoverArt));
  }
  std::lock_guard lock(state_->mu);
  state_->songs.push_back(std::move(song));
}

// The handler looks the cover up at each request, so setting a key again changes later answers.
void Server::SetCover(const std::string& key, Cover cover) {
  http_.Serve("/coverart/" + key,
              testserver::Route::Handler([state = state_](const testserver::Request& r) {
                return state->handle(Service::kCoverArt, r);
              }));
  std::lock_guard lock(state_->mu);
  state_->covers[key] = std::move(cover);
}

std::string Server::Image(const std::string& name, std::string bytes) {
  http_.Serve("/img/" + name,
              testserver::Route::Handler([state = state_, bytes](const testserver::Request& r) {
                testserver::Reply reply = state->handle(Service::kImage, r);
                reply.content_type = "image/octet-stream";
                // The shared handler leaves an image's body empty, and the bytes are put in here.
                // A scripted status other than 200 keeps its own body; under 200 the bytes replace
                // whatever was there.
                if (reply.status == 200) reply.body = bytes;
                return reply;
              }));
  return http_.URL("/img/" + name);
}

void Server::Script(Service s, Fault f) {
  std::lock_guard lock(state_->mu);
  state_->faults[s].push_back(std::move(f));
}

// Returns a copy made under the lock, so a test can read it while requests still arrive.
std::vector<Logged> Server::Log() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::vector<Logged> Server::Log(Service s) const {
  std::vector<Logged> out;
  // Log() takes the mutex itself, so it must not be held here.
  for (const Logged& l : Log()) {
    if (l.service == s) out.push_back(l);
  }
  return out;
}

void Server::ClearLog() {
  {
    std::lock_guard lock(state_->mu);
    state_->log.clear();
    // Cleared with the log so that a later hold_for waits for a fresh request. The event counter
    // runs on, and songs, covers and pending faults stay.
    state_->arrivals.clear();
  }
  http_.ClearLog();
}

}  // namespace zorv::catalogues
