/*
 * Drives a live Server over loopback TCP and checks what comes back on the wire. A test registers
 * a Route for a path, sends a request through RawClient or Get, and lets Parse split the raw bytes
 * into an Answer. Routes are set up before the first request to their path. Tests of stalls and
 * concurrency keep a RawClient open and read the server's own counters and request log, while the
 * simpler ones use one connection per request. Elapsed times are checked only against lower
 * bounds, so a slow machine doesn't fail them.
 */
#include "testserver/testserver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace zorv::testserver {
namespace {

using namespace std::chrono_literals;

// A bare client: raw request bytes in, raw answer bytes out, so the tests see exactly what the
// server wrote.
class RawClient {
 public:
  // A failed connect is recorded with ADD_FAILURE because the fatal ASSERT macros need a function
  // that can return, which a constructor isn't. The object then lives on with an unconnected
  // socket, and the test goes on.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    // Bounds each recv, so a server that goes silent fails the test rather than hanging it.
    SetTimeout(10s);
  }
  ~RawClient() { ::close(fd_); }

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{};
    // Splits the time into whole seconds and the rest in microseconds: 300ms gives 0 and 300000,
    // 10s gives 10 and 0. A time of zero would switch the timeout off, so pass at least 1ms.
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void Write(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // ends the test program. The fatal assertion leaves only Write, so the calling test continues
    // after a failure.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // Reads until the peer closes (true) or the receive timeout passes (false).
  bool ReadToEnd(std::string* out) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // Any other receive error also ends here. What arrived before stays in out, which is
      // appended to and never cleared, so a later call can carry on with the same string.
      if (n < 0) return false;
      out->append(buf, static_cast<size_t>(n));
    }
  }

  // Reads one answer with a Content-Length body.
  std::string ReadAnswer() {
    std::string data;
    char buf[65536];
    for (;;) {
      size_t end = data.find("\r\n\r\n");
      // Until the blank line is in, the headers may be cut anywhere, so the length is looked for
      // only after it.
      if (end != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        // The comparison with end covers two cases: a match inside the body is ignored, and npos,
        // being the largest value, also gives length 0.
        size_t length = at < end ? std::stoul(data.substr(at + 16)) : 0;
        // Needs the headers, the 4 bytes of the blank line and the body. Bytes after that are
        // dropped with data, so send the next request only after this answer has been read.
        if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A close or a timeout hands back the incomplete answer; if even the headers are unfinished,
      // Parse makes status 0 of it.
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// An answer taken apart by Parse. Status 0 means that the headers never came to their end; closed
// is filled in by Get alone and stays false after a bare Parse.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  bool closed = false;
};

Answer Parse(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9.
  a.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // The last header's line break is the first half of the blank line, at end itself. After that
  // header pos is end + 2 and the loop stops; an answer without headers starts there and skips the
  // loop.
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(": ");
    // A header sent twice keeps its last value.
    a.headers[line.substr(0, colon)] = line.substr(colon + 2);
    pos = eol + 2;
  }
  // The body is kept as it was framed: a chunked one still holds its size lines.
  a.body = raw.substr(end + 4);
  return a;
}

// One request with Connection: close, read to the end.
Answer Get(const Server& server, std::string_view path, std::string extra_headers = "",
           std::string method = "GET") {
  RawClient client(server.Port());
  // Connection: close makes the end of the answer visible to ReadToEnd, which would otherwise wait
  // out the timeout. Each line in extra_headers must bring its own line break.
  client.Write(method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               extra_headers + "Connection: close\r\n\r\n");
  std::string raw;
  bool closed = client.ReadToEnd(&raw);
  Answer a = Parse(raw);
  a.closed = closed;
  return a;
}

TEST(Server, RangesAnsweredWith206AndContentRange) {
  Server server;
  server.Serve("/a.bin", Route::Body("0123456789"));
  // The ranges cover, in order: none, both ends given, an open end, the last three bytes, an end
  // past the body (cut to 9), a start just past the last byte (416), and two ranges at once, which
  // get the whole body with 200.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"", 200, "", "0123456789"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 200, "", "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Answer a = Get(server, "/a.bin", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers["Content-Length"], std::to_string(c.body.size()));
    // Looked up with count, since operator[] would give "" for a missing header and for an empty
    // one alike.
    if (c.content_range.empty()) {
      EXPECT_EQ(a.headers.count("Content-Range"), 0u);
    } else {
      EXPECT_EQ(a.headers["Content-Range"], c.content_range);
    }
  }
}

