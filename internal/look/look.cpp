/*
 * Works out name keys, marks, show names and short size and time texts from plain strings. Paths
 * are cut at both kinds of separator, and the bare name is then matched against one shared set of
 * patterns. SameName lowers its text first because its scan for words knows only lower-case ASCII
 * letters, and ShowOf tries the tag, the file name and the folder in turn.
 */
#include "look/look.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/trim.hpp"
#include "base/utf8.hpp"
#include "filenames/filenames.hpp"

namespace zorv::look {

namespace {

using detail::patterns;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of path, separators "/" and "\" both counting (names may come from Windows).
// Trailing separators are ignored; a path of nothing but separators gives "/".
std::string_view lastElement(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) end--;
  if (end == 0) return path.empty() ? "." : "/";
  path = path.substr(0, end);
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The last element of the folder holding path: "." when path has no folder part, "/" when the
// file lies at the root (of the file system or of a drive such as "D:\").
std::string_view folderElement(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, sep);
  while (!dir.empty() && isSeparator(dir.back())) dir.remove_suffix(1);
  // What is left of "D:\film.mkv" is "D:", a drive and not a folder name, so it gives "/" just as
  // an empty rest does.
  bool drive = dir.size() == 2 && dir[1] == ':' &&
               ((dir[0] >= 'a' && dir[0] <= 'z') || (dir[0] >= 'A' && dir[0] <= 'Z'));
  if (dir.empty() || drive) return "/";
  return lastElement(dir);
}

// text with every character mapped by map (one code point to one); invalid bytes become U+FFFD.
template <typename Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += base::DecodeRune(text, i, &r);
    out += base::EncodeRune(static_cast<char32_t>(map(static_cast<UChar32>(r))));
  }
  return out;
}

std::string foldRunes(std::string_view text) {
  return mapRunes(text, [](UChar32 r) { return u_foldCase(r, U_FOLD_CASE_DEFAULT); });
}

bool isAsciiWordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

namespace detail {

std::string lowerText(std::string_view text) { return mapRunes(text, u_tolower); }

const Patterns& patterns() {
  // Built once even when several threads make the first call together, and never deleted, so it
  // can still be used while static objects are destroyed at exit.
  static const Patterns* const kPatterns = new Patterns;
  return *kPatterns;
}

std::string clock(base::Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t s = d.count() / kSecond;
  int64_t rest = d.count() % kSecond;
  // Rounding comes before the format is chosen, so 3599.5 seconds becomes 3600 and prints as
  // "1:00:00", not "60:00".
  if (rest >= kSecond / 2) s++;
  if (rest <= -kSecond / 2) s--;
  char text[64];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  }
  return text;
}

std::string stem(std::string_view name) {
  return std::string(name.substr(0, base::ExtensionAt(name)));
}

bool sameExt(const std::vector<File>& files) {
  if (files.empty()) return true;
  std::string first = foldRunes(base::Extension(files.front().Path));
  for (size_t i = 1; i < files.size(); i++) {
    if (foldRunes(base::Extension(files[i].Path)) != first) return false;
  }
  return true;
}

std::string capitalized(std::string_view text) {
  // Text with invalid bytes also ends here: lowerText turns them into U+FFFD, the two texts
  // differ, and the input comes back untouched.
  if (detail::lowerText(text) != text) return std::string(text);
  std::string out;
  bool word_start = true;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    i += base::DecodeRune(text, i, &r);
    if (u_isUWhiteSpace(static_cast<UChar32>(r))) {
      word_start = true;
      continue;
    }
    if (word_start) {
      // A space is written only when the next word starts, so runs of white space shrink to one
      // and none is left at either end.
      if (!out.empty()) out += ' ';
      r = static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
      word_start = false;
    }
    out += base::EncodeRune(r);
  }
  return out;
}

bool near(base::Duration a, base::Duration b, base::Duration tolerance) {
  if (a.count() == 0 || b.count() == 0) return a.count() == 0 && b.count() == 0;
  return base::DurationDistance(a, b) < tolerance;
}

}  // namespace detail

std::string SameName(std::string_view path) {
  const auto& p = patterns();
  // Lowering also turns invalid bytes into U+FFFD, which keeps the key valid UTF-8. The steps
  // below then take "01 - song (2)" to "01 - song" and on to "song".
  std::string name = detail::lowerText(detail::stem(lastElement(path)));
  RE2::Replace(&name, p.copyMark, "");
  RE2::Replace(&name, p.trackNumber, "");
  RE2::GlobalReplace(&name, p.bracket, " ");
  std::string key;
  size_t start = 0;
  // The loop runs one step past the end so that a word touching the end is added too. Bytes from
  // 0x80 up count as parts of words, which keeps multi-byte characters whole.
  for (size_t i = 0; i <= name.size(); i++) {
    bool in_word = i < name.size() &&
                   (isAsciiWordChar(name[i]) || static_cast<unsigned char>(name[i]) >= 0x80);
    if (in_word) continue;
    if (i > start) {
      if (!key.empty()) key += ' ';
      key.append(name, start, i - start);
    }
    start = i + 1;
  }
  return key;
}

bool IsCopy(std::string_view path) {
  return RE2::PartialMatch(detail::stem(lastElement(path)), patterns().copyMark);
}

std::pair<std::string, std::string> ConversionMark(std::string_view stem) {
  re2::StringPiece found;
  if (!patterns().conversionMark.Match(stem, 0, stem.size(), RE2::UNANCHORED, &found, 1)) {
    return {std::string(stem), ""};
  }
  // The match points into stem itself, so the pointer difference is the mark's offset. It takes in
  // the white space before the mark, which is trimmed and replaced by one space.
  size_t at = static_cast<size_t>(found.data() - stem.data());
  std::string_view mark(found.data(), found.size());
  return {std::string(stem.substr(0, at)), " " + std::string(base::TrimSpace(mark))};
}

std::string ShowOf(std::string_view path, std::string_view folder, const meta::Tags& tags) {
  // The tag is returned as written, without capitalizing.
  if (!tags.Show.empty()) return tags.Show;
  std::string show = filenames::ShowName(detail::stem(lastElement(path)));
  if (!show.empty()) return detail::capitalized(show);
  std::string_view element = folderElement(path);
  if (element == "." || element == "/") element = lastElement(folder);
  std::string words = filenames::Words(element);
  // The suffix has to go before capitalizing: "the office season 2" becomes "the office", then
  // "The Office".
  RE2::Replace(&words, patterns().seasonSuffix, "");
  return detail::capitalized(words);
}

std::string Size(int64_t n) {
  if (n <= 0) return "0 B";
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(n);
  size_t unit = 0;
  // The last unit is TB, so larger counts grow in number and not in unit. 5767168 bytes are
  // divided twice, which gives 5.5 and MB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    unit++;
  }
  // printf rounds the exact binary value, so a half goes to the even neighbour.
  char text[64];
  const char* format = unit >= 2 && value < 10 ? "%.1f %s" : "%.0f %s";
  std::snprintf(text, sizeof text, format, value, kUnits[unit]);
  return text;
}

}  // namespace zorv::look
