/*
 * Decides which entries of a list are new and wanted, and when the list is read next. Entries are
 * reduced to keys that stay the same across readings, and see() adds the unknown ones to a bounded
 * list. New() joins these parts: it marks the listed entries as seen, then computes the first
 * check. The schedule is pure arithmetic on the times passed in, so the same input gives the same
 * result.
 */
#include "subscriptions/subscription.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "web/query.hpp"
#include "web/url.hpp"

namespace zorv::subscriptions {

namespace {

using namespace std::chrono_literals;

// Case is ignored, and v may follow other parameters. There is no end anchor, so whatever comes
// after the 11 captured characters is ignored.
const RE2& YouTubeVideo() {
  static const RE2 re(
      R"((?i)^https?://(?:(?:(?:www|m|music)\.)?youtube\.com/(?:watch\?(?:[^&#]*&)*v=|(?:shorts|live|embed)/)|youtu\.be/)([A-Za-z0-9_-]{11}))");
  return re;
}

// Splits at commas, lower-cases, trims and drops empty pieces, so " , ," gives no phrases. The
// views point into lower, which must outlive them.
std::vector<std::string> Phrases(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = base::ToLower(text);
  std::string_view rest = lower;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// Hashes both parts as one run of bytes, so "abc" and "x" give the hash of "abcx". The unsigned
// product wraps modulo 2^32, as FNV-1a requires.
uint32_t FNV1a(std::string_view a, std::string_view b) {
  uint32_t hash = 2166136261u;
  for (std::string_view part : {a, b}) {
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 16777619u;
    }
  }
  return hash;
}

}  // namespace

bool Filters::Lets(const Entry& entry) const {
  const std::string title = base::ToLower(entry.Title);
  const std::vector<std::string> include = Phrases(Include);
  // Phrases match anywhere in the title, even inside a word: "cat" lets "concatenate" through.
  // Without include phrases this test is skipped.
  if (!include.empty() && std::none_of(include.begin(), include.end(), [&](const std::string& p) {
        return title.find(p) != std::string::npos;
      })) {
    return false;
  }
  for (const std::string& p : Phrases(Exclude)) {
    if (title.find(p) != std::string::npos) return false;
  }
  if (NoShorts && (entry.URL.find("/shorts/") != std::string::npos ||
                   title.find("#shorts") != std::string::npos)) {
    return false;
  }
  // An entry with no duration passes. With 10 minutes, 599 seconds is left out and 600 passes.
  if (MinMinutes > 0 && entry.Duration > 0 && entry.Duration < MinMinutes * 60.0) return false;
  return true;
}

base::Error WaitingFor(std::string reason) {
  // The text is copied first because reason is moved into the kind.
  std::string text = reason;
  return base::MakeKind(Waiting{std::move(reason)}, std::move(text));
}

int clampHours(int hours) {
  if (hours <= 0) return kDefaultHours;
  return std::min(hours, kMostHours);
}

std::string keyOf(std::string_view address) {
  std::string id;
  if (RE2::PartialMatch(address, YouTubeVideo(), &id)) return "yt:" + id;
  auto url = web::Parse(address);
  if (!url) return std::string(address);
  url->Fragment.clear();
  url->RawFragment.clear();
  std::vector<web::QueryPair> query;
  for (auto& pair : web::QueryPairs(url->RawQuery)) {
    // The prefix test is case-sensitive, so UTM_x stays in the key.
    if (!pair.first.starts_with("utm_")) query.push_back(std::move(pair));
  }
  url->RawQuery = web::EncodeQuery(std::move(query));
  url->ForceQuery = false;
  return url->String();
}

std::string EntryKey(const Entry& entry) {
  if (!entry.ID.empty()) return "id:" + entry.ID;
  return keyOf(entry.URL);
}

bool Subscription::due(base::Time now) const { return !Paused && !now.Before(Next); }

void Subscription::see(const std::vector<std::string>& keys) {
  // The set also catches a key that occurs twice within keys.
  std::unordered_set<std::string> have(Seen.begin(), Seen.end());
  for (const std::string& key : keys) {
    if (have.insert(key).second) Seen.push_back(key);
  }
  if (Seen.size() > kSeenLimit) {
    Seen =
        std::vector<std::string>(Seen.end() - static_cast<std::ptrdiff_t>(kSeenLimit), Seen.end());
  }
}

base::Time Subscription::after(base::Time t) const {
  const base::Duration interval = std::chrono::hours(clampHours(EveryHours));
  // The remainder runs from 0 to 2000, which makes factor run from -0.1 to +0.1. A bucket of 1563
  // gives +0.0563, about 20 minutes on a 6-hour interval.
  const uint32_t bucket = FNV1a(ID, Source) % 2001;
  const double factor = static_cast<double>(bucket) / 10000.0 - 0.1;
  const auto jitter =
      static_cast<int64_t>(std::trunc(static_cast<double>(interval.count()) * factor));
  return t + interval + base::Duration(jitter);
}

base::Time Subscription::retryAfter(base::Time t, int fails) const {
  // The clamp keeps the shift between 0 and 5: up to one failure waits 1 hour, the fifth 16, and
  // from the sixth on 32 is cut to 24. A 6-hour list never waits longer than 6.
  const int steps = std::clamp(fails - 1, 0, 5);
  const base::Duration backoff = std::min<base::Duration>(std::chrono::hours(1 << steps), 24h);
  return t + std::min<base::Duration>(backoff, std::chrono::hours(clampHours(EveryHours)));
}

Subscription New(const Playlist& list, const Choice& choice, int hours, base::Time now) {
  Subscription s;
  s.Title = list.Title.empty() ? "Playlist" : list.Title;
  s.Source = list.Page;
  s.Site = list.Site;
  s.Feed = list.Feed;
  s.NewestFirst = list.NewestFirst;
  s.Podcast = list.Podcast;
  s.Quality = choice.Quality;
  s.Directory = choice.Directory;
  s.Queue = choice.Queue;
  s.Naming = choice.Naming;
  s.Lyrics = choice.Lyrics;
  s.Captions = choice.Captions;
  s.EveryHours = clampHours(hours);
  s.Created = now;
  s.Checked = now;
  std::vector<std::string> keys;
  for (const Entry& entry : list.Entries) {
    // An entry that is still waiting gets no key, so a later check can find it as new.
    if (!entry.Waiting) keys.push_back(EntryKey(entry));
  }
  s.see(keys);
  // Must follow Source and EveryHours, which after() reads. The id is still empty here, so the
  // source alone decides the jitter.
  s.Next = s.after(now);
  return s;
}

}  // namespace zorv::subscriptions
