/*
 * Turns names into comparable keys and raw lyrics into tidy plain and timed text, working on
 * strings alone. For a record, lyrics() cleans both texts with tidy, drops a timed text without
 * time tags, takes missing plain words from it through plainOf, and keeps the timing only when the
 * lengths agree. The patterns are function-local statics, compiled at their first use and shared
 * by later calls.
 */
#include <re2/re2.h>

#include <cmath>

#include "base/number.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "lyrics/lyrics.hpp"

namespace zorv::lyrics {

namespace {

const RE2& BracketedPattern() {
  static const RE2 re(R"(\([^)]*\)|\[[^\]]*\])");
  return re;
}

// The blank needed on both sides keeps words such as "Shaft" whole; the match runs on to the end
// of the text.
const RE2& FeaturingPattern() {
  static const RE2 re(R"((?i)\s(?:feat\.?|ft\.?|featuring)\s.*$)");
  return re;
}

const RE2& ArtistSeparatorPattern() {
  static const RE2 re(R"((?i)\s*(?:,|;|/|\s(?:feat\.?|ft\.?|featuring)\s)\s*)");
  return re;
}

// Takes several tags in a row, as in "[00:02.00][00:09.50] Chorus", and at most one blank after
// the last.
const RE2& TimeTagsPattern() {
  static const RE2 re(R"(^(?:\s*\[\d{1,3}:\d{1,2}(?:[.:]\d{1,3})?\])+\s?)");
  return re;
}

const RE2& HeaderLinePattern() {
  static const RE2 re(R"(^\s*\[[A-Za-z#]+:[^\]]*\]\s*$)");
  return re;
}

const RE2& ManyLineFeedsPattern() {
  static const RE2 re(R"(\n{3,})");
  return re;
}

// The lines are views into text, which must outlive them. Empty text gives one empty line, and
// "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t eol = text.find('\n');
    lines.push_back(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

// from must not be empty: it would be found at 0 again and again, and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

}  // namespace

std::string Lyrics::ForFile(std::string_view option) const {
  if (option.empty() && !Synced.empty()) return Synced;
  return Plain;
}

std::string Choice(std::string_view option) {
  if (option == "lrc" || option == "off") return std::string(option);
  return "";
}

namespace detail {

std::string key(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, BracketedPattern(), " ");
  if (size_t dash = s.find(" - "); dash != std::string::npos) {
    // A text that starts with the dash keeps its words: " - Only After" becomes "onlyafter"
    // instead of an empty key.
    if (!base::TrimSpace(std::string_view(s).substr(0, dash)).empty()) s.resize(dash);
  }
  RE2::Replace(&s, FeaturingPattern(), "");
  std::string lower = base::ToLower(s);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    char32_t r;
    size_t n = base::DecodeRune(lower, i, &r);
    // A broken byte comes back as the error rune with length 1; it is left out and the loop steps
    // past it.
    bool valid = !(r == base::kRuneError && n == 1);
    if (valid && (base::IsLetter(r) || base::IsDigit(r))) out.append(lower, i, n);
    i += n;
  }
  return out;
}

std::string firstArtist(std::string_view artist) {
  std::string s(artist);
  RE2::GlobalReplace(&s, ArtistSeparatorPattern(), ",");
  std::string_view first = base::TrimSpace(std::string_view(s).substr(0, s.find(',')));
  // With nothing before the first separator the whole text is the answer: " , B" gives ", B".
  if (first.empty()) return std::string(base::TrimSpace(artist));
  return std::string(first);
}

std::string tidy(std::string_view text) {
  // "\r\n" has to go first, or each one would become two line feeds.
  std::string s = ReplaceAll(ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::string out;
  bool first = true;
  for (std::string_view line : Lines(s)) {
    if (!first) out += '\n';
    first = false;
    // Lines of blanks alone become empty here, so the pattern below can count them as empty lines.
    size_t end = line.find_last_not_of(" \t");
    out.append(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
  }
  RE2::GlobalReplace(&out, ManyLineFeedsPattern(), "\n\n");
  return std::string(base::TrimSpace(out));
}

bool timed(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    if (RE2::PartialMatch(line, TimeTagsPattern())) return true;
  }
  return false;
}

std::string plainOf(std::string_view synced) {
  std::string out;
  bool first = true;
  for (std::string_view raw : Lines(synced)) {
    // Skipped before a line feed is added, so headers leave no empty lines behind.
    if (RE2::PartialMatch(raw, HeaderLinePattern())) continue;
    std::string line(raw);
    RE2::Replace(&line, TimeTagsPattern(), "");
    if (!first) out += '\n';
    first = false;
    out += base::TrimSpace(line);
  }
  return tidy(out);
}

Lyrics lyrics(const record& r, base::Duration song) {
  Lyrics out;
  if (r.instrumental) {
    out.Instrumental = true;
    return out;
  }
  out.Plain = tidy(r.plainLyrics);
  out.Synced = tidy(r.syncedLyrics);
  if (!timed(out.Synced)) out.Synced.clear();
  // Done before the length check, so a record whose length does not fit still gives its words.
  if (out.Plain.empty()) out.Plain = plainOf(out.Synced);
  if (!(r.duration > 0 && song > base::Duration(0) && withinTwoSeconds(r.duration, song))) {
    out.Synced.clear();
  }
  return out;
}

// Exactly two seconds still fits: 202 matches a 200-second song, 202.5 does not.
bool withinTwoSeconds(double record_seconds, base::Duration song) {
  return base::DurationDistance(base::SecondsDuration(record_seconds), song) <=
         std::chrono::seconds(2);
}

}  // namespace detail
}  // namespace zorv::lyrics
