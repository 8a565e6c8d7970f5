// Requests that look like a desktop browser's, the total size of a ranged answer and the error
// for an answer with a failing status. Shared by every fetch that goes to a page's servers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cookies/cookies.hpp"
#include "net/net.hpp"

namespace zorv::httpdl {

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

// Gives the request a browser's User-Agent, Accept "*/*" and Accept-Encoding "identity" (so byte
// offsets are offsets into the file), then the page's headers under their canonical names (never
// Host, Range, Cookie, Connection, Content-Length, Accept-Encoding or the conditional If-*
// headers), and the Cookie header the cookies give for the request's address.
void SetBrowserHeaders(net::Request& request, const std::map<std::string, std::string>& headers,
                       const std::vector<cookies::Cookie>& cookies);

// The total after "/" in the answer's Content-Range; 0 when missing, "*" or not a number.
int64_t RangeTotal(const net::Response& answer);

namespace detail {
// The canonical form of a header name ("content-type" -> "Content-Type"); a name that is not a
// valid token is returned unchanged.
std::string canonicalHeader(std::string_view name);
}  // namespace detail

}  // namespace zorv::httpdl
