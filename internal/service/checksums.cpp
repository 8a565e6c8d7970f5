/*
 * Searches for a published checksum of a download: first in the checksum files given with it, then
 * in the release data of the configured host, then under usual names beside the file. Find returns
 * the first hit with its source, "file" or "github". The helpers return a zero sum for "nothing
 * here", which lets the search go on, and errors are collected on the way. Folder lists are shared
 * between downloads through lists_, under mu_, which isn't held during a request.
 */
#include "service/checksums.hpp"

#include <re2/re2.h>

#include <cctype>
#include <charconv>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "cookies/cookies.hpp"
#include "service/service.hpp"
#include "web/web.hpp"

namespace zorv::service {

namespace {

constexpr size_t kMaxPageFiles = 4;
constexpr int64_t kMaxList = 1 << 20;
constexpr int64_t kMaxRelease = 8 << 20;
constexpr auto kRequestLimit = std::chrono::seconds(15);
// How long a folder's checksum list is used again, and how many are kept.
constexpr auto kListKept = std::chrono::seconds(30);
constexpr size_t kListsKept = 64;

// Matches at the end of a name in either case: setup.EXE and data.tar.zst pass, notes.txt doesn't.
const RE2& installerName() {
  static const RE2 re(
      R"((?i)\.(iso|img|zip|7z|rar|exe|msi|msix|dmg|pkg|deb|rpm|apk|appimage|flatpak|snap|jar|bin|run|tar|tgz|tbz2?|txz|tar\.(gz|bz2|xz|zst|lz)|gz|bz2|xz|zst)$)");
  return re;
}

// Matched against the escaped path, so a tag such as v1%2F2 stays one segment. For
// /o/r/releases/latest/download/a.zip the tag group stays empty, which fromGitHub takes as the
// latest release.
const RE2& releaseAsset() {
  static const RE2 re(
      R"(^/([^/]+)/([^/]+)/releases/(?:download/([^/]+)|latest/download)/([^/]+)$)");
  return re;
}

// Text with a broken escape is used as it stands.
std::string unescaped(std::string_view text) {
  auto plain = web::PathUnescape(text);
  return plain ? *plain : std::string(text);
}

// Splits at both kinds of slash, so Windows paths work as well.
std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The address as text without its query and fragment.
std::string withoutQuery(web::URL u) {
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment.clear();
  u.RawFragment.clear();
  return u.String();
}

struct releaseAnswer {
  struct asset {
    std::string Name;
    std::string Digest;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("name", &asset::Name), F("digest", &asset::Digest));
    }
  };
  std::vector<asset> Assets;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("assets", &releaseAnswer::Assets));
  }
};

}  // namespace

namespace detail {

// The names to look for in a list, best first. A download of /dl/My%20App.exe saved as "My App
// (1).exe" gives "My App.exe", then "My App (1).exe". The order matters: Find tests just the first
// name against installerName. The download's Name() is a fallback for when neither gave one.
std::vector<std::string> fileNames(const web::URL& address, const engine::Download& download) {
  std::vector<std::string> names;
  std::string path = address.EscapedPath();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!last.empty() && last != "." && last != "/") names.push_back(unescaped(last));
  if (!download.Path.empty()) {
    std::string own = baseName(download.Path);
    if (!own.empty()) names.push_back(own);
  }
  if (names.empty()) {
    std::string name = download.Name();
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// For /a/b.iso?x=1 this gives /a/b.iso.sha256, /a/b.iso.sha256sum and /a/b.iso.sha512, then
// /a/SHA256SUMS, /a/sha256sums.txt and /a/SHA512SUMS, all on the same host and without the query.
std::vector<std::string> besideIt(const web::URL& address) {
  std::string plain = withoutQuery(address);
  std::vector<std::string> out;
  for (const char* ext : {".sha256", ".sha256sum", ".sha512"}) out.push_back(plain + ext);
  web::URL folder = address;
  folder.RawQuery.clear();
  folder.ForceQuery = false;
  folder.Fragment.clear();
  folder.RawFragment.clear();
  std::string escaped = folder.EscapedPath();
  size_t slash = escaped.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : escaped.substr(0, slash + 1);
  folder.Path = unescaped(dir);
  folder.RawPath = dir;
  std::string base = folder.String();
  if (base.empty() || base.back() != '/') base += '/';
  for (const char* name : {"SHA256SUMS", "sha256sums.txt", "SHA512SUMS"})
    out.push_back(base + name);
  return out;
}

// The whole trimmed text must be a number: " 12 " gives 12, while "12a", an empty header and a
// value beyond int64_t fail. The minus sign needs its own test because from_chars accepts it for a
// signed type.
base::Result<int64_t> contentLength(std::string_view header) {
  std::string_view digits = base::AsciiTrim(header);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return base::Fail(base::Errorf("Content-Length %q is not a size", header));
  }
  return n;
}

}  // namespace detail

