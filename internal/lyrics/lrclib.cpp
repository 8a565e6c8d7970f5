/*
 * Looks up a song's lyrics over HTTP from LRCLIB or a server that answers like it. Find trims the
 * song's fields, takes one of two lookup slots shared by the whole program, and asks for an exact
 * match with get. Only when that reports ErrNoLyrics does it go on to search, which filters and
 * scores the candidates itself. Both go through call, which builds the URL, caps the answer's size
 * and turns HTTP statuses into errors. The slot is held across both requests and given back on
 * every way out of Find.
 */
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/number.hpp"
#include "base/trim.hpp"
#include "lyrics/lyrics.hpp"
#include "web/url.hpp"

namespace zorv::lyrics {

namespace {

using namespace std::chrono_literals;

// Used for the client that call makes when HTTP is unset; a client supplied there is used as it
// is.
constexpr base::Duration kRequestLimit = 20s;
// In bytes: 4 << 20 is 4194304.
constexpr size_t kMaxAnswer = 4 << 20;

// The lookup slots shared by every LRCLIB of the program.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}

  // Waits for a free slot; false when ctx ends first.
  bool Take(const base::Context& ctx) {
    // Wakes the waiters when ctx ends. Taking the mutex first keeps the notification from falling
    // between a waiter's check and its sleep. This is declared before the lock below, so on return
    // the mutex is released before the registration goes away.
    auto registration = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    // An ended ctx wins even when a slot is free, and leaves the count untouched, so the caller
    // must not call Give after false.
    if (ctx.Done()) return false;
    free_--;
    return true;
  }

  void Give() {
    std::lock_guard lock(mu_);
    free_++;
    cv_.notify_one();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int free_;
};

// Made on first use and never deleted, so a lookup still running while the program exits doesn't
// touch a destroyed object.
Slots& LookupSlots() {
  static Slots* slots = new Slots(2);
  return *slots;
}

// The query in the standard form encoding, keys in alphabetical order.
std::string Encode(std::vector<std::pair<std::string, std::string>> query) {
  std::sort(query.begin(), query.end());
  auto escape = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        // The loop works on unsigned bytes, so each byte of a UTF-8 character gets two hex digits:
        // é becomes %C3%A9.
        out += base::Sprintf("%%%02X", c);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += escape(key) + "=" + escape(value);
  }
  return out;
}

base::Duration DurationDifference(double record_seconds, base::Duration song) {
  return base::DurationDistance(base::SecondsDuration(record_seconds), song);
}

}  // namespace

// The server's name for error messages, without scheme or port; a Base that doesn't parse is shown
// as it stands.
std::string LRCLIB::Host() const {
  auto url = web::Parse(Base.empty() ? kPublicLRCLIB : std::string_view(Base));
  return url ? url->Hostname() : Base;
}

base::Result<std::string> LRCLIB::call(
    const base::Context& ctx, std::string_view path,
    const std::vector<std::pair<std::string, std::string>>& query) const {
  net::Request request;
  request.url = std::string(Base.empty() ? kPublicLRCLIB : std::string_view(Base)) +
                std::string(path) + "?" + Encode(query);
  request.headers.Set("User-Agent", UserAgent.empty() ? "Zorv" : UserAgent);

  std::shared_ptr<const net::Client> client = HTTP;
  if (!client) client = std::make_shared<net::Client>(net::Options{.timeout = kRequestLimit});
  net::Response answer;
  std::string body;
  base::Result<net::Response> head = client->Stream(
      ctx, request,
      [&](const net::Response& r) {
        // Kept for after the transfer, when the status and reason decide the result. The body is
        // wanted only for a 200.
        answer = r;
        return r.status == 200;
      },
      [&](std::string_view data) {
        // Cutting each piece to the room left keeps the subtraction from wrapping below zero: body
        // never grows past kMaxAnswer.
        body.append(data.substr(0, kMaxAnswer - body.size()));
        return body.size() < kMaxAnswer;
      });
  if (!head) {
    // The caller's own cancellation or deadline is reported as such, not as an unreachable server.
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Errorf("couldn't reach %s: %w", Host(), head.error()));
  }
  if (answer.status == 200) return body;
  // Find compares against this error to decide whether to search, so no other status may turn into
  // it.
  if (answer.status == 404) return base::Fail(ErrNoLyrics);
  std::string reason =
      answer.reason.empty() ? std::string(net::StatusText(answer.status)) : answer.reason;
  return base::Fail(base::Errorf("%s answered %d %s", Host(), answer.status, reason));
}

