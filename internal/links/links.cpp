/*
 * Turns raw links from a page or a text into a set, and a choice from that set into download
 * requests. InText finds the addresses in free text; New resolves each link against the page,
 * drops fragments, other schemes and repeats, and gives the link a name, a group and a folder. The
 * group decides what Plan builds: a stream request for a video page, a plain http request for the
 * rest. A choice refers to links by index, so the order of a set's links must stay as New made it.
 */
#include "links/links.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "naming/address.hpp"
#include "naming/safe.hpp"
#include "web/url.hpp"

namespace zorv::links {

namespace {

// Both members view string literals, which live as long as the program, so nothing here owns text.
struct GroupList {
  std::string_view group;
  std::vector<std::string_view> extensions;
};

// Built once, on the first call. Extensions are lower case without a dot, as extensionOf returns
// them; an entry written otherwise would never match. classify takes the first list that holds the
// extension, so one extension belongs in one list only.
const std::vector<GroupList>& groupLists() {
  static const std::vector<GroupList> lists = {
      {"archives",
       {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "tbz", "tbz2", "xz", "txz", "zst", "lz",
        "lzma", "cab", "iso", "img"}},
      {"programs",
       {"exe", "msi", "msix", "appx", "dmg", "pkg", "deb", "rpm", "apk", "xapk", "appimage",
        "flatpak", "snap", "jar", "bin", "run", "sh"}},
      {"videos",
       {"mp4", "mkv", "webm", "mov", "avi", "wmv", "flv", "m4v", "3gp", "mpg", "mpeg", "ogv", "ts",
        "m3u8", "mpd"}},
      {"audio",
       {"mp3", "m4a", "aac", "flac", "wav", "ogg", "oga", "opus", "wma", "alac", "aiff", "mka"}},
      {"documents",
       {"pdf",  "epub", "mobi", "azw3", "djvu", "doc", "docx", "odt", "rtf", "txt", "md",     "xls",
        "xlsx", "ods",  "csv",  "ppt",  "pptx", "odp", "srt",  "vtt", "ass", "sub", "torrent"}},
      {"images",
       {"jpg", "jpeg", "png", "gif", "webp", "avif", "heic", "bmp", "tif", "tiff", "svg", "ico",
        "psd", "raw", "cr2", "nef", "dng"}},
  };
  return lists;
}

// Consulted after groupLists. An extension in neither place makes the link "other", while no
// extension at all makes it "pages".
constexpr std::array<std::string_view, 9> kPageExtensions = {"html", "htm", "php",   "asp",  "aspx",
                                                             "jsp",  "cgi", "shtml", "xhtml"};

// The address's path's last element, %-decoded when that decodes; "/" and "." count as empty.
std::string lastPart(const web::URL& url) {
  // The path is split while still encoded, so a "%2F" inside a name does not count as a separator.
  // "/files/my%20report/" gives "my report".
  std::string path = url.EscapedPath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto plain = web::PathUnescape(last)) last = *plain;
  if (last == "/" || last == "." || last.empty()) return "";
  return last;
}

// Works on its own copy, so the caller's URL keeps its fragment.
std::string withoutFragment(web::URL url) {
  url.Fragment.clear();
  url.RawFragment.clear();
  return url.String();
}

// The folder part of a path: everything up to its last "/", or "." without one.
std::string parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// With a closing slash on both sides, a prefix test compares whole folder names: "/ab/" does not
// start with "/a/", though "/ab" starts with "/a".
std::string withSlash(std::string s) {
  if (!s.ends_with('/')) s += '/';
  return s;
}

}  // namespace

// Images are left out on purpose of this list, as are both kinds of pages and "other"; an unknown
// group name also gives false.
bool Files(std::string_view group) {
  return group == "archives" || group == "programs" || group == "videos" || group == "audio" ||
         group == "documents";
}

