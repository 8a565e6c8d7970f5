// Reading the first answer of a run: the size, range and coding its head gives.
#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/ascii.hpp"
#include "base/trim.hpp"
#include "httpdl/transfer.hpp"

namespace zorv::httpdl::detail {

namespace {

// Gives -1 for anything but a whole non-negative number: empty text, a value too large for
// int64_t, or trailing characters ("12x" stops at the x). Callers trim first, since from_chars
// doesn't skip spaces.
int64_t ParseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v < 0) return -1;
  return v;
}

}  // namespace

// A 206 takes its size from the range's total, because its Content-Length would count only the
// part sent. Otherwise a missing or malformed length becomes 0, the same as a real zero.
sizeInfo contentLength(const net::Response& answer) {
  if (answer.status == 206) {
    int64_t total = net::RangeTotal(answer);
    if (total >= 1) return {total, true};
    return {0, false};
  }
  const std::string header = answer.headers.Get("Content-Length");
  int64_t length = ParseDecimal(base::TrimSpace(header));
  return {std::max<int64_t>(length, 0), false};
}

// For "bytes 0-99/200" this gives first 0, last 99, total 200.
std::optional<byteRange> contentRange(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Range");
  std::string_view range = base::TrimSpace(header);
  if (!range.starts_with("bytes ")) return std::nullopt;
  range = base::TrimSpace(range.substr(5));
  size_t dash = range.find('-');
  size_t slash = range.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  byteRange out;
  out.first = ParseDecimal(base::TrimSpace(range.substr(0, dash)));
  out.last = ParseDecimal(base::TrimSpace(range.substr(dash + 1, slash - dash - 1)));
  std::string_view total = base::TrimSpace(range.substr(slash + 1));
  // A total of 0 stands for "*", a size the server doesn't know, while -1 marks a malformed one
  // and is refused below.
  out.total = total == "*" ? 0 : ParseDecimal(total);
  if (out.first < 0 || out.last < out.first || out.total < 0) return std::nullopt;
  // Last is inclusive, so in a file of 200 bytes it can be 199 at most.
  if (out.total > 0 && out.last >= out.total) return std::nullopt;
  return out;
}

// A coded body's length counts coded bytes, so it can't be held against the range. Without a
// coding, 0-99 needs a Content-Length of exactly 100; a malformed one parses to -1 and fails.
bool rangeHolds(const net::Response& answer, const byteRange& range) {
  if (!contentCoding(answer).empty()) return false;
  if (!answer.headers.Has("Content-Length")) return true;
  const std::string header = answer.headers.Get("Content-Length");
  return ParseDecimal(base::TrimSpace(header)) == range.last - range.first + 1;
}

// "identity" becomes the empty string, so callers need only test for empty.
std::string contentCoding(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Encoding");
  const std::string coding = base::AsciiLower(base::TrimSpace(header));
  return coding == "identity" ? std::string() : coding;
}

// No range fits a file of zero bytes, so even one from 0 can be refused with 416.
bool emptyFile(const net::Response& answer) {
  const std::string range = answer.headers.Get("Content-Range");
  return answer.status == 416 && base::TrimSpace(range) == "bytes */0";
}

// Looser than contentRange: "bytes 500-" still gives 500, as the end and total go unchecked.
std::optional<int64_t> rangeStart(const net::Response& answer) {
  const std::string header = answer.headers.Get("Content-Range");
  std::string_view range = base::TrimSpace(header);
  if (!range.starts_with("bytes ")) return std::nullopt;
  range = base::TrimSpace(range.substr(5));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  int64_t start = ParseDecimal(base::TrimSpace(range.substr(0, dash)));
  if (start < 0) return std::nullopt;
  return start;
}

}  // namespace zorv::httpdl::detail
