/*
 * Fills in sizes and heights that yt-dlp's description left open, and recognises manifests by
 * their text. Measure runs two passes side by side: one estimates sizes through the HLS client,
 * the other has ffmpeg open a variant and reads the picture size from its listing. FrameSize
 * builds the ffmpeg command from RequestArgs, which carries over the headers and cookies, and from
 * Picky, which asks once what this ffmpeg supports. The passes share the task set and the HTTP
 * client. Failures leave the choice as it was.
 */
#include "probe/measure.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/format.hpp"
#include "base/process.hpp"
#include "base/task_set.hpp"
#include "base/utf8.hpp"
#include "hls/hls.hpp"
#include "probe/choice.hpp"
#include "web/url.hpp"

namespace zorv::probe {
namespace {

// Limits in bytes: how much manifest text is kept, and how far into it the DASH root element is
// looked for.
constexpr size_t kSniffTextMax = 262144;
constexpr size_t kMPDLookMax = 4096;

// Drops leading byte-order marks and blanks.
std::string_view SkipLeadingBlanks(std::string_view s) {
  // The loop takes marks and blanks in whatever order they come, even when repeated.
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  while (!s.empty()) {
    if (s.starts_with(kBOM)) {
      s.remove_prefix(kBOM.size());
    } else if (s.front() == ' ' || s.front() == '\r' || s.front() == '\n' || s.front() == '\t') {
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  return s;
}

// Caps each of the two passes separately, so one call measures at most four choices per pass.
constexpr int kMeasuredMax = 4;
constexpr int kEstimateSamples = 12;
// ffmpeg's own output is small; more than this is dropped.
constexpr size_t kFFmpegOutputMax = 1 << 20;
// An outside playlist may make ffmpeg open only network addresses, never local files.
constexpr std::string_view kProtocolWhitelist = "http,https,httpproxy,tcp,tls,crypto";

// Keeps file paths and other schemes from being passed to ffmpeg as its input.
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
  // Both outputs are joined because ffmpeg prints its stream listing to standard error but its
  // help text to standard output.
  return out + err;
}

}  // namespace

// A client passed in is borrowed and must outlive this object; otherwise one with a 15 second
// limit is created and owned. http_ reads own_http_, so own_http_ has to be declared before it in
// the class.
Measurer::Measurer(MeasurerOptions options)
    : ffmpeg_(std::move(options.FFmpeg)),
      frame_limit_(options.FrameLimit),
      estimate_limit_(options.EstimateLimit),
      own_http_(options.HTTP ? nullptr
                             : std::make_unique<net::Client>(
                                   net::Options{.timeout = std::chrono::seconds(15)})),
      http_(options.HTTP ? options.HTTP : own_http_.get()) {}

// The size pass writes Size in place while the height pass works on copied addresses. Heights and
// labels are written after both have ended, so the two do not touch the same fields. Positions are
// indexes into choices, which must not be reordered or resized meanwhile.
void Measurer::Measure(const base::Context& ctx, std::vector<Choice>& choices,
                       const std::map<std::string, std::string>& headers,
                       const std::vector<cookies::Cookie>& cookies) {
  std::map<int, std::string> variants;
  for (size_t i = 0; i < choices.size() && variants.size() < kMeasuredMax; ++i) {
    const Choice& c = choices[i];
    // Page choices have no Variant and are skipped, as are choices whose height is already known.
    if (c.Height == 0 && !c.AudioOnly && !c.Variant.empty()) {
      variants[static_cast<int>(i)] = c.Variant;
    }
  }
  std::map<int, int> heights;
  base::FanOut(&tasks_, {[&] { estimateSizes(ctx, choices, headers, cookies); },
                         [&] { heights = frameHeights(ctx, variants, headers, cookies); }});
  for (const auto& [position, height] : heights) {
    choices[position].Height = height;
    choices[position].Label = base::Sprintf("%dp", height);
  }
}

void Measurer::estimateSizes(const base::Context& ctx, std::vector<Choice>& choices,
                             const std::map<std::string, std::string>& headers,
                             const std::vector<cookies::Cookie>& cookies) {
  // One time limit covers the whole pass, not each estimate.
  auto [limited, cancel] = base::WithTimeout(ctx, estimate_limit_);
  const hls::Client client{.HTTP = http_, .Headers = headers, .Cookies = cookies, .Tasks = &tasks_};
  // Holds pointers into choices, so the vector must not grow while they are in use.
  std::vector<Choice*> open;
  for (Choice& c : choices) {
    if (open.size() == kMeasuredMax) break;
    if (c.Size > 0 || c.AudioOnly || c.Variant.empty()) continue;
    open.push_back(&c);
  }
  base::FanOut(&tasks_, open.size(), open.size(), [&](size_t i) {
    // Tasks write to different choices and need no lock; a result of 0 or less leaves the size
    // unknown.
    if (int64_t size = client.Estimate(limited, open[i]->Variant, kEstimateSamples); size > 0) {
      open[i]->Size = size;
    }
  });
  cancel();
}

std::map<int, int> Measurer::frameHeights(const base::Context& ctx,
                                          const std::map<int, std::string>& variants,
                                          const std::map<std::string, std::string>& headers,
                                          const std::vector<cookies::Cookie>& cookies) {
  // Copied to a vector so that tasks can reach their entry by index.
  const std::vector<std::pair<int, std::string>> asked(variants.begin(), variants.end());
  base::Mutex mu;
  std::map<int, int> heights;
  base::FanOut(&tasks_, asked.size(), asked.size(), [&](size_t i) {
    const auto& [position, address] = asked[i];
    auto [width, height] = FrameSize(ctx, address, headers, cookies);
    // A variant that could not be measured is left out of the result, so its choice keeps its old
    // label.
    if (height <= 0) return;
    int quality = detail::qualityHeight(height, width);
    // Taken after the slow ffmpeg run, so the runs stay parallel and only the insert waits.
    std::lock_guard lock(mu);
    heights[position] = quality;
  });
  return heights;
}

std::pair<int, int> Measurer::FrameSize(const base::Context& ctx, std::string_view address,
                                        const std::map<std::string, std::string>& headers,
                                        const std::vector<cookies::Cookie>& cookies) {
  // A size of 0 by 0 means unknown, here as well as when ffmpeg prints no size.
  if (ffmpeg_.empty() || !IsWebAddress(address)) return {0, 0};
  auto [limited, cancel] = base::WithTimeout(ctx, frame_limit_);
  std::vector<std::string> args = {"-hide_banner", "-nostdin",         "-probesize",
                                   "5000000",      "-analyzeduration", "5000000"};
  for (std::string& arg : RequestArgs(address, headers, cookies)) args.push_back(std::move(arg));
  auto url = web::Parse(address);
  const std::string path = base::AsciiLower(url ? url->Path : std::string(address));
  // These options belong to ffmpeg's HLS reader, and it would refuse them for a DASH manifest.
  if (!path.ends_with(".mpd")) {
    args.insert(args.end(), {"-allowed_extensions", "ALL"});
    if (Picky()) args.insert(args.end(), {"-extension_picky", "0"});
  }
  // Input options must stand before -i to apply to this address. No output is named, so ffmpeg
  // lists the streams and stops.
  args.insert(args.end(),
              {"-protocol_whitelist", std::string(kProtocolWhitelist), "-i", std::string(address)});
  std::string output = RunFFmpeg(limited, ffmpeg_, std::move(args));
  cancel();
  return detail::videoSize(output);
}

std::vector<std::string> Measurer::RequestArgs(std::string_view address,
                                               const std::map<std::string, std::string>& headers,
                                               const std::vector<cookies::Cookie>& cookies) const {
  // The request is built but not sent; it yields the headers the HLS client itself would use.
  hls::Client client{.HTTP = http_, .Headers = headers, .Cookies = cookies};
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
    // The agent and the cookies have options of their own, so repeating them here would send them
    // twice.
    if (lower == "user-agent" || lower == "cookie" || lower == "authorization") continue;
    if (!one_line(name) || !one_line(value)) continue;
    lines.push_back(name + ": " + value + "\r\n");
  }
  // Sorting gives the same argument whatever order the headers are held in.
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
    // The header builder serves as a filter: an empty result for a single cookie means it does not
    // apply to this address.
    if (cookies::Header({cookie}, address).empty()) continue;
    if (!one_line(cookie.Name) || !one_line(cookie.Value) || !one_line(cookie.Path)) continue;
    // Writes one cookie per line, for example "a=1; path=/; domain=host".
    text += base::Sprintf("%s=%s; path=%s", cookie.Name, cookie.Value,
                          cookie.Path.empty() ? "/" : cookie.Path);
    if (port.empty()) {
      std::string_view domain = cookie.Domain;
      if (domain.starts_with('.')) domain.remove_prefix(1);
      text += base::Sprintf("; domain=%s", domain);
    } else {
      // A port that is not empty proves that the address parsed, so url holds a value here.
      text += base::Sprintf("; domain=%s", url->Host);
    }
    text += '\n';
  }
  if (!text.empty()) args.insert(args.end(), {"-cookies", std::move(text)});
  return args;
}

