/*
 * Looks up the best subtitle for a video through the OpenSubtitles REST interface. Find asks
 * twice: a search built from the file's hash and name gives a file id, and a download request for
 * that id gives the link that the caller fetches. Both go through call, which gets a token from
 * login before it hands the request to send. send adds the headers, follows permitted redirects
 * and turns the final status into a decoded answer or an error. login uses send directly, since
 * call would lead back to login. The kept token and the client made on demand are shared between
 * calls under mu_.
 */
#include "fill/opensubtitles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/unicode.hpp"
#include "filenames/filenames.hpp"
#include "web/url.hpp"

namespace zorv::fill {

namespace {

using namespace std::chrono_literals;

// Holds for the client made in send; one given in HTTP keeps its own limit.
constexpr base::Duration kRequestLimit = 30s;
// Ten redirects are followed at most, so one call makes up to eleven requests.
constexpr int kMaxRedirects = 10;
// The most of an answer that is read; the rest is left unread.
constexpr size_t kMaxAnswer = 4194304;
// The hash reads this much at the head and at the tail of the file.
constexpr int64_t kHashBlock = 65536;
// A hash match outweighs any number of downloads.
constexpr int64_t kHashMatchBonus = int64_t{1} << 40;

struct signInBody {
  std::string username;
  std::string password;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("username", &signInBody::username),
                           F("password", &signInBody::password));
  }
};

struct signInAnswer {
  std::string token;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("token", &signInAnswer::token));
  }
};

// The id stays 0 when the answer gives none, and Find takes 0 to mean that there is nothing to
// download.
struct foundFile {
  int64_t file_id = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("file_id", &foundFile::file_id));
  }
};

struct foundAttributes {
  int64_t download_count = 0;
  bool moviehash_match = false;
  std::vector<foundFile> files;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("download_count", &foundAttributes::download_count),
                           F("moviehash_match", &foundAttributes::moviehash_match),
                           F("files", &foundAttributes::files));
  }
};

struct foundEntry {
  foundAttributes attributes;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("attributes", &foundEntry::attributes));
  }
};

// The path to an id in the search answer is data, attributes, files, file_id. Only the keys listed
// in these types are decoded.
struct searchAnswer {
  std::vector<foundEntry> data;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("data", &searchAnswer::data));
  }
};

struct downloadBody {
  int64_t file_id = 0;
  std::string sub_format = "srt";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("file_id", &downloadBody::file_id),
                           F("sub_format", &downloadBody::sub_format));
  }
};

// remaining is optional so that an answer without the count differs from one that says 0. message
// is used only to explain an answer without a link.
struct downloadAnswer {
  std::string link;
  std::string message;
  std::optional<int64_t> remaining;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("link", &downloadAnswer::link), F("message", &downloadAnswer::message),
                           F("remaining", &downloadAnswer::remaining));
  }
};

// A decoder that fills target from an answer's JSON.
template <class T>
std::function<base::Error(std::string_view)> Into(T* target) {
  // The decoder keeps the bare pointer, so target must outlive it. The callers pass their own
  // locals, and send runs the decoder before it returns.
  return [target](std::string_view body) { return base::json::Unmarshal(body, target); };
}

// The file id of the best entry: the highest download count, a hash match counting more than any
// count; the first of equal ones. 0 when no entry has a file.
int64_t BestFile(const searchAnswer& answer) {
  const foundAttributes* best = nullptr;
  int64_t best_score = 0;
  for (const foundEntry& entry : answer.data) {
    const foundAttributes& a = entry.attributes;
    // An entry without files has nothing to download, so it is passed over however popular it is.
    if (a.files.empty()) continue;
    // A hash match with 3 downloads scores 1099511627776 + 3 and beats an entry with 5000
    // downloads and no match. Between two matches the download count still decides.
    int64_t score = a.download_count + (a.moviehash_match ? kHashMatchBonus : 0);
    if (!best || score > best_score) {
      best = &a;
      best_score = score;
    }
  }
  // An entry may list several files; the first one stands for it.
  return best ? best->files.front().file_id : 0;
}

