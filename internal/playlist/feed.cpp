/*
 * Turns RSS and Atom documents into playlists. Feed::List decides which address to fetch,
 * Feed::Read downloads it, and ParseFeed picks ListRSS or ListAtom by the root element; both fill
 * a Playlist whose links one Resolver has made absolute. RSS is first gathered into a Channel,
 * because every item's tags need the channel's title, author and image, which may stand after the
 * items. Dates and durations that can't be read become an empty string or 0, so one bad field
 * doesn't cost the entry.
 */
#include "playlist/feed.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <pugixml.hpp>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "playlist/http.hpp"
#include "web/web.hpp"

namespace zorv::playlist {

namespace {

using namespace std::chrono_literals;

// Set on the request itself as well as on a client made by Read, so a client brought by the caller
// gets the same limit.
constexpr base::Duration kFeedLimit = 30s;
// Apple's podcast namespace, which feeds write with and without capitals
// ("http://www.itunes.com/DTDs/PodCast-1.0.dtd") and over http or https.
bool ItunesSpace(std::string_view space) {
  // The whole address is lowered, so the literals below must stay in small letters.
  const std::string lower = base::AsciiLower(space);
  return lower == "http://www.itunes.com/dtds/podcast-1.0.dtd" ||
         lower == "https://www.itunes.com/dtds/podcast-1.0.dtd";
}

// One pattern serves path, query and host. LooksLikeFeed tries it on each part by itself, so $
// means the end of that part. A word such as feed must be followed by a slash, a dot or the end:
// /blog/feed and /feeds/ match, /feedback doesn't. The dot before libsyn asks for a subdomain,
// while anchor.fm matches bare. The object is built on first use and never freed, so it stays
// usable until the process ends.
const RE2& FeedPattern() {
  static const RE2* re = new RE2(
      R"((?i)(?:\.(?:rss|xml|atom)$|/(?:rss|feed|feeds|podcast|atom)(?:/|\.|$)|[?&](?:format|type)=(?:rss|atom)|^feeds\.|\.libsyn\.com$|anchor\.fm$|buzzsprout\.com$|podbean\.com$|megaphone\.fm$|simplecast\.com$|transistor\.fm$))");
  return *re;
}

// An element's local name and the namespace its prefix stands for.
struct XmlName {
  // Both views point into text owned by the pugixml document and must not outlive it.
  std::string_view local;
  std::string_view space;
};

// Splits the tag at its first colon, then climbs from the element towards the root until a
// declaration of the prefix is found; the nearest one wins, as XML scoping asks. With xmlns:pod on
// the root, <pod:author> gives the local name author and that namespace. An undeclared prefix
// leaves space empty but still sets local.
XmlName NameOf(const pugi::xml_node& node) {
  std::string_view name = node.name();
  std::string_view prefix;
  XmlName out{name, {}};
  if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    prefix = name.substr(0, colon);
    out.local = name.substr(colon + 1);
  }
  // An element without a prefix belongs to the default namespace, which is declared by plain
  // xmlns.
  const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(attribute.c_str())) {
      out.space = a.value();
      break;
    }
  }
  return out;
}

// Ignores the namespace but not capitals, so <pod:title> counts as a title just as <title> does.
bool Named(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && NameOf(node).local == local;
}

// Stricter than Named: the prefix is free, but it must stand for Apple's namespace. A plain RSS
// <image>, which keeps its address in a child element, is therefore not taken for cover art.
bool Itunes(const pugi::xml_node& node, std::string_view local) {
  if (node.type() != pugi::node_element) return false;
  XmlName name = NameOf(node);
  return name.local == local && ItunesSpace(name.space);
}

// The element's own character data (not that of elements inside it).
std::string TextOf(const pugi::xml_node& node) {
  std::string text;
  // A CDATA section or an inner element can split the text into several nodes, so the pieces are
  // joined in document order.
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      text += child.value();
  }
  return text;
}

// Resolves a link of the feed against its address; only http and https links are kept.
class Resolver {
 public:
  // An address that doesn't parse leaves base_ unset instead of failing here.
  explicit Resolver(const std::string& address) {
    if (auto url = web::Parse(address)) base_ = *url;
  }

