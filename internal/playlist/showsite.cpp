/*
 * Turns the address of one episode page into a list of the show's episodes over its seasons, read
 * from the site's JSON interface. List takes the show's slug, the episode number and its code from
 * the path, then finds the language in which that code occurs. Only then can it gather the seasons
 * by name and read their episodes, since each season is asked for in that language. An answer that
 * isn't the expected JSON ends in ErrNotPlaylist, which passes the address on, while a failed
 * request is reported as an error.
 */
#include "playlist/showsite.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "playlist/episodes.hpp"
#include "playlist/http.hpp"
#include "web/web.hpp"

namespace zorv::playlist {

namespace {

using namespace std::chrono_literals;
constexpr base::Duration kSiteLimit = 20s;
constexpr int64_t kMaxPages = 100;  // pages of one season

struct siteShow {
  std::string title;
  std::string title_en;
  std::vector<std::string> locales;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("title", &siteShow::title), F("title_en", &siteShow::title_en),
                           F("locales", &siteShow::locales));
  }
};

// The number is a double so that a fraction such as 12.5 can be read and then left out by
// Episodes.
struct siteEpisode {
  std::string slug;
  double episode_number = 0;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("slug", &siteEpisode::slug),
                           F("episode_number", &siteEpisode::episode_number));
  }
};

struct siteEpisodes {
  // Only the count of these matters, as the number of pages in the season, so they stay undecoded.
  std::vector<base::json::Value> pages;
  std::vector<siteEpisode> result;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("pages", &siteEpisodes::pages), F("result", &siteEpisodes::result));
  }
};

struct siteFound {
  std::string slug;
  std::string type;
  std::string title;
  std::string title_en;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("slug", &siteFound::slug), F("type", &siteFound::type),
                           F("title", &siteFound::title), F("title_en", &siteFound::title_en));
  }
};

struct siteSearch {
  std::vector<siteFound> result;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("result", &siteSearch::result));
  }
};

struct searchBody {
  std::string query;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("query", &searchBody::query));
  }
};

struct siteSeason {
  std::string slug;
  int64_t season = 0;
};

// An episode that passed the check in Episodes: its number is whole, at least 1 and below 1e9.
struct siteEntry {
  std::string slug;
  int64_t number = 0;
};

// One path element, escaped so that it stays one element.
std::string Element(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 127.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // High half first, then low: "/" is 0x2F and becomes "%2F".
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  // Dots pass the loop unchanged, so the names "." and ".." are handled here; ".." becomes "%2E.".
  return out == "." || out == ".." ? "%2E" + out.substr(1) : out;
}

// The interface of one site.
class Site {
 public:
  // The context and client are held by reference and must outlive the Site.
  Site(const base::Context& ctx, const net::Client& client, std::string base,
       const std::map<std::string, std::string>& headers)
      : ctx_(ctx), client_(client), base_(std::move(base)), headers_(web::Headers(headers)) {}

  const std::string& base() const { return base_; }

  // The decoded answer of a request to the path (elements already escaped) with the query.
  template <class T>
  base::Result<T> Call(const std::string& path, const web::Values& query,
                       const std::string& body = "") const {
    net::Request request;
    request.url = base_ + path;
    if (!query.empty()) request.url += "?" + web::EncodeQuery(query);
    // A body turns the request into a POST; without one the method stays at its default.
    if (!body.empty()) {
      request.method = "POST";
      request.body = body;
    }
    // The caller's headers go in first, so the two set below have the last word.
    for (const auto& [name, value] : headers_) request.headers.Set(name, value);
    request.headers.Set("Accept", "application/json");
    if (!body.empty()) request.headers.Set("Content-Type", "application/json");
    request.max_body = kMaxShowAnswer;
    request.timeout = kSiteLimit;
    // The type is searched for "json", so "application/json; charset=utf-8" passes too.
    auto json = [](const net::Response& head) {
      return head.status == 200 &&
             head.headers.Get("Content-Type").find("json") != std::string::npos;
    };
    base::Result<net::Response> answer = detail::fetch(ctx_, client_, request, json);
    if (!answer) {
      if (base::Is(answer.error(), net::kTooLarge)) {
        return base::Fail(base::New("the show's episode list is too large for Zorv to read"));
      }
      return base::Fail(base::Errorf("couldn't read the show's episodes: %w", answer.error()));
    }
    // Some other kind of site answered at this path, so the address is left to the other listers.
    if (!json(*answer)) return base::Fail(ErrNotPlaylist);
    T decoded;
    if (base::json::Unmarshal(answer->body, &decoded)) return base::Fail(ErrNotPlaylist);
    return decoded;
  }

