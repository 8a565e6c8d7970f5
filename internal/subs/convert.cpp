/*
 * Converts caption text as plain strings, without ffmpeg or files. vttToSRT, withoutAddresses and
 * cutSRT share one method: turn CRLF into line feeds, split at blank lines, find the timing line
 * with timingLine, and write the surviving blocks again with new numbers. WebVTT has to go through
 * vttToSRT first, since cutSRT only reads times that include hours. Blocks without a timing line
 * are dropped without an error.
 */
#include "subs/convert.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/format.hpp"
#include "base/number.hpp"
#include "subs/text.hpp"

namespace zorv::subs::detail {

namespace {

// Compiled once, on first use. The eight groups are hours, minutes, seconds and fraction of the
// start, then of the end. Either a comma or a dot is accepted, and the end is not anchored, so
// text after the second time doesn't prevent a match.
const RE2& TimingPattern() {
  static const RE2 re(
      R"(^\s*(\d+):(\d\d):(\d\d)[,.](\d{1,3})\s*-->\s*(\d+):(\d\d):(\d\d)[,.](\d{1,3}))");
  return re;
}

// Anchored at both ends, so the whole text must be one address: "sub-site.co.uk/x" matches, "Visit
// example.com for more" doesn't. The scheme and www are optional, but the host must end in a dot
// and at least two letters, which keeps "1.5" out.
const RE2& AddressPattern() {
  static const RE2 re(
      R"((?i)^(?:https?://)?(?:www\.)?[a-z0-9-]+(?:\.[a-z0-9-]+)*\.[a-z]{2,}(?:/\S*)?$)");
  return re;
}

// Gives an empty string when from is past the last line, which happens when a timing line has no
// text under it.
std::string Join(const std::vector<std::string_view>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); i++) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// Removes line feeds only, so spaces that belong to the cue text stay. They occur at the edges of
// a block when cues are separated by more than one blank line.
std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// from_chars leaves n untouched when there are no digits or the value doesn't fit, so both give 0.
double Number(std::string_view digits) {
  int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return static_cast<double>(n);
}

}  // namespace

const RE2& MarkupPattern() {
  static const RE2 re(R"(<[^>]*>|\{[^}]*\})");
  return re;
}

bool looksSRT(std::string_view data) {
  std::string_view text = TrimLeftSpace(DropBOM(data));
  return !text.starts_with("WEBVTT") && text.find("-->") != std::string_view::npos &&
         text.find(',') != std::string_view::npos;
}

// The number of colons decides: one means minutes and seconds, and gets "00:" in front; two means
// hours are present. With any other count, such as "5.0", the result is empty. Digits are neither
// checked nor padded, so "1:02:03.4" gives "1:02:03,4".
std::string vttTime(std::string_view time) {
  std::string t(TrimSpace(time));
  if (size_t dot = t.find('.'); dot != std::string::npos) t[dot] = ',';
  switch (std::count(t.begin(), t.end(), ':')) {
    case 1:
      return "00:" + t;
    case 2:
      return t;
    default:
      return "";
  }
}

std::string convertStamp(std::string_view line) {
  std::string_view trimmed = TrimSpace(line);
  size_t arrow = trimmed.find("-->");
  if (arrow == std::string_view::npos) return "";
  std::string start = vttTime(trimmed.substr(0, arrow));
  std::string_view after = TrimSpace(trimmed.substr(arrow + 3));
  // Cue settings such as align:start follow the end time after a space or tab. Without them
  // nothing is found and the text is kept whole.
  after = after.substr(0, after.find_first_of(" \t"));
  std::string end = vttTime(after);
  if (start.empty() || end.empty()) return "";
  return start + " --> " + end;
}

