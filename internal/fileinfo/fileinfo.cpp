/*
 * Turns the text ffmpeg prints about an input into a FileFacts. Read runs ffmpeg and hands its
 * report to Parse, which walks it once, line by line, and keeps the first length, the first sound
 * stream, the first picture stream that is not a cover and the first metadata block that holds
 * tags. The small helpers turn matched digits into numbers and saturate, so absurd values can't
 * overflow. Parse reports no error: a line that fits no pattern is passed over.
 */
#include "fileinfo/fileinfo.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>

#include "base/ascii.hpp"
#include "base/number.hpp"
#include "base/process.hpp"
#include "base/trim.hpp"

namespace zorv::fileinfo {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kReadLimit = 20s;
constexpr size_t kLineMax = 64 << 10;
constexpr size_t kOutputMax = 4 << 20;

const RE2& TagLine() {
  static const RE2 re(R"(^\s{2,6}([A-Za-z_]+)\s*:\s(.*)$)");
  return re;
}
const RE2& DurationLine() {
  static const RE2 re(R"(Duration: (\d+):(\d{2}):(\d{2}(?:\.\d+)?)(?:.*bitrate: (\d+) kb/s)?)");
  return re;
}
const RE2& StreamLine() {
  static const RE2 re(R"(Stream #0:\d+.*?: (Audio|Video): (\w+)(.*))");
  return re;
}
const RE2& PictureSize() {
  static const RE2 re(R"(, (\d{2,5})x(\d{2,5})[ ,\[])");
  return re;
}

using base::AsciiLower;

// Digits as a number, saturating far beyond any real value.
int64_t Number(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    // n is at most 10^12 before each step, so n * 10 + 9 fits in 64 bits. An empty string gives 0,
    // which is how a missing bit rate becomes 0.
    if (n > 1'000'000'000'000) return 1'000'000'000'000;
  }
  return n;
}

// "ss" or "ss.fff…" as nanoseconds, the fraction cut below a nanosecond.
base::Duration Seconds(std::string_view text) {
  const size_t dot = text.find('.');
  base::Duration d = std::chrono::seconds(Number(text.substr(0, dot)));
  if (dot != std::string_view::npos) {
    std::string frac(text.substr(dot + 1, 9));
    // Padding on the right gives the digits their place value: "50" becomes 500000000 ns, half a
    // second.
    frac.resize(9, '0');
    d += std::chrono::nanoseconds(Number(frac));
  }
  return d;
}

// Hours, minutes and seconds as one length, saturating instead of wrapping round.
base::Duration Length(int64_t hours, int64_t minutes, base::Duration seconds) {
  constexpr int64_t kHour =
      std::chrono::duration_cast<base::Duration>(std::chrono::hours(1)).count();
  constexpr int64_t kMinute =
      std::chrono::duration_cast<base::Duration>(std::chrono::minutes(1)).count();
  int64_t ns = 0;
  // Only the hours need the checked product: the pattern limits minutes to two digits, so theirs
  // stays small.
  if (__builtin_mul_overflow(hours, kHour, &ns)) return base::Duration::max();
  ns = base::SaturatingAdd(ns, base::SaturatingAdd(minutes * kMinute, seconds.count()));
  return base::Duration(ns);
}

}  // namespace

FileFacts Parse(std::string_view output) {
  FileFacts facts;
  std::map<std::string, std::string> tags;
  bool in_block = false;
  bool has_length = false;
  bool has_audio = false;
  bool has_video = false;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (end - start > kLineMax) break;
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (in_block) {
      std::string name, value;
      // The Duration line fits the tag pattern too, so a tag line must go on to the checks below.
      // try_emplace keeps the first of several names that differ only in case.
      if (RE2::FullMatch(line, TagLine(), &name, &value)) {
        tags.try_emplace(AsciiLower(name), base::TrimSpace(value));
      } else {
        in_block = false;
      }
    }
    // A block without tags leaves the map empty, so a later one, such as a stream's, can still
    // fill it. Once a tag is stored, no further block is opened.
    if (!in_block && tags.empty() && base::TrimSpace(line) == "Metadata:") {
      in_block = true;
      continue;
    }

    std::string h, m, s, rate;
    if (!has_length && RE2::PartialMatch(line, DurationLine(), &h, &m, &s, &rate)) {
      has_length = true;
      facts.Length = Length(Number(h), Number(m), Seconds(s));
      facts.Bitrate = static_cast<int>(std::min<int64_t>(Number(rate), INT_MAX));
    }

    std::string type, codec, rest;
    if (RE2::PartialMatch(line, StreamLine(), &type, &codec, &rest)) {
      if (type == "Audio" && !has_audio) {
        has_audio = true;
        facts.Audio = codec;
      } else if (type == "Video" && !has_video && rest.find("attached pic") == std::string::npos) {
        has_video = true;
        facts.Video = codec;
        std::string w, hgt;
        // The pattern wants a character after the size, so the added space lets a size at the end
        // of the line match.
        if (RE2::PartialMatch(rest + " ", PictureSize(), &w, &hgt)) {
          facts.Width = static_cast<int>(Number(w));
          facts.Height = static_cast<int>(Number(hgt));
        }
      }
    }
  }
  // ffmpeg gives a still picture the length of one frame, such as 0.04 s, and a rate worked out
  // from it. Sound of the same length keeps both values.
  if (!has_audio && facts.Length < std::chrono::seconds(1)) {
    facts.Length = {};
    facts.Bitrate = 0;
  }
  const auto tag = [&](const std::string& name) {
    auto it = tags.find(name);
    return it == tags.end() ? std::string() : it->second;
  };
  facts.Title = tag("title");
  facts.Artist = tag("artist");
  if (facts.Artist.empty()) facts.Artist = tag("album_artist");
  facts.Album = tag("album");
  return facts;
}

FileFacts Read(const base::Context& ctx, const std::string& ffmpeg, const std::string& path) {
  // A relative path that reads like "proto:..." would make ffmpeg open something else.
  const std::string input = path.starts_with('/') ? path : "file:" + path;
  base::Command cmd{.program = ffmpeg.empty() ? "ffmpeg" : ffmpeg,
                    .args = {"-hide_banner", "-i", input},
                    .die_with_parent = true};
  // ffmpeg ends in failure when it has no output file: its report is read all the same.
  return Parse(base::RunToolSaying(ctx, cmd, kReadLimit, kOutputMax).said);
}

}  // namespace zorv::fileinfo
