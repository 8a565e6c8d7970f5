/*
 * String helpers that return new strings and share no state; the number printer takes the shortest
 * digits from std::to_chars and places the decimal point itself.
 */
#include "ytdlp/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace zorv::ytdlp::detail {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    // An empty from would be found at pos every time without moving it, so the loop would never
    // end; s comes back unchanged instead.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(pos, hit - pos));
    pos = hit + 1;
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::string PlainNumber(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // The shortest digits that read back as v, then written out without an exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  std::string_view sci(buf, end - buf);
  bool negative = sci.starts_with('-');
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // std::from_chars takes a minus sign but no plus, so the plus is skipped first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // digits d1d2d3... stand for d1.d2d3... × 10^exp.
  int point = exp + 1;  // digits before the decimal point
  // 90.5 is 9.05e+01: digits 905, point 2. 0.05 is 5e-02: point -1, so one zero goes before the 5.
  // 100 is 1e+02: point 3, so two zeros follow the 1.
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  // Drops the sign of minus zero, so it prints as 0.
  if (out == "0") negative = false;
  return negative ? "-" + out : out;
}

}  // namespace zorv::ytdlp::detail