base::Result<detail::record> LRCLIB::get(const base::Context& ctx, const Song& song) const {
  std::vector<std::pair<std::string, std::string>> query = {{"track_name", song.Title},
                                                            {"artist_name", song.Artist}};
  if (!song.Album.empty()) query.emplace_back("album_name", song.Album);
  if (song.Duration > base::Duration(0)) {
    double seconds = std::chrono::duration<double>(song.Duration).count();
    // The query carries whole seconds: 200.4 is sent as 200 and 200.5 as 201.
    query.emplace_back("duration", std::to_string(base::Saturate<int64_t>(std::round(seconds))));
  }
  base::Result<std::string> body = call(ctx, "/api/get", query);
  if (!body) return base::Fail(body.error());
  detail::record r;
  if (base::Error err = base::json::Unmarshal(*body, &r)) {
    return base::Fail(base::Errorf("reading %s's answer: %w", Host(), err));
  }
  return r;
}

// Asks with the first artist only and picks the best record itself. Records that fail a filter are
// skipped; among the rest the score decides, then the nearer length, then the earlier place in the
// list.
base::Result<detail::record> LRCLIB::search(const base::Context& ctx, const Song& song) const {
  const std::string artist = detail::firstArtist(song.Artist);
  base::Result<std::string> body =
      call(ctx, "/api/search", {{"track_name", song.Title}, {"artist_name", artist}});
  if (!body) return base::Fail(body.error());
  std::vector<detail::record> records;
  if (base::Error err = base::json::Unmarshal(*body, &records)) {
    return base::Fail(base::Errorf("reading %s's answer: %w", Host(), err));
  }

  const std::string title_key = detail::key(song.Title);
  const std::string artist_key = detail::key(artist);
  const std::string album_key = detail::key(song.Album);
  const bool known_length = song.Duration > base::Duration(0);
  const detail::record* best = nullptr;
  int best_score = -1;
  base::Duration best_diff{};
  for (const detail::record& r : records) {
    if (detail::key(r.trackName) != title_key) continue;
    // The wanted artist only has to occur within the record's: "A Band" accepts "The A Band".
    if (detail::key(r.artistName).find(artist_key) == std::string::npos) continue;
    // When the song's length is known, a record without one is dropped too, since it can't be
    // compared.
    if (known_length && !(r.duration > 0 && detail::withinTwoSeconds(r.duration, song.Duration))) {
      continue;
    }
    if (!r.instrumental && r.plainLyrics.empty() && r.syncedLyrics.empty()) continue;
    int score = 0;
    // Timed lyrics outweigh a matching album, 2 to 1, and both together make 3. Without a known
    // length they earn nothing.
    if (!r.syncedLyrics.empty() && known_length) score += 2;
    if (!album_key.empty() && album_key == detail::key(r.albumName)) score += 1;
    base::Duration diff =
        known_length ? DurationDifference(r.duration, song.Duration) : base::Duration(0);
    // Starting from -1, the first record to pass is always taken. The strict comparisons let an
    // earlier record win a full tie.
    if (score > best_score || (score == best_score && diff < best_diff)) {
      best = &r;
      best_score = score;
      best_diff = diff;
    }
  }
  if (best == nullptr) return base::Fail(ErrNoLyrics);
  // Returned as a copy, because best points into records, which ends with this function.
  return *best;
}

base::Result<Lyrics> LRCLIB::Find(const base::Context& ctx, const Song& wanted) {
  Song song{std::string(base::TrimSpace(wanted.Title)), std::string(base::TrimSpace(wanted.Artist)),
            std::string(base::TrimSpace(wanted.Album)), wanted.Duration};
  if (song.Title.empty() || song.Artist.empty()) return base::Fail(ErrNoLyrics);
  Slots& slots = LookupSlots();
  if (!slots.Take(ctx)) return base::Fail(ctx.Err());
  // Declared only after Take has succeeded, so the destructor gives back exactly the slot that was
  // taken, whichever return is used.
  struct GiveBack {
    Slots& slots;
    ~GiveBack() { slots.Give(); }
  } give_back{slots};

  base::Result<detail::record> found = get(ctx, song);
  if (!found && base::Is(found.error(), ErrNoLyrics)) found = search(ctx, song);
  if (!found) return base::Fail(found.error());
  Lyrics lyrics = detail::lyrics(*found, song.Duration);
  // A record may exist and still hold no words; unless it is marked instrumental, that counts as
  // no lyrics.
  if (!lyrics.Plain.empty() || lyrics.Instrumental) return lyrics;
  return base::Fail(ErrNoLyrics);
}

}  // namespace zorv::lyrics