  // The episodes of one season in the language, page after page.
  base::Result<std::vector<siteEntry>> Episodes(const std::string& slug,
                                                const std::string& language) const {
    std::vector<siteEntry> kept;
    for (int64_t page = 1;; page++) {
      base::Result<siteEpisodes> answer =
          Call<siteEpisodes>("/api/show/" + Element(slug) + "/episodes",
                             {{"lang", {language}}, {"page", {std::to_string(page)}}});
      if (!answer) return base::Fail(answer.error());
      for (const siteEpisode& e : answer->result) {
        double n = e.episode_number;
        // The range is checked before the cast, which would be undefined for a value too large for
        // int64_t. 0, 12.5 and NaN all fail the test.
        if (n >= 1 && n < 1e9 && std::floor(n) == n)
          kept.push_back({e.slug, static_cast<int64_t>(n)});
      }
      // The page count comes from the latest answer; with no pages listed, the first answer is the
      // whole season. The cap is tested between pages, so the result can run over it, and List
      // cuts the rest.
      if (page >= static_cast<int64_t>(answer->pages.size()) || kept.size() >= kMaxEpisodes) break;
      // A season of more pages than any show has is an answer not to be followed.
      if (page >= kMaxPages) return base::Fail(ErrNotPlaylist);
    }
    return kept;
  }

 private:
  const base::Context& ctx_;
  const net::Client& client_;
  std::string base_;
  std::map<std::string, std::string> headers_;
};

// A name reduced to its letters and digits, lower-cased.
std::string Reduced(std::string_view name) {
  // "Spy x Family" and "SPY×FAMILY" don't reduce alike, since the "x" is a letter and "×" isn't,
  // but differences in case, spaces and punctuation vanish.
  const std::string lower = base::ToLower(name);
  std::string out;
  for (size_t i = 0; i < lower.size();) {
    char32_t r;
    // Works rune by rune, so a letter of several bytes is copied whole.
    size_t n = base::DecodeRune(lower, i, &r);
    if (base::IsLetter(r) || base::IsDigit(r)) out.append(lower, i, n);
    i += n;
  }
  return out;
}

std::string FirstTitle(const std::string& en, const std::string& title) {
  return en.empty() ? title : en;
}

std::vector<siteSeason> Seasons(const Site& site, const std::string& name,
                                const std::string& page_slug, int64_t page_season) {
  // The page's own season goes in before the search, so it is there even if the search fails or
  // doesn't return it.
  std::vector<siteSeason> seasons = {{page_slug, page_season}};
  base::Result<siteSearch> found =
      site.Call<siteSearch>("/api/fsearch", {}, base::json::Marshal(searchBody{name}));
  if (found) {
    const std::string want = Reduced(name);
    for (const siteFound& f : found->result) {
      auto [found_name, season] = detail::splitSeason(FirstTitle(f.title_en, f.title));
      // Search results can include other shows and other types; only "tv" results whose name
      // without the season matches are kept.
      if (f.type != "tv" || Reduced(found_name) != want) continue;
      // The first to claim a slug or season number keeps it, so a search result can't replace the
      // page's season or add a second season 2.
      bool known = std::any_of(seasons.begin(), seasons.end(), [&](const siteSeason& s) {
        return s.slug == f.slug || s.season == season;
      });
      if (!known) seasons.push_back({f.slug, season});
    }
  }
  std::stable_sort(seasons.begin(), seasons.end(),
                   [](const siteSeason& a, const siteSeason& b) { return a.season < b.season; });
  return seasons;
}

}  // namespace

namespace detail {

// "Name: Season 2" and "Name 2nd Season" both give {"Name", 2}. A title without such an ending, or
// with season 0, comes back whole as season 1.
std::pair<std::string, int64_t> splitSeason(std::string_view title) {
  static const RE2* season =
      new RE2(R"((?i)^(.+?)[\s:]+(?:season\s*(\d{1,2})|(\d{1,2})(?:st|nd|rd|th)\s+season)$)");
  std::string trimmed(base::TrimSpace(title));
  std::string name, first, second;
  if (RE2::FullMatch(trimmed, *season, &name, &first, &second)) {
    // One of the two groups is empty, depending on which form matched. Both are limited to two
    // digits, so stoll can't overflow.
    int64_t n = std::stoll(first.empty() ? second : first);
    if (n > 0) return {std::string(base::TrimSpace(name)), n};
  }
  return {trimmed, 1};
}

}  // namespace detail

