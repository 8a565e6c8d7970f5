// The user's settings (settings.json): built-in defaults, reading the file over them, bringing
// every value into its allowed range, writing the file, and the small edits the rest of the
// program makes on the record (queues and remembered folders). Config is a plain value: the
// edits change it in place without normalising; Save normalises.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "naming/template.hpp"

namespace zorv::config {

// What the service logs when the settings can't be read and it goes on with what Load gave.
inline constexpr std::string_view kReadFailedMessage = "couldn't read the settings; using defaults";

// The id and the name of the queue that always exists and comes first.
inline constexpr std::string_view kMainQueue = "main";
inline constexpr std::string_view kMainQueueName = "Main";

// When a queue starts and stops by itself.
struct Schedule {
  bool On = false;
  std::string Start;          // "9:00" or "09:00", 24-hour clock
  std::string Stop;           // "" when the queue has no stop time
  std::vector<int64_t> Days;  // 0 = Sunday .. 6 = Saturday, ascending; empty = every day

  friend bool operator==(const Schedule&, const Schedule&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("on", &Schedule::On), F("start", &Schedule::Start),
                           F("stop", &Schedule::Stop, kOmitEmpty),
                           F("days", &Schedule::Days, kOmitEmpty));
  }
};

// One download queue.
struct Queue {
  std::string ID;      // "main", or "q" and 8 random hex digits
  std::string Name;    // never empty after normalising
  int64_t AtOnce = 0;  // downloads at once, 1..10
  config::Schedule Schedule;
  int64_t SpeedLimit = 0;   // bytes per second for the queue together; 0 = none
  std::string WhenDone;     // "", "quit", "sleep" or "shutdown"
  naming::Template Naming;  // the queue's own template; empty uses the settings' defaults
  int64_t Retries = 0;      // 0..20; 3 when the key is absent
  int64_t RetryWait = 0;    // seconds, 0..300; 5 when the key is absent
  std::string Fallback;     // where to look for an unmatched song: "", "youtube", "soundcloud"

  friend bool operator==(const Queue&, const Queue&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("id", &Queue::ID), F("name", &Queue::Name), F("atOnce", &Queue::AtOnce),
        F("schedule", &Queue::Schedule), F("speedLimit", &Queue::SpeedLimit, kOmitEmpty),
        F("whenDone", &Queue::WhenDone, kOmitEmpty), F("naming", &Queue::Naming, kOmitEmpty),
        F("retries", &Queue::Retries), F("retryWait", &Queue::RetryWait),
        F("fallback", &Queue::Fallback, kOmitEmpty));
  }
};

// The default template for each kind of download.
struct Naming {
  naming::Template Songs;
  naming::Template Videos;
  naming::Template Episodes;

  friend bool operator==(const Naming&, const Naming&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("songs", &Naming::Songs), F("videos", &Naming::Videos),
                           F("episodes", &Naming::Episodes));
  }
};

// Display aids.
struct Access {
  bool LargeText = false;
  bool HighContrast = false;
  bool ReduceMotion = false;
  bool ShowActions = false;

  friend bool operator==(const Access&, const Access&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("largeText", &Access::LargeText, kOmitEmpty),
                           F("highContrast", &Access::HighContrast, kOmitEmpty),
                           F("reduceMotion", &Access::ReduceMotion, kOmitEmpty),
                           F("showActions", &Access::ShowActions, kOmitEmpty));
  }
};

// Captions for videos.
struct Captions {
  std::string How;       // "" embedded, "srt" a file beside the video, "off" none
  std::string Language;  // a language tag such as "en" or "pt-BR"

  // How, or "file" when How is empty.
  std::string Choice() const { return How.empty() ? "file" : How; }

  friend bool operator==(const Captions&, const Captions&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(F("how", &Captions::How, kOmitEmpty),
                           F("language", &Captions::Language));
  }
};