namespace detail {

// The pattern is compiled once, on the first call. It ignores case and is tied to the start of the
// address only, so anything may follow the matched part. Paths are part of the pattern: a
// "youtube.com/watch?" address matches, the site's front page does not.
bool isVideoPage(std::string_view address) {
  static const RE2 pattern(
      "(?i)^https?://(?:"
      "(?:www\\.|m\\.|music\\.)?youtube\\.com/(?:watch\\?|shorts/|live/)"
      "|youtu\\.be/[\\w-]{6,}"
      "|(?:www\\.)?vimeo\\.com/\\d"
      "|(?:www\\.)?dailymotion\\.com/video/"
      "|dai\\.ly/"
      "|(?:www\\.)?twitch\\.tv/(?:videos/\\d|\\w+/clip/)"
      "|clips\\.twitch\\.tv/"
      "|(?:www\\.)?tiktok\\.com/@[^/]+/video/"
      "|(?:www\\.)?(?:twitter|x)\\.com/\\w+/status/\\d"
      "|(?:www\\.)?instagram\\.com/(?:p|reel|tv)/"
      "|(?:www\\.)?facebook\\.com/(?:watch/?\\?v=|[^/]+/videos/)"
      "|(?:www\\.)?reddit\\.com/r/\\w+/comments/"
      "|soundcloud\\.com/[^/]+/[^/?#]"
      "|(?:\\w+\\.)?bandcamp\\.com/(?:track|album)/"
      "|(?:www\\.)?bilibili\\.com/video/"
      "|(?:www\\.)?rumble\\.com/v"
      "|(?:www\\.)?odysee\\.com/@"
      "|(?:www\\.)?archive\\.org/details/"
      ")");
  return RE2::PartialMatch(address, pattern);
}

std::string extensionOf(std::string_view name) {
  std::string s(name);
  // Backslashes count as separators too, so a Windows path is cut down to its last part.
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty()) last = ".";
  last = base::AsciiLower(last);
  // Compressed tar files must be caught before the last dot is looked for, or "a.tar.gz" would
  // give "gz" instead of "tar".
  for (std::string_view tar : {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst"}) {
    if (last.ends_with(tar)) return "tar";
  }
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot + 1 == last.size()) return "";
  std::string ext = last.substr(dot + 1);
  // The longest extension listed above, "appimage", has 8 letters, so a longer one listed there
  // could never match. Blanks and query characters show that the dot belonged to other text.
  if (ext.size() > 8 || ext.find_first_of(" ?&=") != std::string::npos) return "";
  return ext;
}

// The site pattern goes first, because such an address often has no extension and would end up in
// "pages". The name's extension outranks the address's, so "get.php" with the name "a.zip" is an
// archive.
Group classify(std::string_view address, std::string_view name) {
  if (isVideoPage(address)) return "videoPages";
  std::string ext = extensionOf(name);
  if (ext.empty()) {
    if (auto url = web::Parse(address)) ext = extensionOf(url->Path);
  }
  if (ext.empty()) return "pages";
  for (const auto& list : groupLists()) {
    if (std::find(list.extensions.begin(), list.extensions.end(), ext) != list.extensions.end()) {
      return Group(list.group);
    }
  }
  if (std::find(kPageExtensions.begin(), kPageExtensions.end(), ext) != kPageExtensions.end()) {
    return "pages";
  }
  return "other";
}

// A space is only noted when met and written before the next visible character, so none appears at
// either end: "  a \n b " becomes "a b".
std::string clean(std::string_view text, size_t limit) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = base::DecodeRune(text, i, &r);
    // A step of at least one byte keeps the loop moving.
    if (n == 0) n = 1;
    if (base::IsSpace(r)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // The cut can fall right after a space, so the end is trimmed again: "ab cd" cut to 3 bytes
  // leaves "ab". The result may therefore be shorter than the limit.
  if (out.size() > limit) out = std::string(base::TrimSpace(base::CutUTF8(out, limit)));
  return out;
}

