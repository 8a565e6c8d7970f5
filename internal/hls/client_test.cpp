/*
 * Runs the client against a local test server and checks both its results and the requests the
 * server logged. Small cases set up one route per server behaviour, such as ranges, redirects,
 * refusals, missing lengths and slow headers, then call the client and look at the log. The
 * fixture cases at the end serve generated HLS files from a directory and compare counts and
 * estimates with the file sizes on disk. Many checks depend on exact request numbers, so a change
 * in how often Size, Count or Estimate asks will show up here even when the totals stay right.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.hpp"
#include "hls/fixture_test.hpp"
#include "hls/hls.hpp"
#include "net/browser.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::hls {
namespace {

using namespace std::chrono_literals;
using testserver::Route;

using testutil::ReadFile;

// A route that answers GET with the whole body, without a length, and refuses HEAD: a server
// that says nothing about the size until the body ends.
Route Silent(std::string body) {
  // All three settings below are needed: range support would reveal the total, and a HEAD answer
  // or a fixed length would give Size a Content-Length to use.
  Route route = Route::Body(std::move(body));
  route.ranges = false;
  route.allow_head = false;
  route.framing = Route::Framing::kChunked;
  return route;
}

// Gives each test its own server and HTTP client, so request logs and routes don't carry over
// between tests.
class ClientTest : public ::testing::Test {
 protected:
  // The returned client only points at http_, so it must not outlive the fixture.
  Client NewClient() {
    Client client;
    client.HTTP = &http_;
    return client;
  }
  net::Client http_{net::Options{.timeout = 15s}};
  testserver::Server server_;
};

// An empty want means the reference must be refused: a scheme other than http or https, a broken
// percent escape, or a base that is no web address. The other cases cover dot segments, including
// more ".." than the path has levels, which stop at the root, and the base's query, which is not
// carried over to the piece.
TEST(Resolve, RelativeReferences) {
  struct Case {
    std::string base, ref, want;
  };
  const Case cases[] = {
      {"http://h/a/b/index.m3u8", "seg1.ts", "http://h/a/b/seg1.ts"},
      {"http://h/a/b/index.m3u8?tok=1", "../seg.ts", "http://h/a/seg.ts"},
      {"http://h/a/b/index.m3u8", "/root/seg.ts?x=1", "http://h/root/seg.ts?x=1"},
      {"http://h/a/b/index.m3u8", "//cdn.example/s.ts", "http://cdn.example/s.ts"},
      {"https://h:8443/a/index.m3u8", "https://other/x/./y/../z.ts", "https://other/x/z.ts"},
      {"http://h/a/index.m3u8", "seg%20one.ts", "http://h/a/seg%20one.ts"},
      {"http://h/a/index.m3u8", "../../../../x.ts", "http://h/x.ts"},
      {"http://h/a/index.m3u8", "file:///etc/passwd", ""},
      {"http://h/a/index.m3u8", "data:video/mp2t;base64,AAAA", ""},
      {"http://h/a/index.m3u8", "ftp://h/x.ts", ""},
      {"http://h/a/index.m3u8", "%zz", ""},
      {"not an address", "seg.ts", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::resolve(c.base, c.ref), c.want) << c.ref;
}

// Each route ends Size at a different point: a range total from the first GET, the Content-Length
// of a plain 200, nothing from either method, an error status, and a connection that fails.
TEST_F(ClientTest, SizeFromRangeLengthOrNothing) {
  server_.Serve("/ranged", Route::Generated(123456));
  Route plain = Route::Body(std::string(5000, 'x'));
  plain.ranges = false;
  server_.Serve("/plain", plain);
  server_.Serve("/silent", Silent(std::string(7000, 'y')));
  Route gone = Route::Body("no");
  gone.status = 404;
  server_.Serve("/gone", gone);

  Client client = NewClient();
  base::Context ctx;
  EXPECT_EQ(client.Size(ctx, server_.URL("/ranged")), 123456);
  EXPECT_EQ(client.Size(ctx, server_.URL("/plain")), 5000);
  EXPECT_EQ(client.Size(ctx, server_.URL("/silent")), 0);
  EXPECT_EQ(client.Size(ctx, server_.URL("/gone")), 0);
  EXPECT_EQ(client.Size(ctx, "http://127.0.0.1:1/closed"), 0);

  auto ranged = server_.Requests("/ranged");
  // One request shows that a total found by the ranged GET ends the probe without a HEAD.
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].method, "GET");
  EXPECT_EQ(ranged[0].Header("Range"), "bytes=0-0");
  auto silent = server_.Requests("/silent");
  // The first GET brought no size, so HEAD was tried as well before Size gave up.
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent[1].method, "HEAD");
  // The ignored range is not read to its end: at most 4 KiB of 7000 bytes plus what was in flight.
  EXPECT_EQ(client.Read(ctx, server_.URL("/silent")), 7000);
}

// Read gives a count only for a complete 200 answer within the limit. The huge piece is a single
// byte over 32 MiB, so it tests the exact edge: the count passes the limit and the result becomes
// 0, not a truncated size.
TEST_F(ClientTest, ReadCountsWholePieceUpTo32MiB) {
  server_.Serve("/piece", Route::Generated(300000));
  server_.Serve("/huge", Route::Generated((32 << 20) + 1));
  Route missing = Route::Body("x");
  missing.status = 404;
  server_.Serve("/missing", missing);
  Client client = NewClient();
  base::Context ctx;
  EXPECT_EQ(client.Read(ctx, server_.URL("/piece")), 300000);
  EXPECT_EQ(client.Read(ctx, server_.URL("/huge")), 0);
  EXPECT_EQ(client.Read(ctx, server_.URL("/missing")), 0);
}

// The limit of 10 leaves the 8 bytes of "#EXTM3U" with its newline and two of the 100 letters. The
// address must be the one after the redirect, since relative pieces are resolved against it.
TEST_F(ClientTest, GetCutsAtMostAndReportsFinalAddress) {
  server_.Serve("/deep/list.m3u8", Route::Body("#EXTM3U\n" + std::string(100, 'a')));
  server_.Serve("/start", Route::Redirect("/deep/list.m3u8"));
  Route refused = Route::Body("nope");
  refused.status = 403;
  server_.Serve("/refused", refused);
  Client client = NewClient();
  base::Context ctx;
  auto got = client.Get(ctx, server_.URL("/start"), 10);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->text, "#EXTM3U\naa");
  EXPECT_EQ(got->url, server_.URL("/deep/list.m3u8"));
  auto bad = client.Get(ctx, server_.URL("/refused"), 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "server said 403 Forbidden");
  // The status error must stay recognisable by type, not just by its message.
  ASSERT_NE(base::As<net::StatusError>(bad.error()), nullptr);
  // NewRequest refuses the scheme, so this fails before anything is sent.
  EXPECT_FALSE(client.Get(ctx, "file:///etc/passwd", 10));
}

// Walks one client through several header settings; each step keeps what the earlier ones set, so
// their order matters.
TEST_F(ClientTest, RequestsCarryPageHeadersCookiesAndOrigin) {
  Client client = NewClient();
  client.Headers = {{"Referer", "https://page.example:444/watch?v=1"},
                    {"Authorization", "Bearer secret"},
                    {"Cookie", "never=1"}};
  client.Cookies = {{.Name = "sid", .Value = "42", .Domain = "127.0.0.1"},
                    {.Name = "elsewhere", .Value = "1", .Domain = "cdn.example"}};
  auto request = client.NewRequest("GET", server_.URL("/x"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.Get("Origin"), "https://page.example:444");
  // The cookie list decides this header: the "Cookie" entry in Headers is dropped, and so is the
  // cookie for another domain.
  EXPECT_EQ(request->headers.Get("Cookie"), "sid=42");
  // No auth_origin is set yet, so the header goes to whatever host is asked.
  EXPECT_EQ(request->headers.Get("Authorization"), "Bearer secret");

  // The lower-case name checks that header names are matched without regard to case; otherwise the
  // Origin derived from Referer would be set as well.
  client.Headers["origin"] = "https://given.example";
  request = client.NewRequest("GET", server_.URL("/x"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.Get("Origin"), "https://given.example");

  // Only the port differs from the server's address, which is enough to make it another origin.
  client.auth_origin = "http://127.0.0.1:1";
  request = client.NewRequest("GET", server_.URL("/x"));
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->headers.Has("Authorization"));

  EXPECT_FALSE(client.NewRequest("GET", "file:///etc/passwd"));
  // A relative reference has no scheme or host; it must be resolved before it gets here.
  EXPECT_FALSE(client.NewRequest("GET", "seg.ts"));
}

TEST_F(ClientTest, PiecesGetCookiesForTheirOwnHostAndNoForeignAuthorization) {
  // The playlist names its pieces through "localhost", a second host on the same server.
  const std::string other = "http://localhost:" + std::to_string(server_.Port());
  server_.Serve("/list.m3u8", Route::Body("#EXTM3U\n#EXTINF:1,\n/p0.ts\n#EXTINF:1,\n" + other +
                                          "/p1.ts\n#EXT-X-ENDLIST\n"));
  server_.Serve("/p0.ts", Route::Generated(1000));
  server_.Serve("/p1.ts", Route::Generated(2000));
  Client client = NewClient();
  client.Headers = {{"Authorization", "Bearer secret"}};
  client.Cookies = {{.Name = "sid", .Value = "42", .Domain = "127.0.0.1", .HostOnly = true}};
  auto total = client.Count(base::Context(), server_.URL("/list.m3u8"), 2, nullptr);
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(*total, 3000);
  for (const auto& r : server_.Requests("/p0.ts")) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer secret");
    EXPECT_EQ(r.Header("Cookie"), "sid=42");
  }
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(server_.Requests("/p1.ts").empty());
  for (const auto& r : server_.Requests("/p1.ts")) {
    EXPECT_FALSE(r.Has("Authorization"));
    EXPECT_FALSE(r.Has("Cookie"));
  }
}

// Resolved against the final address, "../seg.ts" becomes /real/seg.ts. Against the entry address
// it would become /seg.ts, which has no route, and both calls would come back without a size.
TEST_F(ClientTest, RelativePiecesFollowThePlaylistsFinalAddress) {
  server_.Serve("/real/v1/index.m3u8",
                Route::Body("#EXTM3U\n#EXTINF:2,\n../seg.ts\n#EXT-X-ENDLIST\n"));
  server_.Serve("/entry.m3u8", Route::Redirect("/real/v1/index.m3u8"));
  server_.Serve("/real/seg.ts", Route::Generated(4321));
  Client client = NewClient();
  auto total = client.Count(base::Context(), server_.URL("/entry.m3u8"), 1, nullptr);
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(*total, 4321);
  EXPECT_EQ(client.Estimate(base::Context(), server_.URL("/entry.m3u8"), 12), 4321);
}

// Checks what Shape adds up, then that Shape and Count refuse the same playlists with the same
// messages.
TEST_F(ClientTest, ShapeAndItsRefusals) {
  server_.Serve("/vod.m3u8", Route::Body("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:4.5,\na.m4s\n"
                                         "#EXTINF:5.25,\nb.m4s\n#EXT-X-ENDLIST\n"));
  server_.Serve("/master.m3u8", Route::Body("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"));
  server_.Serve("/live.m3u8", Route::Body("#EXTM3U\n#EXTINF:4,\na.ts\n"));
  server_.Serve("/empty.m3u8", Route::Body("#EXTM3U\n#EXT-X-ENDLIST\n"));
  Client client = NewClient();
  base::Context ctx;
  auto shape = client.Shape(ctx, server_.URL("/vod.m3u8"));
  ASSERT_TRUE(shape) << shape.error().Message();
  // The init section named by EXT-X-MAP is left out of the count, and the seconds are 4.5 + 5.25.
  EXPECT_EQ(shape->Pieces, 2);
  EXPECT_DOUBLE_EQ(shape->Seconds, 9.75);
  struct Case {
    std::string path, want;
  };
  // The master playlist has no end marker either, so its message also shows that the master check
  // comes before the live check.
  const Case cases[] = {
      {"/master.m3u8", "a master playlist, not a stream's pieces"},
      {"/live.m3u8", "a live stream, which has no size"},
      {"/empty.m3u8", "a playlist without pieces"},
      {"/nothing.m3u8", "server said 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto got = client.Shape(ctx, server_.URL(c.path));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want);
    auto counted = client.Count(ctx, server_.URL(c.path), 4, nullptr);
    ASSERT_FALSE(counted) << c.path;
    EXPECT_EQ(counted.error().Message(), c.want);
  }
  // Callers can tell a live stream by the error value, without comparing text.
  EXPECT_TRUE(base::Is(client.Shape(ctx, server_.URL("/live.m3u8")).error(), kLiveStream));
  // Estimate has no error to return, so a master playlist and a failed fetch both give 0.
  EXPECT_EQ(client.Estimate(ctx, server_.URL("/master.m3u8"), 12), 0);
  EXPECT_EQ(client.Estimate(ctx, server_.URL("/nothing.m3u8"), 12), 0);
}

// With 100 pieces and 12 samples, sample l is piece (2l + 1) * 100 / 24, rounded down: 4 for the
// first, 12 for the second, 95 for the last. Each piece has its own size, so a wrong choice would
// also shift the estimate.
TEST_F(ClientTest, EstimateSamplesTheMiddleOfEqualStretches) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 100; ++i) {
    text += "#EXTINF:2,\nseg" + std::to_string(i) + ".ts\n";
    server_.Serve("/s/seg" + std::to_string(i) + ".ts", Route::Generated(1000 + i));
  }
  server_.Serve("/s/list.m3u8", Route::Body(text));  // live: estimated from what it lists
  Client client = NewClient();
  int64_t estimate = client.Estimate(base::Context(), server_.URL("/s/list.m3u8"), 12);
  // A set, because what matters is which pieces were asked, not how often or in what order the
  // parallel probes arrived.
  std::set<int> probed;
  for (const auto& r : server_.Requests()) {
    int n = 0;
    // The playlist's own request doesn't match the pattern and is skipped.
    if (std::sscanf(r.path.c_str(), "/s/seg%d.ts", &n) == 1) probed.insert(n);
  }
  EXPECT_EQ(probed, (std::set<int>{4, 12, 20, 29, 37, 45, 54, 62, 70, 79, 87, 95}));
  int64_t sampled = 0;
  for (int n : probed) sampled += 1000 + n;
  // The 12 samples hold 12594 bytes in 24 seconds; over the full 200 seconds that makes 104950.
  // The tolerance of 1 leaves room for rounding.
  EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(sampled) / 24 * 200, 1);

  std::string five = "#EXTM3U\n";
  for (int i = 0; i < 5; ++i) five += "#EXTINF:2,\nseg" + std::to_string(i) + ".ts\n";
  server_.Serve("/s/five.m3u8", Route::Body(five + "#EXT-X-ENDLIST\n"));
  server_.ClearLog();
  // With fewer pieces than samples, every piece is probed and the result is the exact sum.
  EXPECT_EQ(client.Estimate(base::Context(), server_.URL("/s/five.m3u8"), 12),
            1000 + 1001 + 1002 + 1003 + 1004);
}

// No probe finds a size here, so Estimate falls back to Read for two of its samples. They give
// 4000 bytes in 2 seconds, and the playlist's 30 seconds make that 60000.
TEST_F(ClientTest, EstimateReadsTwoWholePiecesFromASilentServer) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 30; ++i) {
    text += "#EXTINF:1,\nq" + std::to_string(i) + ".ts\n";
    server_.Serve("/q/q" + std::to_string(i) + ".ts", Silent(std::string(2000, 'z')));
  }
  server_.Serve("/q/list.m3u8", Route::Body(text + "#EXT-X-ENDLIST\n"));
  Client client = NewClient();
  EXPECT_EQ(client.Estimate(base::Context(), server_.URL("/q/list.m3u8"), 12), 60000);
  // Samples 1 and 3 were read whole after their probes gave nothing.
  size_t whole_reads = 0;
  for (const auto& r : server_.Requests()) {
    // Size always puts a Range on its GET, so a GET without one is either a Read or the playlist
    // fetch.
    if (r.method == "GET" && !r.Has("Range")) ++whole_reads;
  }
  EXPECT_EQ(whole_reads, 2u + 1u);  // two pieces and the playlist
}

// The limit applies to pieces that must be asked, not to the playlist's length. The first two
// playlists both list 8001 pieces: the one without sizes is refused, while the one with byte
// ranges needs no asking and is counted.
TEST_F(ClientTest, CountRefusesTooManyPiecesAndMissingSizes) {
  std::string many = "#EXTM3U\n";
  for (int i = 0; i < 8001; ++i) many += "#EXTINF:1,\nm.ts\n";
  server_.Serve("/many.m3u8", Route::Body(many + "#EXT-X-ENDLIST\n"));
  std::string ranged = "#EXTM3U\n";
  for (int i = 0; i < 8001; ++i) {
    ranged += "#EXTINF:1,\n#EXT-X-BYTERANGE:10@" + std::to_string(i * 10) + "\nm.ts\n";
  }
  server_.Serve("/ranged.m3u8", Route::Body(ranged + "#EXT-X-ENDLIST\n"));
  std::string escaping = "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
  server_.Serve("/escaping.m3u8", Route::Body(escaping));
  Client client = NewClient();
  base::Context ctx;
  auto too_many = client.Count(ctx, server_.URL("/many.m3u8"), 4, nullptr);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "too many pieces to count one by one");
  // The refusal comes before the first piece is asked.
  EXPECT_EQ(server_.RequestCount("/m.ts"), 0u);
  auto known = client.Count(ctx, server_.URL("/ranged.m3u8"), 4, nullptr);
  ASSERT_TRUE(known);
  // The total is 8001 ranges of 10 bytes each, taken from the playlist alone.
  EXPECT_EQ(*known, 80010);
  // The file address resolves to nothing, so the piece counts as a failure without any request for
  // it.
  auto escaped = client.Count(ctx, server_.URL("/escaping.m3u8"), 4, nullptr);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().Message(), "the server didn't say every piece's size");
}

// None of the 200 pieces has a route, so every one fails. The eighth failure cancels Count's own
// context, and the workers skip what is left.
TEST_F(ClientTest, CountStopsAfterEightFailures) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 200; ++i) text += "#EXTINF:1,\nf" + std::to_string(i) + ".ts\n";
  server_.Serve("/f/list.m3u8", Route::Body(text + "#EXT-X-ENDLIST\n"));
  Client client = NewClient();
  auto got = client.Count(base::Context(), server_.URL("/f/list.m3u8"), 2, nullptr);
  ASSERT_FALSE(got);
  // The caller's context was not cancelled, so the error must name the missing sizes and not the
  // internal cancellation.
  EXPECT_TRUE(base::Is(got.error(), kSizesMissing));
  // Each failed piece is asked twice, by GET and HEAD; far fewer than 200 pieces were tried.
  size_t asked = 0;
  for (const auto& r : server_.Requests()) asked += r.path != "/f/list.m3u8";
  // A failed piece costs up to four requests, two tries of GET and HEAD. Eight failures plus one
  // piece still running on the second worker make at most 36, within the 48 allowed here.
  EXPECT_LE(asked, 4u * 12);
}

// Pieces cut short by the caller's cancellation are not counted as failures. If they were, Count
// would report missing sizes instead of the cancellation.
TEST_F(ClientTest, CountEndsWithTheCallersCancellation) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 50; ++i) text += "#EXTINF:1,\nslow" + std::to_string(i) + ".ts\n";
  server_.Serve("/c/list.m3u8", Route::Body(text + "#EXT-X-ENDLIST\n"));
  for (int i = 0; i < 50; ++i) {
    Route slow = Route::Generated(100);
    // At 300 ms for each of 50 pieces, three workers need about five seconds, which leaves time
    // for the cancellation to arrive in the middle of the count.
    slow.header_delay = 300ms;
    server_.Serve("/c/slow" + std::to_string(i) + ".ts", slow);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread is declared after the context and joins when it goes out of scope, so everything it
  // refers to is still alive while it runs.
  std::jthread canceller([&, cancel = cancel] {
    server_.WaitForRequests("/c/slow0.ts", 1, 10s);
    cancel();
  });
  Client client = NewClient();
  auto got = client.Count(ctx, server_.URL("/c/list.m3u8"), 3, nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
}

// Adds a directory of generated HLS variants to the server, with the same files reachable on disk
// for comparison.
class FixtureTest : public ClientTest {
 protected:
  void SetUp() override {
    const auto& fixture = testing::MakeHlsFixture();
    // A fatal failure in SetUp keeps the test body from running, so a fixture that could not be
    // made shows its own error first.
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    dir_ = fixture.dir;
    server_.ServeDir("/hls/", dir_.string());
  }
  // The sum of the sizes of the files a media playlist names (byte ranges not applied).
  int64_t FileTotal(const std::string& variant) {
    int64_t total = 0;
    for (const Piece& piece : Pieces(ReadFile(dir_ / variant / "index.m3u8"))) {
      total += static_cast<int64_t>(std::filesystem::file_size(dir_ / variant / piece.URI));
    }
    return total;
  }
  std::filesystem::path dir_;
};

// For each variant, Count must match the files byte for byte, while Estimate may be off by a tenth
// after asking only 12 of the 24 pieces.
TEST_F(FixtureTest, CountIsExactAndEstimateClose) {
  Client client = NewClient();
  base::Context ctx;
  for (const std::string variant : {"v0", "v1", "v2"}) {
    const int64_t want = FileTotal(variant);
    const std::string url = server_.URL("/hls/" + variant + "/index.m3u8");
    std::vector<int64_t> reports;
    auto counted = client.Count(ctx, url, 4, [&](int64_t e) { reports.push_back(e); });
    ASSERT_TRUE(counted) << variant << ": " << counted.error().Message();
    EXPECT_EQ(*counted, want) << variant;
    // The first report is due as soon as eight sizes are known, so 24 pieces always produce at
    // least one. It rests on part of the sizes, hence the wider tolerance of a quarter.
    ASSERT_FALSE(reports.empty()) << variant;
    EXPECT_NEAR(static_cast<double>(reports.front()), static_cast<double>(want), want * 0.25);

    // Count has just asked for all 24 pieces; they must leave the log before Estimate's requests
    // are counted.
    server_.ClearLog();
    int64_t estimate = client.Estimate(ctx, url, 12);
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(want), want * 0.10) << variant;
    size_t pieces_asked = 0;
    for (const auto& r : server_.Requests()) pieces_asked += r.path.ends_with(".ts");
    // Exactly one request per sample means each ranged GET gave the size, with no HEAD and no
    // whole read after it.
    EXPECT_EQ(pieces_asked, 12u) << variant;

    auto shape = client.Shape(ctx, url);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->Pieces, 24);
    EXPECT_NEAR(shape->Seconds, 24, 0.5);
  }
}

// The playlist gives a byte range for everything it names in the one file, the init section
// included. The ranges add up to the file's size, so neither Count nor Estimate has to ask for it.
TEST_F(FixtureTest, ByteRangeVariantNeedsNoRequests) {
  Client client = NewClient();
  base::Context ctx;
  const std::string url = server_.URL("/hls/single/index.m3u8");
  const auto file = static_cast<int64_t>(std::filesystem::file_size(dir_ / "single/index.m4s"));
  auto counted = client.Count(ctx, url, 4, nullptr);
  ASSERT_TRUE(counted) << counted.error().Message();
  EXPECT_EQ(*counted, file);
  EXPECT_EQ(client.Estimate(ctx, url, 12), file);
  EXPECT_EQ(server_.RequestCount("/hls/single/index.m4s"), 0u);
}

// One failure is below the eight that stop a count, so the other pieces are still asked, but a
// single missing size is enough to refuse the total.
TEST_F(FixtureTest, OnePieceWithoutASizeFailsTheCount) {
  Route refusing = Route::File((dir_ / "v1/seg007.ts").string());
  refusing.ranges = false;
  refusing.allow_head = false;
  refusing.framing = Route::Framing::kChunked;
  // This route takes the place of the file served from the directory, so only this piece hides its
  // size.
  server_.Serve("/hls/v1/seg007.ts", refusing);
  Client client = NewClient();
  auto counted = client.Count(base::Context(), server_.URL("/hls/v1/index.m3u8"), 0, nullptr);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().Message(), "the server didn't say every piece's size");
  // With no workers asked for, one still asks every piece.
  for (int i = 0; i < 24; ++i) {
    EXPECT_GE(server_.RequestCount(base::Sprintf("/hls/v1/seg%03d.ts", i)), 1u) << i;
  }
  // Asked twice, each time by a ranged GET and then a HEAD.
  EXPECT_EQ(server_.RequestCount("/hls/v1/seg007.ts"), 4u);
}

}  // namespace
}  // namespace zorv::hls