TEST(Server, IgnoredRangesAnswer200WithEverything) {
  Server server;
  Route route = Route::Body("abcdef");
  route.ranges = false;
  server.Serve("/x", route);
  Answer a = Get(server, "/x", "Range: bytes=2-3\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "abcdef");
  EXPECT_EQ(a.headers.count("Accept-Ranges"), 0u);
}

TEST(Server, GeneratedBytesFollowThePattern) {
  Server server;
  // 196731 bytes, so the body is no whole multiple of 64 KiB and its end falls inside a block.
  const uint64_t size = 3 * 65536 + 123;
  server.Serve("/gen", Route::Generated(size, 7));
  Answer whole = Get(server, "/gen");
  // Fatal, because substr below throws when the body is shorter than its start.
  ASSERT_EQ(whole.body.size(), size);
  EXPECT_EQ(whole.body, PatternBytes(7, 0, size));
  Answer part = Get(server, "/gen", "Range: bytes=70001-140000\r\n");
  EXPECT_EQ(part.status, 206);
  // Both ends of a range are included: 140000 - 70001 + 1 = 70000 bytes.
  EXPECT_EQ(part.body, whole.body.substr(70001, 70000));
  // The pattern has to differ by seed and by offset, or bytes from the wrong route or position
  // would pass the comparisons above.
  EXPECT_NE(PatternBytes(7, 0, 64), PatternBytes(8, 0, 64));
  EXPECT_NE(PatternBytes(7, 0, 64), PatternBytes(7, 64, 64));

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(whole.body.data()), whole.body.size(), digest);
  std::string hex;
  // Two digits for each byte, the high half first: 0xaf becomes "af".
  for (unsigned char c : digest)
    hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(PatternSHA256Hex(7, size), hex);
}

TEST(Server, HeadGivesHeadersOnly) {
  Server server;
  server.Serve("/f", Route::Generated(5000));
  Route no_head = Route::Body("x");
  no_head.allow_head = false;
  server.Serve("/nohead", no_head);
  Answer a = Get(server, "/f", "", "HEAD");
  EXPECT_EQ(a.status, 200);
  // The length is that of the body a GET would bring, though none follows.
  EXPECT_EQ(a.headers["Content-Length"], "5000");
  EXPECT_EQ(a.headers["Accept-Ranges"], "bytes");
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(Get(server, "/nohead", "", "HEAD").status, 405);
}

TEST(Server, ChosenStatusAndHeaders) {
  Server server;
  Route route = Route::Body("gone away", "text/plain");
  route.status = 410;
  route.headers = {{"ETag", "\"abc\""},
                   {"Content-Disposition", "attachment; filename=\"a b.txt\""}};
  server.Serve("/gone", route);
  // The Range header is sent to show that a route with an error status still answers with its own
  // status and its whole body.
  Answer a = Get(server, "/gone", "Range: bytes=0-1\r\n");
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "gone away");
  EXPECT_EQ(a.headers["ETag"], "\"abc\"");
  EXPECT_EQ(a.headers["Content-Disposition"], "attachment; filename=\"a b.txt\"");
  EXPECT_EQ(a.headers["Content-Type"], "text/plain");
  EXPECT_EQ(Get(server, "/missing").status, 404);
}

TEST(Server, RedirectAndHandler) {
  Server server;
  server.Serve("/old", Route::Redirect("/new", 301));
  server.Serve("/new", Route::Handler([](const Request& r) {
                 Reply reply;
                 reply.status = 201;
                 reply.body = r.method + " " + r.query + " " + r.body;
                 // The client sends X-Token and the handler asks for x-token, so the lookup has to
                 // ignore case.
                 reply.headers = {{"X-Seen", r.Header("x-token")}};
                 return reply;
               }));
  // Get doesn't follow redirects, so the 301 itself is seen.
  Answer a = Get(server, "/old");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers["Location"], "/new");
  RawClient client(server.Port());
  client.Write(
      "POST /new?q=1 HTTP/1.1\r\nHost: h\r\nX-Token: t0k\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nbody");
  std::string raw;
  client.ReadToEnd(&raw);
  Answer b = Parse(raw);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(b.body, "POST q=1 body");
  EXPECT_EQ(b.headers["X-Seen"], "t0k");
}

