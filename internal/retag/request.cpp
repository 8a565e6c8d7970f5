// The request layer of the catalogue lookups: pacing slots, the one JSON GET and the check of
// image addresses.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "retag/finder.hpp"
#include "retag/lookup.hpp"
#include "web/url.hpp"

namespace zorv::retag {

detail::lookups::lookups() = default;

detail::lookups::~lookups() = default;

base::Time detail::lookups::now() const { return pacing.now ? pacing.now() : base::Time::Now(); }

// Reserves the next free time in the given slot, then waits for it. With a spacing of 3 s, three
// calls at time 0 get 0, 3 and 6 s. A wait that is cancelled returns the error but doesn't give
// its time back.
base::Error detail::lookups::pace(const base::Context& ctx, base::Time lookups::*slot,
                                  base::Duration spacing) {
  base::Time t = now();
  base::Time at;
  {
    // The lock covers only the reservation, so concurrent callers get different times and none of
    // them waits while holding it.
    std::lock_guard lock(mu_);
    at = std::max(this->*slot, t);
    this->*slot = at + spacing;
  }
  if (!(at > t)) return {};
  // A replaced clock brings its own way of waiting, so that no real time has to pass.
  if (pacing.until) return pacing.until(ctx, at);
  if (ctx.WaitFor(at - t)) return ctx.Err();
  return {};
}

base::Error detail::lookups::wait(const base::Context& ctx) {
  return pace(ctx, kApple, pacing.apple);
}

// Moves the slot later, never earlier: 5 s asked for at 9 s means 14 s and leaves a slot at 39 s
// alone. Callers that have already reserved their time are not held back.
void detail::lookups::rest(base::Time lookups::*slot, base::Duration backoff) {
  base::Time until = now() + backoff;
  std::lock_guard lock(mu_);
  if (until > this->*slot) this->*slot = until;
}

std::shared_ptr<const net::Client> detail::lookups::client() const {
  if (HTTP) return HTTP;
  // Concurrent first calls build one shared client; it is built only if HTTP was never set when
  // asked.
  std::call_once(own_http_once_, [this] {
    own_http_ = std::make_shared<net::Client>(net::Options{.timeout = std::chrono::seconds(20)});
  });
  return own_http_;
}

std::string detail::lookups::userAgent() const { return UserAgent.empty() ? "Zorv" : UserAgent; }

namespace {

std::string statusLine(const net::Response& r) {
  std::string reason = r.reason.empty() ? std::string(net::StatusText(r.status)) : r.reason;
  return base::Sprintf("%d %s", r.status, reason);
}

}  // namespace

// Returns the first JSON value of a 200 answer as text. Refusals and other statuses become errors
// of different kinds, so that callers can tell them apart. It doesn't pace itself; that is up to
// the caller.
base::Result<std::string> detail::lookups::getText(const base::Context& ctx,
                                                   const std::string& address) {
  net::Request request;
  request.url = address;
  request.headers.Set("Accept", "application/json");
  request.headers.Set("User-Agent", userAgent());
  net::Response head;
  std::string body;
  base::Result<net::Response> done = client()->Stream(
      ctx, request,
      [&](const net::Response& r) {
        // Kept because the status is judged after the stream ends. A status other than 200 stops
        // it before a body is collected.
        head = r;
        return r.status == 200;
      },
      [&](std::string_view data) {
        // The body never grows past kMaxAnswer, so the subtraction can't wrap around below zero.
        body.append(data.substr(0, detail::kMaxAnswer - body.size()));
        return body.size() < detail::kMaxAnswer;
      });
  if (!done) return base::Fail(done.error());
  if (head.status == 403 || head.status == 429 || head.status == 503) {
    std::string status = statusLine(head);
    return base::Fail(
        base::MakeKind(errTooMany{status}, "it answered " + status + ": asked too often"));
  }
  if (head.status != 200) {
    std::string status = statusLine(head);
    return base::Fail(base::MakeKind(errStatus{head.status, status}, "it answered " + status));
  }
  std::optional<size_t> end = detail::jsonValueEnd(body);
  // An object, list or string cut off at the cap has no end and fails here instead of being
  // returned in part.
  if (!end) {
    bool blank = std::all_of(body.begin(), body.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    });
    return base::Fail(base::New(blank ? "EOF" : "unexpected EOF"));
  }
  body.resize(*end);
  return body;
}

bool CoverFrom(std::string_view address) {
  base::Result<web::URL> u = web::Parse(address);
  if (!u) return false;
  // A port is refused even when it is 443, the default for https.
  if (u->Scheme != "https" || u->Username || !u->Port().empty()) return false;
  // A host written with a trailing colon and no port is refused too.
  if (!u->Host.empty() && u->Host.back() == ':') return false;
  std::string host = base::AsciiLower(u->Hostname());
  auto under = [&](std::string_view domain) {
    // The host must have something before the dot: with mzstatic.com as the domain, mzstatic.com
    // itself fails for length and evilmzstatic.com for lacking the dot.
    return host.size() > domain.size() + 1 && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
  };
  return host == detail::kCoverArtHost || under(detail::kAppleImages) ||
         under(detail::kDeezerImages);
}

namespace detail {

// Gives the offset just past the first value, leading space included, or nothing when it is blank
// or unfinished. It only finds the end: a brace may close a bracket here, and the decoder has to
// judge the value.
std::optional<size_t> jsonValueEnd(std::string_view s) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && space(s[i])) i++;
  if (i == s.size()) return std::nullopt;
  char c = s[i];
  if (c != '{' && c != '[' && c != '"') {
    // A bare word or number ends at the first delimiter or at the end of what was read.
    while (i < s.size() && !space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' &&
           s[i] != '{' && s[i] != '[' && s[i] != '"') {
      i++;
    }
    return i;
  }
  size_t depth = 0;
  bool in_string = false;
  for (; i < s.size(); i++) {
    char x = s[i];
    if (in_string) {
      if (x == '\\') {
        // Skips the escaped byte, so \" doesn't end the string. After a final backslash i passes
        // the end and the loop stops without a result.
        i++;
      } else if (x == '"') {
        in_string = false;
        // Outside any bracket the string is itself the whole value.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (x == '"') {
      in_string = true;
    } else if (x == '{' || x == '[') {
      depth++;
    } else if (x == '}' || x == ']') {
      if (depth == 0) return i + 1;  // a stray closer: let the decoder refuse it
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace zorv::retag
