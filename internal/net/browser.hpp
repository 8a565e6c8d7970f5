// Requests that look like a desktop browser's, the total size of a ranged answer and the error
// for an answer with a failing status. Shared by every fetch that goes to a page's servers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/net.hpp"

namespace zorv::net {

// The User-Agent of a current desktop Chrome on Windows.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0 Safari/537.36";

// The kind record of an answer whose status is not a file's (anything but 200 and 206); found
// with base::As<StatusError>.
struct StatusError {
  int Code = 0;
};

// "server said 404 Not Found": the code and its standard reason phrase (empty for an unknown
// code), carrying a StatusError.
base::Error NewStatusError(int code);

// What the body of a browser-like request is for: byte ranges of a file (Accept-Encoding
// "identity", so byte offsets are offsets into the file) or a whole text the client may receive
// compressed and decode (no Accept-Encoding of the request's own).
enum class BodyUse { kRanges, kWhole };

// Gives the request a browser's User-Agent and Accept "*/*" (and for ranges Accept-Encoding
// "identity"), then the page's headers under their canonical names (never Host, Range, Cookie,
// Connection, Content-Length, Accept-Encoding or the conditional If-* headers), and cookie_header
// (what the page's cookies give for the request's address) as its Cookie header unless it is
// empty. Every fetch that goes to a page's servers sends these.
void SetBrowserHeaders(Request& request, const std::map<std::string, std::string>& headers,
                       std::string_view cookie_header, BodyUse use = BodyUse::kRanges);

// The total after "/" in the answer's Content-Range; 0 when missing, "*" or not a number.
int64_t RangeTotal(const Response& answer);

namespace detail {
// The canonical form of a header name ("content-type" -> "Content-Type"); a name that is not a
// valid token is returned unchanged.
std::string canonicalHeader(std::string_view name);
}  // namespace detail

// The canonical form of a header name, for the runners that keep headers.
using detail::canonicalHeader;

}  // namespace zorv::net