TEST(Server, CloseAfterNBytes) {
  Server server;
  Route route = Route::Generated(100000);
  route.close_after = 1000;
  // Only the first answer is cut short; the second request to the same route gets the whole body.
  route.faults = 1;
  server.Serve("/c", route);
  Answer first = Get(server, "/c");
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.headers["Content-Length"], "100000");
  // Routes made without a seed are compared with the pattern of seed 1.
  EXPECT_EQ(first.body, PatternBytes(1, 0, 1000));
  Answer second = Get(server, "/c");
  EXPECT_EQ(second.body.size(), 100000u);
}

TEST(Server, StallHoldsTheConnectionUntilReleased) {
  Server server;
  Route route = Route::Generated(100000);
  route.stall_after = 5000;
  server.Serve("/s", route);
  RawClient client(server.Port());
  // No Connection: close here, so the close seen at the end comes from the released stall and not
  // from the request.
  client.Write("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waits up to about 10 seconds for the 5000 bytes to be sent. Only then is the short timeout
  // set, so that it measures the silence and not a slow start.
  for (int i = 0; i < 2000 && server.BytesSent("/s") < 5000; ++i) std::this_thread::sleep_for(5ms);
  client.SetTimeout(300ms);
  std::string raw;
  EXPECT_FALSE(client.ReadToEnd(&raw));  // nothing more arrives and the connection stays open
  Answer a = Parse(raw);
  EXPECT_EQ(a.body, PatternBytes(1, 0, 5000));
  EXPECT_EQ(server.Active("/s"), 1);
  server.ReleaseStalls();
  client.SetTimeout(10s);
  // Reads on into the same string. The body still has 5000 bytes, so a released stall closes the
  // connection without sending the rest.
  EXPECT_TRUE(client.ReadToEnd(&raw));
  EXPECT_EQ(Parse(raw).body.size(), 5000u);
}

TEST(Server, TimedStallGoesOn) {
  Server server;
  Route route = Route::Generated(20000);
  route.stall_after = 100;
  route.stall_for = 200ms;
  server.Serve("/s", route);
  auto start = std::chrono::steady_clock::now();
  Answer a = Get(server, "/s");
  // A little under the 200ms of the stall, to leave room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(a.body, PatternBytes(1, 0, 20000));
}

TEST(Server, ThrottleSlowsTheBody) {
  Server server;
  Route route = Route::Generated(60000);
  route.throttle = 200000;  // 0.3 s for the body
  server.Serve("/t", route);
  auto start = std::chrono::steady_clock::now();
  Answer a = Get(server, "/t");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(a.body, PatternBytes(1, 0, 60000));
  EXPECT_EQ(server.BytesSent("/t"), 60000u);
}

TEST(Server, LogsRequestsAndPeakConcurrency) {
  Server server;
  Route route = Route::Generated(10000);
  // Holds each answer open after 10 bytes, so that the three requests overlap for certain.
  route.stall_after = 10;
  server.Serve("/p", route);
  // Keeps the clients alive past the loop; a client that went out of scope would close its
  // connection and lower the concurrency.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    clients.back()->Write("GET /p?n=" + std::to_string(i) +
                          " HTTP/1.1\r\nHost: h\r\nRange: bytes=" + std::to_string(i * 100) +
                          "-\r\nCookie: a=1\r\n\r\n");
  }
  ASSERT_TRUE(server.WaitForRequests("/p", 3, 10s));
  // A logged request needn't be an answer in progress yet, so the test also waits for Active to
  // reach 3 before it looks at the peak.
  for (int i = 0; i < 1000 && server.Active("/p") < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.PeakConcurrent("/p"), 3);
  server.ReleaseStalls();
  std::vector<Request> log = server.Requests("/p");
  ASSERT_EQ(log.size(), 3u);
  // A set, because the three connections may be logged in any order.
  std::set<std::string> ranges;
  for (const Request& r : log) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("cookie"), "a=1");
    EXPECT_TRUE(r.query.starts_with("n="));
    ranges.insert(r.Header("RANGE"));
  }
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-", "bytes=100-", "bytes=200-"}));
  EXPECT_EQ(server.Connections(), 3u);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  Server server;
  server.Serve("/k", Route::Body("hello"));
  RawClient client(server.Port());
  client.Write("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
  // ReadAnswer stops at the announced length; ReadToEnd would wait for a close that doesn't come
  // on a kept connection.
  EXPECT_EQ(Parse(client.ReadAnswer()).body, "hello");
  client.Write("GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Parse(client.ReadAnswer()).body, "hello");
  std::vector<Request> log = server.Requests("/k");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
}

TEST(Server, ServesAFolder) {
  Server server;
  auto dir =
      std::filesystem::temp_directory_path() / ("zorv-testserver-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "index.m3u8") << "#EXTM3U\n";
  // Lies beside the served folder, one level up, where the ".." requests below would find it.
  std::ofstream(dir / "secret.txt") << "no";
  Route options;
  options.headers = {{"Cache-Control", "no-store"}};
  server.ServeDir("/hls/", (dir / "sub").string(), options);
  Answer a = Get(server, "/hls/index.m3u8");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "#EXTM3U\n");
  EXPECT_EQ(a.headers["Content-Type"], "application/vnd.apple.mpegurl");
  EXPECT_EQ(a.headers["Cache-Control"], "no-store");
  // RawClient sends the path as written, so the dots reach the server unresolved, first plain and
  // then percent-encoded.
  EXPECT_EQ(Get(server, "/hls/../secret.txt").status, 404);
  EXPECT_EQ(Get(server, "/hls/%2e%2e/secret.txt").status, 404);
  EXPECT_EQ(Get(server, "/hls/none.ts").status, 404);
  std::filesystem::remove_all(dir);
}

TEST(Server, ChunkedAndCloseDelimitedBodies) {
  Server server;
  Route chunked = Route::Generated(70000);
  chunked.framing = Route::Framing::kChunked;
  server.Serve("/chunked", chunked);
  Route close = Route::Body("until the end");
  close.framing = Route::Framing::kClose;
  server.Serve("/close", close);

  Answer a = Get(server, "/chunked");
  EXPECT_EQ(a.headers["Transfer-Encoding"], "chunked");
  EXPECT_EQ(a.headers.count("Content-Length"), 0u);
  std::string decoded;
  // Each chunk is a hexadecimal size, a line break, the data and another line break. For
  // "5\r\nhello\r\n" eol is 1, the data starts at 3 and the next chunk at 1 + 2 + 5 + 2 = 10. Size
  // 0 ends the body.
  for (size_t pos = 0;;) {
    size_t eol = a.body.find("\r\n", pos);
    size_t n = std::stoul(a.body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    decoded += a.body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  EXPECT_EQ(decoded, PatternBytes(1, 0, 70000));

  RawClient client(server.Port());
  // The request doesn't ask for a close; the server has to close by itself, as nothing else marks
  // the end of this body.
  client.Write("GET /close HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(client.ReadToEnd(&raw));
  Answer b = Parse(raw);
  EXPECT_EQ(b.body, "until the end");
  EXPECT_EQ(b.headers.count("Content-Length"), 0u);
}

TEST(Server, GzipWhenAccepted) {
  Server server;
  Route route = Route::Body(std::string(5000, 'z'), "text/plain");
  route.gzip = true;
  server.Serve("/z", route);
  Answer plain = Get(server, "/z");
  EXPECT_EQ(plain.body, std::string(5000, 'z'));
  Answer packed = Get(server, "/z", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(packed.headers["Content-Encoding"], "gzip");
  ASSERT_LT(packed.body.size(), 1000u);
  // Twice the expected size, so that output that is too long shows up in the comparison.
  std::string out(10000, '\0');
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(packed.body.data());
  zs.avail_in = static_cast<uInt>(packed.body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in a single call works because all input and enough room for the output are there;
  // Z_STREAM_END also means that the gzip checksum matched.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, std::string(5000, 'z'));
}

TEST(Server, HeaderDelayOnlyForFaultyAnswers) {
  Server server;
  Route route = Route::Body("ok");
  route.header_delay = 300ms;
  route.faults = 1;
  server.Serve("/d", route);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(server, "/d").body, "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(Get(server, "/d").body, "ok");
}

TEST(Server, StopEndsStalledConnections) {
  auto server = std::make_unique<Server>();
  Route route = Route::Generated(1 << 20);
  // Stalls before the first byte of the body.
  route.stall_after = 0;
  server->Serve("/s", route);
  RawClient client(server->Port());
  client.Write("GET /s HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(server->WaitForRequests("/s", 1, 10s));
  // Stop runs on a thread of its own so that its time can be checked. The future joins that thread
  // when it goes out of scope, before server, which was declared earlier, is destroyed.
  auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  std::string raw;
  // True only for an orderly close; a reset connection would give false.
  EXPECT_TRUE(client.ReadToEnd(&raw));
}

}  // namespace
}  // namespace zorv::testserver
