/*
 * Finds the upload that fits a song: queries go to the Search function, and detail::pick keeps the
 * candidate with the highest mark from Score. Find tries two queries and stops at the first that
 * yields an acceptable upload; FindOn sends at most one and hands back the whole list too. Texts
 * are compared in the form detail::words gives them, so whatever is passed to contains as
 * normalised must come from words.
 */
#include "ytmusic/ytmusic.hpp"

#include <re2/re2.h>

#include <array>
#include <cmath>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "web/query.hpp"
#include "web/url.hpp"

namespace zorv::ytmusic {

namespace {

// Uploads that are not the song itself unless the song is one too, in the order they are tried.
constexpr std::array<std::string_view, 18> kRefused = {"karaoke",
                                                       "originally performed",
                                                       "in the style of",
                                                       "made famous",
                                                       "tribute",
                                                       "cover",
                                                       "instrumental",
                                                       "remix",
                                                       "live",
                                                       "acoustic",
                                                       "sped up",
                                                       "slowed",
                                                       "nightcore",
                                                       "reverb",
                                                       "8d",
                                                       "lullaby",
                                                       "piano version",
                                                       "music box"};

constexpr int kFindResults = 3;
constexpr int kFindOnResults = 8;

// Matches a bracketed "(feat. X)" or an open " ft. X" up to the end. The word "with" counts only
// inside brackets; otherwise "Stay with Me" would shrink to "Stay".
const RE2& Featuring() {
  static const RE2 re(R"((?i)[(\[]\s*(?:feat|ft|with)\.?\s[^)\]]*[)\]]|\s(?:feat|ft)\.?\s.*$)");
  return re;
}

// The spaces around the hyphen are required, so "Song - Remastered 2011" becomes "Song" while a
// hyphenated word stays whole.
const RE2& Suffix() {
  static const RE2 re(R"(\s+-\s+.*$)");
  return re;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view normalised) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < normalised.size()) {
    size_t end = normalised.find(' ', i);
    if (end == std::string_view::npos) end = normalised.size();
    if (end > i) out.emplace_back(normalised.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// "A, B - Title", trimmed.
std::string Terms(const Song& song) {
  return std::string(base::TrimSpace(Join(song.Artists, ", ") + " - " + song.Title));
}

double Seconds(base::Duration d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

namespace detail {

// Apostrophes are dropped without ending the word, so "Don't" and "Dont" both become " dont ";
// other signs end it, so "sped-up" becomes " sped up ". The outer spaces let contains test for
// whole words with a plain find.
std::string words(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    out += ' ';
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    char32_t r;
    size_t n = base::DecodeRune(lower, i, &r);
    if (base::IsLetter(r) || base::IsDigit(r)) {
      word.append(lower, i, n);
    } else if (r != U'\'' && r != U'\u2019') {
      flush();
    }
    i += n;
  }
  flush();
  if (out.empty()) return "";
  return out + " ";
}

// " live " is not in " alive ", but the outer spaces let it match as the first or last word of a
// text. A phrase without letters or digits counts as absent.
bool contains(std::string_view normalised, std::string_view phrase) {
  std::string p(base::Trim(words(phrase), " "));
  if (p.empty()) return false;
  return normalised.find(" " + p + " ") != std::string_view::npos;
}

std::pair<ytdlp::Info, bool> pick(const Song& song, const std::vector<ytdlp::Info>& candidates) {
  const ytdlp::Info* best = nullptr;
  double best_score = 0;
  for (const ytdlp::Info& candidate : candidates) {
    auto [score, ok] = Score(song, candidate);
    if (ok && score > best_score) {
      best = &candidate;
      best_score = score;
    }
  }
  if (best == nullptr) return {ytdlp::Info{}, false};
  return {*best, true};
}

}  // namespace detail

std::pair<double, bool> Score(const Song& song, const ytdlp::Info& c) {
  using detail::contains;
  using detail::words;
  const std::string titles = words(c.Track + " " + c.Title);
  // The extra space keeps a phrase from running across the end of the title into the album.
  const std::string titles_album = titles + " " + words(c.Album);
  const std::string names = words(Join(c.Artists, " ") + " " + c.Channel + " " + c.Title);

  if (!song.Artists.empty()) {
    bool found = false;
    for (const std::string& artist : song.Artists) {
      if (!words(artist).empty() && contains(names, artist)) {
        found = true;
        break;
      }
    }
    if (!found) return {0, false};
  }

  // A refused phrase is allowed when the song's own title or album has it, so "Song (Live)" can
  // match live uploads.
  const std::string wanted = words(song.Title + " " + song.Album);
  for (std::string_view phrase : kRefused) {
    if (contains(titles_album, phrase) && !contains(wanted, phrase)) return {0, false};
  }

  std::string core = song.Title;
  RE2::GlobalReplace(&core, Featuring(), "");
  RE2::GlobalReplace(&core, Suffix(), "");
  std::vector<std::string> title_words = Split(words(core));
  // A title that is nothing but a featuring part would leave no words, so the full title is used.
  // If that has none either, such as "!!!", covered stays 0 and the divisor of 1 avoids 0/0.
  if (title_words.empty()) title_words = Split(words(song.Title));
  int covered = 0;
  for (const std::string& w : title_words) {
    if (contains(titles, w)) covered++;
  }
  const double coverage =
      static_cast<double>(covered) / static_cast<double>(std::max<size_t>(1, title_words.size()));
  if (coverage < 0.6) return {0, false};

  double length_mark = 0.5;
  if (song.Duration > base::Duration(0) && c.Duration > 0) {
    const double want = Seconds(song.Duration);
    // Five percent overtakes the 7 seconds above 140 s. A song of 200 s allows 10 s, so 209 s gets
    // 1 - 9/10 = 0.1; a difference equal to the tolerance still passes, with 0.
    const double tolerance = std::max(7.0, 0.05 * want);
    const double difference = std::abs(c.Duration - want);
    if (difference > tolerance) return {0, false};
    length_mark = 1 - difference / tolerance;
  }

  double score = length_mark + 2 * coverage;
  if (!song.Album.empty() && words(c.Album) == words(song.Album)) score += 0.5;
  if (!c.Track.empty()) score += 0.25;
  return {score, true};
}

base::Result<std::string> Finder::Find(const base::Context& ctx, const Song& song) const {
  const std::string main_artist = song.Artists.empty() ? "" : song.Artists.front();
  const std::vector<std::string> queries = {
      SearchPage(song), base::Sprintf("ytsearch%d:%s", kFindResults, Terms(song))};
  base::Error failure;
  for (const std::string& query : queries) {
    base::Result<std::vector<ytdlp::Info>> results = Search(ctx, query, kFindResults);
    // Checked before the result, so a cancelled search reports the context's error and no further
    // query is sent.
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!results) {
      // Kept even when a later search succeeds without a match, so the caller sees why a search
      // broke rather than ErrNoMatch; a second failure replaces the first.
      failure = results.error();
      continue;
    }
    auto [best, found] = detail::pick(song, *results);
    if (found) return best.WebpageURL;
  }
  std::string name = "\u201C" + song.Title + "\u201D";
  if (!main_artist.empty()) name += " by " + main_artist;
  return base::Fail(
      base::Errorf("couldn't find %s on YouTube Music: %w", name, failure ? failure : ErrNoMatch));
}

std::tuple<std::string, std::vector<ytdlp::Info>, base::Error> Finder::FindOn(
    const base::Context& ctx, const Song& song, const std::string& site) const {
  std::string prefix;
  if (site == "youtube") {
    prefix = "ytsearch";
  } else if (site == "soundcloud") {
    prefix = "scsearch";
  } else {
    return {"", {}, base::Errorf("can't look on %s", site)};
  }
  base::Result<std::vector<ytdlp::Info>> results =
      Search(ctx, base::Sprintf("%s%d:%s", prefix, kFindOnResults, Terms(song)), kFindOnResults);
  if (!results) return {"", {}, results.error()};
  auto [best, found] = detail::pick(song, *results);
  if (!found) return {"", std::move(*results), ErrNoMatch};
  return {best.WebpageURL, std::move(*results), base::Error()};
}

Finder New(const std::string& ytdlp, const std::string& ffmpeg, const std::string& node) {
  // The programs' paths are captured by value, since the Finder may outlive these references.
  // ytdlp::Search takes the limit before the query, the reverse of Searcher.
  return Finder{.Search = [ytdlp, ffmpeg, node](const base::Context& ctx, const std::string& query,
                                                int most) {
    return ytdlp::Search(ctx, ytdlp, ffmpeg, node, most, query);
  }};
}

std::string SearchPage(const Song& song) {
  const std::string main_artist = song.Artists.empty() ? "" : song.Artists.front();
  const std::string text(base::TrimSpace(main_artist + " " + song.Title));
  return "https://" + std::string(kWebHost) + "/search?q=" + web::QueryEscape(text) + "#songs";
}

bool IsSearchPage(std::string_view address) {
  auto url = web::Parse(address);
  // The host is compared as a whole, so an address with a port is refused; the fragment is not
  // looked at.
  if (!url || url->Scheme != "https" || url->Host != kWebHost || url->Path != "/search") {
    return false;
  }
  return !web::QueryValue(url->RawQuery, "q").empty();
}

}  // namespace zorv::ytmusic
