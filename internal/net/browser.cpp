/*
 * Builds the headers of a browser-like request in layers: defaults first, then the page's headers,
 * then the cookies, so a page's value can replace a default. Each page header name is used in two
 * forms, lower case to decide whether it is skipped and canonical to store it. The answer side is
 * covered by reading a file's total size from Content-Range and by turning a status code into an
 * error.
 */
#include "net/browser.hpp"

#include <charconv>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace zorv::net {
namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The page's validators belong to the page's own cache: sent along, they make the server answer
// 304 or 412 instead of the file.
bool IsConditional(std::string_view lower) {
  // The comparison is exact, so the name must already be in lower case.
  return lower == "if-none-match" || lower == "if-modified-since" || lower == "if-range" ||
         lower == "if-match" || lower == "if-unmodified-since";
}

}  // namespace

base::Error NewStatusError(int code) {
  return base::MakeKind(StatusError{code},
                        base::Sprintf("server said %d %s", code, StatusText(code)));
}

void SetBrowserHeaders(Request& request, const std::map<std::string, std::string>& headers,
                       std::string_view cookie_header, BodyUse use) {
  request.headers.Set("User-Agent", std::string(kBrowserUserAgent));
  request.headers.Set("Accept", "*/*");
  if (use == BodyUse::kRanges) request.headers.Set("Accept-Encoding", "identity");
  for (const auto& [name, value] : headers) {
    const std::string lower = base::AsciiLower(name);
    // A skipped name leaves the request's own value alone: a Range set by the caller before this
    // call survives the page's.
    if (lower == "host" || lower == "range" || lower == "cookie" || lower == "connection" ||
        lower == "content-length" || lower == "accept-encoding" || IsConditional(lower)) {
      continue;
    }
    request.headers.Set(detail::canonicalHeader(name), value);
  }
  if (!cookie_header.empty()) request.headers.Set("Cookie", std::string(cookie_header));
}

// "bytes 0-99/ 77 " leaves " 77 " after the slash, which is trimmed and read as 77.
int64_t RangeTotal(const Response& answer) {
  const std::string range = answer.headers.Get("Content-Range");
  const size_t slash = range.find('/');
  if (slash == std::string::npos) return 0;
  std::string_view total = base::AsciiTrim(std::string_view(range).substr(slash + 1));
  // from_chars doesn't accept a leading plus sign.
  if (total.starts_with('+')) total.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
  // The whole text must be digits: "12x" stops at the x and gives 0, as do "*", an empty total and
  // one too big for int64_t.
  if (ec != std::errc() || ptr != total.data() + total.size() || v < 0) return 0;
  return v;
}

namespace detail {

std::string canonicalHeader(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after a hyphen starts a new word, so "X-FORWARDED-FOR" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

}  // namespace detail
}  // namespace zorv::net