// Gives texts such as "502 Bad Gateway", with the server's own reason when it sent one, else the
// standard text, else the number alone.
std::string StatusLine(const net::Response& head) {
  std::string reason =
      head.reason.empty() ? std::string(net::StatusText(head.status)) : head.reason;
  return reason.empty() ? std::to_string(head.status) : std::to_string(head.status) + " " + reason;
}

// Adds the block's 8-byte words, wrapping at 64 bits, which is well defined for unsigned numbers.
// Bytes after the last full word would be left out; the blocks of 65536 bytes hold exactly 8192
// words.
uint64_t SumWords(std::string_view block) {
  uint64_t sum = 0;
  for (size_t at = 0; at + 8 <= block.size(); at += 8) {
    uint64_t word = 0;
    // Starting at the last byte makes the first byte the lowest on any machine: the bytes 01 02
    // and six zeros give 0x0201.
    for (int b = 7; b >= 0; b--) word = (word << 8) | static_cast<unsigned char>(block[at + b]);
    sum += word;
  }
  return sum;
}

}  // namespace

base::Result<std::string> MovieHash(const std::string& path) {
  auto file = base::OpenFile(path, O_RDONLY);
  if (!file) return base::Fail(file.error());
  auto st = base::StatFd(file->get(), path);
  if (!st) return base::Fail(st.error());
  const int64_t size = st->st_size;
  // Below 131072 bytes the head and tail blocks would overlap. At exactly that size they meet, and
  // the file is accepted.
  if (size < 2 * kHashBlock) return base::Fail(base::New("too small to hash"));
  uint64_t hash = static_cast<uint64_t>(size);
  std::string block(kHashBlock, '\0');
  // For a file of 131073 bytes the blocks start at 0 and 65537, so the byte at 65536 counts only
  // through the size.
  for (int64_t offset : {int64_t{0}, size - kHashBlock}) {
    if (base::Error err = base::ReadAllAt(file->get(), offset, block.data(), block.size(), path)) {
      return base::Fail(err);
    }
    hash += SumWords(block);
  }
  // Padding with zeros keeps the text at 16 digits even for a small sum.
  return base::Sprintf("%016x", hash);
}

namespace detail {

std::string sorted(const web::Values& values) {
  std::string out;
  for (const auto& [name, list] : values) {  // a std::map keeps its names in byte order
    if (!out.empty()) out += '&';
    // A name without values is sent as "name=". Both sides are escaped, so "x&y" becomes "x%26y"
    // and can't split the query.
    out += web::QueryEscape(name) + "=" + web::QueryEscape(list.empty() ? "" : list.front());
  }
  return out;
}

web::Values searchQuery(const std::string& video, std::string_view lang) {
  web::Values query;
  query["languages"] = {base::ToLower(lang)};
  // A file that is too small or can't be read is no error here; the search then relies on the name
  // alone.
  if (base::Result<std::string> hash = MovieHash(video)) query["moviehash"] = {*hash};
  std::string name(filenames::plainName(video));
  // "Show.Name.S02E05.720p.mkv" gives episode 5, season 2 and the query "show name". "Show Name
  // E05.mkv" has no season, so season_number is left out rather than sent as 0.
  filenames::EpisodeNumber episode = filenames::EpisodeOf(video);
  if (episode.found) {
    query["episode_number"] = {std::to_string(episode.episode)};
    if (episode.season > 0) query["season_number"] = {std::to_string(episode.season)};
    query["query"] = {base::ToLower(filenames::ShowName(name))};
  } else {
    query["query"] = {base::ToLower(filenames::TitleOf(name))};
  }
  return query;
}

}  // namespace detail

