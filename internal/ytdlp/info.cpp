/*
 * Turns a page address, a search query or a saved choice into Info and Format records by way of
 * yt-dlp. A run starts in ProgramsFor, which settles which flags the program understands; the
 * arguments are then built, RunJSON collects both outputs, and readInfo parses the standard
 * output. When a run fails, its error output goes through LastError and describeError, which pick
 * one line and shorten it. The address helpers work on parsed URLs alone and start no process.
 * Calls share nothing but the patterns, which are compiled on first use.
 */
#include "ytdlp/info.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/number.hpp"
#include "base/process.hpp"
#include "web/query.hpp"
#include "web/url.hpp"
#include "ytdlp/lines.hpp"
#include "ytdlp/text.hpp"

namespace zorv::ytdlp {

namespace {

// YouTube's main domain, its short-link domain and its no-cookie embedding domain.
constexpr std::array<std::string_view, 3> kYouTubeDomains = {"youtube.com", "youtu.be",
                                                             "youtube-nocookie.com"};
constexpr std::string_view kShortLinkHost = "youtu.be";
constexpr std::string_view kMainWebHost = "www.youtube.com";

// Group 1 is the channel's root without a slash or "featured" after it: "/@name/featured/" gives
// "/@name". Other tabs, such as "/@name/streams", don't match.
const RE2& ChannelPattern() {
  static const RE2 re(R"(^(/@[^/]+|/(?:channel|c|user)/[^/]+)/?(?:featured/?)?$)");
  return re;
}

// Matches the extractor's name and, if one follows, a one-word id: "[youtube] abc: " goes whole,
// but of "[generic] Unable to download" just "[generic] ".
const RE2& ExtractorPrefix() {
  static const RE2 re(R"(^\[[\w:-]+\] (?:[\w-]+: )?)");
  return re;
}

// Takes off one slash at most, so "/" and an empty path compare as equal.
std::string_view WithoutTrailingSlash(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Runs yt-dlp to its end with both outputs collected. On failure, the context's error when it
// ended, otherwise the short error describeError makes of what yt-dlp said.
base::Result<std::string> RunJSON(const base::Context& ctx, const std::string& ytdlp,
                                  std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = ytdlp;
  cmd.args = std::move(args);
  auto run = base::RunCommand(ctx, cmd);
  // Tested before the context, so a run that finished well keeps its output even if the context
  // ended just afterwards.
  if (run && run->status.ok()) return std::move(run->out);
  // Must come before the two returns below: a run stopped by its context would otherwise be
  // reported as a failure of yt-dlp.
  if (ctx.Err()) return base::Fail(ctx.Err());
  if (!run) return base::Fail(detail::describeError("", run.error()));
  return base::Fail(detail::describeError(run->err, base::New(run->status.String())));
}

// Overwrites any Knows the caller had set. If the program can't be asked, the least is assumed and
// the run still goes ahead.
Programs ProgramsFor(const std::string& ytdlp, Programs programs) {
  programs.Knows = KnowsOf(ytdlp).value_or(kKnowsLeast);
  return programs;
}

}  // namespace

int64_t Format::Size() const {
  double size = std::max(Filesize, FilesizeApprox);
  // Written as a negation so that NaN gives 0 as well, like negative sizes.
  if (!(size > 0)) return 0;
  return base::Saturate<int64_t>(size);
}

namespace detail {

base::Result<Info> readInfo(std::string_view text) {
  Info info;
  if (base::Error err = base::json::Unmarshal(text, &info)) {
    return base::Fail(base::Errorf("reading yt-dlp's description: %w", err));
  }
  return info;
}

base::Error describeError(std::string_view stderr_text, const base::Error& run_error) {
  std::vector<std::string> lines = SplitOn(stderr_text, '\n');
  std::string message = LastError(lines);
  // Returns the shared error value itself, so callers can recognise it with base::Is.
  if (message.find("Unsupported URL") != std::string::npos ||
      message.find("No suitable extractor") != std::string::npos) {
    return ErrUnsupported;
  }
  if (!message.empty()) {
    // "[youtube] abc: Video unavailable" becomes "Video unavailable". If the cut would leave
    // nothing, the full message stays, so the error has a text.
    std::string shorter = message;
    RE2::Replace(&shorter, ExtractorPrefix(), "");
    return base::New(shorter.empty() ? message : shorter);
  }
  // Reached when the error output holds nothing but blank lines; %w keeps the cause visible to
  // base::Is.
  return base::Errorf("yt-dlp failed: %w", run_error);
}

base::Result<Info> describe(const base::Context& ctx, const std::string& ytdlp,
                            const InfoOptions& options) {
  Programs programs = ProgramsFor(ytdlp, options.Programs);
  auto out = RunJSON(ctx, ytdlp,
                     InfoArgs(options.URL, options.Generic, options.Playlist, options.Max,
                              options.Headers, options.CookieFile, programs));
  if (!out) return base::Fail(out.error());
  return readInfo(*out);
}

// Gives the address back untouched whenever it can't be parsed, isn't YouTube's or names no usable
// list.
std::string listAddress(const std::string& address) {
  auto parsed = web::Parse(address);
  if (!parsed || !IsYouTube(parsed->Hostname())) return address;
  web::URL url = *parsed;
  if (url.Path == "/playlist") return address;

  std::string channel;
  if (RE2::FullMatch(url.Path, ChannelPattern(), &channel)) {
    // Scheme and host stay, while all that belonged to the old page is cleared:
    // "/@name/featured?x=1#top" becomes "/@name/videos".
    url.Path = channel + "/videos";
    url.RawPath.clear();
    url.RawQuery.clear();
    url.ForceQuery = false;
    url.Fragment.clear();
    url.RawFragment.clear();
    return url.String();
  }

  std::string list;
  // The first "list" decides, even when it is empty.
  for (const auto& [key, value] : web::QueryPairs(url.RawQuery)) {
    if (key == "list") {
      list = value;
      break;
    }
  }
  if (list.empty() || list.starts_with("RD")) return address;

  // Built afresh, so "v" and other parameters drop out and http becomes https.
  web::URL playlist;
  playlist.Scheme = "https";
  // Hostname() leaves out the port for the comparison; url.Host keeps it, so
  // "music.youtube.com:8443" survives.
  playlist.Host =
      AsciiLower(url.Hostname()) == kShortLinkHost ? std::string(kMainWebHost) : url.Host;
  playlist.Path = "/playlist";
  // The value was decoded by QueryPairs and is escaped again here: "PL%20x" ends as "PL+x".
  playlist.RawQuery = "list=" + web::QueryEscape(list);
  return playlist.String();
}

// Scheme and fragment don't count, but the port does, as part of Host.
bool sameAddress(std::string_view entry, std::string_view page) {
  auto a = web::Parse(entry);
  auto b = web::Parse(page);
  if (!a || !b) return false;
  if (AsciiLower(a->Host) != AsciiLower(b->Host)) return false;
  if (WithoutTrailingSlash(a->Path) != WithoutTrailingSlash(b->Path)) return false;
  // Not symmetric: an entry without a query fits a page with any query, while an entry with one
  // needs the identical string. Keep the argument order.
  return a->RawQuery.empty() || a->RawQuery == b->RawQuery;
}

// Compares whole query values and path parts, so "v123" isn't found in "v=v1234". An empty id
// would match an empty value such as "list="; EntryFor skips those.
bool mentions(std::string_view page, std::string_view id) {
  auto url = web::Parse(page);
  if (!url) return false;
  for (const auto& [key, value] : web::QueryPairs(url->RawQuery)) {
    if (value == id) return true;
  }
  for (const std::string& part : SplitOn(url->Path, '/')) {
    if (part == id) return true;
  }
  return false;
}

std::vector<std::string> searchArgs(const std::string& query, int most, const Programs& programs) {
  std::vector<std::string> args = common(programs);
  // A `most` below 2 asks for "1:1", 5 for "1:5". The "--" keeps a query that starts with a dash
  // from being read as an option.
  std::vector<std::string> more = {"-J",
                                   "--socket-timeout",
                                   "15",
                                   "--yes-playlist",
                                   "--playlist-items",
                                   "1:" + std::to_string(most < 2 ? 1 : most),
                                   "--",
                                   query};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace detail

int Info::EntryFor(std::string_view page) const {
  if (!web::Parse(page)) return -1;
  for (size_t i = 0; i < Entries.size(); i++) {
    if (!Entries[i].URL.empty() && detail::sameAddress(Entries[i].URL, page)) {
      return static_cast<int>(i);
    }
  }
  // Ids are weaker evidence than addresses, so they are tried only after every entry's address has
  // failed.
  for (size_t i = 0; i < Entries.size(); i++) {
    if (!Entries[i].ID.empty() && detail::mentions(page, Entries[i].ID)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

base::Result<Info> Describe(const base::Context& ctx, const std::string& ytdlp,
                            const InfoOptions& options) {
  // Works on a copy, so a Playlist set by the caller has no effect here.
  InfoOptions single = options;
  single.Playlist = false;
  auto info = detail::describe(ctx, ytdlp, single);
  if (!info || info->Type != "playlist") return info;
  // The address is a list page all the same: its first real entry stands for it.
  for (Info& entry : info->Entries) {
    if (!entry.Title.empty() || !entry.Formats.empty()) return std::move(entry);
  }
  // Also the result for a list without entries.
  return base::Fail(base::New("empty playlist"));
}

base::Result<Info> List(const base::Context& ctx, const std::string& ytdlp,
                        const InfoOptions& options) {
  InfoOptions list = options;
  list.Playlist = true;
  // The result may still be a single video; IsList tells.
  list.URL = detail::listAddress(options.URL);
  return detail::describe(ctx, ytdlp, list);
}

base::Result<std::vector<Info>> Search(const base::Context& ctx, const std::string& ytdlp,
                                       const std::string& ffmpeg, const std::string& node, int most,
                                       const std::string& query) {
  Programs programs = ProgramsFor(ytdlp, Programs{ffmpeg, node});
  auto out = RunJSON(ctx, ytdlp, detail::searchArgs(query, most, programs));
  if (!out) return base::Fail(out.error());
  auto info = detail::readInfo(*out);
  if (!info) return base::Fail(info.error());
  std::vector<Info> results;
  for (Info& entry : info->Entries) {
    // A blank page address counts as missing. If no entry is left, the result is an empty vector,
    // not an error.
    if (!detail::TrimSpace(entry.WebpageURL).empty()) results.push_back(std::move(entry));
  }
  return results;
}

base::Result<std::vector<Format>> ReadChoice(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Errorf("yt-dlp didn't say what it chose: %w", text.error()));
  Info info;
  if (base::Error err = base::json::Unmarshal(*text, &info)) {
    return base::Fail(base::Errorf("reading what yt-dlp chose: %w", err));
  }
  if (info.FormatID.empty()) return base::Fail(base::New("yt-dlp didn't say what it chose"));
  std::vector<Format> chosen;
  for (const std::string& id : detail::SplitOn(info.FormatID, '+')) {
    auto it = std::find_if(info.Formats.begin(), info.Formats.end(),
                           [&id](const Format& f) { return f.FormatID == id; });
    if (it != info.Formats.end()) {
      chosen.push_back(*it);
    } else {
      // An id missing from Formats still gets a record holding just the id, so the result has one
      // element per part of "137+140".
      Format bare;
      bare.FormatID = id;
      chosen.push_back(std::move(bare));
    }
  }
  return chosen;
}

// The "ERROR: " put before the candidate doubles as a flag: once it is there, later plain lines
// can't replace it, but a later error line can. The 7 characters are cut off at the end.
std::string LastError(const std::vector<std::string>& lines) {
  std::string candidate;
  for (const std::string& raw : lines) {
    std::string_view line = detail::TrimSpace(raw);
    if (line.empty()) continue;
    Line parsed = Parse(line);
    if (parsed.Kind == LineError) {
      candidate = "ERROR: " + parsed.Text;
    } else if (!candidate.starts_with("ERROR: ")) {
      candidate = line;
    }
  }
  if (candidate.starts_with("ERROR: ")) candidate.erase(0, 7);
  return candidate;
}

bool IsYouTube(std::string_view host) {
  std::string lower = detail::AsciiLower(host);
  for (std::string_view domain : kYouTubeDomains) {
    if (lower == domain) return true;
    // The size test keeps the index in range, and the dot test demands a label boundary: in
    // "notyoutube.com" the character before the domain is "t", so it doesn't count.
    if (lower.size() > domain.size() && lower.ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace zorv::ytdlp
