// Probe, List and IsStream of the prober: yt-dlp's descriptions turned into answers, the two
// caches, and probes of the same key sharing one run.
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "probe/prober.hpp"
#include "web/url.hpp"

namespace zorv::probe {
namespace {

constexpr size_t kReasonMax = 300;
// Keeps a stream probe and a page probe of the same address apart, both in the result cache and
// among the running flights.
const std::string kStreamKey = "stream:";

using base::AsciiLower;

Result Missing() { return Result{.Reason = "yt-dlp is missing"}; }

}  // namespace

namespace detail {

// Looks at the lowercased path alone, so "/a/B.M3U8?x=1" counts and "/a.m3u8.html" does not. An
// address that cannot be parsed gives false.
bool isPlaylistAddress(std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return false;
  const std::string path = AsciiLower(url->Path);
  return path.ends_with(".m3u8") || path.ends_with(".mpd");
}

// The first "list" pair decides: "?list=&list=PL" gives false because the loop returns at the
// empty value.
bool inList(std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return false;
  for (const auto& [key, value] : web::QueryPairs(url->RawQuery)) {
    if (key == "list") return !value.empty();
  }
  return false;
}

std::string reasonOf(const base::Error& err) {
  return std::string(base::CutUTF8(err.Message(), kReasonMax));
}

}  // namespace detail

std::unique_ptr<Prober> New(tools::Paths tools) {
  return std::make_unique<Prober>(std::move(tools));
}

// Answers from the cache if it can. Otherwise the first caller for a key becomes the leader and
// runs probe, while later callers wait in await for its result. A waiter that gets nothing goes
// round again and may become the leader itself.
Result Prober::Probe(const base::Context& ctx, const Request& request) {
  const bool stream = request.Stream || detail::isPlaylistAddress(request.URL);
  const std::string key = stream ? kStreamKey + request.URL : request.URL;
  for (;;) {
    // A kept result answers even when request.Fresh is set; Fresh takes effect in List, once a
    // page probe really runs.
    if (auto hit = results_.get(key, now())) return std::move(*hit);
    if (tools_.YtDLP.empty()) return Missing();

    std::shared_ptr<flight> f;
    bool leader = false;
    {
      std::lock_guard lock(flights_mu_);
      auto [it, added] = flights_.try_emplace(key);
      if (added) it->second = std::make_shared<flight>();
      f = it->second;
      leader = added;
    }
    if (leader) {
      // Runs without flights_mu_ held, so probes of other keys are not blocked for as long as
      // yt-dlp takes.
      Result result = probe(ctx, request, stream, key);
      {
        std::lock_guard lock(f->mu);
        f->result = result;
        // A leader whose context has ended may have failed for that reason alone, so its result is
        // not passed on to waiters whose contexts are still live.
        f->shared = !ctx.Done();
        f->done = true;
      }
      f->cv.notify_all();
      std::lock_guard lock(flights_mu_);
      // The flight goes only after probe has stored any result worth keeping. Failures that are
      // not stored start a new run with the next caller.
      flights_.erase(key);
      return result;
    }
    if (auto shared = await(ctx, *f)) return std::move(*shared);
    if (ctx.Done()) return Result{.Reason = detail::reasonOf(ctx.Err())};
    // The leader's own context ended before it had an answer: try again.
  }
}

std::optional<Result> Prober::await(const base::Context& ctx, flight& f) {
  // The callback takes f.mu before notifying. Without it the wake-up could fall between the
  // waiter's check of ctx.Done() and its going to sleep, and be lost. The registration is declared
  // before the lock, so the mutex is released before the registration is destroyed.
  base::Registration woken = ctx.OnDone([&f] {
    std::lock_guard lock(f.mu);
    f.cv.notify_all();
  });
  std::unique_lock lock(f.mu);
  f.cv.wait(lock, [&] { return f.done || ctx.Done(); });
  // A shared result wins even if the waiter's own context has ended by now.
  if (f.done && f.shared) return f.result;
  return std::nullopt;
}

Result Prober::probe(const base::Context& ctx, const Request& request, bool stream,
                     const std::string& key) {
  std::optional<::zorv::probe::Playlist> list;
  auto info = stream ? describe(ctx, true, request) : describePage(ctx, request, &list);
  if (!info) {
    if (base::Is(info.error(), ytdlp::ErrUnsupported)) {
      // An unsupported address is a lasting answer, so it is cached like a success. Other errors
      // may pass and are returned uncached.
      results_.put(key, Result{}, now());
      return Result{};
    }
    return Result{.Reason = detail::reasonOf(info.error())};
  }

  Result result{.Supported = true,
                .Title = info->Title,
                .Thumbnail = info->Thumbnail,
                .Duration = info->Duration,
                .Site = info->Site,
                .URL = request.URL,
                .Subtitles = detail::subtitlesOf(*info),
                .Playlist = list};
  if (stream) {
    result.Choices = detail::streamChoices(request.URL, *info);
    measurer_.Measure(ctx, result.Choices, request.Headers, request.Cookies);
  } else {
    result.Choices = detail::pageChoices(*info);
    // A page takes the address yt-dlp reports, which may differ from the one asked for; a stream
    // keeps the requested address.
    if (!info->WebpageURL.empty()) result.URL = info->WebpageURL;
  }
  for (const ytdlp::Format& format : detail::formatsOf(*info)) {
    if (!format.URL.empty()) result.Variants.push_back(format.URL);
  }
  results_.put(key, result, now());
  return result;
}

base::Result<ytdlp::Info> Prober::describe(const base::Context& ctx, bool generic,
                                           const Request& request) {
  auto jar = cookies::TempFile(request.Cookies);
  if (!jar) return base::Fail(jar.error());
  auto info = ytdlp::Describe(ctx, tools_.YtDLP,
                              ytdlp::InfoOptions{.URL = request.URL,
                                                 .Generic = generic,
                                                 .Headers = request.Headers,
                                                 .CookieFile = jar->path,
                                                 .Programs = {tools_.FFmpeg, tools_.Node}});
  jar->cleanup();
  return info;
}

// Lists first. When the answer is no playlist it already is the description, so one run is enough;
// a playlist needs a second run for one of its entries.
base::Result<ytdlp::Info> Prober::describePage(const base::Context& ctx, const Request& request,
                                               std::optional<::zorv::probe::Playlist>* list) {
  list->reset();
  auto listing = List(ctx, request);
  if (!listing) {
    // The listing can fail, as for a private playlist, while the video in the same address still
    // plays. With an ended context a second run would be pointless.
    if (detail::inList(request.URL) && !ctx.Done()) return describe(ctx, false, request);
    return listing;
  }
  if (listing->Type != "playlist") return listing;
  if (listing->Entries.empty()) return base::Fail(base::New("empty playlist"));

  const int at = listing->EntryFor(request.URL);
  Request page = request;
  // A negative index means the address names no entry, as with a playlist's own page: the first
  // entry is described in its place.
  if (at < 0 && !listing->Entries.front().URL.empty()) page.URL = listing->Entries.front().URL;
  auto info = describe(ctx, false, page);
  if (!info) return info;
  // A list of one entry is reported as a plain video.
  if (listing->Entries.size() > 1) {
    *list = ::zorv::probe::Playlist{.Title = listing->Title,
                                    .Count = static_cast<int>(listing->Entries.size()),
                                    .Page = at < 0};
  }
  return info;
}

base::Result<ytdlp::Info> Prober::List(const base::Context& ctx, const Request& request) {
  const bool cached = !request.Fresh && request.Max == 0;
  if (cached) {
    if (auto hit = lists_.get(request.URL, now())) return std::move(*hit);
  }
  if (tools_.YtDLP.empty()) return base::Fail(base::New("yt-dlp is missing"));
  auto jar = cookies::TempFile(request.Cookies);
  if (!jar) return base::Fail(jar.error());
  auto listing = ytdlp::List(ctx, tools_.YtDLP,
                             ytdlp::InfoOptions{.URL = request.URL,
                                                .Max = request.Max,
                                                .Headers = request.Headers,
                                                .CookieFile = jar->path,
                                                .Programs = {tools_.FFmpeg, tools_.Node}});
  jar->cleanup();
  // A listing asked for with Max may be cut short, so it is never kept. A Fresh one without Max
  // still replaces the kept copy.
  if (listing && request.Max == 0) lists_.put(request.URL, *listing, now());
  return listing;
}

// The path settles the clear cases without a run; a probe is left for addresses that match neither
// pattern.
bool Prober::IsStream(const base::Context& ctx, std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return false;
  const std::string path = AsciiLower(url->Path);
  if (RE2::PartialMatch(path, ManifestPathPattern())) return true;
  if (RE2::PartialMatch(path, PlainFilePathPattern())) return false;
  return Probe(ctx, Request{.URL = std::string(address)}).Supported;
}

}  // namespace zorv::probe