base::Result<Subtitle> OpenSubtitles::Find(const base::Context& ctx, const std::string& video,
                                           const std::string& lang) {
  // Checked before login, so without a key not even the sign-in is sent.
  if (Key.empty()) return base::Fail(ErrNoAPIKey);
  searchAnswer found;
  if (base::Error err =
          call(ctx, "GET", "/subtitles?" + detail::sorted(detail::searchQuery(video, lang)), "",
               Into(&found))) {
    return base::Fail(err);
  }
  int64_t file_id = BestFile(found);
  // Covers an empty list, entries without files, and a chosen file whose id is 0.
  if (file_id == 0) return base::Fail(ErrNoSubtitles);
  downloadAnswer link;
  if (base::Error err = call(ctx, "POST", "/download",
                             base::json::Marshal(downloadBody{.file_id = file_id}), Into(&link))) {
    return base::Fail(err);
  }
  // A 200 answer can still come without a link; the service's message then becomes part of the
  // error.
  if (link.link.empty()) {
    return base::Fail(base::Errorf("OpenSubtitles gave no link: %s", link.message));
  }
  // Text is left empty, which tells the caller to fetch the URL. Lang keeps the spelling that was
  // asked for, although the search sent it in lower case.
  return Subtitle{.URL = link.link, .Lang = lang, .Remaining = link.remaining};
}

base::Error OpenSubtitles::Check(const base::Context& ctx) {
  if (Key.empty()) return ErrNoAPIKey;
  // A sign-in sends the key as well as the account, so it tests both at once. A token already kept
  // is accepted without a new request.
  if (!User.empty()) {
    base::Result<std::string> token = login(ctx);
    return token ? base::Error() : token.error();
  }
  // Without an account a plain listing is asked for; only its status matters, so the decoder
  // accepts any body.
  return call(ctx, "GET", "/infos/languages", "", [](std::string_view) { return base::Error(); });
}

base::Result<std::string> OpenSubtitles::login(const base::Context& ctx) {
  {
    // The lock is held for this look only. send locks mu_ itself when it has to make its client,
    // so it must not be held across the request.
    std::lock_guard lock(mu_);
    // Without a user this returns the empty token, which send takes as a request without an
    // Authorization header.
    if (!token_.empty() || User.empty()) return token_;
  }
  signInAnswer answer;
  std::string body = base::json::Marshal(signInBody{.username = User, .password = Password});
  if (base::Error err = send(ctx, "POST", "/login", "", body, Into(&answer))) {
    return base::Fail(base::Errorf("couldn't sign in to OpenSubtitles: %w", err));
  }
  std::lock_guard lock(mu_);
  token_ = answer.token;
  return token_;
}

base::Error OpenSubtitles::call(const base::Context& ctx, const std::string& method,
                                const std::string& path, const std::string& body,
                                const std::function<base::Error(std::string_view)>& decode) {
  base::Result<std::string> token = login(ctx);
  if (!token) return token.error();
  return send(ctx, method, path, *token, body, decode);
}