  std::string operator()(std::string_view text) const {
    std::string trimmed(base::TrimSpace(text));
    if (trimmed.empty()) return "";
    if (!base_) return trimmed;
    auto ref = web::Parse(trimmed);
    if (!ref) return "";
    web::URL url = web::ResolveReference(*base_, *ref);
    // Tested after resolving, because a relative link gets its scheme from the base.
    if (url.Scheme != "http" && url.Scheme != "https") return "";
    return url.String();
  }

 private:
  std::optional<web::URL> base_;
};

// Accepts bare digits between optional outer spaces; a sign, a word or empty text gives 0, so 0
// also stands for "no number". The nine-digit cap keeps the result at 999999999 or less.
int64_t WholeNumber(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.size() > 9) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Raw text of one <item>; cleaning, resolving and converting wait until ListRSS. An empty string
// stands for a missing element as well as an empty one.
struct Item {
  std::string title, link, guid, date, enclosure, duration, episode, season, image;
  bool has_enclosure = false;
};

struct Channel {
  std::string title, author, image;
  std::vector<Item> items;
};

// A later element overwrites an earlier one of the same field: <title> followed by <pod:title>
// leaves the second text.
void ReadItem(const pugi::xml_node& node, Item& item) {
  for (pugi::xml_node child : node.children()) {
    if (Itunes(child, "duration")) {
      item.duration = TextOf(child);
    } else if (Itunes(child, "episode")) {
      item.episode = TextOf(child);
    } else if (Itunes(child, "season")) {
      item.season = TextOf(child);
    } else if (Itunes(child, "image")) {
      // The address sits in an attribute, not in the text; pugixml gives "" when the attribute is
      // missing.
      item.image = child.attribute("href").value();
    } else if (Named(child, "title")) {
      item.title = TextOf(child);
    } else if (Named(child, "link")) {
      item.link = TextOf(child);
    } else if (Named(child, "guid")) {
      item.guid = TextOf(child);
    } else if (Named(child, "pubDate")) {
      item.date = TextOf(child);
    } else if (Named(child, "enclosure")) {
      item.enclosure = child.attribute("url").value();
    }
  }
}

// Looks at direct children alone, so an item's title can't replace the channel's.
void ReadChannel(const pugi::xml_node& node, Channel& channel) {
  for (pugi::xml_node child : node.children()) {
    if (Itunes(child, "author")) {
      channel.author = TextOf(child);
    } else if (Itunes(child, "image")) {
      channel.image = child.attribute("href").value();
    } else if (Named(child, "title")) {
      channel.title = TextOf(child);
    } else if (Named(child, "item")) {
      // ReadItem fills the new element in place, and the reference is done with before the vector
      // can grow again.
      ReadItem(child, channel.items.emplace_back());
    }
  }
}

