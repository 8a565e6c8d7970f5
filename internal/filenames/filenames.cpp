/*
 * Reads facts out of file names with a fixed set of regular expressions, compiled once and shared.
 * EpisodeOf and SongOfName take a path and reduce it with plainName first, while ShowName and
 * TitleOf expect a name whose extension is already gone. ShowName and TitleOf drop bracketed
 * parts, cut the text where a marker begins and tidy what is left with Words.
 */
#include "filenames/filenames.hpp"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "base/trim.hpp"

namespace zorv::filenames {

namespace {

struct Patterns {
  RE2 p1{R"((?i)(?:^|[^a-z0-9])s(\d{1,2})[ ._-]?e(\d{1,4})(?:[^0-9]|$))"};
  // No digit may stand before the season, so a picture size such as 1280x720 is not read as an
  // episode.
  RE2 p2{R"((?i)(?:^|[^0-9])(\d{1,2})x(\d{2,3})(?:[^0-9]|$))"};
  RE2 p3{R"((?i)season[ ._-]*(\d{1,2})[ ._-]*(?:episode|ep)[ ._-]*(\d{1,4}))"};
  RE2 p4{R"((?i)(?:^|[^a-z0-9])(?:episode|ep|e)[ ._-]?(\d{1,4})(?:[^0-9]|$))"};
  RE2 p5{R"(\s-\s(\d{1,4})(?:v\d)?(?:\s|\.|\[|\(|$))"};
  // A number with a leading zero may be followed by spaces alone; others need a dash or dot. So
  // "01 Title" loses its number, while "2Pac" stays whole.
  RE2 p6{R"(^(?:0\d{1,2}(?:\s*[-.]\s*|\s+)|\d{1,3}\s*[-.]\s*))"};
  RE2 p7{R"(\[[^\]]*\]|\([^)]*\))"};
  RE2 p8{
      R"((?i)\b((19|20)\d{2}|\d{3,4}p|bluray|blu-ray|web-?dl|webrip|hdtv|dvdrip|x26[45]|h\.?26[45]|hevc)\b)"};
};

const Patterns& patterns() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static const Patterns* const kPatterns = new Patterns;
  return *kPatterns;
}

// The first match of re in text: where it starts and its first two groups.
struct Match {
  bool ok = false;
  size_t start = 0;
  int group1 = 0;
  int group2 = 0;
};

int Number(const re2::StringPiece& digits) {
  int n = 0;
  // n stays 0 when the group is empty or is not a number, as with "BluRay" from p8.
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

Match FirstMatch(const RE2& re, std::string_view text) {
  re2::StringPiece found[3];
  int groups = std::min(re.NumberOfCapturingGroups(), 2);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, found, groups + 1)) return {};
  Match m{.ok = true, .start = static_cast<size_t>(found[0].data() - text.data())};
  if (groups >= 1) m.group1 = Number(found[1]);
  if (groups >= 2) m.group2 = Number(found[2]);
  return m;
}

std::string WithoutBrackets(std::string_view name) {
  std::string text(name);
  RE2::GlobalReplace(&text, patterns().p7, " ");
  return text;
}

}  // namespace

namespace detail {

std::string_view plainName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view element = sep == std::string_view::npos ? path : path.substr(sep + 1);
  // The dot is sought after the folders are cut off, so a dot in a folder's name doesn't count.
  // The result is a view into path and must not outlive it.
  size_t dot = element.rfind('.');
  if (dot != std::string_view::npos) element = element.substr(0, dot);
  return element;
}

}  // namespace detail

EpisodeNumber EpisodeOf(std::string_view path) {
  const auto& p = patterns();
  std::string_view name = detail::plainName(path);
  // Forms with a season go first: p4 alone would read "Season 4 Episode 10" as episode 10 without
  // a season. The first match decides, even when its episode is 0 and found is false.
  for (const RE2* re : {&p.p1, &p.p3, &p.p2}) {
    if (Match m = FirstMatch(*re, name); m.ok) {
      return {.season = m.group1, .episode = m.group2, .found = m.group2 > 0};
    }
  }
  for (const RE2* re : {&p.p4, &p.p5}) {
    if (Match m = FirstMatch(*re, name); m.ok) {
      return {.season = 0, .episode = m.group1, .found = m.group1 > 0};
    }
  }
  return {};
}

Song SongOfName(std::string_view path) {
  std::string name(detail::plainName(path));
  RE2::Replace(&name, patterns().p6, "");
  std::string_view rest = name;
  size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos)
    return {.artist = "", .title = std::string(base::TrimSpace(rest))};
  return {.artist = std::string(base::TrimSpace(rest.substr(0, dash))),
          .title = std::string(base::TrimSpace(rest.substr(dash + 3)))};
}

std::string ShowName(std::string_view name) {
  const auto& p = patterns();
  std::string text = WithoutBrackets(name);
  for (const RE2* re : {&p.p1, &p.p3, &p.p2, &p.p4, &p.p5}) {
    // A marker at the very start leaves no name before it, so "S05E14 Pilot" is kept whole.
    if (Match m = FirstMatch(*re, text); m.ok && m.start > 0) {
      text.resize(m.start);
      break;
    }
  }
  return Words(text);
}

std::string TitleOf(std::string_view name) {
  // Words runs before the search because an underscore counts as a word character: in "Name_2019"
  // there is no \b before the year.
  std::string text = Words(WithoutBrackets(name));
  if (Match m = FirstMatch(patterns().p8, text); m.ok && m.start > 0) text.resize(m.start);
  return std::string(base::Trim(text, " -"));
}

std::string Words(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The loop runs one step past the end so that the last word is added too.
  for (size_t i = 0; i <= text.size(); i++) {
    if (i < text.size() && text[i] != '.' && text[i] != '_' && text[i] != ' ') continue;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
    start = i + 1;
  }
  return std::string(base::Trim(out, " -"));
}

}  // namespace zorv::filenames
