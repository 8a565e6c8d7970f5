// Which names are synced, which a Windows computer can hold, and relative paths.
#include <array>

#include "base/crypto.hpp"
#include "base/path.hpp"
#include "base/unicode.hpp"
#include "devsync/devsync.hpp"
#include "library/library.hpp"

namespace zorv::devsync {

namespace {

constexpr std::array<std::string_view, 4> kSystemNames = {
    "desktop.ini", "thumbs.db", "$recycle.bin", "system volume information"};

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (UpperASCII(s[i]) != UpperASCII(suffix[i])) return false;
  }
  return true;
}

// Whether the name's part before its first "." is a device name Windows reserves. Upper-casing
// ASCII letters is enough: no other character's upper case is one of the letters these use.
bool Reserved(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  if (base.size() != 3 && base.size() != 4) return false;
  std::string upper(base);
  for (char& c : upper) c = UpperASCII(c);
  for (std::string_view r : kReservedNames) {
    if (upper == r) return true;
  }
  return false;
}

}  // namespace

bool Ignored(std::string_view name) {
  if (name.starts_with('.') || name.starts_with("~$")) return true;
  const std::string lower = base::ToLower(name);
  for (std::string_view system : kSystemNames) {
    if (lower == system) return true;
  }
  return library::IsLeftover(name) || EndsWithFold(name, ".tmp");
}

bool Portable(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // Bytes of a multi-byte (or broken) sequence are all 0x80 or above, so a byte check finds
  // exactly the control characters.
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= 31) return false;
  }
  return !Reserved(name);
}

std::optional<std::string> Clean(std::string_view rel) {
  if (!detail::isClean(rel)) return std::nullopt;
  return std::string(rel);
}

std::string Join(std::string_view folder, std::string_view rel) {
  if (folder.empty()) return base::CleanPath(rel);
  if (rel.empty()) return base::CleanPath(folder);
  std::string joined(folder);
  joined += '/';
  joined += rel;
  return base::CleanPath(joined);
}

namespace detail {

// Every part non-empty and neither "." nor "..", and no leading "/": such a path is exactly what
// cleaning it gives, so it is checked part by part without being rebuilt.
bool isClean(std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos || rel.starts_with('/')) {
    return false;
  }
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || Ignored(part) || !Portable(part)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

std::string_view fitBytes(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // A byte 10xxxxxx continues the character before it.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

std::string newID() { return base::HexEncode(base::RandomBytes(8)); }

}  // namespace detail
}  // namespace zorv::devsync