void ListRSS(const pugi::xml_node& root, const Resolver& resolve, Playlist& list) {
  Channel channel;
  // Several <channel> elements would run together: items add up, and a later title, author or
  // image replaces the earlier one.
  for (pugi::xml_node child : root.children()) {
    if (Named(child, "channel")) ReadChannel(child, channel);
  }
  const std::string title = detail::clean(channel.title);
  std::string author = detail::clean(channel.author);
  // Without an author the show is credited, so Artist is empty only when the title is too.
  if (author.empty()) author = title;
  const std::string channel_image = resolve(channel.image);
  list.Title = title;

  for (const Item& item : channel.items) {
    // Counts the entries kept, not the items seen, so items without an address don't use up the
    // limit.
    if (list.Entries.size() >= kMaxFeedEntries) break;
    std::string address = resolve(item.enclosure);
    if (!address.empty()) {
      // One enclosure that resolves is enough to mark the whole list; an item that falls back to
      // its link doesn't.
      list.Podcast = true;
    } else {
      address = resolve(item.link);
    }
    if (address.empty()) continue;

    meta::Tags tags;
    tags.Title = detail::clean(item.title);
    tags.Artist = author;
    tags.Album = title;
    tags.Show = title;
    tags.Date = detail::feedDate(item.date);
    tags.Cover = resolve(item.image);
    // The item's own art comes first; the show's image fills in when that is missing or doesn't
    // resolve.
    if (tags.Cover.empty()) tags.Cover = channel_image;
    tags.Episode = WholeNumber(item.episode);
    tags.Track = tags.Episode;
    tags.Season = WholeNumber(item.season);

    Entry entry;
    entry.URL = address;
    entry.Title = tags.Title;
    entry.Duration = detail::feedDuration(item.duration);
    // Trimmed but not cleaned, so spaces inside the guid survive.
    entry.ID = std::string(base::TrimSpace(item.guid));
    // Tests the raw text, not the resolved address: an item with an ftp enclosure gets its address
    // from its link, yet its values still go into Tags. Without an enclosure the same values go
    // into Defaults.
    if (!base::TrimSpace(item.enclosure).empty()) {
      entry.Meta.Tags = tags;
    } else {
      entry.Meta.Defaults = tags;
    }
    list.Entries.push_back(std::move(entry));
  }
}

void ListAtom(const pugi::xml_node& root, const Resolver& resolve, Playlist& list) {
  std::string title;
  // These are light handles into the document, not copies, so the document must stay alive during
  // the call.
  std::vector<pugi::xml_node> entries;
  for (pugi::xml_node child : root.children()) {
    if (Named(child, "title")) {
      title = TextOf(child);
    } else if (Named(child, "entry")) {
      entries.push_back(child);
    }
  }
  title = detail::clean(title);
  // The prefix is 13 characters long. As clean has already removed outer spaces, a bare "Uploads
  // from" doesn't match and is kept as the title.
  if (title.starts_with("Uploads from ")) title = std::string(base::TrimSpace(title.substr(13)));
  list.Title = title;

  for (const pugi::xml_node& node : entries) {
    if (list.Entries.size() >= kMaxFeedEntries) break;
    std::string entry_title, published, updated;
    struct Link {
      std::string rel, href;
    };
    // All links are gathered before one is chosen, since the enclosure may stand after the page
    // link.
    std::vector<Link> links;
    for (pugi::xml_node child : node.children()) {
      if (Named(child, "title")) {
        entry_title = TextOf(child);
      } else if (Named(child, "published")) {
        published = TextOf(child);
      } else if (Named(child, "updated")) {
        updated = TextOf(child);
      } else if (Named(child, "link")) {
        links.push_back({child.attribute("rel").value(), child.attribute("href").value()});
      }
    }
    std::string address;
    // The first enclosure alone is tried; when it doesn't resolve, the entry falls back to its
    // page links.
    for (const Link& link : links) {
      if (link.rel != "enclosure") continue;
      list.Podcast = true;  // whatever its address is
      address = resolve(link.href);
      break;
    }
    if (address.empty()) {
      for (const Link& link : links) {
        // Atom reads a link without rel as alternate, so both forms count, while self and the rest
        // are passed over. The loop goes on past a link that doesn't resolve.
        if (!link.rel.empty() && link.rel != "alternate") continue;
        address = resolve(link.href);
        if (!address.empty()) break;
      }
    }
    if (address.empty()) continue;

    Entry entry;
    entry.URL = address;
    entry.Title = detail::clean(entry_title);
    entry.Meta.Defaults.Title = entry.Title;
    // A blank <published> gives way to <updated>. One that holds an unreadable date doesn't, and
    // Date stays empty.
    entry.Meta.Defaults.Date =
        detail::feedDate(base::TrimSpace(published).empty() ? updated : published);
    list.Entries.push_back(std::move(entry));
  }
}

}  // namespace

bool LooksLikeFeed(std::string_view address) {
  auto url = web::Parse(address);
  if (!url) return false;
  const RE2& re = FeedPattern();
  // The question mark is put back because the pattern wants ? or & before the parameter name:
  // "format=rss" is tried as "?format=rss".
  return RE2::PartialMatch(url->Path, re) || RE2::PartialMatch("?" + url->RawQuery, re) ||
         RE2::PartialMatch(url->Hostname(), re);
}

