/*
 * Converts between raw query strings and decoded pairs. QueryPairs does the splitting for both
 * QueryValue and ParseQuery, and the Values form of EncodeQuery flattens its lists and hands them
 * to the pair form. Malformed pieces are skipped, so parsing never reports an error.
 */
#include "web/query.hpp"

#include <algorithm>

namespace zorv::web {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

bool QueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow: in "%4" i is 0 and 0 + 2 >= 2, so it fails. out then keeps what
      // was decoded so far.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits come first: byte 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<QueryPair> QueryPairs(std::string_view raw) {
  std::vector<QueryPair> pairs;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A piece containing a semicolon is dropped whole, not split there.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string key, value;
    // Without '=' eq is npos, so the whole piece is the key and the value stays empty.
    if (!QueryUnescape(piece.substr(0, eq), &key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(piece.substr(eq + 1), &value)) continue;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// The first match wins; a missing key looks the same as an empty value.
std::string QueryValue(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : QueryPairs(raw)) {
    if (k == key) return std::move(v);
  }
  return "";
}

std::string EncodeQuery(std::vector<QueryPair> pairs) {
  // A stable sort keeps values of the same key in their given order: b=2, a=1, b=1 gives
  // a=1&b=2&b=1.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const QueryPair& a, const QueryPair& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(key) + "=" + QueryEscape(value);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values values;
  // Repeated keys collect their values in the order they appear.
  for (auto& [key, value] : QueryPairs(raw)) values[key].push_back(std::move(value));
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::vector<QueryPair> pairs;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) pairs.emplace_back(key, value);
  }
  return EncodeQuery(std::move(pairs));
}

}  // namespace zorv::web
