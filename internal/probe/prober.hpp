// The link prober: what a link offers before anything is added (whether yt-dlp can handle it,
// its title, picture, length and site, the quality choices with their sizes, the caption
// languages and the list it belongs to), whether an address is a stream at all, and yt-dlp's flat
// listing of a playlist. Answers are kept ten minutes in two small caches, and probes of the same
// address at the same time share one yt-dlp run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "cookies/cookies.hpp"
#include "net/net.hpp"
#include "probe/cache.hpp"
#include "probe/choice.hpp"
#include "probe/measure.hpp"
#include "tools/tools.hpp"
#include "ytdlp/info.hpp"

namespace zorv::probe {

// One caption language a link offers.
struct Subtitle {
  std::string Code;   // as the site gives it ("en", "en-orig", "eng")
  std::string Name;   // readable name
  bool Auto = false;  // machine-made

  bool operator==(const Subtitle&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("code", &Subtitle::Code), json::F("name", &Subtitle::Name),
                           json::F("auto", &Subtitle::Auto, json::kOmitEmpty));
  }
};

// The list a probed page belongs to.
struct Playlist {
  std::string Title;
  int Count = 0;      // entries
  bool Page = false;  // the probed address is the list itself, not one of its entries

  bool operator==(const Playlist&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("title", &Playlist::Title), json::F("count", &Playlist::Count),
                           json::F("page", &Playlist::Page, json::kOmitEmpty));
  }
};

// What a link offers, sent as it is to the window, the browser extension and the phone remote.
struct Result {
  bool Supported = false;  // yt-dlp described the link
  std::string Reason;      // why not, at most 300 bytes; empty for an address yt-dlp can't handle
  std::string Title;
  std::string Thumbnail;
  double Duration = 0;  // seconds
  std::string Site;     // the yt-dlp extractor that handled it
  std::string URL;      // the address the choices belong to
  std::vector<Choice> Choices;
  std::vector<std::string> Variants;  // every format's direct address
  std::vector<Subtitle> Subtitles;
  std::optional<::zorv::probe::Playlist> Playlist;

  bool operator==(const Result&) const = default;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("supported", &Result::Supported),
                           json::F("reason", &Result::Reason, json::kOmitEmpty),
                           json::F("title", &Result::Title, json::kOmitEmpty),
                           json::F("thumbnail", &Result::Thumbnail, json::kOmitEmpty),
                           json::F("duration", &Result::Duration, json::kOmitEmpty),
                           json::F("site", &Result::Site, json::kOmitEmpty),
                           json::F("url", &Result::URL, json::kOmitEmpty),
                           json::F("choices", &Result::Choices, json::kOmitEmpty),
                           json::F("variants", &Result::Variants, json::kOmitEmpty),
                           json::F("subtitles", &Result::Subtitles, json::kOmitEmpty),
                           json::F("playlist", &Result::Playlist, json::kOmitEmpty));
  }
};

// What a probe is asked.
struct Request {
  std::string URL;
  std::map<std::string, std::string>
      Headers;  // the page's request headers as the browser sent them
  std::vector<cookies::Cookie> Cookies;
  bool Stream = false;  // treat the address as a stream manifest
  bool Fresh = false;
  int Max = 0;
};

// A Prober's limits and clock; the program keeps the defaults.
struct ProberOptions {
  // One ffmpeg run, and the size estimates as a whole.
  base::Duration FrameLimit = std::chrono::seconds(20);
  base::Duration EstimateLimit = std::chrono::seconds(20);
  // The wall clock the caches date their entries by; none: the system clock.
  std::function<base::Clock::time_point()> Now;
};

// Made once by the service core and shared by every caller for the program's lifetime.
class Prober {
 public:
  // With an HTTP client whose whole-request limit is 15 seconds, and empty caches.
  explicit Prober(tools::Paths tools, ProberOptions options = {});

  // What the link offers. Never fails: a failure is told in Supported and Reason. Sets no time
  // limit of its own; the caller's context bounds it. A fresh answer for the same address (and
  // mode) is returned from the cache, whatever Fresh says.
  Result Probe(const base::Context& ctx, const Request& request);

