/*
 * Runs the HTTP client against real test servers on the loopback interface, and checks the header
 * list, the status texts and the own-address rules directly. A typical client test registers
 * routes by path, sends requests built by Get through Do or Stream, then compares both the answer
 * and the server's record of what reached it. That record grows over a test, so loops that count
 * or index requests call ClearLog before each round. Tests of time limits and cancelling use
 * routes that delay, throttle or stall, with limits far enough from the route's own timing to tell
 * the two apart.
 */
#include "net/net.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/crypto.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::net {
namespace {

using namespace std::chrono_literals;
using testserver::Route;
using testserver::Server;

base::Context Bg() { return base::Context::Background(); }

// Compresses data in one deflate call. That works because the buffer holds at least deflateBound
// bytes, the most the output can need, so Z_FINISH reaches the end of the stream without a loop.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
  // instead of its own, which is what Content-Encoding: gzip calls for.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // zlib's next_in is a pointer to non-const bytes by default, hence the const_cast; deflate only
  // reads them.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; total_out is the number of bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Sets only the address, so the rest keeps the defaults of Request: method GET, no range,
// redirects followed, answers decoded, no cap or time limit of its own. Tests change the returned
// copy where they need more.
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(Headers, LookupIgnoresCase) {
  Headers h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}};
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("content-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("missing"), "");
  // Set has to remove both earlier fields, a=1 and b=2, although they were added under different
  // spellings, and leave the single new one.
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(StatusText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(206), "Partial Content");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  // 599 has no standard phrase, so the result is empty rather than a made-up text.
  EXPECT_EQ(StatusText(599), "");
}