base::Result<Playlist> ParseFeed(std::string_view document, const std::string& address) {
  pugi::xml_document doc;
  // A parse error doesn't end the call: pugixml keeps the tree built up to that point, so a feed
  // that breaks off still gives its earlier items. Naming UTF-8 here overrides whatever encoding
  // the XML declaration claims.
  doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(ErrNotPlaylist);
  // Lowering lets <RSS> through; names further down are compared exactly.
  const std::string kind = base::AsciiLower(NameOf(root).local);
  if (kind != "rss" && kind != "feed") return base::Fail(ErrNotPlaylist);

  Playlist list;
  list.Page = address;
  list.Feed = address;
  list.NewestFirst = true;
  const Resolver resolve(address);
  if (kind == "rss") {
    ListRSS(root, resolve, list);
  } else {
    ListAtom(root, resolve, list);
  }
  // An empty feed gets the same error as a document of another kind, so a returned list has at
  // least one entry.
  if (list.Entries.empty()) return base::Fail(ErrNotPlaylist);
  if (list.Title.empty()) list.Title = "Feed";
  return list;
}

// Sends its own two headers and takes nothing else from a browser; List adds the browser's headers
// and cookies to the result afterwards.
base::Result<Playlist> Feed::Read(const base::Context& ctx, const std::string& address) const {
  std::shared_ptr<const net::Client> client = detail::clientOr(Client, kFeedLimit);
  net::Request request;
  request.url = address;
  request.headers.Set("User-Agent", "Zorv (podcasts)");
  request.headers.Set("Accept",
                      "application/rss+xml, application/atom+xml, application/xml, "
                      "text/xml;q=0.9, */*;q=0.5");
  request.max_body = kMaxFeed;
  request.timeout = kFeedLimit;
  // Refusing the head doesn't make the fetch fail. The answer comes back without a body, and its
  // status is checked below.
  base::Result<net::Response> answer = detail::fetch(
      ctx, *client, request, [](const net::Response& head) { return head.status == 200; });
  if (!answer) {
    if (base::Is(answer.error(), net::kTooLarge)) {
      return base::Fail(base::New("the feed is too large for Zorv to read"));
    }
    return base::Fail(answer.error());
  }
  if (answer->status != 200) {
    return base::Fail(base::Errorf("the feed's site answered %s", detail::statusText(*answer)));
  }
  return ParseFeed(answer->body, address);
}

// An address that looks like a feed is settled here, and its error is returned as it is. Otherwise
// the page's feeds are tried in order; failed reads and feeds that aren't podcasts are passed
// over.
base::Result<Playlist> Feed::List(const base::Context& ctx, const Request& request) const {
  if (!request.FeedsOnly && LooksLikeFeed(request.URL)) {
    base::Result<Playlist> list = Read(ctx, request.URL);
    if (!list) return list;
    list->Headers = request.Headers;
    list->Cookies = request.Cookies;
    return list;
  }
  // Counts attempts, not successes: a feed that answers 404 uses up a turn, while an address that
  // is refused or equals the page's own doesn't.
  size_t read = 0;
  for (const std::string& feed : request.Feeds) {
    if (read >= kMaxPageFeeds) break;
    auto [url, ok] = web::Address(feed);
    if (!ok || feed == request.URL) continue;
    read++;
    base::Result<Playlist> list = Read(ctx, feed);
    if (list && list->Podcast) return list;
    // Comes after the result is looked at, so a podcast already read is still returned; otherwise
    // a cancelled context ends the loop with its own error.
    if (ctx.Done()) return base::Fail(ctx.Err());
  }
  return base::Fail(ErrNotPlaylist);
}

namespace detail {

// A word is written out when a space ends it, with one space before it unless it is the first. "
// The   Show\n  " becomes "The Show", and text of spaces alone becomes "".
std::string clean(std::string_view text) {
  std::string out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = base::DecodeRune(text, i, &r);
    if (base::IsSpace(r)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(i, n));
    }
    i += n;
  }
  // The last word has no space after it that would have written it out.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