// Trailing slashes are cut because fromGitHub adds "/repos/..." to api_ itself.
checksumFinder::checksumFinder(std::string api, std::string host)
    : client_([] {
        net::Options o;
        o.timeout = kRequestLimit;
        return o;
      }()),
      api_(std::move(api)),
      host_(std::move(host)) {
  while (!api_.empty() && api_.back() == '/') api_.pop_back();
}

base::Result<std::pair<checksum::Sum, std::string>> checksumFinder::Find(
    const base::Context& ctx, const engine::Download& download) {
  auto parsed = web::Parse(download.URL);
  if (!parsed) return base::Fail(parsed.error());
  const web::URL& u = *parsed;
  std::vector<std::string> names = detail::fileNames(u, download);
  std::vector<base::Error> failures;

  size_t asked = 0;
  for (const std::string& file : download.ChecksumFiles) {
    // Compared before it is counted: files 0 to 3 are asked, and a fifth ends the loop.
    if (asked++ == kMaxPageFiles) break;
    auto sum = fromFile(ctx, file, names, download);
    if (!sum) {
      failures.push_back(sum.error());
      continue;
    }
    if (!sum->IsZero()) return std::pair{*sum, std::string("file")};
  }

  std::string owner, repo, tag, asset;
  if (base::AsciiLower(u.Hostname()) == base::AsciiLower(host_) &&
      RE2::FullMatch(u.EscapedPath(), releaseAsset(), &owner, &repo, &tag, &asset)) {
    auto sum = fromGitHub(ctx, owner, repo, tag, asset);
    if (!sum) {
      failures.push_back(sum.error());
    } else if (!sum->IsZero()) {
      return std::pair{*sum, std::string("github")};
    }
  }

  if (!names.empty() && RE2::PartialMatch(names.front(), installerName())) {
    // The folder's own lists (not the file's name with a checksum extension) are the same for
    // every file downloaded from the folder: their answers are used again for a while.
    const std::string own = withoutQuery(u);
    for (const std::string& beside : detail::besideIt(u)) {
      if (ctx.Done()) break;
      auto sum = fromFile(ctx, beside, names, download, !beside.starts_with(own));
      if (!sum) {
        failures.push_back(sum.error());
        continue;
      }
      if (!sum->IsZero()) return std::pair{*sum, std::string("file")};
    }
  }

  // A cancelled search must not look like one that found no checksum.
  if (ctx.Done()) return base::Fail(ctx.Err());
  // Failures are reported just for a download that came with checksum files, and then those of the
  // other places are joined in. Otherwise a failed guess ends like nothing found, with a zero sum
  // and an empty source.
  if (!download.ChecksumFiles.empty() && !failures.empty()) return base::Fail(base::Join(failures));
  return std::pair{checksum::Sum{}, std::string()};
}

base::Result<checksum::Sum> checksumFinder::fromFile(const base::Context& ctx,
                                                     std::string_view address,
                                                     const std::vector<std::string>& names,
                                                     const engine::Download& download,
                                                     bool remember) {
  auto [parsed, ok] = web::Address(address);
  // An address that web::Address refuses counts as no checksum, not as a failure.
  if (!ok) return checksum::Sum{};
  net::Request req;
  req.url = std::string(address);
  req.headers.Set("User-Agent", std::string(kBrowserAgent));
  std::string referer;
  // Of the download's headers, just the first Referer is passed on.
  for (const auto& [name, value] : download.Headers) {
    if (base::AsciiLower(name) == "referer") {
      req.headers.Set("Referer", value);
      referer = value;
      break;
    }
  }
  std::string cookie = cookies::Header(download.Cookies, address);
  if (!cookie.empty()) req.headers.Set("Cookie", cookie);
  // One byte above the limit that fetchList checks itself: 1,048,576 bytes pass there, 1,048,577
  // don't.
  req.max_body = kMaxList + 1;

  std::optional<std::string> body;
  // Cookie and referer are part of the key because a server may answer differently by them; a list
  // fetched with one download's cookies isn't reused for a download with others.
  const std::string key = req.url + '\n' + cookie + '\n' + referer;
  // Separate from body, since a kept answer may itself be "no list here", an empty optional that
  // also saves a request.
  bool known = false;
  if (remember) {
    std::lock_guard lock(mu_);
    auto it = lists_.find(key);
    if (it != lists_.end() && base::MonoClock::now() - it->second.at < kListKept) {
      body = it->second.body;
      known = true;
    }
  }
  // The lock is free during the fetch, so two downloads may ask for the same list at once; the
  // later answer replaces the earlier.
  if (!known) {
    auto got = fetchList(ctx, req);
    // Errors aren't kept, so the next download from the folder asks again.
    if (!got) return base::Fail(got.error());
    body = std::move(*got);
    if (remember) {
      std::lock_guard lock(mu_);
      // At 64 entries the whole map is dropped, fresh ones included, which bounds it without
      // tracking ages.
      if (lists_.size() >= kListsKept) lists_.clear();
      lists_[key] = keptList{base::MonoClock::now(), body};
    }
  }
  if (!body) return checksum::Sum{};
  for (const std::string& name : names) {
    if (auto sum = checksum::Find(*body, name)) return *sum;
  }
  return checksum::Sum{};
}