// The settings record, in the order of settings.json.
struct Config {
  std::string DownloadDir;
  int64_t Connections = 0;  // per HTTP download, 1..32
  int64_t MaxActive = 0;    // downloads at once in "main", 1..10; always that queue's AtOnce
  std::vector<config::Queue> Queues;  // "main" first
  bool Notify = false;
  bool Ask = false;
  config::Naming Naming;
  std::string SkipKey;                      // at most 32 bytes
  std::map<std::string, std::string> Keys;  // action id -> key combination
  bool Phone = false;
  std::vector<std::string> RecentDirs;  // newest first, at most 6
  std::vector<std::string> HiddenDirs;  // oldest first, at most 32
  bool BrowserConnected = false;
  bool StartAtLoginSet = false;
  std::string Theme;  // "", "light" or "dark"
  config::Access Access;
  config::Captions Captions;

  // A normalised copy: every value in range, "main" first, at most 20 other distinct queues.
  Config Normalized() const;

  // The queue whose ID is id exactly.
  std::pair<config::Queue, bool> Queue(std::string_view id) const;
  // Replaces the queue with the same ID (for "main", MaxActive follows its AtOnce), or appends it.
  void SetQueue(const config::Queue& queue);
  // Puts the queues in the order of ids: "main" first, unlisted ones last in their own order.
  void ArrangeQueues(const std::vector<std::string>& ids);
  // Removes every queue with this id; never "main".
  void RemoveQueue(std::string_view id);
  // Puts folder first among the recent folders (at most 6) and offers it again.
  void AddRecentDir(const std::string& folder);
  // Stops offering folder; the last 32 hidden folders are remembered.
  void HideDir(const std::string& folder);

  friend bool operator==(const Config&, const Config&) = default;
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::make_tuple(
        F("downloadDir", &Config::DownloadDir), F("connections", &Config::Connections),
        F("maxActive", &Config::MaxActive), F("queues", &Config::Queues),
        F("notify", &Config::Notify), F("ask", &Config::Ask), F("naming", &Config::Naming),
        F("skipKey", &Config::SkipKey), F("keys", &Config::Keys, kOmitEmpty),
        F("phone", &Config::Phone, kOmitEmpty), F("recentDirs", &Config::RecentDirs, kOmitEmpty),
        F("hiddenDirs", &Config::HiddenDirs, kOmitEmpty),
        F("browserConnected", &Config::BrowserConnected, kOmitEmpty),
        F("startAtLoginSet", &Config::StartAtLoginSet, kOmitEmpty),
        F("theme", &Config::Theme, kOmitEmpty), F("access", &Config::Access),
        F("captions", &Config::Captions));
  }
};

// The built-in settings: downloads into download_dir, captions in language (the system's, as
// platform gives it: two or three lower-case letters, else "en").
Config Default(std::string download_dir, std::string language);

// The settings in the file at path read over defaults, normalised. A missing file gives the
// defaults; a damaged one has been moved aside and its error is returned beside the record.
[[nodiscard]] std::pair<Config, base::Error> Load(const std::string& path, const Config& defaults);

// Writes the normalised settings to path.
base::Error Save(const std::string& path, const Config& config);

// Minutes after midnight of "H:MM" or "HH:MM" (hours 0..23, minutes 00..59), or false.
std::pair<int, bool> ClockTime(std::string_view text);

namespace detail {
std::vector<config::Queue> normalQueues(const std::vector<config::Queue>& queues,
                                        int64_t max_active);
config::Queue normalQueue(config::Queue queue);
}  // namespace detail

}  // namespace zorv::config

// A queue is read into a fresh record, whatever it held before: null is an empty queue, and a
// record without the key "retries" or "retryWait" (spelt exactly so) gets 3 retries 5 seconds
// apart.
template <>
struct zorv::base::json::Codec<zorv::config::Queue> {
  static void Write(Writer& w, const config::Queue& v);
  static void Read(Source& s, config::Queue* out, Reader& r);
  static bool IsEmpty(const config::Queue&) { return false; }
};