TEST(Client, DoReadsStatusHeadersBodyAndFinalAddress) {
  Server server;
  Route route = Route::Body("hello world", "text/plain");
  route.headers = {{"ETag", "\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  server.Serve("/hello.txt", route);
  Client client;
  auto r = client.Do(Bg(), Get(server.URL("/hello.txt?x=1")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hello world");
  EXPECT_EQ(r->headers.Get("etag"), "\"v1\"");
  EXPECT_EQ(r->headers.Get("LAST-MODIFIED"), "Wed, 21 Oct 2015 07:28:00 GMT");
  // "hello world" is 11 bytes.
  EXPECT_EQ(r->headers.Get("content-length"), "11");
  // The reported address keeps its query even when no redirect took place.
  EXPECT_EQ(r->url, server.URL("/hello.txt?x=1"));

  // The lambda is called on the spot, so the route can be changed before it is passed to Serve.
  server.Serve("/missing", [] {
    Route gone = Route::Body("nope");
    gone.status = 404;
    return gone;
  }());
  auto missing = client.Do(Bg(), Get(server.URL("/missing")));
  // An error status is still an answer: the Result holds a value, and callers must look at status
  // themselves.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body, "nope");
}

TEST(Client, RangedRequests) {
  Server server;
  server.Serve("/f", Route::Generated(100000, 3));
  Client client;
  // start and end go into the request's range fields; header is what the server must receive, and
  // first and length name the slice of the pattern that must come back. From 99990 to the end of
  // 100000 bytes leaves 10. A start of 0 counts as a range too, so it gives "bytes=0-" and status
  // 206, not a plain request with 200.
  struct Case {
    int64_t start, end;
    std::string header;
    int status;
    uint64_t first, length;
  } cases[] = {
      {10, 19, "bytes=10-19", 206, 10, 10},
      {99990, -1, "bytes=99990-", 206, 99990, 10},
      {0, -1, "bytes=0-", 206, 0, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Without this the size check below would also count the requests of earlier cases.
    server.ClearLog();
    Request req = Get(server.URL("/f"));
    req.headers.Add("Range", "bytes=0-0");  // replaced by the range fields
    req.range_start = c.start;
    req.range_end = c.end;
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    // The 3 is the same number the route was generated with; the two must agree for the bytes to
    // match.
    EXPECT_EQ(r->body, testserver::PatternBytes(3, c.first, c.length));
    auto log = server.Requests("/f");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("Range"), c.header);
  }
  // A server may ignore Range and send everything with status 200. The client passes that on as it
  // is: all 5000 bytes, not the 4900 from offset 100, so a caller resuming a download has to check
  // for 206.
  Route ignoring = Route::Generated(5000, 3);
  ignoring.ranges = false;
  server.Serve("/ignore", ignoring);
  Request req = Get(server.URL("/ignore"));
  req.range_start = 100;
  auto r = client.Do(Bg(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 5000u);
}

TEST(Client, HeadAndCustomMethodsAndHeaders) {
  Server server;
  server.Serve("/big", Route::Generated(1 << 20));
  // Answers with what arrived, joined by bars: method, body, X-Custom and Content-Type. One string
  // comparison then covers the whole request.
  server.Serve("/echo", Route::Handler([](const testserver::Request& r) {
                 testserver::Reply reply;
                 reply.body = r.method + "|" + r.body + "|" + r.Header("X-Custom") + "|" +
                              r.Header("Content-Type");
                 return reply;
               }));
  Client client;
  Request head = Get(server.URL("/big"));
  head.method = "HEAD";
  auto h = client.Do(Bg(), head);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->status, 200);
  // 1 << 20 is 1048576. A HEAD answer announces the length but carries no body, so the client must
  // not wait for those bytes.
  EXPECT_EQ(h->headers.Get("Content-Length"), "1048576");
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(server.BytesSent("/big"), 0u);

  // The body is expected to go out with DELETE and PATCH as well, not just with POST and PUT.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    Request req = Get(server.URL("/echo"));
    req.method = method;
    req.body = "payload";
    req.headers.Add("X-Custom", "yes");
    req.headers.Add("Content-Type", "application/json");
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, method + "|payload|yes|application/json");
  }
}

// A client hands its handles on from request to request: nothing of one request (method, body,
// headers, range, size cap) reaches the next, whether it ended well or was cut short.
TEST(Client, NothingOfARequestReachesTheNext) {
  Server server;
  // Echoes method, body, X-Custom and Range, then 64 padding bytes. The padding makes each echo
  // longer than the 10-byte cap of the "capped" step.
  server.Serve("/echo", Route::Handler([](const testserver::Request& r) {
                 testserver::Reply reply;
                 reply.body = r.method + "|" + r.body + "|" + r.Header("X-Custom") + "|" +
                              r.Header("Range") + "|" + std::string(64, 'x');
                 return reply;
               }));
  // The four bars with nothing between them stand for an empty body, no X-Custom and no Range:
  // anything left over from the step before would show up there.
  const std::string plain = "GET||||" + std::string(64, 'x');
  struct Step {
    std::string name;
    Request request;
    std::string want;  // the echo, or empty when the request fails
  };
  // Builds a request that differs from a plain one in as many ways as a step needs; start -1 means
  // no range and cap 0 no cap.
  auto with = [&](std::string method, std::string body, int64_t start, int64_t cap) {
    Request r = Get(server.URL("/echo"));
    r.method = std::move(method);
    r.body = std::move(body);
    r.headers.Add("X-Custom", "yes");
    r.range_start = start;
    r.max_body = cap;
    return r;
  };
  // Each special request is followed by a plain one, and the order matters: the plain step is what
  // reveals a method, body, header, range or cap that stuck to the handle.
  Step steps[] = {
      {"put", with("PUT", "payload", -1, 0), "PUT|payload|yes||" + std::string(64, 'x')},
      {"plain after put", Get(server.URL("/echo")), plain},
      {"head", with("HEAD", "", -1, 0), ""},
      {"plain after head", Get(server.URL("/echo")), plain},
      {"capped", with("GET", "", 0, 10), ""},
      {"plain after capped", Get(server.URL("/echo")), plain},
  };
  Client client;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = client.Do(Bg(), step.request);
    // HEAD has to be handled before the check for an empty want: its want is empty too, but the
    // request succeeds.
    if (step.request.method == "HEAD") {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->body, "");
      continue;
    }
    if (step.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), kTooLarge)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, step.want);
  }
}

TEST(Client, RefusesHeadersThatCouldSplitTheRequest) {
  Server server;
  server.Serve("/x", Route::Body("x"));
  Client client;
  // In order: a line break in the value, which would start a second header line; a line break in
  // the name; a colon in the name, which would end it early; and an empty name.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "1\r\nX-Injected: 2"}, {"X-B\nX-C", "1"}, {"X:Y", "1"}, {"", "1"}}) {
    Request req = Get(server.URL("/x"));
    req.headers.Add(name, value);
    auto r = client.Do(Bg(), req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kBadRequest)) << r.error().Message();
  }
  Request bad_method = Get(server.URL("/x"));
  // The method is written into the request line, so it is held to the same rule: a space or line
  // break in it must not get through.
  bad_method.method = "GET /other HTTP/1.1\r\n";
  EXPECT_FALSE(client.Do(Bg(), bad_method));
  // All five requests were refused before anything was sent, not answered with an error by the
  // server.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Client, FollowsRedirectsAndReportsTheFinalAddress) {
  Server server;
  // A relative Location with a query, followed below by an absolute one with another status: both
  // forms must resolve.
  server.Serve("/a", Route::Redirect("/b?step=2"));
  server.Serve("/b", Route::Redirect(server.URL("/c"), 301));
  server.Serve("/c", Route::Body("arrived"));
  Client client;
  auto r = client.Do(Bg(), Get(server.URL("/a")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->url, server.URL("/c"));
  // The query of the relative Location must survive being resolved against the address of /a.
  EXPECT_EQ(server.Requests("/b")[0].query, "step=2");

  Request no_follow = Get(server.URL("/a"));
  no_follow.follow_redirects = false;
  auto raw = client.Do(Bg(), no_follow);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 302);
  // With following turned off the 302 itself is the answer, and Location is handed over as the
  // server wrote it, still relative.
  EXPECT_EQ(raw->headers.Get("Location"), "/b?step=2");
}