// An empty optional means there is no usable list at the address: another status, an HTML page or
// too much data. An error means that the request itself failed.
base::Result<std::optional<std::string>> checksumFinder::fetchList(const base::Context& ctx,
                                                                   const net::Request& req) {
  const std::string& address = req.url;
  std::string body;
  bool too_big = false;
  auto head = client_.Stream(
      ctx, req,
      [&](const net::Response& h) {
        if (h.status != 200) return false;
        // A length that isn't a number is no reason to refuse: the body's cap still holds.
        auto length = detail::contentLength(h.headers.Get("Content-Length"));
        if (length && *length > kMaxList) return false;
        // Sites often answer a missing file with an HTML page and status 200.
        return base::AsciiLower(h.headers.Get("Content-Type")).find("html") == std::string::npos;
      },
      [&](std::string_view data) {
        body.append(data);
        if (static_cast<int64_t>(body.size()) > kMaxList) {
          too_big = true;
          return false;
        }
        return true;
      });
  if (!head) {
    if (base::Is(head.error(), net::kTooLarge)) return std::nullopt;
    // The query is left out of the error text, as it can carry private tokens.
    return base::Fail(base::Errorf("%s: %w", base::NoQuery(address), head.error()));
  }
  // The callbacks can just stop the transfer, so their tests are repeated here; otherwise a
  // refused answer would pass as an empty or cut-off list.
  if (head->status != 200 || too_big ||
      base::AsciiLower(head->headers.Get("Content-Type")).find("html") != std::string::npos) {
    return std::nullopt;
  }
  auto length = detail::contentLength(head->headers.Get("Content-Length"));
  if (length && *length > kMaxList) return std::nullopt;
  return body;
}

base::Result<checksum::Sum> checksumFinder::fromGitHub(const base::Context& ctx,
                                                       std::string_view owner,
                                                       std::string_view repo, std::string_view tag,
                                                       std::string_view asset) {
  // Tag v1.2 gives /releases/tags/v1.2, an empty one /releases/latest. Owner, repo and tag go into
  // the address still escaped, as they were matched.
  std::string release = tag.empty() ? "/latest" : "/tags/" + std::string(tag);
  net::Request req;
  req.url = base::Sprintf("%s/repos/%s/%s/releases%s", api_, owner, repo, release);
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("User-Agent", "Zorv");
  req.max_body = kMaxRelease;
  auto answer = client_.Do(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // Any other status is an error here, even 404, whereas fetchList treats it as no list.
  if (answer->status != 200) {
    return base::Fail(base::Errorf(
        "GitHub answered %s",
        base::Sprintf("%d %s", answer->status,
                      answer->reason.empty() ? std::string(net::StatusText(answer->status))
                                             : answer->reason)));
  }
  releaseAnswer release_answer;
  if (base::Error err = base::json::Unmarshal(answer->body, &release_answer)) {
    return base::Fail(err);
  }
  // Unescaped for the comparison with the plain names in the answer.
  std::string name = unescaped(asset);
  for (const auto& a : release_answer.Assets) {
    if (a.Name != name) continue;
    // An asset whose digest doesn't parse is passed over, and the search ends with a zero sum.
    if (auto sum = checksum::Parse(a.Digest)) return *sum;
  }
  return checksum::Sum{};
}

}  // namespace zorv::service
