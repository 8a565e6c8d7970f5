/*
 * String helpers that work on bytes and take views of the caller's text. Split returns views into
 * its input, so that text must outlive the parts, while ReplaceAll builds a string of its own.
 */
#include "subs/text.hpp"

namespace zorv::subs::detail {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  // sep must not be empty: it would be found at 0 each time and the loop would never advance.
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest is added even when empty, so "a\n" split at a line break gives "a" and "".
  parts.push_back(s);
  return parts;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at));
    out.append(to);
    // Goes on behind the match, so inserted text isn't searched again: "aaa" with "aa" replaced by
    // "b" gives "ba".
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

std::string_view DropBOM(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace zorv::subs::detail