TEST(Client, RedirectMethodRules) {
  Server server;
  server.Serve("/echo", Route::Handler([](const testserver::Request& r) {
                 testserver::Reply reply;
                 reply.body = r.method + "|" + r.body;
                 return reply;
               }));
  for (int status : {301, 302, 303, 307, 308}) {
    server.Serve("/r" + std::to_string(status), Route::Redirect("/echo", status));
  }
  Client client;
  // want is the echo of the request that reached /echo. After 301, 302 and 303 a POST goes on as
  // GET and drops its body; 307 and 308 oblige the client to repeat the method and body.
  struct Case {
    int status;
    std::string want;
  } cases[] = {{301, "GET|"}, {302, "GET|"}, {303, "GET|"}, {307, "POST|data"}, {308, "POST|data"}};
  for (const Case& c : cases) {
    Request req = Get(server.URL("/r" + std::to_string(c.status)));
    req.method = "POST";
    req.body = "data";
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, c.want) << c.status;
  }
}

TEST(Client, TooManyRedirects) {
  Server server;
  server.Serve("/loop", Route::Redirect("/loop"));
  Options options;
  options.max_redirects = 5;
  Client client(options);
  auto r = client.Do(Bg(), Get(server.URL("/loop")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTooManyRedirects));
  EXPECT_EQ(r.error().Message(), "stopped after 5 redirects");
  // The first request plus 5 followed redirects make 6. The redirect in the sixth answer is the
  // one over the limit, and it is not followed.
  EXPECT_EQ(server.RequestCount("/loop"), 6u);
}

TEST(Client, OnlyHttpAndHttpsForRequestsAndRedirects) {
  Server server;
  server.Serve("/to-file", Route::Redirect("file:///etc/passwd"));
  server.Serve("/to-ftp", Route::Redirect("ftp://127.0.0.1/x"));
  Client client;
  // The first three are refused as given. The last two start with a permitted http request and are
  // refused at the redirect, so the scheme has to be checked again at each hop.
  for (std::string url :
       {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/"),
        std::string("gopher://127.0.0.1/"), server.URL("/to-file"), server.URL("/to-ftp")}) {
    auto r = client.Do(Bg(), Get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), kUnsupportedScheme)) << r.error().Message();
  }
  auto r = client.Do(Bg(), Get(server.URL("/to-ftp")));
  // The message names the scheme of the redirect's target, not that of the request.
  EXPECT_EQ(r.error().Message(), "unsupported protocol scheme \"ftp\"");
  // Text that has no scheme at all is a bad request, a different error from a scheme that isn't
  // supported.
  auto bad = client.Do(Bg(), Get("not an address"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), kBadRequest));
}

TEST(Client, CookieAndAuthorizationStayWithTheirHost) {
  Server server;
  // 127.0.0.1 and localhost are two hosts on the same loopback server.
  std::string other = "http://localhost:" + std::to_string(server.Port());
  server.Serve("/same", Route::Redirect("/end"));
  server.Serve("/away", Route::Redirect(other + "/end"));
  server.Serve("/back", Route::Redirect(server.URL("/end")));
  server.Serve("/end", Route::Body("ok"));
  Client client;
  struct Case {
    std::string start;
    bool keeps;
  } cases[] = {
      {server.URL("/same"), true},
      {server.URL("/away"), false},
      {other + "/back", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    server.ClearLog();
    Request req = Get(c.start);
    req.headers.Add("Cookie", "session=secret");
    req.headers.Add("Authorization", "Bearer token");
    req.headers.Add("X-Other", "kept");
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->body, "ok");
    auto log = server.Requests();
    // Two entries: log[0] is the redirecting route and log[1] is /end.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Header("Cookie"), "session=secret");
    EXPECT_EQ(log[0].Header("Authorization"), "Bearer token");
    EXPECT_EQ(log[1].Has("Cookie"), c.keeps);
    EXPECT_EQ(log[1].Has("Authorization"), c.keeps);
    // Only the credentials are held back; other headers follow the redirect to any host.
    EXPECT_EQ(log[1].Header("X-Other"), "kept");
  }
}

