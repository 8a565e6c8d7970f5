/*
 * Sends the HTTP requests for playlists and pieces, and turns the answers into text, sizes or a
 * playlist's shape. Get, Size and Read each take a checked request with its headers and cookies
 * from NewRequest, then stream the answer through callbacks that end the transfer by returning
 * false. Shape runs on top of Get and the playlist parser. Get and Shape report errors, while Size
 * and Read give 0 for every failure, so 0 means an unknown size.
 */
#include <charconv>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "hls/hls.hpp"
#include "net/browser.hpp"
#include "web/url.hpp"

namespace zorv::hls {
namespace {

// A size probe reads at most this much of its answer.
constexpr int64_t kProbeBodyMax = 4096;
// A whole piece is read only up to 32 MiB; one byte more means it is longer.
constexpr int64_t kPieceMax = 32 << 20;

bool IsWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The whole text must be one number: "5000" gives 5000, while "5000x", an empty text or an
// overflow gives 0. A negative number passes through, and Size drops it by asking for more than 0.
int64_t ContentLength(const net::Response& answer) {
  const std::string text = answer.headers.Get("Content-Length");
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

namespace detail {

// An empty result means there is nothing to fetch. Scheme and host are checked after resolving,
// because a relative reference such as "seg1.ts" has neither until the base supplies them.
std::string resolve(std::string_view playlist, std::string_view uri) {
  auto base = web::Parse(playlist);
  auto ref = web::Parse(uri);
  if (!base || !ref) return "";
  web::URL url = web::ResolveReference(*base, *ref);
  // The fragment never reaches the server; it is left out.
  url.Fragment.clear();
  url.RawFragment.clear();
  if (!IsWebScheme(url.Scheme) || url.Host.empty() || !url.Opaque.empty()) return "";
  return url.String();
}

std::string origin(std::string_view address) {
  auto url = web::Parse(address);
  if (!url || url->Scheme.empty() || url->Host.empty()) return "";
  std::string port = url->Port();
  if (port.empty()) port = url->Scheme == "https" ? "443" : url->Scheme == "http" ? "80" : "";
  return url->Scheme + "://" + base::AsciiLower(url->Hostname()) + ":" + port;
}

}  // namespace detail

base::Result<net::Request> Client::NewRequest(std::string_view method,
                                              std::string_view address) const {
  auto url = web::Parse(address);
  if (!url) return base::Fail(url.error());
  if (!IsWebScheme(url->Scheme) || url->Host.empty()) {
    return base::Fail(base::Errorf("%w %q", net::kUnsupportedScheme, url->Scheme));
  }
  net::Request request;
  request.method = std::string(method);
  request.url = std::string(address);
  net::SetBrowserHeaders(request, Headers, cookies::Header(Cookies, request.url));
  // An empty auth_origin lets the header go to any host. The check must follow SetBrowserHeaders,
  // which fills in the headers it looks at.
  if (!auth_origin.empty() && request.headers.Has("Authorization") &&
      detail::origin(address) != auth_origin) {
    request.headers.Del("Authorization");
  }
  const std::string referer = request.headers.Get("Referer");
  // An Origin given by the caller wins over the one derived from Referer.
  if (!referer.empty() && !request.headers.Has("Origin")) {
    auto ref = web::Parse(referer);
    if (ref && !ref->Scheme.empty() && !ref->Host.empty()) {
      request.headers.Set("Origin", ref->Scheme + "://" + ref->Host);
    }
  }
  return request;
}

// A longer body is cut at most bytes without an error.
base::Result<Fetched> Client::Get(const base::Context& ctx, std::string_view address,
                                  int64_t most) const {
  auto request = NewRequest("GET", address);
  if (!request) return base::Fail(request.error());
  Fetched fetched;
  int status = 0;
  auto head = HTTP->Stream(
      ctx, *request,
      [&](const net::Response& answer) {
        status = answer.status;
        return status < 400;
      },
      [&](std::string_view data) {
        // Besides ending a full read, this keeps the unsigned subtraction below from wrapping when
        // most is zero or negative.
        if (static_cast<int64_t>(fetched.text.size()) >= most) return false;
        const size_t room = static_cast<size_t>(most) - fetched.text.size();
        fetched.text.append(data.substr(0, std::min(room, data.size())));
        return static_cast<int64_t>(fetched.text.size()) < most;
      });
  // The status comes first, so a refused answer is reported as the server's status whatever Stream
  // returned for the stopped transfer.
  if (status >= 400) return base::Fail(net::NewStatusError(status));
  if (!head) return base::Fail(head.error());
  fetched.url = head->url;
  return fetched;
}

int64_t Client::Size(const base::Context& ctx, std::string_view address) const {
  for (const char* method : {"GET", "HEAD"}) {
    auto request = NewRequest(method, address);
    if (!request) return 0;
    if (request->method == "GET") request->headers.Set("Range", "bytes=0-0");
    int64_t read = 0;
    auto answer = HTTP->Stream(
        ctx, *request, [](const net::Response&) { return true; },
        [&](std::string_view data) {
          read += static_cast<int64_t>(data.size());
          return read < kProbeBodyMax;
        });
    if (!answer) continue;
    if (int64_t total = net::RangeTotal(*answer); total > 0) return total;
    // A partial answer's length covers only the requested byte, so Content-Length counts only with
    // status 200.
    if (answer->status == 200) {
      if (int64_t length = ContentLength(*answer); length > 0) return length;
    }
  }
  return 0;
}

int64_t Client::Read(const base::Context& ctx, std::string_view address) const {
  auto request = NewRequest("GET", address);
  if (!request) return 0;
  int64_t count = 0;
  int status = 0;
  auto answer = HTTP->Stream(
      ctx, *request,
      [&](const net::Response& head) {
        status = head.status;
        return status == 200;
      },
      [&](std::string_view data) {
        count += static_cast<int64_t>(data.size());
        return count <= kPieceMax;
      });
  if (!answer || status != 200 || count > kPieceMax) return 0;
  return count;
}

base::Result<hls::Shape> Client::Shape(const base::Context& ctx, std::string_view address) const {
  auto playlist = Get(ctx, address, kPlaylistMax);
  if (!playlist) return base::Fail(playlist.error());
  // A master playlist is ruled out before the end check, which would otherwise report one without
  // an end marker as live.
  if (detail::master(playlist->text)) return base::Fail(kMasterPlaylist);
  if (!detail::ended(playlist->text)) return base::Fail(kLiveStream);
  hls::Shape shape;
  for (const Piece& piece : Pieces(playlist->text)) {
    // Init sections carry no playing time and don't count as pieces.
    if (piece.Init) continue;
    ++shape.Pieces;
    shape.Seconds += piece.Seconds;
  }
  if (shape.Pieces == 0) return base::Fail(kNoPieces);
  return shape;
}

}  // namespace zorv::hls
