/*
 * Decides whether two titles mean the same episode by parsing each into a series, a season and an
 * episode number and comparing the three. The numbers come from the first of three patterns that
 * matches, and the series is whatever stands before that match. A title without a series counts as
 * naming no episode. Series are compared in a folded form, so case and punctuation make no
 * difference.
 */
#include "naming/episode.hpp"

#include <charconv>

#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "naming/patterns.hpp"
#include "naming/safe.hpp"

namespace zorv::naming {

namespace detail {

namespace {

int Number(std::string_view digits) {
  int n = 0;
  // The patterns pass at most 4 digits, so the value fits an int.
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// The first match of re in text: the whole match and its two groups.
bool FirstMatch(const RE2& re, std::string_view text, std::string_view groups[3]) {
  re2::StringPiece found[3];
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, found, 3)) return false;
  // The views point into text itself; seriesOf subtracts pointers to find where the match begins.
  for (int i = 0; i < 3; i++) groups[i] = std::string_view(found[i].data(), found[i].size());
  return true;
}

}  // namespace

Episode numbersIn(std::string_view text) {
  const auto& p = patterns();
  std::string_view m[3];
  if (FirstMatch(p.episode_a, text, m) || FirstMatch(p.episode_b, text, m)) {
    return {.season = Number(m[1]), .episode = Number(m[2]), .found = true};
  }
  if (FirstMatch(p.episode_c, text, m)) {
    int season = Number(m[1]);
    // Just the first match counts: "60x01 and 1x02" gives nothing, as 60 is out of range.
    if (season >= 1 && season <= 59)
      return {.season = season, .episode = Number(m[2]), .found = true};
  }
  return {};
}

std::string seriesOf(std::string_view title) {
  const auto& p = patterns();
  std::string_view m[3];
  if (!FirstMatch(p.episode_a, title, m) && !FirstMatch(p.episode_b, title, m) &&
      !FirstMatch(p.episode_c, title, m)) {
    return {};
  }
  std::string_view before = title.substr(0, static_cast<size_t>(m[0].data() - title.data()));
  // Spaces go first to expose a separator, then again behind it: "The Show | " ends as "The Show".
  before = base::TrimSpace(base::Trim(base::TrimSpace(before), "-\u2013\u2014:|"));
  return std::string(before);
}

Episode parseEpisode(std::string_view title) {
  std::string_view trimmed = base::TrimSpace(title);
  if (trimmed.empty()) return {};
  Episode e = numbersIn(trimmed);
  if (!e.found) e = numbersIn(SplitExt(trimmed).first);
  if (!e.found) return {};
  e.series = seriesOf(trimmed);
  if (e.series.empty()) return {};
  return e;
}

std::string foldSeries(std::string_view series) {
  std::string folded = base::ToLower(base::TrimSpace(series));
  RE2::GlobalReplace(&folded, patterns().series_ignored, "");
  return folded;
}

bool sameSeries(std::string_view a, std::string_view b) { return foldSeries(a) == foldSeries(b); }

}  // namespace detail

bool SameEpisode(std::string_view a, std::string_view b) {
  detail::Episode ea = detail::parseEpisode(a);
  detail::Episode eb = detail::parseEpisode(b);
  return ea.found && eb.found && ea.season == eb.season && ea.episode == eb.episode &&
         detail::sameSeries(ea.series, eb.series);
}

}  // namespace zorv::naming