// Parallel FrameSize calls wait for the first one's answer, which is then kept for the life of the
// object. The run has its own context, so a caller that gives up early does not settle the answer
// for later ones.
bool Measurer::Picky() {
  std::call_once(picky_once_, [this] {
    if (ffmpeg_.empty()) return;
    auto [limited, cancel] = base::WithTimeout(base::Context(), frame_limit_);
    picky_ = RunFFmpeg(limited, ffmpeg_, {"-hide_banner", "-h", "demuxer=hls"})
                 .find("extension_picky") != std::string::npos;
    cancel();
  });
  return picky_;
}

namespace detail {

// An empty Kind means neither type of manifest, and Text is then empty too. Invalid UTF-8 is
// replaced first, so the kept text can be cut between characters.
Sniffed sniffBody(std::string_view body) {
  std::string text = base::ToValidUTF8(body);
  Sniffed sniffed;
  if (SkipLeadingBlanks(text).starts_with("#EXTM3U")) {
    sniffed.Kind = "hls";
  } else if (RE2::PartialMatch(std::string_view(text).substr(0, kMPDLookMax), MPDPattern())) {
    sniffed.Kind = "dash";
  } else {
    return sniffed;
  }
  sniffed.Text = std::move(text);
  // The cut is a prefix of the text, so shrinking to its size is enough; it may end slightly below
  // the limit to keep a character whole.
  sniffed.Text.resize(base::CutUTF8(sniffed.Text, kSniffTextMax).size());
  return sniffed;
}

// A listing with "1280x720" gives {1280, 720}. The two pieces point into text, so the numbers are
// read without copies; one too large for an int leaves its 0.
std::pair<int, int> videoSize(std::string_view text) {
  re2::StringPiece width, height;
  if (!RE2::PartialMatch(text, VideoSizePattern(), &width, &height)) return {0, 0};
  int w = 0, h = 0;
  std::from_chars(width.data(), width.data() + width.size(), w);
  std::from_chars(height.data(), height.data() + height.size(), h);
  return {w, h};
}

}  // namespace detail
}  // namespace zorv::probe
