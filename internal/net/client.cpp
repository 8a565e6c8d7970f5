#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "base/blocking.hpp"
#include "base/format.hpp"
#include "net/net.hpp"

namespace zorv::net {

using base::Error;
using base::MonoClock;

namespace {

// Large reads mean fewer calls into the receiver for big downloads.
constexpr long kBufferSize = 512 * 1024;
// Idle multi handles a client keeps for its next requests. Each holds a socket pair for its
// wake-ups, which making and dropping one per request would cost again every time.
constexpr size_t kIdleMultis = 16;
// Idle easy handles a client keeps for its next requests. Each holds its receive buffer
// (kBufferSize), which allocating and dropping for every request would cost again every time.
constexpr size_t kIdleEasies = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Address {
  std::string scheme;  // lower case
  std::string host;    // lower case; "" for addresses without one (file:///x)
};

base::Result<Address> ParseAddress(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  Address out;
  char* part = nullptr;
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = base::AsciiLower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      out.host = base::AsciiLower(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Fail(base::WrapAs(
        base::Sprintf("invalid address %q: %s", base::NoQuery(url), curl_url_strerror(rc)),
        kBadRequest));
  }
  return out;
}

// A redirect's Location made absolute against the address that gave it; "" when it is not an
// address.
std::string Resolve(const std::string& base_url, const std::string& location) {
  if (location.empty()) return "";
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base_url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// A header name or value that could end the header early or start another one.
bool Unsafe(std::string_view s) {
  return s.find_first_of("\r\n", 0) != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool ValidMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a redirect chain: its state as curl's callbacks see it.
struct Hop {
  CURL* easy = nullptr;
  const HeadFunc* on_head = nullptr;
  const DataFunc* on_data = nullptr;
  bool follow = true;
  int64_t cap = 0;

  Response head;
  std::vector<Headers::Field> fields;  // of the answer being read
  bool headers_done = false;           // the final head (or a redirect's) has arrived
  bool redirect = false;               // that head is a redirect to follow
  std::string location;                // its absolute target
  bool stopped = false;                // a callback asked to stop
  bool too_large = false;
  int64_t received = 0;
  bool detached = false;  // the transfer let go of its multi handle: the handle may serve again
  std::array<char, CURL_ERROR_SIZE> error{};
  // Request::refuse_own and own_allowed, and whether an own address was refused.
  bool refuse_own = false;
  std::string_view own_allowed;
  bool refused_own = false;
};

// The address as text ("127.0.0.1", "::1") and its port; an empty text for other families.
std::pair<std::string, int> ipAndPort(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return {text, ntohs(in->sin6_port)};
  }
  return {"", 0};
}

// Opens the socket of a new connection, unless its address is this computer's own: curl then
// tries the host's next address, and fails when none is left.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  Hop& hop = *static_cast<Hop*>(user);
  auto [ip, port] = ipAndPort(&address->addr);
  if (ip.empty() || RefusedOwn(ip, port, hop.own_allowed)) {
    hop.refused_own = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Checks the connection a request is about to be sent on, which may be one kept from an earlier
// request: one to this computer's own address is given up before a byte is sent.
int OnConnected(void* user, char* primary_ip, char*, int primary_port, int) {
  Hop& hop = *static_cast<Hop*>(user);
  if (RefusedOwn(primary_ip ? primary_ip : "", primary_port, hop.own_allowed) || !primary_ip ||
      !*primary_ip) {
    hop.refused_own = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t total = size * count;
  if (hop.headers_done) return total;  // trailers
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {  // "HTTP/1.1 206 Partial Content", "HTTP/2 200"
    hop.fields.clear();
    size_t space = line.find(' ');
    std::string_view rest =
        base::AsciiTrim(space == std::string_view::npos ? "" : line.substr(space + 1));
    size_t digits = std::min({size_t{3}, rest.size(), rest.find_first_not_of("0123456789")});
    hop.head.status = 0;
    std::from_chars(rest.data(), rest.data() + digits, hop.head.status);
    hop.head.reason = std::string(base::AsciiTrim(rest.substr(digits)));
    return total;
  }
  std::string_view trimmed = base::AsciiTrim(line);
  if (trimmed.empty()) {
    if (hop.head.status >= 100 && hop.head.status < 200) return total;  // an interim answer
    hop.headers_done = true;
    for (auto& [name, value] : hop.fields) hop.head.headers.Add(std::move(name), std::move(value));
    hop.fields.clear();
    char* url = nullptr;
    curl_easy_getinfo(hop.easy, CURLINFO_EFFECTIVE_URL, &url);
    hop.head.url = url ? url : "";
    if (hop.follow && IsFollowedRedirect(hop.head.status)) {
      std::string target = Resolve(hop.head.url, hop.head.headers.Get("Location"));
      if (!target.empty()) {
        hop.redirect = true;
        hop.location = std::move(target);
        return total;
      }
    }
    if (*hop.on_head && !(*hop.on_head)(hop.head)) {
      hop.stopped = true;
      return 0;
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation line
    if (!hop.fields.empty()) hop.fields.back().second.append(" ").append(trimmed);
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  hop.fields.emplace_back(std::string(base::AsciiTrim(line.substr(0, colon))),
                          std::string(base::AsciiTrim(line.substr(colon + 1))));
  return total;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t total = size * count;
  if (hop.redirect) return total;  // a redirect's own body is dropped
  if (hop.cap > 0 && hop.received + static_cast<int64_t>(total) > hop.cap) {
    hop.too_large = true;
    return 0;
  }
  hop.received += static_cast<int64_t>(total);
  if (*hop.on_data && !(*hop.on_data)(std::string_view(data, total))) {
    hop.stopped = true;
    return 0;
  }
  return total;
}

Error TooLarge(int64_t cap) {
  return base::WrapAs(base::Sprintf("answer larger than %d bytes", cap), kTooLarge);
}

}  // namespace

struct Client::Impl {
  Options options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Multi handles that no request uses now, each with no transfer added.
  mutable std::mutex idle_mu;
  mutable std::vector<CURLM*> idle_multis;
  // Easy handles that no request uses now, reset to their defaults.
  mutable std::vector<CURL*> idle_easies;

  explicit Impl(Options o) : options(std::move(o)) {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // The easy handles first: they still name the share.
    for (CURL* easy : idle_easies) curl_easy_cleanup(easy);
    for (CURLM* multi : idle_multis) curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  base::Result<Response> Stream(const base::Context& ctx, const Request& request,
                                const HeadFunc& on_head, const DataFunc& on_data,
                                int64_t cap) const;

  Error Perform(const base::Context& ctx, Hop& hop) const;
  // A multi handle for one transfer: an idle one, else a new one.
  CURLM* TakeMulti() const;
  // Gives back a multi handle whose transfer has been removed.
  void PutMulti(CURLM* multi) const;
  // An easy handle with every option at its default: an idle one, else a new one.
  CURL* TakeEasy() const;
  // Gives back an easy handle after its transfer; one still tied to a multi handle is dropped.
  void PutEasy(CURL* easy, bool detached) const;
};

namespace {

// The last handle of an idle list, taken off it; null when the list is empty.
template <class Handle>
Handle* takeIdle(std::mutex& mu, std::vector<Handle*>& idle) {
  std::lock_guard lock(mu);
  if (idle.empty()) return nullptr;
  Handle* handle = idle.back();
  idle.pop_back();
  return handle;
}

// Puts a handle on an idle list unless the list holds most already; whether it did.
template <class Handle>
bool keepIdle(std::mutex& mu, std::vector<Handle*>& idle, Handle* handle, size_t most) {
  std::lock_guard lock(mu);
  if (idle.size() >= most) return false;
  idle.push_back(handle);
  return true;
}

}  // namespace

CURLM* Client::Impl::TakeMulti() const {
  if (CURLM* multi = takeIdle(idle_mu, idle_multis)) return multi;
  CURLM* multi = curl_multi_init();
  if (multi) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(options.max_idle_connections));
  }
  return multi;
}

void Client::Impl::PutMulti(CURLM* multi) const {
  // A transfer that ended early may leave its message behind: the next one must not read it.
  int left = 0;
  while (curl_multi_info_read(multi, &left)) {
  }
  if (!keepIdle(idle_mu, idle_multis, multi, kIdleMultis)) curl_multi_cleanup(multi);
}

CURL* Client::Impl::TakeEasy() const {
  if (CURL* easy = takeIdle(idle_mu, idle_easies)) return easy;
  return curl_easy_init();
}

void Client::Impl::PutEasy(CURL* easy, bool detached) const {
  if (!easy) return;
  if (detached) {
    // Every option goes back to its default, so nothing of this request (its address, headers,
    // body, method, callbacks or limits) reaches the next one; what is kept is its buffer and
    // what the share already holds for every handle (connections, names, TLS sessions).
    curl_easy_reset(easy);
    if (keepIdle(idle_mu, idle_easies, easy, kIdleEasies)) return;
  }
  curl_easy_cleanup(easy);
}

namespace {

// The error for a finished transfer's curl code, or success.
Error TransferError(CURLcode code, const Hop& hop) {
  if (code == CURLE_OK) return {};
  if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) return TooLarge(hop.cap);
  if (code == CURLE_WRITE_ERROR && hop.stopped) return {};
  std::string text = hop.error[0] ? std::string(hop.error.data()) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::WrapAs(text, kTimeout);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return base::WrapAs(text, kUnreachable);
    case CURLE_PARTIAL_FILE:
      return base::WrapAs(text, kClosedEarly);
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return hop.headers_done ? base::WrapAs(text, kClosedEarly) : base::New(text);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::WrapAs(text, kUnsupportedScheme);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return base::WrapAs(text, kMalformed);
    default:
      return base::New(text);
  }
}

}  // namespace

Error Client::Impl::Perform(const base::Context& ctx, Hop& hop) const {
  if (ctx.Done()) return ctx.Err();
  std::optional<MonoClock::time_point> header_deadline;
  if (options.header_timeout.count() > 0) {
    header_deadline = MonoClock::now() + options.header_timeout;
  }
  CURLM* multi = TakeMulti();
  if (!multi) return base::New("couldn't start an HTTP transfer");
  if (CURLMcode mc = curl_multi_add_handle(multi, hop.easy); mc != CURLM_OK) {
    PutMulti(multi);
    return base::New(curl_multi_strerror(mc));
  }
  Error err;
  {
    base::Registration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        err = base::New(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) {
        err = ctx.Err();
        break;
      }
      int wait_ms = 1000;
      if (header_deadline && !hop.headers_done) {
        auto left = *header_deadline - MonoClock::now();
        if (left <= MonoClock::duration::zero()) {
          err =
              base::WrapAs(base::Sprintf("no answer within %v", options.header_timeout), kTimeout);
          break;
        }
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left_ms));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  if (!err) {
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    err = TransferError(code, hop);
  }
  // A handle that can't let go of its transfer is not used again.
  if (curl_multi_remove_handle(multi, hop.easy) == CURLM_OK) {
    hop.detached = true;
    PutMulti(multi);
  } else {
    curl_multi_cleanup(multi);
  }
  return err;
}

base::Result<Response> Client::Impl::Stream(const base::Context& ctx, const Request& request,
                                            const HeadFunc& on_head, const DataFunc& on_data,
                                            int64_t cap) const {
  base::AssertBlockingAllowed("net::Client");
  if (!ValidMethod(request.method)) {
    return base::Fail(
        base::WrapAs(base::Sprintf("invalid method %q", request.method), kBadRequest));
  }
  for (const auto& [name, value] : request.headers) {
    if (Unsafe(name) || Unsafe(value) || name.empty() || name.find(':') != std::string::npos) {
      return base::Fail(base::WrapAs(base::Sprintf("invalid header %q", name), kBadRequest));
    }
  }
  auto origin = ParseAddress(request.url);
  if (!origin) return base::Fail(origin.error());

  base::Duration limit = request.timeout.count() > 0 ? request.timeout : options.timeout;
  std::optional<MonoClock::time_point> deadline;
  if (limit.count() > 0) deadline = MonoClock::now() + limit;

  std::string method = request.method;
  bool send_body = !request.body.empty() || method == "POST" || method == "PUT";
  std::string url = request.url;
  const bool own_encoding = request.headers.Has("Accept-Encoding");

  for (int redirects = 0;; ++redirects) {
    auto address = ParseAddress(url);
    if (!address) return base::Fail(address.error());
    if (address->scheme != "http" && address->scheme != "https") {
      return base::Fail(base::WrapAs(
          base::Sprintf("unsupported protocol scheme %q", address->scheme), kUnsupportedScheme));
    }
    const bool other_host = address->host != origin->host;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (other_host &&
          (base::AsciiEqualFold(name, "Cookie") || base::AsciiEqualFold(name, "Authorization")))
        continue;
      if (request.range_start >= 0 && base::AsciiEqualFold(name, "Range")) continue;
      if (!send_body && (base::AsciiEqualFold(name, "Content-Type") ||
                         base::AsciiEqualFold(name, "Content-Length"))) {
        continue;
      }
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (request.range_start >= 0) {
      std::string range = "Range: bytes=" + std::to_string(request.range_start) + "-";
      if (request.range_end >= 0) range += std::to_string(request.range_end);
      list = curl_slist_append(list, range.c_str());
    }
    if (!request.headers.Has("User-Agent") && !options.user_agent.empty()) {
      list = curl_slist_append(list, ("User-Agent: " + options.user_agent).c_str());
    }
    if (!request.headers.Has("Expect")) list = curl_slist_append(list, "Expect:");

    Hop hop;
    hop.easy = TakeEasy();
    hop.on_head = &on_head;
    hop.on_data = &on_data;
    hop.follow = request.follow_redirects;
    hop.cap = cap;
    hop.refuse_own = request.refuse_own;
    hop.own_allowed = request.own_allowed;
    CURL* e = hop.easy;
    if (hop.refuse_own) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
      curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected);
      curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error.data());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Each request runs on its own multi handle, so connections are not shared by HTTP/2 streams.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           options.connect_timeout)
                                           .count()));
    if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    if (request.decompress && !own_encoding) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (cap > 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - MonoClock::now());
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, left.count())));
    }
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !send_body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (send_body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      }
    }

    options.logger.Debug("http request", {{"method", method}, {"url", base::NoQuery(url)}});
    Error err = Perform(ctx, hop);
    PutEasy(e, hop.detached);
    curl_slist_free_all(list);
    if (err && hop.refused_own && !ctx.Done()) {
      options.logger.Debug("http request refused: this computer's own address",
                           {{"url", base::NoQuery(url)}});
      return base::Fail(kOwnAddress);
    }
    if (err) return base::Fail(err);
    if (!hop.redirect) return std::move(hop.head);

    if (redirects + 1 > options.max_redirects) {
      return base::Fail(base::WrapAs(
          base::Sprintf("stopped after %d redirects", options.max_redirects), kTooManyRedirects));
    }
    options.logger.Debug("http redirect", {{"status", hop.head.status},
                                           {"from", base::NoQuery(url)},
                                           {"to", base::NoQuery(hop.location)}});
    int status = hop.head.status;
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      send_body = false;
    }
    url = hop.location;
  }
}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  int64_t cap = request.max_body > 0 ? request.max_body : impl_->options.max_body;
  Response response;
  std::string body;
  HeadFunc on_head = [&](const Response&) { return true; };
  DataFunc on_data = [&](std::string_view data) {
    body.append(data);
    return true;
  };
  auto head = impl_->Stream(ctx, request, on_head, on_data, cap);
  if (!head) return base::Fail(head.error());
  response = std::move(*head);
  response.body = std::move(body);
  return response;
}

base::Result<Response> Client::Stream(const base::Context& ctx, const Request& request,
                                      const HeadFunc& on_head, const DataFunc& on_data) const {
  return impl_->Stream(ctx, request, on_head, on_data, request.max_body);
}

}  // namespace zorv::net