base::Result<std::string> vttToSRT(std::string_view data) {
  // Owns the bytes that the views below point into, so it must live until the cues are copied out.
  std::string normal = ReplaceAll(DropBOM(data), "\r\n", "\n");
  std::string_view text = TrimLeftSpace(normal);
  bool has_header = text.starts_with("WEBVTT");
  // A missing header is tolerated if there is a dot, since WebVTT times can't do without one.
  if (!has_header && text.find('.') == std::string_view::npos) {
    return base::Fail(base::New("not WebVTT"));
  }
  if (has_header) {
    // The header reaches to the first blank line, including lines such as "Language: en". If no
    // blank line follows, only the first line is dropped, so cues right below it are kept.
    if (size_t blank = text.find("\n\n"); blank != std::string_view::npos) {
      text.remove_prefix(blank + 2);
    } else if (size_t eol = text.find('\n'); eol != std::string_view::npos) {
      text.remove_prefix(eol + 1);
    } else {
      text = {};
    }
  }
  std::vector<std::string> cues;
  for (std::string_view raw : Split(text, "\n\n")) {
    std::string_view block = TrimSpace(raw);
    if (block.empty() || block.starts_with("NOTE") || block.starts_with("STYLE") ||
        block.starts_with("REGION")) {
      continue;
    }
    std::vector<std::string_view> lines = Split(block, "\n");
    int timing = timingLine(lines);
    if (timing < 0) continue;
    std::string stamp = convertStamp(lines[timing]);
    std::string cue_text(TrimSpace(Join(lines, timing + 1, "\n")));
    if (stamp.empty() || cue_text.empty()) continue;
    cues.push_back(stamp + "\n" + cue_text);
  }
  if (cues.empty()) return base::Fail(base::New("no cues"));
  std::string out;
  for (size_t i = 0; i < cues.size(); i++) out += base::Sprintf("%d\n%s\n\n", i + 1, cues[i]);
  return out;
}

int timingLine(const std::vector<std::string_view>& lines) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find("-->") != std::string_view::npos) return static_cast<int>(i);
  }
  return -1;
}

std::string withoutAddresses(std::string_view srt) {
  std::string normal = ReplaceAll(srt, "\r\n", "\n");
  std::vector<std::string> kept;
  for (std::string_view raw : Split(normal, "\n\n")) {
    std::vector<std::string_view> lines = Split(TrimLineFeeds(raw), "\n");
    int timing = timingLine(lines);
    if (timing < 0) continue;
    std::string cue_text = Join(lines, timing + 1, " ");
    // Works on a joined copy, so a cue holding only tags counts as empty, while a kept cue is
    // written from its original lines with markup intact.
    RE2::GlobalReplace(&cue_text, MarkupPattern(), "");
    std::string_view words = TrimSpace(cue_text);
    if (words.empty() || RE2::PartialMatch(words, AddressPattern())) continue;
    kept.push_back(base::Sprintf("%d\n%s", kept.size() + 1, Join(lines, timing, "\n")));
  }
  if (kept.empty()) return "";
  std::string out;
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out += "\n\n";
    out += kept[i];
  }
  out += "\n";
  return out;
}

double srtSeconds(std::string_view hours, std::string_view minutes, std::string_view seconds,
                  std::string_view fraction) {
  // Pads on the right because the digits are a decimal fraction: "5" becomes "500" and "25"
  // becomes "2500", of which the first three digits, 250, are used.
  std::string millis = std::string(fraction) + "00";
  return Number(hours) * 3600 + Number(minutes) * 60 + Number(seconds) +
         Number(std::string_view(millis).substr(0, 3)) / 1000;
}

std::string srtStamp(double seconds) {
  // Adding 0.5 before the fraction is cut off rounds to the nearest millisecond for times from
  // zero up. Hours are not wrapped, so 360000 seconds gives "100:00:00,000".
  int64_t ms = base::Saturate<int64_t>(seconds * 1000 + 0.5);
  return base::Sprintf("%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                       ms % 1000);
}

std::string cutSRT(std::string_view srt, double from, double to) {
  std::string normal = ReplaceAll(DropBOM(srt), "\r\n", "\n");
  std::string out;
  int number = 0;
  for (std::string_view raw : Split(normal, "\n\n")) {
    std::vector<std::string_view> lines = Split(TrimSpace(raw), "\n");
    int timing = timingLine(lines);
    if (timing < 0) continue;
    re2::StringPiece g[8];
    if (!RE2::PartialMatch(lines[timing], TimingPattern(), &g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                           &g[6], &g[7])) {
      continue;
    }
    double start = srtSeconds(g[0], g[1], g[2], g[3]);
    double end = srtSeconds(g[4], g[5], g[6], g[7]);
    // Touching isn't overlapping: for a clip from 10 to 20, a cue ending at 10 or starting at 20
    // is left out. One from 8 to 12 is kept and becomes 0 to 2.
    if (from >= end || start >= to) continue;
    double new_start = std::max(start, from) - from;
    double new_end = std::min(end, to) - from;
    // The number rises only for cues that are written, so there are no gaps. Building the timing
    // line anew also drops anything that followed the end time.
    out += base::Sprintf("%d\n%s --> %s\n%s\n\n", ++number, srtStamp(new_start), srtStamp(new_end),
                         Join(lines, timing + 1, "\n"));
  }
  return out;
}

}  // namespace zorv::subs::detail
