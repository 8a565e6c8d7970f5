/*
 * Downloads one caption file into memory over HTTP and returns its text, or an error for a failed
 * request, an error status, an oversized body or a blank one. The two callbacks given to the
 * streaming client only fill local variables. The checks after the call then read them in order:
 * transport, status, size, blankness.
 */
#include "base/format.hpp"
#include "net/browser.hpp"
#include "net/net.hpp"
#include "subs/subs.hpp"
#include "subs/text.hpp"

namespace zorv::subs {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kFetchLimit = 120s;
constexpr size_t kMaxCaptionBytes = 5 << 20;

}  // namespace

base::Result<std::string> Fetch(const base::Context& ctx, const std::string& address,
                                const std::map<std::string, std::string>& headers,
                                const std::vector<cookies::Cookie>& cookies) {
  net::Request request;
  request.url = address;
  net::SetBrowserHeaders(request, headers, cookies::Header(cookies, address), net::BodyUse::kWhole);

  net::Client client(net::Options{.timeout = kFetchLimit});
  int status = 0;
  std::string body;
  bool too_large = false;
  base::Result<net::Response> head = client.Stream(
      ctx, request,
      [&](const net::Response& r) {
        status = r.status;
        // Declining the body here, or stopping it in the data callback, doesn't make head an
        // error, which is why status and too_large have checks of their own.
        return status < 400;
      },
      [&](std::string_view data) {
        // Keeps at most one byte past the limit: exactly 5 MiB passes, one byte more sets
        // too_large. As body never grows beyond that, the subtraction can't wrap.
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
