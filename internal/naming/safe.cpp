#include "naming/safe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/mediatype.hpp"
#include "base/number.hpp"
#include "base/trim.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "naming/patterns.hpp"

namespace zorv::naming {

namespace detail {

const Patterns& patterns() {
  static const Patterns* const kPatterns = new Patterns;
  return *kPatterns;
}

std::string_view truncateUTF8(std::string_view text, long n) {
  if (n <= 0) return {};
  if (text.size() <= static_cast<size_t>(n)) return text;
  // Dropping bytes from the end until the rest is valid leaves the longest valid prefix.
  std::string_view kept = text.substr(0, static_cast<size_t>(n));
  size_t valid = 0;
  while (valid < kept.size()) {
    char32_t r;
    size_t len = base::DecodeRune(kept, valid, &r);
    if (r == base::kRuneError && len == 1) break;
    valid += len;
  }
  return kept.substr(0, valid);
}

std::string clipTime(double seconds) {
  // NaN and negative count as zero.
  int64_t s = std::max<int64_t>(base::Saturate<int64_t>(seconds), 0);
  if (s < 3600) return base::Sprintf("%d.%02d", s / 60, s % 60);
  return base::Sprintf("%d.%02d.%02d", s / 3600, s / 60 % 60, s % 60);
}

bool IsReservedName(std::string_view name) {
  std::string_view stem = base::TrimRight(name.substr(0, name.find('.')), " ");
  return RE2::FullMatch(stem, patterns().reserved);
}

}  // namespace detail

using detail::patterns;
using detail::truncateUTF8;

std::pair<std::string_view, std::string_view> SplitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

namespace {

// Cuts a name over the limit before its extension, dropping spaces left at the cut.
std::string CutToLimit(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  auto [base, ext] = SplitExt(name);
  long room = static_cast<long>(kMaxNameBytes) - static_cast<long>(ext.size());
  std::string out(base::TrimRight(truncateUTF8(base, room), " "));
  out.append(ext);
  return out;
}

// Puts "_" after a reserved device name at the start of name. Windows treats "CON.tar.gz" and
// "CON .txt" as the device too, so the part before the first dot is what is tested.
std::string UnreserveDevice(std::string name) {
  if (!detail::IsReservedName(name)) return name;
  size_t word = base::TrimRight(std::string_view(name).substr(0, name.find('.')), " ").size();
  if (name.size() < kMaxNameBytes) {
    name.insert(word, "_");
  } else {
    name[word - 1] = '_';  // no room for one more byte: the word's last letter gives way
  }
  return name;
}

}  // namespace

std::string Safe(std::string_view text, std::string_view fallback) {
  const auto& p = patterns();
  // Invalid bytes would pass the patterns untouched; the replacement character keeps the name
  // valid.
  std::string name = base::ValidUTF8(text) ? std::string(text) : base::ToValidUTF8(text);
  // The quick match without positions spares the rewrite for names that need none.
  if (RE2::PartialMatch(name, p.invalid)) RE2::GlobalReplace(&name, p.invalid, " ");
  name = std::string(base::Trim(name, " ."));
  if (name.find("  ") != std::string::npos) RE2::GlobalReplace(&name, p.space, " ");
  name = CutToLimit(name);
  if (name.empty()) return std::string(fallback);
  return UnreserveDevice(std::move(name));
}

std::string WithExtension(std::string_view name, std::string_view content_type) {
  std::string out(name);
  auto [base, ext] = SplitExt(name);
  if (!ext.empty() && ext.size() <= 6) return out;
  out += base::ExtensionOfType(content_type, base::MediaTypeUse::kName);
  return out;
}

namespace {

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool Exists(const std::string& path) { return base::Lstat(path).has_value(); }

}  // namespace

std::string UniquePath(const std::string& folder, std::string_view name, const TakenFunc& taken) {
  std::string plain = IsPlainName(name) ? std::string(name) : Safe(name, "download");
  auto [base, ext] = SplitExt(plain);
  for (int64_t n = 0;; n++) {
    std::string candidate = n == 0 ? plain : base::Sprintf("%s (%d)%s", base, n, ext);
    std::string path = (std::filesystem::path(folder) / candidate).string();
    if (!Exists(path) && !(taken && taken(path))) return path;
  }
}

std::string Clipped(std::string_view name, double from, double to) {
  std::string suffix = " (" + detail::clipTime(from) + "-" + detail::clipTime(to) + ")";
  long room = static_cast<long>(kMaxNameBytes) - static_cast<long>(suffix.size());
  std::string out(base::TrimRight(truncateUTF8(name, room), " "));
  return out + suffix;
}

}  // namespace zorv::naming