namespace {

constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// The order matters, as MonthOf returns the index plus one; names must be in small letters.
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

// Gives 0 for an unknown name, which DateText then refuses as a month.
int MonthOf(std::string_view name) {
  std::string lower = base::AsciiLower(name);
  for (int i = 0; i < 12; i++) {
    if (lower == kMonths[i]) return i + 1;
  }
  return 0;
}

bool DayName(std::string_view name) {
  std::string lower = base::AsciiLower(name);
  for (std::string_view d : kDays) {
    if (lower == d) return true;
  }
  return false;
}

bool Leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; DateText tests that before it calls here.
int DaysIn(int month, int year) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDaysIn[month - 1];
}

// The time is checked but neither printed nor moved to another zone, so the day stays as the feed
// wrote it: 2024-02-29T23:30:00+05:00 gives 2024-02-29.
std::string DateText(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return "";
  if (hour > 23 || minute > 59 || second > 59) return "";
  return base::Sprintf("%04d-%02d-%02d", year, month, day);
}

}  // namespace

std::string feedDate(std::string_view input) {
  static const RE2* mail = new RE2(
      R"(^(?:([A-Za-z]{3}), )?(\d{1,2}) ([A-Za-z]{3}) (\d{4}) (\d{1,2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)? ([+-]\d{4}|[A-Z]{3,5})$)");
  static const RE2* rfc3339 = new RE2(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})$)");
  static const RE2* bare = new RE2(R"(^(\d{4})-(\d{2})-(\d{2})$)");

  const std::string text(base::TrimSpace(input));
  // Day and seconds stay text because their form counts later: how many digits the day has, and
  // whether seconds were there at all.
  std::string day_name, day, month, zone, seconds;
  int year = 0, hour = 0, minute = 0;
  if (RE2::FullMatch(text, *mail, &day_name, &day, &month, &year, &hour, &minute, &seconds,
                     &zone)) {
    const bool named = !day_name.empty();
    const bool numeric_zone = zone[0] == '+' || zone[0] == '-';
    // Without seconds, a date needs a day name, a two-digit day and a numeric zone. With seconds,
    // a day name or a numeric zone is enough. So "3 Jan 2006 15:04:05 +0100" fits, and the same
    // with PST doesn't.
    const bool fits =
        seconds.empty() ? named && day.size() == 2 && numeric_zone : named || numeric_zone;
    if (!fits || (named && !DayName(day_name))) return "";
    return DateText(year, MonthOf(month), std::atoi(day.c_str()), hour, minute,
                    seconds.empty() ? 0 : std::atoi(seconds.c_str()));
  }
  int m = 0, d = 0, s = 0;
  if (RE2::FullMatch(text, *rfc3339, &year, &m, &d, &hour, &minute, &s)) {
    return DateText(year, m, d, hour, minute, s);
  }
  if (RE2::FullMatch(text, *bare, &year, &m, &d)) return DateText(year, m, d, 0, 0, 0);
  return "";
}

// Each part multiplies what came before by 60: "1:02:03" runs 1, 62, 3723. A single bad part makes
// the whole 0.
double feedDuration(std::string_view input) {
  // Allows "90.5", "5." and ".5" but no sign or exponent, so strtod is handed plain decimals.
  static const RE2* number = new RE2(R"(^(?:\d+\.?\d*|\.\d+)$)");
  std::string_view text = base::TrimSpace(input);
  if (text.empty()) return 0;
  double total = 0;
  while (true) {
    size_t colon = text.find(':');
    // For the last part colon is npos, and substr then takes all that is left.
    std::string piece(text.substr(0, colon));
    if (!RE2::FullMatch(piece, *number)) return 0;
    total = total * 60 + std::strtod(piece.c_str(), nullptr);
    if (colon == std::string_view::npos) break;
    text = text.substr(colon + 1);
  }
  return total;
}

}  // namespace detail

}  // namespace zorv::playlist