  // yt-dlp's flat listing of the address, at most Max entries (0: 1000). A listing of the whole
  // list (Max 0) is kept ten minutes; Fresh or Max skip the cache.
  base::Result<ytdlp::Info> List(const base::Context& ctx, const Request& request);

  // Whether the address is a stream manifest or a page yt-dlp understands; decided by the path
  // alone for manifests and plain files, else by a probe.
  bool IsStream(const base::Context& ctx, std::string_view address);

  // Whether the address serves an HLS or a DASH manifest, with its text. Never fails: every
  // failure gives the empty Sniffed.
  Sniffed Sniff(const base::Context& ctx, std::string_view address,
                const std::map<std::string, std::string>& headers,
                const std::vector<cookies::Cookie>& cookies) const;

 private:
  // One probe in progress, which later probes of the same key wait for.
  struct flight {
    base::Mutex mu;
    base::CondVar cv;
    bool done = false;
    bool shared = false;  // the answer stands for every waiter (the leader's context held)
    Result result;
  };

  // Describes the address and builds the answer; stores it when it should be kept.
  Result probe(const base::Context& ctx, const Request& request, bool stream,
               const std::string& key);
  // The leader's answer once it is there; empty when the leader gave up or ctx ended first.
  std::optional<Result> await(const base::Context& ctx, flight& f);

  // The page's own description, and the list it belongs to when that has more than one entry.
  base::Result<ytdlp::Info> describePage(const base::Context& ctx, const Request& request,
                                         std::optional<::zorv::probe::Playlist>* list);

  // yt-dlp's description of the request's address, with only its generic extractor (`generic`)
  // or with every other one, and a cookie file made from the request's cookies.
  base::Result<ytdlp::Info> describe(const base::Context& ctx, bool generic,
                                     const Request& request);

  base::Clock::time_point now() const { return now_ ? now_() : base::Clock::now(); }

  tools::Paths tools_;
  const std::function<base::Clock::time_point()> now_;
  net::Client http_;
  detail::cache<Result> results_;
  detail::cache<ytdlp::Info> lists_;
  base::Mutex flights_mu_;
  std::map<std::string, std::shared_ptr<flight>> flights_;
  // Fills in what a manifest's choices leave open, with http_. Last: its threads end before the
  // fields they use.
  Measurer measurer_;
};

// The prober the service builds at start.
std::unique_ptr<Prober> New(tools::Paths tools);

namespace detail {

// The address parses and its path ends in ".m3u8" or ".mpd" (any case).
bool isPlaylistAddress(std::string_view address);

// The address carries a non-empty first "list" query value.
bool inList(std::string_view address);

// A failure's text as a probe tells it: cut to at most 300 bytes, never inside a character.
std::string reasonOf(const base::Error& err);

// The caption languages of a description, one per language, English first, then tracks made by
// people, then by name.
std::vector<Subtitle> subtitlesOf(const ytdlp::Info& info);
// Trimmed and lower-cased, less "-orig", cut before its first "-", three-letter codes as two.
std::string primaryLang(std::string_view code);
// Empty, or a chat replay ("live_chat...").
bool skipLang(std::string_view code);
// The map's codes by primary code; within one, codes not ending "-orig" first, then shorter.
std::vector<std::string> langCodes(
    const std::map<std::string, std::vector<ytdlp::Caption>>& tracks);
// Whether a machine-made track is offered: the video's own language ("-orig" or the
// description's language) or English, unless its language is already taken.
bool wantAuto(std::string_view code, std::string_view language, const std::set<std::string>& taken);
// The first "-" separated part of the lower-cased id that is a known language code; or empty.
std::string langFromFormatID(std::string_view format_id);
// The first file's name without " (auto-generated)", else the language's own name, else the code.
std::string captionName(std::string_view code, const std::vector<ytdlp::Caption>& files);

}  // namespace detail

}  // namespace zorv::probe