TEST(Client, DecompressesUnlessTheRequestChoosesItsEncoding) {
  Server server;
  std::string text(20000, 'a');
  // Replaces every seventh letter, so the text isn't one long run: index 7 becomes 'h', index 28
  // becomes 'c' (28 % 26 is 2). It still compresses well, which the size comparison below relies
  // on.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  Route route = Route::Body(text, "text/plain");
  route.gzip = true;
  server.Serve("/t", route);
  Client client;

  auto decoded = client.Do(Bg(), Get(server.URL("/t")));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The header stays as the server sent it although the body is already decoded, so callers must
  // not decode again on the strength of it.
  EXPECT_EQ(decoded->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(decoded->body, text);

  Request own = Get(server.URL("/t"));
  // Naming gzip here turns decoding off, even though it is an encoding the client could decode.
  own.headers.Add("Accept-Encoding", "gzip");
  auto raw = client.Do(Bg(), own);
  ASSERT_TRUE(raw);
  // 1f 8b are the two bytes each gzip stream starts with, so this body is still compressed.
  EXPECT_EQ(raw->body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(raw->body.size(), text.size());

  Request identity = Get(server.URL("/t"));
  identity.headers.Add("Accept-Encoding", "identity");
  auto plain = client.Do(Bg(), identity);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, text);

  server.ClearLog();
  Request off = Get(server.URL("/t"));
  off.decompress = false;
  auto untouched = client.Do(Bg(), off);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->body, text);
  // With decompress off the client doesn't ask for any encoding, and the server therefore sends
  // plain text.
  EXPECT_FALSE(server.Requests("/t")[0].Has("Accept-Encoding"));
}

TEST(Client, CapsTheAnswerSize) {
  Server server;
  server.Serve("/big", Route::Generated(5000));
  Route chunked = Route::Generated(300000);
  // Chunked framing announces no length, so the client can't refuse from the headers and has to
  // count bytes as they arrive.
  chunked.framing = Route::Framing::kChunked;
  server.Serve("/chunked", chunked);
  // 8 MiB of zeros packed into a few KiB.
  std::string bomb = Gzip(std::string(8 << 20, '\0'));
  server.Serve("/bomb", [&] {
    Route r = Route::Body(bomb);
    r.headers = {{"Content-Encoding", "gzip"}};
    return r;
  }());

  Options options;
  // Applies to the requests below that leave max_body at 0; a request's own value takes
  // precedence.
  options.max_body = 100000;
  Client client(options);
  Request req = Get(server.URL("/big"));
  req.max_body = 1000;
  auto r = client.Do(Bg(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTooLarge));
  EXPECT_EQ(r.error().Message(), "answer larger than 1000 bytes");
  // The cap is inclusive: a body of exactly 5000 bytes passes a cap of 5000.
  req.max_body = 5000;
  EXPECT_TRUE(client.Do(Bg(), req));

  for (std::string path : {"/chunked", "/bomb"}) {
    auto over = client.Do(Bg(), Get(server.URL(path)));
    ASSERT_FALSE(over) << path;
    EXPECT_TRUE(base::Is(over.error(), kTooLarge)) << over.error().Message();
  }
  // Stream has no cap unless asked.
  uint64_t seen = 0;
  auto streamed = client.Stream(
      Bg(), Get(server.URL("/chunked")), [](const Response&) { return true; },
      [&](std::string_view d) {
        seen += d.size();
        return true;
      });
  ASSERT_TRUE(streamed);
  // Three times the client's max_body, which holds for Do and not for Stream.
  EXPECT_EQ(seen, 300000u);
}

TEST(Client, HeaderTimeout) {
  Server server;
  Route slow = Route::Body("late");
  // Much longer than the 1s limit, and longer than the 6s bound checked below, so a client that
  // simply waited for the answer would fail the test.
  slow.header_delay = 8s;
  server.Serve("/slow", slow);
  Options options;
  options.header_timeout = 1s;
  Client client(options);
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Bg(), Get(server.URL("/slow")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTimeout));
  EXPECT_EQ(r.error().Message(), "no answer within 1s");
  // 100ms of slack for timer rounding; the upper bound is loose so that a busy machine doesn't
  // fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);

  // The limit ends at the headers: a body that takes twice as long is not cut.
  Route slow_body = Route::Generated(40000);
  // 40000 bytes at 20000 a second take about 2s, twice the header limit.
  slow_body.throttle = 20000;
  server.Serve("/slow-body", slow_body);
  auto body = client.Do(Bg(), Get(server.URL("/slow-body")));
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(body->body.size(), 40000u);
}

