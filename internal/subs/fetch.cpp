#include "base/format.hpp"
#include "net/net.hpp"
#include "subs/subs.hpp"
#include "subs/text.hpp"

namespace zorv::subs {

namespace {

using namespace std::chrono_literals;

// The desktop browser the HTTP runner presents itself as; caption sites see the same.
constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0 Safari/537.36";
constexpr base::Duration kFetchLimit = 120s;
constexpr size_t kMaxCaptionBytes = 5 << 20;

// Header names in the form HTTP writes them ("content-type" as "Content-Type"); a name with
// characters no header name may hold stays as it is.
std::string CanonicalName(std::string_view name) {
  static constexpr std::string_view kToken = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kToken.find(c) != std::string_view::npos;
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool Passable(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower != "host" && lower != "range" && lower != "connection" &&
         lower != "content-length" && lower != "accept-encoding";
}

}  // namespace

base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address,
                                const std::map<std::string, std::string>& headers,
                                const std::vector<cookies::Cookie>& cookies) {
  net::Request request;
  request.url = address;
  request.headers.Set("User-Agent", kBrowserUserAgent);
  request.headers.Set("Accept", "*/*");
  for (const auto& [name, value] : headers) {
    if (Passable(name)) request.headers.Set(CanonicalName(name), value);
  }
  if (std::string cookie = cookies::Header(cookies, address); !cookie.empty()) {
    request.headers.Set("Cookie", cookie);
  }

  net::Client client(net::Options{.timeout = kFetchLimit});
  int status = 0;
  std::string body;
  bool too_large = false;
  base::Result<net::Response> head = client.Stream(
      ctx, request,
      [&](const net::Response& r) {
        status = r.status;
        return status < 400;
      },
      [&](std::string_view data) {
        body.append(data.substr(0, kMaxCaptionBytes + 1 - body.size()));
        too_large = body.size() > kMaxCaptionBytes;
        return !too_large;
      });
  if (!head) return base::Fail(head.error());
  if (status >= 400) return base::Fail(base::Errorf("the captions' site answered %d", status));
  if (too_large) return base::Fail(base::New("caption file is too large"));
  if (detail::TrimSpace(body).empty()) return base::Fail(base::New("caption file is empty"));
  return body;
}

}  // namespace zorv::subs
