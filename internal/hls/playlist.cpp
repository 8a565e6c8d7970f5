/*
 * Turns playlist text into pieces, attributes and size estimates, keeping nothing but the compiled
 * patterns between calls. ForEachLine feeds trimmed lines to Pieces and DefaultSound, and Pieces
 * carries duration and byte range tags forward to the address that follows them. extrapolate
 * matches such pieces by index with a list of sizes and fills the gaps, and spreadOrder gives an
 * order of indexes for sampling. A number that can't be read becomes 0, which extrapolate takes as
 * unknown.
 */
#include "hls/playlist.hpp"

#include <re2/re2.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <set>

#include "base/ascii.hpp"
#include "base/number.hpp"
#include "base/unicode.hpp"

namespace zorv::hls {
namespace {

const RE2& ExtinfPattern() {
  static const RE2 re(R"re(^#EXTINF:\s*([\d.]+))re");
  return re;
}
const RE2& ByteRangePattern() {
  static const RE2 re(R"re(^#EXT-X-BYTERANGE:\s*(\d+))re");
  return re;
}
const RE2& MapURIPattern() {
  static const RE2 re(R"re(URI="([^"]*)")re");
  return re;
}
const RE2& MapByteRangePattern() {
  static const RE2 re(R"re(BYTERANGE="(\d+))re");
  return re;
}
// The quoted form is tried first, so a comma inside quotes stays in the value: NAME="Deutsch, DE"
// is one attribute and isn't cut at the comma.
const RE2& AttributePattern() {
  static const RE2 re(R"re(([A-Z0-9-]+)=("[^"]*"|[^,]*))re");
  return re;
}

// Calls fn with every non-empty line, surrounding white space removed.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline has to empty the text here: npos + 1 wraps to 0, and the loop
    // would read the same line for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = base::AsciiTrim(line);
    if (!line.empty()) fn(line);
  }
}

// Reads a decimal number; out-of-range or malformed digits give 0.
double ParseSeconds(std::string_view digits) {
  double v = 0;
  // ptr is not looked at, so whatever follows the number is dropped: 1.2.3 passes the #EXTINF
  // pattern and reads as 1.2.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return 0;
  return v;
}

int64_t ParseBytes(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return 0;
  return v;
}

}  // namespace

bool Shape::Same(const Shape& other) const {
  return Pieces == other.Pieces && std::abs(Seconds - other.Seconds) < 0.5;
}

std::vector<Piece> Pieces(std::string_view text) {
  std::vector<Piece> pieces;
  // Keyed by the whole line, so one file named with two different byte ranges gives two init
  // pieces.
  std::set<std::string, std::less<>> maps_seen;
  double pending_seconds = 0;
  int64_t pending_bytes = 0;
  ForEachLine(text, [&](std::string_view line) {
    re2::StringPiece match;
    if (line.starts_with("#EXTINF:")) {
      if (RE2::PartialMatch(line, ExtinfPattern(), &match)) pending_seconds = ParseSeconds(match);
      return;
    }
    if (line.starts_with("#EXT-X-BYTERANGE:")) {
      if (RE2::PartialMatch(line, ByteRangePattern(), &match)) pending_bytes = ParseBytes(match);
      return;
    }
    if (line.starts_with("#EXT-X-MAP:")) {
      re2::StringPiece uri;
      if (!RE2::PartialMatch(line, MapURIPattern(), &uri)) return;
      if (!maps_seen.emplace(line).second) return;
      Piece init{.URI = std::string(uri), .Init = true};
      if (RE2::PartialMatch(line, MapByteRangePattern(), &match)) init.Bytes = ParseBytes(match);
      pieces.push_back(std::move(init));
      return;
    }
    if (line.starts_with("#")) return;
    // The pending values belong to this address alone. Without the reset below, a piece with no
    // #EXTINF of its own would take the previous piece's duration.
    pieces.push_back(
        Piece{.URI = std::string(line), .Seconds = pending_seconds, .Bytes = pending_bytes});
    pending_seconds = 0;
    pending_bytes = 0;
  });
  return pieces;
}

std::string DefaultSound(std::string_view text) {
  std::set<std::string> languages;
  std::string preferred;
  bool have_preferred = false;
  ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("#EXT-X-MEDIA:")) return;
    auto attrs = detail::attributes(line);
    if (attrs["TYPE"] != "AUDIO") return;
    const std::string& language = attrs["LANGUAGE"];
    if (language.empty()) return;
    languages.insert(base::ToLower(language));
    if (!have_preferred && attrs["DEFAULT"] == "YES") {
      preferred = language;
      have_preferred = true;
    }
  });
  return languages.size() > 1 ? preferred : std::string();
}