base::Result<Playlist> ShowSite::List(const base::Context& ctx, const Request& request) const {
  // Matches paths such as "/some-show/ep-12-a1b2", giving "some-show", "12" and "a1b2".
  static const RE2* page_path = new RE2(R"(^/([a-z0-9][a-z0-9-]*)/ep-(\d+)-([0-9a-z]+)/?$)");
  auto [url, ok] = web::Address(request.URL);
  if (!ok) return base::Fail(ErrNotPlaylist);
  std::string slug, number_text, code;
  if (!RE2::FullMatch(url->Path, *page_path, &slug, &number_text, &code)) {
    return base::Fail(ErrNotPlaylist);
  }
  // Nine digits at most, in line with the 1e9 bound in Episodes.
  if (number_text.size() > 9) return base::Fail(ErrNotPlaylist);

  // This shared pointer must stay in scope as long as the Site, which keeps only a reference to
  // the client.
  std::shared_ptr<const net::Client> client = detail::clientOr(HTTP, kSiteLimit);
  const Site site(ctx, *client, url->Scheme + "://" + url->Host, request.Headers);
  const std::string show_path = "/api/show/" + Element(slug);

  base::Result<siteShow> show = site.Call<siteShow>(show_path, {});
  if (!show) return base::Fail(show.error());

  std::string language;
  // The page address doesn't tell the language, so each locale is asked for this episode number
  // until an answer contains the page's code. The first match wins.
  for (const std::string& code_of_locale : show->locales) {
    base::Result<siteEpisodes> answer = site.Call<siteEpisodes>(
        show_path + "/episodes", {{"ep", {number_text}}, {"lang", {code_of_locale}}});
    if (!answer) return base::Fail(answer.error());
    bool has = std::any_of(answer->result.begin(), answer->result.end(),
                           [&](const siteEpisode& e) { return e.slug == code; });
    if (has) {
      language = code_of_locale;
      break;
    }
  }
  if (language.empty()) return base::Fail(ErrNotPlaylist);

  // The bare name both titles the list and serves as the search for the other seasons.
  auto [name, page_season] = detail::splitSeason(FirstTitle(show->title_en, show->title));
  Playlist list;
  list.Title = name;
  list.Site = url->Hostname();
  list.Page = request.URL;
  list.Headers = request.Headers;
  list.Cookies = request.Cookies;
  // This value makes Plan mark the requests as both Resolve and Caught.
  list.Via = std::string(kViaBrowser);

  for (const siteSeason& season : Seasons(site, name, slug, page_season)) {
    if (list.Entries.size() >= kMaxEpisodes) break;
    base::Result<std::vector<siteEntry>> episodes = site.Episodes(season.slug, language);
    if (!episodes) {
      // Without the page's own season the list would miss the episode asked for, so that failure
      // is final; another season that can't be read is left out.
      if (season.slug == slug) return base::Fail(episodes.error());
      continue;
    }
    for (const siteEntry& e : *episodes) {
      if (list.Entries.size() >= kMaxEpisodes) break;
      // Must run before the entry is pushed, as the current size is the index it will get. The
      // season's slug is compared as well as the code.
      if (season.slug == slug && e.slug == code) {
        list.Current = static_cast<int64_t>(list.Entries.size());
      }
      Entry entry;
      // Builds the same form of address that List accepts, here with the slug of the entry's own
      // season.
      entry.URL = site.base() + "/" + Element(season.slug) + "/" +
                  Element(base::Sprintf("ep-%d-%s", e.number, e.slug));
      entry.Title = base::Sprintf("S%d E%d", season.season, e.number);
      entry.Group = base::Sprintf("Season %d", season.season);
      entry.Language = language;
      // Together with an episode number above zero, this makes KindOf choose the "episodes"
      // naming.
      entry.Meta.Only = true;
      entry.Meta.Tags.Title = base::Sprintf("Episode %d", e.number);
      entry.Meta.Tags.Show = name;
      entry.Meta.Tags.Season = season.season;
      entry.Meta.Tags.Episode = e.number;
      entry.Meta.Tags.Page = entry.URL;
      list.Entries.push_back(std::move(entry));
    }
  }
  // A lone episode is no list, so the address is passed on.
  if (list.Entries.size() < 2) return base::Fail(ErrNotPlaylist);
  return list;
}

}  // namespace zorv::playlist