// Compares the folders of both addresses and returns what the link's folder has beyond the page's.
// For the page "/a/index.html" and the link "/a/c/d/f.zip" these are "/a/" and "/a/c/d/", which
// gives "c/d". Another host, or a link outside the page's folder, gives "".
std::string dirBelow(std::string_view page, std::string_view link) {
  auto p = web::Parse(page);
  auto l = web::Parse(link);
  if (!p || !l || base::AsciiLower(p->Host) != base::AsciiLower(l->Host)) return "";
  // A page without a path stands for the server's root folder.
  std::string page_path = p->EscapedPath().empty() ? "/" : p->EscapedPath();
  std::string page_dir = page_path.ends_with('/') ? page_path : withSlash(parentOf(page_path));
  std::string link_dir = withSlash(parentOf(l->EscapedPath()));
  if (!link_dir.starts_with(page_dir)) return "";
  std::string_view rest = base::Trim(std::string_view(link_dir).substr(page_dir.size()), "/");
  if (rest.empty()) return "";
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = rest.find('/', start);
    // Without a further slash the length is huge, and substr cuts it to the end of the text.
    std::string part(rest.substr(start, slash - start));
    if (auto plain = web::PathUnescape(part)) part = *plain;
    // Checked after decoding, so "%2e%2e" is caught as well. One such part discards the whole
    // path, as it would otherwise point out of the target folder.
    if (part == "." || part == "..") return "";
    parts.push_back(naming::Safe(part, "folder"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace detail

// Entries that do not parse, lack a host or are not http or https are skipped silently; the call
// fails only if nothing remains. Links keep the order in which they were found.
base::Result<Set> New(std::string_view page, std::string_view title, std::string_view source,
                      const std::vector<Found>& found) {
  Set set;
  set.Page = page;
  set.Title = base::TrimSpace(title);
  set.Source = source;
  std::optional<web::URL> base_url;
  if (auto parsed = web::Parse(page)) base_url = *parsed;
  std::string page_address = base_url ? withoutFragment(*base_url) : std::string();
  // Maps an address to its index in set.Links. An index stays valid when the vector grows, which a
  // pointer would not.
  std::unordered_map<std::string, size_t> seen;
  for (const Found& f : found) {
    auto parsed = web::Parse(base::TrimSpace(f.URL));
    if (!parsed) continue;
    web::URL url = base_url ? base_url->ResolveReference(*parsed) : *parsed;
    if ((url.Scheme != "http" && url.Scheme != "https") || url.Host.empty()) continue;
    std::string address = withoutFragment(url);
    // A link such as "#top" resolves to the page itself once its fragment is gone.
    if (base_url && address == page_address) continue;
    std::string text = detail::clean(f.Text, 200);
    if (auto it = seen.find(address); it != seen.end()) {
      // The first occurrence wins, but a picture link without text can still take its text from a
      // later repeat.
      if (set.Links[it->second].Text.empty()) set.Links[it->second].Text = text;
      continue;
    }
    // Tested after the repeats, so the note appears only when a 5001st distinct address turns up.
    if (set.Links.size() >= kMaxLinks) {
      set.Note = base::Sprintf("The page has more links than these %d.", kMaxLinks);
      break;
    }
    Link link;
    link.URL = address;
    link.Text = text;
    // The name is sought in this order: the page's suggestion, the address, the path's last part,
    // the visible text, the host. The host was checked above, so there is something to pick from.
    link.Name = naming::Safe(detail::clean(f.Name, 255), "");
    if (link.Name.empty()) link.Name = naming::Safe(naming::FromAddress(address, false), "");
    if (link.Name.empty()) {
      std::string pick = lastPart(url);
      if (pick.empty()) pick = text;
      if (pick.empty()) pick = url.Host;
      link.Name = naming::Safe(pick, "download");
    }
    // Gets the page's suggested name, not link.Name, which may be made from the visible text or
    // the host and so end in a misleading extension.
    link.Group = detail::classify(address, f.Name);
    if (link.Group == "videoPages" && !text.empty()) link.Name = text;
    link.Dir = base_url ? detail::dirBelow(page, address) : "";
    seen[address] = set.Links.size();
    set.Links.push_back(std::move(link));
  }
  if (set.Links.empty()) return base::Fail(ErrNoLinks);
  return set;
}

std::vector<Found> InText(std::string_view text) {
  std::vector<Found> out;
  size_t i = 0;
  while (i < text.size()) {
    // npos is the largest value, so min picks the nearer match even when one of the two is absent.
    size_t at = std::min(text.find("http://", i), text.find("https://", i));
    if (at == std::string_view::npos) break;
    size_t end = at;
    while (end < text.size()) {
      char32_t r;
      size_t n = base::DecodeRune(text, end, &r);
      if (n == 0) n = 1;
      if (base::IsSpace(r) || r == '<' || r == '>' || r == '"' || r == '\'' || r == '`') break;
      end += n;
    }
    std::string_view run = base::TrimRight(text.substr(at, end - at), ".,;:!?)]}");
    Found f;
    f.URL = run;
    out.push_back(std::move(f));
    // Goes on after the whole run, so an address inside another one's query is not reported
    // separately.
    i = end;
  }
  return out;
}

// Requests come out in the order of the chosen entries. One index out of range fails the whole
// plan, even after valid entries, so the caller never gets part of it.
base::Result<std::vector<engine::AddRequest>> Plan(const Set& set, const Choice& choice) {
  if (choice.Entries.empty()) return base::Fail(base::New("nothing chosen"));
  std::string directory(base::TrimSpace(choice.Directory));
  if (directory.empty()) return base::Fail(base::New("choose a folder"));
  std::vector<engine::AddRequest> out;
  std::vector<bool> taken(set.Links.size());
  for (int64_t entry : choice.Entries) {
    // The sign is tested before the casts to size_t, where a negative index would become a huge
    // one.
    if (entry < 0 || entry >= static_cast<int64_t>(set.Links.size())) {
      return base::Fail(base::Errorf("no link %d", entry));
    }
    // An entry chosen twice gives one request.
    if (taken[static_cast<size_t>(entry)]) continue;
    taken[static_cast<size_t>(entry)] = true;
    const Link& link = set.Links[static_cast<size_t>(entry)];
    engine::AddRequest r;
    r.Kind = "http";
    r.Confirmed = true;
    r.AskIfThere = true;
    r.URL = link.URL;
    r.Page = set.Page;
    r.Headers = set.Headers;
    r.Cookies = set.Cookies;
    r.Directory = directory;
    r.Queue = choice.Queue;
    r.Size = link.Size;
    if (choice.KeepFolders && !link.Dir.empty()) {
      // Each part of Dir is already a safe name; only the separators become the system's.
      r.Directory = (std::filesystem::path(directory) / link.Dir).string();
    }
    if (link.Group == "videoPages") {
      r.Kind = "stream";
      // In yt-dlp's syntax this asks for the best video joined with the best audio, or else the
      // best single file; the sort order prefers H.264, AAC and MP4.
      r.Choice.Format = "bv*+ba/b";
      r.Choice.Sort = "vcodec:h264,acodec:aac,ext:mp4:m4a";
      r.Page = link.URL;
      // A size learned by a look would be the web page's, not the stream's, so it goes back to
      // unknown.
      r.Size = 0;
    } else {
      r.Filename = link.fileName();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zorv::links
