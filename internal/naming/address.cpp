#include "naming/address.hpp"

#include "base/mediatype.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "naming/patterns.hpp"
#include "naming/safe.hpp"
#include "web/url.hpp"

namespace zorv::naming {

using detail::patterns;

namespace {

// The last element of a path, trailing slashes aside ("." for an empty path).
std::string_view LastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a name without its extension reads as a word rather than an id or a hash.
bool LooksLikeAName(std::string_view name) {
  int letters = 0, digits = 0;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters++;
    if (c >= '0' && c <= '9') digits++;
  }
  size_t chars = base::RuneCount(name);
  if (letters == 0) return false;
  if (chars > 6 && (letters < 3 || digits > letters)) return false;
  std::string squeezed;
  for (char c : name) {
    if (c != '-' && c != '_') squeezed += c;
  }
  if (RE2::FullMatch(squeezed, patterns().hex_id)) return false;
  return chars <= 24 || RE2::PartialMatch(name, patterns().separator);
}

}  // namespace

std::string FromAddress(std::string_view address, bool generic_allowed) {
  auto url = web::Parse(address);
  if (!url) return {};
  std::string_view element = LastElement(url->Path);
  auto [name, ext] = SplitExt(element);
  if (name.empty() || name == ".") return {};
  if (!RE2::FullMatch(ext, patterns().extension)) return {};
  if (!generic_allowed && RE2::FullMatch(name, patterns().generic)) return {};
  if (!LooksLikeAName(name)) return {};
  // The path was %-decoded: "a%5C..%5Cb.mp4" must not come out as a path.
  return Safe(element, "");
}

std::string FromContentDisposition(std::string_view header) {
  if (header.empty()) return {};
  // The name is outside text: Safe keeps a hostile "../../x" or "C:\x" from naming a path.
  if (auto parsed = base::ParseMediaType(header)) {
    auto it = parsed->params.find("filename");
    return it == parsed->params.end() ? std::string() : Safe(it->second, "");
  }
  std::string value;
  if (!RE2::PartialMatch(header, patterns().filename_param, &value)) return {};
  return Safe(base::Trim(base::TrimSpace(value), "\""), "");
}

}  // namespace zorv::naming
