/*
 * Runs Sniff against a loopback HTTP server and checks the kind and text it reports for an HLS
 * playlist, a DASH manifest and answers that are neither. The server's request log then shows
 * which headers went out. The prober gets empty tool paths, so yt-dlp plays no part here.
 */
#include "probe/prober.hpp"

#include <gtest/gtest.h>

#include "probe/print_test.hpp"
#include "testserver/testserver.hpp"

namespace zorv::probe {
namespace {

using testserver::Route;

class ProberServerTest : public ::testing::Test {
 protected:
  testserver::Server server_;
};

TEST_F(ProberServerTest, SniffTellsHlsDashAndNeither) {
  server_.Serve("/a.m3u8", Route::Body("\xEF\xBB\xBF\n\n#EXTM3U\n#EXTINF:1,\na.ts\n"));
  server_.Serve("/a.mpd", Route::Body("<?xml version=\"1.0\"?>\n<MPD type=\"static\"></MPD>"));
  // The marker sits inside the HTML instead of leading it, so it must not count.
  server_.Serve("/page", Route::Body("<html>#EXTM3U</html>", "text/html"));
  Route missing = Route::Body("#EXTM3U\n");
  missing.status = 404;
  server_.Serve("/missing.m3u8", missing);
  // This body is 600008 bytes long, and Sniff is expected to hand back its first 262144 (256 KiB).
  server_.Serve("/big.m3u8", Route::Body("#EXTM3U\n" + std::string(600000, '#')));
  Prober prober(tools::Paths{});
  base::Context ctx;
  const std::vector<cookies::Cookie> jar = {{.Name = "k", .Value = "v", .Domain = "127.0.0.1"}};
  auto hls = prober.Sniff(ctx, server_.URL("/a.m3u8"), {{"Referer", "http://page.test/x"}}, jar);
  EXPECT_EQ(hls.Kind, "hls");
  EXPECT_EQ(hls.Text, "\xEF\xBB\xBF\n\n#EXTM3U\n#EXTINF:1,\na.ts\n");
  auto request = server_.Requests("/a.m3u8").at(0);
  EXPECT_EQ(request.Header("Origin"), "http://page.test");
  EXPECT_EQ(request.Header("Cookie"), "k=v");
  EXPECT_EQ(request.Header("Accept-Encoding"), "identity");
  EXPECT_EQ(prober.Sniff(ctx, server_.URL("/a.mpd"), {}, {}).Kind, "dash");
  EXPECT_EQ(prober.Sniff(ctx, server_.URL("/page"), {}, {}), Sniffed{});
  EXPECT_EQ(prober.Sniff(ctx, server_.URL("/missing.m3u8"), {}, {}), Sniffed{});
  EXPECT_EQ(prober.Sniff(ctx, "http://127.0.0.1:1/closed.m3u8", {}, {}), Sniffed{});
  EXPECT_EQ(prober.Sniff(ctx, server_.URL("/big.m3u8"), {}, {}).Text.size(), 262144u);
}

}  // namespace
}  // namespace zorv::probe
