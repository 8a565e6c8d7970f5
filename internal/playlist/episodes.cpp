/*
 * Turns the address of a show's page into a playlist with one entry per aired episode. The address
 * is parsed first, and one that doesn't fit is refused before anything is asked over the network.
 * The episodes then come from one of two sources, which both fill the same Found, so the filtering
 * and the building of entries don't depend on the source. ErrNotPlaylist means the page gives no
 * list; other failures of a source are passed on with their cause.
 */
#include "playlist/episodes.hpp"

#include <re2/re2.h>

#include <optional>

#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "tmdb/tmdb.hpp"
#include "tvmaze/tvmaze.hpp"
#include "web/web.hpp"

namespace zorv::playlist {

namespace {

// The page's show and the episode it plays.
struct ShowPage {
  web::URL url;
  std::string prefix;  // the path up to "tv", "series" or "show"
  int64_t id = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string season_key, episode_key;  // the query pair naming the episode, if any
};

int64_t Number(std::string_view text) {
  // 18 digits fit in an int64_t, so the sum can't overflow. Empty, longer or non-digit text gives
  // 0, which callers treat as no number.
  if (text.empty() || text.size() > 18) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<ShowPage> ParseShowPage(std::string_view address) {
  // Season and episode come together or not at all: "/series/42/1/2/" gives prefix "/series", id
  // 42, season 1 and episode 2, while "/tv/42/1" doesn't match.
  static const RE2* path = new RE2(R"(^(.*/(?:tv|series|show))/(\d+)(?:/(\d+)/(\d+))?/?$)");
  auto url = web::Parse(address);
  if (!url) return std::nullopt;
  ShowPage page;
  page.url = *url;
  std::string id, season, episode;
  if (!RE2::FullMatch(url->Path, *path, &page.prefix, &id, &season, &episode)) return std::nullopt;
  page.id = Number(id);
  if (page.id <= 0) return std::nullopt;
  page.season = Number(season);
  page.episode = Number(episode);

  web::Values query = web::ParseQuery(url->RawQuery);
  // A pair counts only if both keys are there, and "s" with "e" goes before the long names. The
  // numbers are taken from it only if the path has none.
  for (auto [s, e] : {std::pair{"s", "e"}, std::pair{"season", "episode"}}) {
    if (!query.contains(s) || !query.contains(e)) continue;
    page.season_key = s;
    page.episode_key = e;
    if (season.empty()) {
      page.season = Number(query[s].front());
      page.episode = Number(query[e].front());
    }
    break;
  }
  return page;
}

// The address of one episode's page on the site.
std::string EpisodeAddress(const ShowPage& page, int64_t season, int64_t number) {
  web::URL url = page.url;
  url.Fragment.clear();
  url.RawFragment.clear();
  // Keeps the form the page used. Replacing the two values leaves other query parameters in place;
  // without a pair the numbers go into the path, so "/tv/42" becomes "/tv/42/2/3" for season 2,
  // episode 3.
  if (!page.season_key.empty()) {
    web::Values query = web::ParseQuery(url.RawQuery);
    query[page.season_key] = {std::to_string(season)};
    query[page.episode_key] = {std::to_string(number)};
    url.RawQuery = web::EncodeQuery(query);
  } else {
    url.Path = base::Sprintf("%s/%d/%d/%d", page.prefix, page.id, season, number);
    // It belongs to the old path and must not outlive the change.
    url.RawPath.clear();
  }
  return url.String();
}

struct Found {
  std::string name;
  std::vector<tmdb::Episode> episodes;
};

base::Result<Found> FromTMDB(const base::Context& ctx, const tmdb::Client& client, int64_t id) {
  base::Result<tmdb::Show> show = client.Show(ctx, id);
  if (!show) return base::Fail(base::Errorf("couldn't read the show from TMDB: %w", show.error()));
  Found found{std::string(base::TrimSpace(show->Name)), {}};
  for (const tmdb::Season& s : show->Seasons) {
    // Checked before each request, so the last season may overshoot: with 400 episodes a season,
    // the third brings 1200 and no fourth is asked for. List cuts the rest.
    if (found.episodes.size() >= kMaxEpisodes) break;
    if (s.Number <= 0) continue;
    base::Result<tmdb::Season> season = client.Season(ctx, id, s.Number);
    // One unreadable season fails the whole list instead of leaving a gap in it.
    if (!season) {
      return base::Fail(base::Errorf("couldn't read %s's season %d from TMDB: %w", found.name,
                                     s.Number, season.error()));
    }
    found.episodes.insert(found.episodes.end(), season->Episodes.begin(), season->Episodes.end());
  }
  return found;
}

base::Result<Found> FromTVmaze(const base::Context& ctx, const tvmaze::Client& client,
                               std::string_view title) {
  const std::string name = detail::showNameOf(title);
  if (name.empty()) return base::Fail(ErrNotPlaylist);
  base::Result<tvmaze::Show> show = client.Find(ctx, name);
  if (!show) {
    if (base::Is(show.error(), tvmaze::ErrNoSuchShow)) return base::Fail(ErrNotPlaylist);
    return base::Fail(base::Errorf("couldn't look the show up on TVmaze: %w", show.error()));
  }
  // The search may answer with a different show, so its name must occur in the page's title.
  if (!detail::sameShow(show->Name, title)) return base::Fail(ErrNotPlaylist);
  Found found{show->Name, {}};
  for (const tvmaze::Episode& e : show->Episodes) {
    // Filled by position: the order must match the fields of tmdb::Episode.
    found.episodes.push_back({e.Season, e.Number, e.Name, e.Runtime, e.AirDate});
  }
  return found;
}

// The words of a text: lower-cased, split at everything but letters and digits.
std::string Words(std::string_view text) {
  const std::string lower = base::ToLower(text);
  std::string out, word;
  // Ends the current word. Separators in a row add nothing, so "The  Show!" becomes "the show".
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    char32_t r;
    size_t n = base::DecodeRune(lower, i, &r);
    if (base::IsLetter(r) || base::IsDigit(r)) {
      word.append(lower, i, n);
    } else {
      flush();
    }
    i += n;
  }
  flush();
  return out;
}

}  // namespace

namespace detail {

std::string showNameOf(std::string_view title) {
  static const RE2* marker =
      new RE2(R"((?i)\b(?:s\d+\s*e\d+|season\s*\d+|episode\s*\d+|\d+x\d+)\b|\s[|–—-]\s)");
  static const RE2* watch = new RE2(R"((?i)^watch\s+)");
  std::string name(title);
  re2::StringPiece match;
  // Cuts at the leftmost marker: "Watch The Show - Season 2" is cut at " - ", and "Watch" goes
  // next. The hyphen in "Spider-Man" has no spaces around it and stays.
  if (marker->Match(name, 0, name.size(), RE2::UNANCHORED, &match, 1)) {
    name.resize(static_cast<size_t>(match.data() - name.data()));
  }
  RE2::Replace(&name, *watch, "");
  std::string_view trimmed = base::Trim(base::TrimSpace(name), ":-–|");
  return std::string(base::TrimSpace(trimmed));
}

bool sameShow(std::string_view found, std::string_view title) {
  const std::string words = Words(found);
  // An empty text would be found in any title.
  if (words.empty()) return false;
  // The added spaces make whole words match: " the show " is not in " the showdown ".
  return (" " + Words(title) + " ").find(" " + words + " ") != std::string::npos;
}

}  // namespace detail

base::Result<Playlist> Episodes::List(const base::Context& ctx, const Request& request) const {
  std::optional<ShowPage> page = ParseShowPage(request.URL);
  if (!page) return base::Fail(ErrNotPlaylist);

  base::Result<Found> found;
  // Only an address that web::Address accepts selects TMDB; an empty or unsuitable one means
  // TVmaze.
  if (web::Address(request.TMDB).second) {
    found = FromTMDB(ctx, tmdb::Client{request.TMDB, HTTP}, page->id);
  } else {
    found = FromTVmaze(ctx, tvmaze::Client{TVmaze, HTTP}, request.Title);
  }
  if (!found) return base::Fail(found.error());

  Playlist list;
  list.Title = std::string(base::TrimSpace(found->name));
  list.Site = page->url.Hostname();
  list.Page = request.URL;
  list.Headers = request.Headers;
  list.Cookies = request.Cookies;
  list.Via = std::string(kViaBrowser);
  const base::Time now = Now ? Now() : base::Time::Now();
  for (const tmdb::Episode& e : found->episodes) {
    if (list.Entries.size() >= kMaxEpisodes) break;
    // Leaves out specials and episodes without a number, and those not aired by now.
    if (e.Season <= 0 || e.Number <= 0 || !e.Aired(now)) continue;
    if (e.Season == page->season && e.Number == page->episode) {
      // The size before the push is the index this entry gets. If the page's episode is not
      // listed, Current keeps its default.
      list.Current = static_cast<int64_t>(list.Entries.size());
    }
    const std::string name(base::TrimSpace(e.Name));
    Entry entry;
    entry.URL = EpisodeAddress(*page, e.Season, e.Number);
    entry.Title = base::Sprintf("S%d E%d", e.Season, e.Number);
    if (!name.empty()) entry.Title += " · " + name;
    // Runtime is in minutes, the duration in seconds: 45 becomes 2700.
    entry.Duration = static_cast<double>(e.Runtime) * 60;
    entry.Group = base::Sprintf("Season %d", e.Season);
    entry.Meta.Only = true;
    entry.Meta.Tags.Title = name.empty() ? base::Sprintf("Episode %d", e.Number) : name;
    entry.Meta.Tags.Show = list.Title;
    entry.Meta.Tags.Season = e.Season;
    entry.Meta.Tags.Episode = e.Number;
    entry.Meta.Tags.Date = e.AirDate;
    entry.Meta.Tags.Page = entry.URL;
    list.Entries.push_back(std::move(entry));
  }
  // A single episode is no list.
  if (list.Entries.size() < 2) return base::Fail(ErrNotPlaylist);
  return list;
}

}  // namespace zorv::playlist