// Makes one request and follows its redirects, then decodes a 200 or maps the status to an error.
// An empty token or body leaves out the header that belongs to it.
base::Error OpenSubtitles::send(const base::Context& ctx, const std::string& method,
                                const std::string& path, const std::string& token,
                                const std::string& body,
                                const std::function<base::Error(std::string_view)>& decode) {
  std::string base = Base.empty() ? std::string(kPublicOpenSubtitles) : Base;
  // Each path starts with "/", so a Base that ends in "/api/v1/" would otherwise give a double
  // slash.
  if (base.ends_with('/')) base.pop_back();
  net::Request request;
  request.method = method;
  request.url = base + path;
  request.body = body;
  // The key and the token are for OpenSubtitles alone: redirects are followed here, and only to
  // the same host over https.
  request.follow_redirects = false;
  request.headers.Set("Api-Key", Key);
  request.headers.Set("User-Agent", UserAgent.empty() ? "Zorv" : UserAgent);
  request.headers.Set("Accept", "application/json");
  if (!body.empty()) request.headers.Set("Content-Type", "application/json");
  if (!token.empty()) request.headers.Set("Authorization", "Bearer " + token);

  std::shared_ptr<const net::Client> client = HTTP;
  if (!client) {
    // Calls running at the same time must agree on one client, so both the check and the creation
    // happen under the lock. The local copy is then used without it.
    std::lock_guard lock(mu_);
    if (!own_http_)
      own_http_ = std::make_shared<const net::Client>(net::Options{.timeout = kRequestLimit});
    client = own_http_;
  }
  std::string answer;
  bool answered = false;
  base::Result<net::Response> head;
  for (int hops = 0;; hops++) {
    // Each hop starts afresh, so the body of a redirect never ends up in the answer that is
    // decoded.
    answer.clear();
    answered = false;
    head = client->Stream(
        ctx, request,
        [&](const net::Response&) {
          // Records that a response head arrived. The error text below uses it to tell a broken
          // answer from a server that was not reached.
          answered = true;
          return true;
        },
        [&](std::string_view data) {
          // Takes no more than still fits and returns false once the limit is reached, also when
          // the data fills it exactly.
          size_t room = kMaxAnswer - answer.size();
          answer.append(data.substr(0, room));
          return data.size() < room;
        });
    // A redirect that is not followed, or the one after the tenth, stays in head and is reported
    // below as an ordinary status, such as "OpenSubtitles answered 302 Found".
    if (!head || hops == kMaxRedirects) break;
    std::optional<std::string> next = detail::sameHostRedirect(request.url, *head);
    if (!next) break;
    // As browsers do: 301, 302 and 303 ask again with GET and no body, 307 and 308 as before.
    if (head->status != 307 && head->status != 308 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      request.headers.Del("Content-Type");
    }
    request.url = *next;
  }
  if (!head) {
    if (answered) return base::Errorf("couldn't read OpenSubtitles' answer: %w", head.error());
    return base::Errorf("couldn't reach OpenSubtitles: %w", head.error());
  }
  switch (head->status) {
    // Only 200 is decoded; every other status ends in an error. The texts name the status and
    // never the key or token.
    case 200:
      if (base::Error err = decode(answer)) {
        return base::Errorf("couldn't read OpenSubtitles' answer: %w", err);
      }
      return {};
    case 401:
    case 403:
      return base::Errorf("OpenSubtitles refused the API key or account (%s)", StatusLine(*head));
    case 406:
      // Returned as it is, so that the runner can recognise it and stop asking for the remaining
      // videos.
      return ErrQuota;
    case 429:
      return base::New("OpenSubtitles asks Zorv to slow down; try again in a minute");
    default:
      return base::Errorf("OpenSubtitles answered %s", StatusLine(*head));
  }
}

namespace detail {

std::optional<std::string> sameHostRedirect(const std::string& from, const net::Response& head) {
  if (head.status != 301 && head.status != 302 && head.status != 303 && head.status != 307 &&
      head.status != 308) {
    return std::nullopt;
  }
  const std::string location = head.headers.Get("Location");
  auto origin = web::Parse(from);
  auto ref = web::Parse(location);
  if (location.empty() || !origin || !ref) return std::nullopt;
  // Location may be relative: "/api/v2/subtitles" is completed with the scheme and host of the
  // request that was redirected.
  web::URL to = web::ResolveReference(*origin, *ref);
  // An address that carries a user name is refused too. Host names are compared without regard to
  // case.
  if (to.Scheme != "https" || to.Username ||
      base::ToLower(to.Hostname()) != base::ToLower(origin->Hostname())) {
    return std::nullopt;
  }
  // A fragment is meant for the client and is not part of what a server is asked.
  to.Fragment.clear();
  to.RawFragment.clear();
  return to.String();
}

}  // namespace detail

}  // namespace zorv::fill