TEST(Client, WholeRequestTimeout) {
  Server server;
  Route route = Route::Generated(1 << 20);
  // About 10 seconds for the whole megabyte, so 300ms runs out in the middle of the body, after
  // the headers have arrived. The limit must cover the body too.
  route.throttle = 100000;
  server.Serve("/slow", route);
  Client client;
  Request req = Get(server.URL("/slow"));
  req.timeout = 300ms;
  auto r = client.Do(Bg(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kTimeout)) << r.error().Message();
}

TEST(Client, StreamHandsOverHeadThenBody) {
  Server server;
  const uint64_t size = 3 << 20;
  Route route = Route::Generated(size, 9);
  route.headers = {{"Content-Disposition", "attachment; filename=\"x.bin\""}};
  server.Serve("/x.bin", route);
  Client client;
  std::vector<std::string> events;
  auto hasher = base::Hasher::New("sha256");
  ASSERT_TRUE(hasher);
  uint64_t bytes = 0;
  auto r = client.Stream(
      Bg(), Get(server.URL("/x.bin")),
      [&](const Response& head) {
        // Both callbacks write to one list, so its order shows which ran first.
        events.push_back("head " + std::to_string(head.status) + " " +
                         head.headers.Get("content-disposition") + " " + head.url);
        EXPECT_EQ(bytes, 0u);
        return true;
      },
      [&](std::string_view data) {
        // Only the first piece is recorded, as the number of pieces varies from run to run. The
        // list therefore has exactly two entries however the body is split.
        if (bytes == 0) events.push_back("data");
        bytes += data.size();
        hasher->Update(data);
        return true;
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "head 200 attachment; filename=\"x.bin\" " + server.URL("/x.bin"));
  EXPECT_EQ(bytes, size);
  // The body is hashed as it arrives, and the digest matches only if no piece was lost, repeated
  // or handed over out of order.
  EXPECT_EQ(base::HexEncode(hasher->Finish()), testserver::PatternSHA256Hex(9, size));
}

TEST(Client, StreamStopsWhenACallbackSaysSo) {
  Server server;
  server.Serve("/x", Route::Generated(4 << 20));
  Client client;
  int data_calls = 0;
  auto stopped_at_head = client.Stream(
      Bg(), Get(server.URL("/x")), [](const Response&) { return false; },
      [&](std::string_view) {
        ++data_calls;
        return true;
      });
  // Stopping from a callback is not a failure: the caller gets the head as usual, and no body
  // piece is delivered.
  ASSERT_TRUE(stopped_at_head) << stopped_at_head.error().Message();
  EXPECT_EQ(stopped_at_head->status, 200);
  EXPECT_EQ(data_calls, 0);

  uint64_t got = 0;
  auto stopped_in_body = client.Stream(
      Bg(), Get(server.URL("/x")), [](const Response&) { return true; },
      [&](std::string_view d) {
        got += d.size();
        // False as soon as 100000 bytes are reached. The last piece may go past that mark, hence
        // the checks for at least 100000 and for less than the full 4 MiB.
        return got < 100000;
      });
  ASSERT_TRUE(stopped_in_body);
  EXPECT_GE(got, 100000u);
  EXPECT_LT(got, 4u << 20);
}

TEST(Client, CancelEndsAStalledStreamWithinASecond) {
  Server server;
  Route route = Route::Generated(10 << 20);
  // The two routes hang in different phases: this one in the middle of the body, the other before
  // any header. Cancelling has to wake the client from both.
  route.stall_after = 200000;
  server.Serve("/stall", route);
  Route silent = Route::Body("x");
  silent.header_delay = 30s;
  server.Serve("/silent", silent);
  Client client;
  for (std::string path : {"/stall", "/silent"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = base::WithCancel(Bg());
    // Written by the callback on the other thread and read here while the stream is running, so it
    // must be atomic.
    std::atomic<uint64_t> got{0};
    testutil::Changes arrived;
    // The init capture gives the task its own context. result is declared after got and arrived on
    // purpose worth keeping: its destructor waits for the task, so the variables the callback
    // refers to are still alive if the test returns early.
    auto result = std::async(std::launch::async, [&, ctx = ctx] {
      return client.Stream(
          ctx, Get(server.URL(path)), [](const Response&) { return true; },
          [&](std::string_view d) {
            got += d.size();
            arrived.Tell();
            return true;
          });
    });
    if (path == "/stall") {
      // Waits until all the bytes before the stall are in, so that the cancel hits a transfer that
      // is really idle and not one that would notice on its next piece.
      EXPECT_TRUE(arrived.Until([&] { return got >= 200000; }));
      EXPECT_EQ(got.load(), 200000u);
    } else {
      // No callback runs on this path, so the server's own record shows when the request is under
      // way.
      ASSERT_TRUE(server.WaitForRequests(path, 1, 10s));
    }
    auto cancelled_at = std::chrono::steady_clock::now();
    cancel();
    // Bounds the wait, so a client that ignores the cancel is reported before get would block. The
    // one-second promise is checked separately below.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
  }
  base::Context done;
  {
    auto [ctx, cancel] = base::WithCancel(Bg());
    cancel();
    // Keeps the cancelled context usable after the block that made it.
    done = ctx;
  }
  server.ClearLog();
  auto r = client.Do(done, Get(server.URL("/stall")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  // A context that is cancelled beforehand stops the request before it is sent.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Client, ConnectionClosedEarlyAndRefused) {
  Server server;
  Route route = Route::Generated(100000);
  // The server promises 100000 bytes and closes the connection after 5000.
  route.close_after = 5000;
  server.Serve("/short", route);
  Client client;
  uint64_t got = 0;
  auto r = client.Stream(
      Bg(), Get(server.URL("/short")), [](const Response&) { return true; },
      [&](std::string_view d) {
        got += d.size();
        return true;
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kClosedEarly)) << r.error().Message();
  // What arrived before the break is still handed over, so a caller can have part of a body and an
  // error at once.
  EXPECT_EQ(got, 5000u);

  // Starting a server and destroying it yields an address whose port was just free, so nothing
  // should be listening there.
  auto closed = std::make_unique<Server>();
  std::string url = closed->URL("/x");
  closed.reset();
  auto refused = client.Do(Bg(), Get(url));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kUnreachable)) << refused.error().Message();
}

// A client hands its transfer handles on from request to request: one that ended early (stopped
// by a callback, over its cap, cancelled in a stalled body, timed out waiting for headers) leaves
// nothing behind for the next request, which gets its own whole answer.
TEST(Client, ARequestAfterOneThatEndedEarlyGetsItsOwnAnswer) {
  Server server;
  const uint64_t size = 300000;
  server.Serve("/whole", Route::Generated(size, 3));
  server.Serve("/big", Route::Generated(4 << 20));
  Route stall = Route::Generated(1 << 20);
  stall.stall_after = 100000;
  server.Serve("/stall", stall);
  Route silent = Route::Body("late");
  silent.header_delay = 30s;
  server.Serve("/silent", silent);
  Options options;
  // Applies to all requests of this client, but only /silent, with its 30s delay, runs into it.
  // The stall in /stall comes after the headers, so that case ends by its cancel and not by this
  // limit.
  options.header_timeout = 2s;
  Client client(options);

  // Streams path and gives up once stop_at bytes have come; 0 reads to the end. The count is local
  // to each call, so runs don't affect one another.
  auto stream = [&](const base::Context& ctx, const std::string& path, uint64_t stop_at) {
    uint64_t got = 0;
    return client.Stream(
        ctx, Get(server.URL(path)), [](const Response&) { return true; },
        [&](std::string_view d) {
          got += d.size();
          return stop_at == 0 || got < stop_at;
        });
  };
  struct Case {
    std::string name;
    // Returns void because the ASSERT macros need that. A failed one leaves only this function,
    // and the loop below goes on.
    std::function<void()> end_early;
  };
  std::vector<Case> cases = {
      {"stopped by its callback", [&] { EXPECT_TRUE(stream(Bg(), "/big", 100000)); }},
      {"over its cap",
       [&] {
         Request req = Get(server.URL("/big"));
         req.max_body = 1000;
         auto r = client.Do(Bg(), req);
         ASSERT_FALSE(r);
         EXPECT_TRUE(base::Is(r.error(), kTooLarge)) << r.error().Message();
       }},
      {"cancelled in a stalled body",
       [&] {
         auto [ctx, cancel] = base::WithCancel(Bg());
         auto r =
             std::async(std::launch::async, [&, ctx = ctx] { return stream(ctx, "/stall", 0); });
         // Cancelling before the request has reached the server would test a different case.
         ASSERT_TRUE(server.WaitForRequests("/stall", 1, 10s));
         cancel();
         ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
         auto got = r.get();
         ASSERT_FALSE(got);
         EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
       }},
      {"no headers in time",
       [&] {
         auto r = client.Do(Bg(), Get(server.URL("/silent")));
         ASSERT_FALSE(r);
         EXPECT_TRUE(base::Is(r.error(), kTimeout)) << r.error().Message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearLog();
    c.end_early();
    // Each answer must be complete and right to the byte: a leftover cap, an old body's tail or a
    // cancelled state would change the status, the length or the pattern. Repeating it also covers
    // the handles that come back from these good requests.
    for (int i = 0; i < 3; ++i) {
      auto r = client.Do(Bg(), Get(server.URL("/whole")));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, testserver::PatternBytes(3, 0, size));
    }
  }
}

TEST(Client, ReusesConnections) {
  Server server;
  server.Serve("/a", Route::Body("a"));
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Bg(), Get(server.URL("/a"))));
  auto log = server.Requests("/a");
  ASSERT_EQ(log.size(), 3u);
  // The first and third request came over the same connection, and the count below shows that no
  // other was opened.
  EXPECT_EQ(log[0].connection, log[2].connection);
  EXPECT_EQ(server.Connections(), 1u);
}

TEST(Client, ManyTasksShareOneClient) {
  Server server;
  const uint64_t size = 1 << 20;
  server.Serve("/f", Route::Generated(size, 5));
  Client client;
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the tasks run. The
    // lambda's return type is deduced, so each return has to give a std::string, which is why
    // "bad" is wrapped in one. An empty result means success.
    results.push_back(std::async(std::launch::async, [&, t] {
      std::string out;
      for (int i = 0; i < 4; ++i) {
        Request req = Get(server.URL("/f"));
        // Each task asks for a different start, so an answer that ended up with the wrong task
        // doesn't match: task 3 expects the bytes from 3000 to the end.
        req.range_start = static_cast<int64_t>(t) * 1000;
        auto r = client.Do(Bg(), req);
        if (!r) return r.error().Message();
        if (r->body != testserver::PatternBytes(5, t * 1000, size - t * 1000))
          return std::string("bad");
      }
      return out;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), "");
  EXPECT_LE(server.PeakConcurrent("/f"), 8);
  // 32 requests in all, so this is one connection per request at worst. How many are reused
  // depends on timing; the test for reuse checks that separately.
  EXPECT_LE(server.Connections(), 8u * 4u);
}

TEST(Client, HttpsWithTheServersCertificate) {
  testserver::Options tls;
  tls.tls = true;
  Server server(tls);
  server.Serve("/s", Route::Generated(200000, 4));
  server.Serve("/to-http", Route::Redirect("http://127.0.0.1:1/x"));
  ASSERT_TRUE(server.URL("/s").starts_with("https://127.0.0.1:"));

  // Trusts only the system's authorities, which don't include the test server's certificate. The
  // handshake fails, so the request itself is never sent, as the count of 0 shows.
  Client untrusting;
  auto refused = untrusting.Do(Bg(), Get(server.URL("/s")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(server.RequestCount("/s"), 0u);

  Options options;
  options.ca_file = server.CertificateFile();
  Client client(options);
  // The certificate has to be valid for both names, the address and localhost.
  for (std::string url :
       {server.URL("/s"), "https://localhost:" + std::to_string(server.Port()) + "/s"}) {
    Request req = Get(url);
    req.range_start = 100;
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 206);
    // The range leaves out the first 100 of 200000 bytes, so 199900 remain.
    EXPECT_EQ(r->body, testserver::PatternBytes(4, 100, 200000 - 100));
  }
}

TEST(Client, LogsAddressesWithoutQueries) {
  Server server;
  // This value contains the word SECRET as well, so the single substring check below covers both
  // the request's query and the redirect's.
  server.Serve("/r", Route::Redirect("/end?sig=ALSOSECRET"));
  server.Serve("/end", Route::Body("ok"));
  // Declared before the client, and so destroyed after it, because the logger writes here through
  // a reference.
  std::vector<std::string> lines;
  Options options;
  options.logger = base::Logger::ToFunction(
      [&](const base::Record& record) { lines.push_back(base::FormatRecord(record)); });
  Client client(options);
  auto r = client.Do(Bg(), Get(server.URL("/r?token=SECRET")));
  ASSERT_TRUE(r);
  ASSERT_FALSE(lines.empty());
  bool named = false;
  // Leaving addresses out altogether would also hide the queries, so at least one line must name
  // the final address.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("SECRET")));
    named = named || line.find(server.URL("/end")) != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// Which addresses are this computer's own, as the refusal of a device's links judges them: loopback
// and unspecified in every notation, never a private network's or a public one.
TEST(OwnAddress, Table) {
  struct Case {
    const char* ip;
    bool own;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.255.255.255", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::127.0.0.1", true},
      {"::ffff:7f00:2", true},
      {"0:0:0:0:0:0:0:1", true},
      {"192.168.1.20", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"169.254.1.1", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"1.0.0.0", false},
      {"::2", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::ffff:192.168.1.2", false},
      {"2001:db8::1", false},
      {"localhost", false},
      {"127.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnAddress(c.ip), c.own) << c.ip;

  // The exception needs both parts to match: another port on the allowed address is refused, and
  // so is the allowed port on another loopback address. IPv6 is written in brackets in the allowed
  // text but without them in ip. An address that isn't own passes even when nothing is allowed.
  EXPECT_TRUE(RefusedOwn("127.0.0.1", 80, ""));
  EXPECT_TRUE(RefusedOwn("127.0.0.1", 81, "127.0.0.1:80"));
  EXPECT_TRUE(RefusedOwn("127.0.0.2", 80, "127.0.0.1:80"));
  EXPECT_FALSE(RefusedOwn("127.0.0.1", 80, "127.0.0.1:80"));
  EXPECT_FALSE(RefusedOwn("::1", 80, "[::1]:80"));
  EXPECT_FALSE(RefusedOwn("192.168.1.20", 80, ""));
}

// The system's resolver reads every spelling of a loopback host the way a fetch would.
TEST(OwnAddress, LookupHostReadsEverySpelling) {
  for (const char* host : {"127.1", "127.0.1", "2130706433", "0x7f000001", "017700000001",
                           "0.0.0.0", "[::]", "::1", "localhost"}) {
    auto ips = LookupHost(host);
    ASSERT_FALSE(ips.empty()) << host;
    // A name can have several addresses, localhost often both an IPv4 and an IPv6 one, and each of
    // them must count as own.
    for (const auto& ip : ips) EXPECT_TRUE(IsOwnAddress(ip)) << host << " gave " << ip;
  }
  EXPECT_EQ(LookupHost("192.168.1.20"), std::vector<std::string>{"192.168.1.20"});
  EXPECT_TRUE(LookupHost("").empty());
}

// A request that refuses this computer never reaches a server on it, whatever spelling or
// redirect leads there, and not over a connection kept from an earlier request either; the one
// allowed address and port stays reachable.
TEST(Client, RefusingOwnAddressesReachesNoServerOnThisComputer) {
  Server victim;
  victim.Serve("/secret", Route::Body("secret"));
  Server allowed;
  const std::string port = std::to_string(victim.Port());
  const std::string spellings[] = {
      "127.0.0.1",  "0.0.0.0",      "127.1", "127.0.1", "2130706433",
      "0x7f000001", "017700000001", "[::]",  "[::1]",   "[::ffff:127.0.0.1]",
      "localhost"};
  Client client;
  // Sends url with the refusal on and only the allowed server exempt, and turns the outcome into
  // text: "refused" for kOwnAddress, "answered" with the status, or the message of any other
  // error. A failed comparison then shows what happened instead.
  auto refused = [&](const std::string& url) {
    Request r = Get(url);
    r.refuse_own = true;
    r.own_allowed = "127.0.0.1:" + std::to_string(allowed.Port());
    auto got = client.Do(Bg(), r);
    if (got) return "answered " + std::to_string(got->status);
    return base::Is(got.error(), kOwnAddress) ? std::string("refused") : got.error().Message();
  };
  for (size_t i = 0; i < std::size(spellings); i++) {
    const std::string& host = spellings[i];
    std::string direct = "http://" + host + ":" + port + "/secret";
    EXPECT_EQ(refused(direct), "refused") << direct;
    // Led there by a redirect of the allowed server.
    std::string hop = "/hop" + std::to_string(i);
    allowed.Serve(hop, Route::Redirect(direct));
    // The first hop is permitted, so this passes only if the check is made again for the
    // redirect's target.
    EXPECT_EQ(refused(allowed.URL(hop)), "refused") << direct;
  }
  // Not even a connection was opened, so the refusal comes before connecting and not just before
  // sending.
  EXPECT_EQ(victim.Connections(), 0u);
  EXPECT_EQ(victim.RequestCount("/secret"), 0u);
  // The error's text is the one a device reads.
  Request r = Get(victim.URL("/secret"));
  // own_allowed stays empty here, so no address of this computer is exempt.
  r.refuse_own = true;
  EXPECT_EQ(client.Do(Bg(), r).error().Message(), kOwnAddressText);

  // A connection to the server kept from a request that may reach it isn't used either.
  auto open = client.Do(Bg(), Get(victim.URL("/secret")));
  // This request doesn't refuse, so it reaches the server and leaves an idle connection that the
  // next one could pick up.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->body, "secret");
  EXPECT_EQ(refused(victim.URL("/secret")), "refused");
  // The one request counted is the permitted one above.
  EXPECT_EQ(victim.RequestCount("/secret"), 1u);

  // The allowed server answers, and so does a request that doesn't refuse.
  allowed.Serve("/file", Route::Body("fine"));
  EXPECT_EQ(refused(allowed.URL("/file")), "answered 200");
  EXPECT_EQ(client.Do(Bg(), Get(victim.URL("/secret")))->status, 200);
}

}  // namespace
}  // namespace zorv::net
