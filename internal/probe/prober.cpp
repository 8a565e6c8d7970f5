#include "probe/prober.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/task_set.hpp"
#include "hls/hls.hpp"
#include "web/url.hpp"

namespace zorv::probe {
namespace {

constexpr int64_t kSniffReadMax = 524288;
constexpr int kMeasuredMax = 4;
constexpr int kEstimateSamples = 12;
// ffmpeg's own output is small; more than this is dropped.
constexpr size_t kFFmpegOutputMax = 1 << 20;
// An outside playlist may make ffmpeg open only network addresses, never local files.
constexpr std::string_view kProtocolWhitelist = "http,https,httpproxy,tcp,tls,crypto";

bool IsWebAddress(std::string_view address) {
  auto url = web::Parse(address);
  return url && (url->Scheme == "http" || url->Scheme == "https") && !url->Host.empty();
}

// Runs ffmpeg with the arguments until it ends or ctx does; its two outputs together.
std::string RunFFmpeg(const base::Context& ctx, const std::string& ffmpeg,
                      std::vector<std::string> args) {
  auto process = base::Process::Start(base::Command{.program = ffmpeg, .args = std::move(args)});
  if (!process) return "";
  std::string out, err;
  // A read that fails leaves what ffmpeg printed before it; the caller reads that text and finds
  // nothing in a short one, which is the answer for a failed run too.
  (void)(*process)->Collect(ctx, &out, &err, kFFmpegOutputMax);
  (*process)->Wait();
  return out + err;
}

}  // namespace

Prober::Prober(tools::Paths tools, ProberOptions options)
    : tools_(std::move(tools)),
      frame_limit_(options.FrameLimit),
      estimate_limit_(options.EstimateLimit),
      now_(std::move(options.Now)),
      http_(net::Options{.timeout = std::chrono::seconds(15)}) {}

Sniffed Prober::Sniff(const base::Context& ctx, std::string_view address,
                      const std::map<std::string, std::string>& headers,
                      const std::vector<cookies::Cookie>& cookies) const {
  hls::Client client{.HTTP = &http_, .Headers = headers, .Cookies = cookies};
  auto body = client.Get(ctx, address, kSniffReadMax);
  if (!body) return {};
  return detail::sniffBody(body->text);
}

void Prober::measure(const base::Context& ctx, std::vector<Choice>& choices,
                     const Request& request) {
  std::map<int, std::string> variants;
  for (size_t i = 0; i < choices.size() && variants.size() < kMeasuredMax; ++i) {
    const Choice& c = choices[i];
    if (c.Height == 0 && !c.AudioOnly && !c.Variant.empty()) {
      variants[static_cast<int>(i)] = c.Variant;
    }
  }
  std::map<int, int> heights;
  base::FanOut(&tasks_, {[&] { estimateSizes(ctx, choices, request); },
                         [&] { heights = frameHeights(ctx, variants, request); }});
  for (const auto& [position, height] : heights) {
    choices[position].Height = height;
    choices[position].Label = base::Sprintf("%dp", height);
  }
}

void Prober::estimateSizes(const base::Context& ctx, std::vector<Choice>& choices,
                           const Request& request) const {
  auto [limited, cancel] = base::WithTimeout(ctx, estimate_limit_);
  const hls::Client client{
      .HTTP = &http_, .Headers = request.Headers, .Cookies = request.Cookies, .Tasks = &tasks_};
  std::vector<Choice*> open;
  for (Choice& c : choices) {
    if (open.size() == kMeasuredMax) break;
    if (c.Size > 0 || c.AudioOnly || c.Variant.empty()) continue;
    open.push_back(&c);
  }
  base::FanOut(&tasks_, open.size(), open.size(), [&](size_t i) {
    if (int64_t size = client.Estimate(limited, open[i]->Variant, kEstimateSamples); size > 0) {
      open[i]->Size = size;
    }
  });
  cancel();
}

std::map<int, int> Prober::frameHeights(const base::Context& ctx,
                                        const std::map<int, std::string>& variants,
                                        const Request& request) {
  const std::vector<std::pair<int, std::string>> asked(variants.begin(), variants.end());
  base::Mutex mu;
  std::map<int, int> heights;
  base::FanOut(&tasks_, asked.size(), asked.size(), [&](size_t i) {
    const auto& [position, address] = asked[i];
    auto [width, height] = frameSize(ctx, address, request.Headers, request.Cookies);
    if (height <= 0) return;
    int quality = detail::qualityHeight(height, width);
    std::lock_guard lock(mu);
    heights[position] = quality;
  });
  return heights;
}

std::pair<int, int> Prober::frameSize(const base::Context& ctx, std::string_view address,
                                      const std::map<std::string, std::string>& headers,
                                      const std::vector<cookies::Cookie>& cookies) {
  if (tools_.FFmpeg.empty() || !IsWebAddress(address)) return {0, 0};
  auto [limited, cancel] = base::WithTimeout(ctx, frame_limit_);
  std::vector<std::string> args = {"-hide_banner", "-nostdin",         "-probesize",
                                   "5000000",      "-analyzeduration", "5000000"};
  for (std::string& arg : requestArgs(address, headers, cookies)) args.push_back(std::move(arg));
  auto url = web::Parse(address);
  const std::string path = base::AsciiLower(url ? url->Path : std::string(address));
  if (!path.ends_with(".mpd")) {
    args.insert(args.end(), {"-allowed_extensions", "ALL"});
    if (picky()) args.insert(args.end(), {"-extension_picky", "0"});
  }
  args.insert(args.end(),
              {"-protocol_whitelist", std::string(kProtocolWhitelist), "-i", std::string(address)});
  std::string output = RunFFmpeg(limited, tools_.FFmpeg, std::move(args));
  cancel();
  return detail::videoSize(output);
}

std::vector<std::string> Prober::requestArgs(std::string_view address,
                                             const std::map<std::string, std::string>& headers,
                                             const std::vector<cookies::Cookie>& cookies) const {
  hls::Client client{.HTTP = &http_, .Headers = headers, .Cookies = cookies};
  auto request = client.NewRequest("GET", address);
  if (!request) return {};
  // A value holding a line break would add header lines of its own: such values stay out.
  auto one_line = [](std::string_view v) {
    return v.find_first_of("\r\n") == std::string_view::npos;
  };
  std::vector<std::string> args;
  if (std::string agent = request->headers.Get("User-Agent"); one_line(agent)) {
    args = {"-user_agent", agent};
  }

  // ffmpeg sends these headers with every request it makes, to whatever host a playlist names:
  // the page's Authorization stays out of them.
  std::vector<std::string> lines;
  for (const auto& [name, value] : request->headers) {
    const std::string lower = base::AsciiLower(name);
    if (lower == "user-agent" || lower == "cookie" || lower == "authorization") continue;
    if (!one_line(name) || !one_line(value)) continue;
    lines.push_back(name + ": " + value + "\r\n");
  }
  std::sort(lines.begin(), lines.end());
  if (!lines.empty()) {
    std::string joined;
    for (const auto& line : lines) joined += line;
    args.insert(args.end(), {"-headers", std::move(joined)});
  }

  // Only the cookies that belong to this address, each tied to its host so that ffmpeg never
  // sends it to another one (with an explicit port, to that host and port).
  auto url = web::Parse(address);
  const std::string port = url ? url->Port() : "";
  std::string text;
  for (const auto& cookie : cookies) {
    if (cookies::Header({cookie}, address).empty()) continue;
    if (!one_line(cookie.Name) || !one_line(cookie.Value) || !one_line(cookie.Path)) continue;
    text += base::Sprintf("%s=%s; path=%s", cookie.Name, cookie.Value,
                          cookie.Path.empty() ? "/" : cookie.Path);
    if (port.empty()) {
      std::string_view domain = cookie.Domain;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      text += base::Sprintf("; domain=%s", domain);
    } else {
      text += base::Sprintf("; domain=%s", url->Host);
    }
    text += '\n';
  }
  if (!text.empty()) args.insert(args.end(), {"-cookies", std::move(text)});
  return args;
}

bool Prober::picky() {
  std::call_once(picky_once_, [this] {
    if (tools_.FFmpeg.empty()) return;
    auto [limited, cancel] = base::WithTimeout(base::Context(), frame_limit_);
    picky_ = RunFFmpeg(limited, tools_.FFmpeg, {"-hide_banner", "-h", "demuxer=hls"})
                 .find("extension_picky") != std::string::npos;
    cancel();
  });
  return picky_;
}

}  // namespace zorv::probe
