// The HTTP client of the program, on libcurl. One Client is shared by many tasks; it keeps idle
// connections for reuse, follows redirects itself (http and https only, Cookie and Authorization
// kept from other hosts), decodes compressed answers unless the request asks for its own
// encoding, and caps what it reads. Do fetches a whole answer into memory; Stream hands the body
// to the caller piece by piece as it arrives, for downloads of any size. A cancelled context ends
// a request within a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace zorv::net {

// Header fields in the order given; names are looked up without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name; "" when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty (and always for POST and PUT)
  // A byte range: "Range: bytes=<range_start>-[<range_end>]" when range_start is 0 or more; it
  // replaces a Range header among the headers.
  int64_t range_start = -1;
  int64_t range_end = -1;  // inclusive; -1 leaves the range open
  // Asks for compressed answers and decodes them. Ignored when the headers carry their own
  // Accept-Encoding: the answer is then handed over as the server sent it.
  bool decompress = true;
  bool follow_redirects = true;
  // The most body bytes to accept (after decoding). 0: the client's max_body for Do, no cap for
  // Stream.
  int64_t max_body = 0;
  // A limit on the whole request, redirects and body included; 0: the client's timeout.
  base::Duration timeout{0};
  // Keeps the request away from this computer itself: it never connects to one of its own
  // addresses (IsOwnAddress), whatever name or spelling of its host or of a redirect's leads
  // there, and fails with kOwnAddress instead, before a byte is sent. own_allowed, as
  // "127.0.0.1:8080", is the one own address and port it may still reach: a test's server.
  bool refuse_own = false;
  std::string own_allowed;
};

struct Response {
  int status = 0;
  std::string reason;  // the reason phrase the server sent (HTTP/2 sends none)
  Headers headers;
  std::string body;  // Do only
  std::string url;   // the final address, after redirects
};

struct Options {
  base::Duration connect_timeout = std::chrono::seconds(30);
  // From sending a request until its answer's headers have arrived, per redirect; 0 is no limit.
  base::Duration header_timeout{0};
  // The default limit on a whole request; 0 is no limit.
  base::Duration timeout{0};
  int max_redirects = 10;
  // Idle connections kept open for reuse, all hosts together.
  int max_idle_connections = 100;
  // Do's cap on an answer's body when the request sets none.
  int64_t max_body = 64 << 20;
  // Sent as User-Agent when a request has none; "" sends none.
  std::string user_agent;
  // Certificate authorities to trust (a PEM file) instead of the system's; for tests.
  std::string ca_file;
  base::Logger logger;  // debug records of requests and redirects, addresses without queries
};

// Failures. Each is wrapped by the error a request returns, so `base::Is` finds it; a cancelled
// context gives the context's own error (base::kCanceled or base::kDeadlineExceeded).
inline const base::Error kUnsupportedScheme = base::New("unsupported protocol scheme");
inline const base::Error kTooManyRedirects = base::New("too many redirects");
inline const base::Error kTooLarge = base::New("answer too large");
inline const base::Error kTimeout = base::New("timed out");
inline const base::Error kUnreachable = base::New("can't connect");
inline const base::Error kClosedEarly = base::New("connection closed early");
inline const base::Error kBadRequest = base::New("bad request");
// The server answered, but not in HTTP: a header line without a colon, a broken content coding.
inline const base::Error kMalformed = base::New("malformed answer");

// A request that refuses this computer's own addresses (Request::refuse_own) was led to one. Its
// text is the one a device of the account reads when a link it sent leads there.
inline constexpr std::string_view kOwnAddressText =
    "links to this computer's own services can't be sent from another device";
inline const base::Error kOwnAddress = base::New(std::string(kOwnAddressText));

// Whether the IP address is this computer's own: loopback (127.0.0.0/8, ::1) or unspecified
// (0.0.0.0/8, ::), also when written inside IPv6 (::ffff:127.0.0.1, ::127.0.0.1). Text that is no
// IP address in the standard notation is not.
bool IsOwnAddress(std::string_view ip);
// Whether connecting to ip on port is refused under refuse_own with own_allowed as allowed.
bool RefusedOwn(std::string_view ip, int port, std::string_view allowed);
// The IP addresses the system's resolver gives for host, in the standard notation: a name (the
// hosts file, then DNS), an IPv4 address in any form the system reads ("127.1", "0x7f000001",
// "2130706433"), an IPv6 address with or without brackets. None when it gives none.
std::vector<std::string> LookupHost(std::string_view host);

// The standard reason phrase of an HTTP status ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

// Called once per request with the final answer's status, headers and address (its body empty)
// before any body byte; false stops the request.
using HeadFunc = std::function<bool(const Response& head)>;
// Called with each piece of the body as it arrives; the bytes live only during the call. False
// stops the request.
using DataFunc = std::function<bool(std::string_view data)>;

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. An answer with any status is a success.
  base::Result<Response> Do(const base::Context& ctx, const Request& request) const;

  // Sends the request and hands the answer over as it arrives. Returns the head (with no body)
  // when the body has ended or a callback stopped the request.
  base::Result<Response> Stream(const base::Context& ctx, const Request& request,
                                const HeadFunc& on_head, const DataFunc& on_data) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::net
