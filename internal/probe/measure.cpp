#include "probe/measure.hpp"

#include <re2/re2.h>

#include <charconv>

#include "base/utf8.hpp"
#include "probe/choice.hpp"

namespace zorv::probe {
namespace {

constexpr size_t kSniffTextMax = 262144;
constexpr size_t kMPDLookMax = 4096;

// Drops leading byte-order marks and blanks.
std::string_view SkipLeadingBlanks(std::string_view s) {
  static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  while (!s.empty()) {
    if (s.starts_with(kBOM)) {
      s.remove_prefix(kBOM.size());
    } else if (s.front() == ' ' || s.front() == '\r' || s.front() == '\n' || s.front() == '\t') {
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

namespace detail {

Sniffed sniffBody(std::string_view body) {
  std::string text = base::ToValidUTF8(body);
  Sniffed sniffed;
  if (SkipLeadingBlanks(text).starts_with("#EXTM3U")) {
    sniffed.Kind = "hls";
  } else if (RE2::PartialMatch(std::string_view(text).substr(0, kMPDLookMax), MPDPattern())) {
    sniffed.Kind = "dash";
  } else {
    return sniffed;
  }
  sniffed.Text = std::move(text);
  sniffed.Text.resize(base::CutUTF8(sniffed.Text, kSniffTextMax).size());
  return sniffed;
}

std::pair<int, int> videoSize(std::string_view text) {
  re2::StringPiece width, height;
  if (!RE2::PartialMatch(text, VideoSizePattern(), &width, &height)) return {0, 0};
  int w = 0, h = 0;
  std::from_chars(width.data(), width.data() + width.size(), w);
  std::from_chars(height.data(), height.data() + height.size(), h);
  return {w, h};
}

}  // namespace detail
}  // namespace zorv::probe
