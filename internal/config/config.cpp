/*
 * Brings settings into a valid form and edits, loads and saves them. Normalized clamps numbers,
 * replaces unusable texts and rebuilds the queue list through normalQueues, so the main queue
 * exists and comes first; Load and Save both run it, while the editing methods leave the config
 * unnormalized until then. The main queue's AtOnce and Config::MaxActive are one setting kept in
 * two places, with MaxActive winning when normalized. The JSON codec at the end gives queues their
 * retry defaults when the keys are absent.
 */
#include "config/config.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/trim.hpp"
#include "store/store.hpp"

namespace zorv::config {

namespace {

constexpr size_t kMaxOtherQueues = 20;
constexpr size_t kMaxSkipKey = 32;
constexpr size_t kMaxKeys = 32;
constexpr size_t kMaxKeyID = 32;
constexpr size_t kMaxKeyCombination = 48;
constexpr size_t kMaxRecentDirs = 6;
constexpr size_t kMaxHiddenDirs = 32;
// Used for a newly made main queue and for queues read from JSON without these keys.
constexpr int64_t kDefaultRetries = 3;
constexpr int64_t kDefaultRetryWait = 5;

const char* const kSongs = "{artist} - {title}";
const char* const kVideos = "{n} - {title}";
const char* const kEpisodes = "{show} S{season}E{episode} - {title}";

// The match is exact, so "Dark" is not taken for "dark".
bool OneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// The template trimmed, or fallback when it does not check out.
naming::Template CheckedTemplate(const naming::Template& t, const naming::Template& fallback) {
  naming::Template trimmed(std::string(base::TrimSpace(t.text())));
  return trimmed.Check() ? fallback : trimmed;
}

// A schedule without a readable start can't run, so it is switched off, but its stop and days are
// kept. Days {5, 1, 5, 9} become {1, 5}: repeats and numbers outside 0 to 6 go, and the rest is
// sorted.
Schedule NormalSchedule(Schedule s) {
  if (!ClockTime(s.Start).second) {
    s.On = false;
    s.Start.clear();
  }
  if (!ClockTime(s.Stop).second || s.Stop == s.Start) s.Stop.clear();
  std::vector<int64_t> days;
  for (int64_t day : s.Days) {
    if (day >= 0 && day <= 6 && std::find(days.begin(), days.end(), day) == days.end()) {
      days.push_back(day);
    }
  }
  std::sort(days.begin(), days.end());
  // All seven days and no days at all are stored alike, as an empty list.
  if (days.size() == 7) days.clear();
  s.Days = std::move(days);
  return s;
}

// The map is walked in order of id, so past 32 usable entries those with the smallest ids stay.
// Skipped entries don't count towards the limit, and an empty combination is kept.
std::map<std::string, std::string> NormalKeys(const std::map<std::string, std::string>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& [id, combination] : keys) {
    if (out.size() == kMaxKeys) break;
    if (id.empty() || id.size() > kMaxKeyID || combination.size() > kMaxKeyCombination) continue;
    out.emplace(id, combination);
  }
  return out;
}

// Accepts the shape of a language tag without checking that the language exists: "pt-BR" passes,
// while "EN" and "english" both become "en".
std::string NormalLanguage(std::string_view language) {
  // Compiled once on first use and deliberately not deleted, so it stays usable while other
  // statics are destroyed at exit.
  static const RE2* const kTag = new RE2(R"(^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$)");
  std::string trimmed(base::TrimSpace(language));
  return RE2::FullMatch(trimmed, *kTag) ? trimmed : "en";
}

template <class T>
void EraseEqual(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// Gives minutes since midnight and whether the text was a time. "7:05" gives 7 * 60 + 5 = 425;
// "24:00", "7:5" and an empty text give false.
std::pair<int, bool> ClockTime(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t colon = text.find(':');
  // One or two digits must stand before the colon; this also keeps h too small to overflow.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return {0, false};
  std::string_view hour = text.substr(0, colon), minute = text.substr(colon + 1);
  if (minute.size() != 2 || !std::all_of(hour.begin(), hour.end(), digit) ||
      !std::all_of(minute.begin(), minute.end(), digit)) {
    return {0, false};
  }
  int h = 0;
  for (char c : hour) h = h * 10 + (c - '0');
  int m = (minute[0] - '0') * 10 + (minute[1] - '0');
  if (h > 23 || m > 59) return {0, false};
  return {h * 60 + m, true};
}

namespace detail {

// Out-of-range numbers move to the nearest limit, so 50 retries become 20, while an unknown choice
// is cleared rather than guessed. A template that fails its check becomes the empty default.
config::Queue normalQueue(config::Queue q) {
  q.Name = std::string(base::TrimSpace(q.Name));
  if (q.Name.empty()) q.Name = "Queue";
  q.AtOnce = std::clamp<int64_t>(q.AtOnce, 1, 10);
  q.Retries = std::clamp<int64_t>(q.Retries, 0, 20);
  q.RetryWait = std::clamp<int64_t>(q.RetryWait, 0, 300);
  q.SpeedLimit = std::max<int64_t>(q.SpeedLimit, 0);
  q.Naming = CheckedTemplate(q.Naming, naming::Template());
  if (!OneOf(q.WhenDone, {"", "quit", "sleep", "shutdown"})) q.WhenDone.clear();
  if (!OneOf(q.Fallback, {"", "youtube", "soundcloud"})) q.Fallback.clear();
  q.Schedule = NormalSchedule(std::move(q.Schedule));
  return q;
}

// Returns the main queue first, then up to 20 others in their given order. Others without an ID,
// or with one already seen, are dropped, so IDs are unique in the result.
std::vector<config::Queue> normalQueues(const std::vector<config::Queue>& queues,
                                        int64_t max_active) {
  config::Queue main{.ID = std::string(kMainQueue),
                     .Name = std::string(kMainQueueName),
                     .Retries = kDefaultRetries,
                     .RetryWait = kDefaultRetryWait};
  std::vector<config::Queue> stayed;
  for (const config::Queue& q : queues) {
    // Replaces the default main queue wherever it stands in the list; if there are several, the
    // last one counts.
    if (q.ID == kMainQueue) {
      main = q;
      continue;
    }
    bool taken = std::any_of(stayed.begin(), stayed.end(),
                             [&](const config::Queue& s) { return s.ID == q.ID; });
    if (!q.ID.empty() && !taken && stayed.size() < kMaxOtherQueues) stayed.push_back(q);
  }
  // Whatever the main queue carried is overwritten, which is why SetQueue copies the value the
  // other way.
  main.AtOnce = max_active;
  std::vector<config::Queue> out;
  out.push_back(normalQueue(std::move(main)));
  for (config::Queue& q : stayed) out.push_back(normalQueue(std::move(q)));
  return out;
}

}  // namespace detail

Config Default(std::string download_dir, std::string language) {
  Config c;
  c.DownloadDir = std::move(download_dir);
  c.Connections = 8;
  c.MaxActive = 3;
  // With no queues given, this makes just the main queue, with MaxActive as its AtOnce.
  c.Queues = detail::normalQueues({}, c.MaxActive);
  c.Notify = true;
  c.Ask = true;
  c.Naming = {.Songs = kSongs, .Videos = kVideos, .Episodes = kEpisodes};
  c.SkipKey = "Delete";
  c.Captions.Language = std::move(language);
  return c;
}

Config Config::Normalized() const {
  Config c = *this;
  c.Connections = std::clamp<int64_t>(c.Connections, 1, 32);
  c.MaxActive = std::clamp<int64_t>(c.MaxActive, 1, 10);
  // Must follow the clamp of MaxActive, which becomes the main queue's AtOnce: 50 is first cut to
  // 10, and both then hold 10.
  c.Queues = detail::normalQueues(c.Queues, c.MaxActive);
  c.Naming.Songs = CheckedTemplate(c.Naming.Songs, kSongs);
  c.Naming.Videos = CheckedTemplate(c.Naming.Videos, kVideos);
  c.Naming.Episodes = CheckedTemplate(c.Naming.Episodes, kEpisodes);
  if (!OneOf(c.Theme, {"light", "dark"})) c.Theme.clear();
  if (c.SkipKey.size() > kMaxSkipKey) c.SkipKey.clear();
  c.Keys = NormalKeys(c.Keys);
  if (!OneOf(c.Captions.How, {"srt", "off"})) c.Captions.How.clear();
  c.Captions.Language = NormalLanguage(c.Captions.Language);
  return c;
}

// The queue is a copy, so a change to it takes effect only when given back through SetQueue. The
// flag is false, with a default queue, when the id is unknown.
std::pair<config::Queue, bool> Config::Queue(std::string_view id) const {
  for (const config::Queue& q : Queues) {
    if (q.ID == id) return {q, true};
  }
  return {config::Queue{}, false};
}

void Config::SetQueue(const config::Queue& queue) {
  // Without this a new AtOnce for the main queue would be lost, since normalizing takes the number
  // from MaxActive.
  if (queue.ID == kMainQueue) MaxActive = queue.AtOnce;
  for (config::Queue& q : Queues) {
    if (q.ID == queue.ID) {
      q = queue;
      return;
    }
  }
  Queues.push_back(queue);
}

// With ids {b, a}, the queues main, a, c, b become main, b, a, c: main ranks -1, listed ones by
// position, and unlisted ones rank last. The stable sort keeps unlisted queues in their old order,
// and unknown ids have no effect.
void Config::ArrangeQueues(const std::vector<std::string>& ids) {
  std::map<std::string, long, std::less<>> place;
  for (size_t i = 0; i < ids.size(); i++) place.emplace(ids[i], static_cast<long>(i));
  auto place_of = [&](const config::Queue& q) -> long {
    if (q.ID == kMainQueue) return -1;
    auto it = place.find(q.ID);
    return it == place.end() ? static_cast<long>(ids.size()) : it->second;
  };
  std::stable_sort(
      Queues.begin(), Queues.end(),
      [&](const config::Queue& a, const config::Queue& b) { return place_of(a) < place_of(b); });
}

void Config::RemoveQueue(std::string_view id) {
  // Normalizing would bring the main queue back with default settings, so it is never removed.
  if (id == kMainQueue) return;
  std::erase_if(Queues, [&](const config::Queue& q) { return q.ID == id; });
}

// Newest first: a folder used again moves to the front instead of appearing twice, and the seventh
// drops off the end. Using a folder also unhides it.
void Config::AddRecentDir(const std::string& folder) {
  EraseEqual(RecentDirs, folder);
  RecentDirs.insert(RecentDirs.begin(), folder);
  if (RecentDirs.size() > kMaxRecentDirs) RecentDirs.resize(kMaxRecentDirs);
  EraseEqual(HiddenDirs, folder);
}

// Newest last, unlike the recent folders, so going past 32 drops entries from the front.
void Config::HideDir(const std::string& folder) {
  EraseEqual(RecentDirs, folder);
  EraseEqual(HiddenDirs, folder);
  HiddenDirs.push_back(folder);
  if (HiddenDirs.size() > kMaxHiddenDirs) {
    HiddenDirs.erase(HiddenDirs.begin(), HiddenDirs.end() - kMaxHiddenDirs);
  }
}

// The settings come back normalized even beside an error, so the caller must check the error to
// learn that reading failed.
std::pair<Config, base::Error> Load(const std::string& path, const Config& defaults) {
  Config c = defaults;
  store::File<Config> file(path);
  base::Error err = file.Load(&c);
  if (c.DownloadDir.empty()) c.DownloadDir = defaults.DownloadDir;
  return {c.Normalized(), err};
}

base::Error Save(const std::string& path, const Config& config) {
  store::File<Config> file(path);
  // Only the written copy is normalized; the caller's config keeps its values.
  return file.Save(config.Normalized());
}

}  // namespace zorv::config

namespace zorv::base::json {

namespace {
// The queue's fields as a plain record, so the record codec writes and reads them.
struct QueueRecord : config::Queue {};
}  // namespace

// Goes through the derived type because the codec for config::Queue is this one and would
// otherwise call itself.
void Codec<config::Queue>::Write(Writer& w, const config::Queue& v) {
  Codec<QueueRecord>::Write(w, QueueRecord{v});
}

void Codec<config::Queue>::Read(Source& s, config::Queue* out, Reader& r) {
  if (s.Peek() == Value::Type::kNull) {
    s.Null();
    *out = config::Queue{};
    return;
  }
  if (s.Peek() != Value::Type::kObject) {
    r.TypeError(s, "config.Queue");
    return;
  }
  // The queue's text is read twice: once as the record, once for which keys it gives.
  std::string_view text = s.Raw();
  QueueRecord fresh;
  Source record(text);
  Codec<QueueRecord>::Read(record, &fresh, r);
  Value given = Source(text).Tree();
  auto has_key = [&](std::string_view key) {
    return std::any_of(given.members.begin(), given.members.end(),
                       [&](const auto& member) { return member.first == key; });
  };
  // Checks for the key rather than for zero, since zero is a valid choice: "retries":0 stays 0,
  // while a queue without the key gets 3.
  if (!has_key("retries")) fresh.Retries = config::kDefaultRetries;
  if (!has_key("retryWait")) fresh.RetryWait = config::kDefaultRetryWait;
  *out = std::move(fresh);
}

}  // namespace zorv::base::json