namespace detail {

bool ended(std::string_view text) {
  return text.find("#EXT-X-ENDLIST") != std::string_view::npos ||
         text.find("#EXT-X-PLAYLIST-TYPE:VOD") != std::string_view::npos;
}

bool master(std::string_view text) {
  return text.find("#EXT-X-STREAM-INF") != std::string_view::npos;
}

std::map<std::string, std::string> attributes(std::string_view line) {
  std::map<std::string, std::string> attrs;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return attrs;
  re2::StringPiece rest(line.substr(colon + 1));
  std::string name, value;
  while (RE2::FindAndConsume(&rest, AttributePattern(), &name, &value)) {
    std::string_view v = value;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    attrs[name] = std::string(v);
  }
  return attrs;
}

// Missing media pieces are filled in from the known ones. With pieces of 10 s and 5 s and only the
// first known, at 1000 bytes, the second adds 5 * 1000 / 10 = 500, giving 1500. The sum is a
// double, so huge inputs don't overflow an integer before Saturate brings the result into range.
int64_t extrapolate(const std::vector<Piece>& pieces, const std::vector<int64_t>& sizes) {
  double sum = 0;
  int64_t known = 0;
  double known_total = 0, timed_bytes = 0, timed_seconds = 0;
  for (size_t i = 0; i < pieces.size() && i < sizes.size(); ++i) {
    if (sizes[i] <= 0) continue;
    sum += static_cast<double>(sizes[i]);
    // A known init section counts toward the total but not toward the rate or the mean, which
    // describe media pieces only.
    if (pieces[i].Init) continue;
    ++known;
    known_total += static_cast<double>(sizes[i]);
    if (pieces[i].Seconds > 0) {
      timed_bytes += static_cast<double>(sizes[i]);
      timed_seconds += pieces[i].Seconds;
    }
  }
  if (known == 0) return 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool missing = i >= sizes.size() || sizes[i] <= 0;
    if (!missing || pieces[i].Init) continue;
    if (pieces[i].Seconds > 0 && timed_seconds > 0) {
      sum += pieces[i].Seconds * timed_bytes / timed_seconds;
    } else {
      sum += known_total / static_cast<double>(known);
    }
  }
  return base::Saturate<int64_t>(sum);
}

std::vector<int> spreadOrder(int n) {
  std::vector<int> order;
  if (n <= 0) return order;
  // Bits needed for the largest index: 12 pieces need 4, for index 11. A single piece would give 0
  // bits and is raised to 1.
  int bits = std::max(1, static_cast<int>(std::bit_width(static_cast<unsigned>(n - 1))));
  order.reserve(n);
  for (unsigned j = 0; j < (1u << bits); ++j) {
    unsigned reversed = 0;
    for (int b = 0; b < bits; ++b) {
      if (j & (1u << b)) reversed |= 1u << (bits - 1 - b);
    }
    // Reversed values past the end are dropped: for n = 5 the 3-bit order 0 4 2 6 1 5 3 7 becomes
    // 0 4 2 1 3.
    if (reversed < static_cast<unsigned>(n)) order.push_back(static_cast<int>(reversed));
  }
  return order;
}

}  // namespace detail
}  // namespace zorv::hls
