/*
 * Works out what a download record shows and what of it is saved. The display name falls through a
 * chain of sources, from the place the file will end up down to the bare address, and shares its
 * extension rule with detail::finalPath. Saving works on a copy, so clearing run-time fields never
 * touches the live record.
 */
#include "engine/download.hpp"

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "engine/placing.hpp"
#include "naming/naming.hpp"
#include "web/web.hpp"

namespace zorv::engine {

namespace {

// Go's path.Base: the last element, trailing slashes aside; "." for "" and "/" for all slashes.
std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

const RE2& PlausibleExtension() {
  // At least one letter is required, with up to nine letters or digits on either side: ".final"
  // passes, while ".2024" fails and counts as part of the name.
  static const RE2 re(R"(^\.[A-Za-z0-9]{0,9}[A-Za-z][A-Za-z0-9]{0,9}$)");
  return re;
}

bool IsMediaExtension(std::string_view ext) {
  std::string lower = base::AsciiLower(ext);
  for (std::string_view m : detail::kMediaExtensions) {
    if (lower == m) return true;
  }
  return false;
}

}  // namespace

void Check::use(const checksum::Sum& sum, std::string source) {
  Algo = sum.Algo;
  Want = sum.Hex;
  From = std::move(source);
  Result.clear();
  Got.clear();
  Error.clear();
  Read = 0;
}

std::string Download::Name() const {
  // Both paths are needed, because the shown name may take its extension from the file at Path.
  if (!MoveTo.empty() && !Path.empty()) {
    return std::string(PathBase(detail::finalPath(MoveTo, Path, Kind == kKindStream)));
  }
  if (!Path.empty()) return std::string(PathBase(Path));
  if (!Filename.empty()) return Filename;
  if (std::string name = naming::FromAddress(URL, false); !name.empty()) return name;
  if (!Title.empty()) return Title;
  if (auto [url, ok] = web::Address(URL); url) {
    std::string_view last = PathBase(url->Path);
    if (last != "/" && last != ".") return std::string(last);
  }
  return URL;
}

bool Download::WaitingForPlace() const {
  // Only the end of Error is compared, so a longer message that closes with "no match" counts too.
  return Status == kStatusError && (Where || std::string_view(Error).ends_with("no match"));
}

std::string Download::RefreshPage() const {
  if (web::Address(Page).second) return Page;
  for (const auto& [name, value] : Headers) {
    // A Referer equal to URL is passed over, since it would only lead back to the same link.
    if (base::json::EqualFold(name, "Referer") && value != URL && web::Address(value).second) {
      return value;
    }
  }
  return "";
}

Download savedCopy(const Download& d) {
  Download saved = d;
  saved.Speed = 0;
  saved.Connections = 0;
  saved.Stage.clear();
  saved.StageDone = 0;
  saved.StageOf = 0;
  saved.Pieces = 0;
  saved.PiecesDone = 0;
  saved.Heard = base::Time();
  saved.Relinking.clear();
  if (saved.Status == kStatusDone) {
    // A finished download needs the page's cookies and headers no more: they leave the file.
    saved.Cookies.clear();
    saved.Headers.clear();
  }
  return saved;
}

base::Error Store::SaveText(const std::string& text) {
  std::vector<Download> list;
  if (base::Error err = base::json::Unmarshal(text, &list)) return err;
  return Save(list);
}

namespace detail {

std::string finalPath(std::string_view target, std::string_view current, bool stream) {
  std::string out(target);
  std::string_view ext = base::Extension(target);
  if (stream) {
    // Only a media extension is cut: with x.m4a as the current file, "Song.mp3" becomes "Song.m4a"
    // but "Song.live" becomes "Song.live.m4a".
    if (IsMediaExtension(ext)) out.resize(out.size() - ext.size());
  } else if (RE2::FullMatch(ext, PlausibleExtension())) {
    return out;
  }
  return out + std::string(base::Extension(current));
}

}  // namespace detail

}  // namespace zorv::engine
