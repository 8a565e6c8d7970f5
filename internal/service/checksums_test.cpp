/*
 * Runs the checksum finder against a loopback server and checks both what it finds and which
 * addresses it asks. One test goes through a whole service: a download finishes, the found sum is
 * recorded with its source, and a check is then started by hand. The others build a finder
 * directly, call Find with a bare download record and count requests in the server's log, which is
 * why that log is cleared between steps. The last two tests take the finder's pure steps, names
 * and lengths, with no server at all.
 */
#include "service/checksums.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "engine/download_actions.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"

namespace zorv::service {
namespace {

using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;

// Served bodies and Digest must share this size, since a digest covers the whole generated body.
constexpr uint64_t kSize = 200000;

// The digest of the body that Route::Generated(kSize, seed) serves, so equal seeds on both sides
// mean a matching download.
std::string Digest(uint64_t seed) { return testserver::PatternSHA256Hex(seed, kSize); }

// Leaves the file name, the saved path and the page's checksum files unset, so the address alone
// decides what Find looks for.
engine::Download DownloadOf(std::string url) {
  engine::Download d;
  d.URL = std::move(url);
  d.Kind = "http";
  return d;
}

std::string ApiBase(const testserver::Server& server) {
  std::string base = server.URL("/api");
  return base;
}

// A published checksum found beside the file and one listed by a release both end in "match".
TEST(ChecksumFinderLifeTest, FoundSumsAreChecked) {
  // Declared before the service so that they are destroyed after it: it uses the folder, the log
  // and the server while it runs.
  TempHome home;
  LogBook log;
  testserver::Server server;
  server.Serve("/pub/setup.zip", testserver::Route::Generated(kSize, 4));
  // The list names the file in capitals while the address has it in lower case, so finding the sum
  // needs a comparison that ignores case.
  server.Serve("/pub/SHA256SUMS",
               testserver::Route::Body(Digest(4) + "  SETUP.ZIP\n", "text/plain"));
  server.Serve("/o/r/releases/download/v1.2/tool.zip", testserver::Route::Generated(kSize, 5));
  // Another asset with another digest comes first: taking the first entry instead of the one named
  // tool.zip would end in a mismatch.
  server.Serve("/api/repos/o/r/releases/tags/v1.2",
               testserver::Route::Body(
                   base::Sprintf(R"({"assets":[{"name":"other.zip","digest":"sha256:%s"},)"
                                 R"({"name":"tool.zip","digest":"sha256:%s"}]})",
                                 Digest(1), Digest(5)),
                   "application/json"));

  Options o;
  o.Paths = home.Paths();
  o.Log = log.logger();
  o.GitHubAPI = ApiBase(server);
  // Release addresses are recognised by host, and the test server's downloads come from this one.
  o.GitHubHost = "127.0.0.1";
  auto s = Service::Start(o);
  ASSERT_TRUE(s.has_value());
  struct want {
    std::string path;
    std::string from;
  };
  for (const want& w :
       {want{"/pub/setup.zip", "file"}, want{"/o/r/releases/download/v1.2/tool.zip", "github"}}) {
    SCOPED_TRACE(w.path);
    engine::AddRequest a;
    a.URL = server.URL(w.path);
    a.Confirmed = true;
    auto added = (*s)->Engine->Add(a);
    ASSERT_TRUE(added.has_value());
    std::string id = added->Download.ID;
    // The sum is looked up after the download, so the wait is for both. The empty result shows
    // that finding a sum doesn't by itself compare the file with it.
    ASSERT_TRUE(WaitUntil([&] {
      auto d = (*s)->Engine->Get(id);
      return d && d->Status == engine::kStatusDone && d->Check.Found() && d->Check.Result.empty();
    }));
    auto d = (*s)->Engine->Get(id);
    EXPECT_EQ(d->Check.From, w.from);
    ASSERT_FALSE((*s)->Engine->Actions().Check(id, ""));
    // Check returning no error means only that the check was accepted; its verdict is read from
    // the download, so it is polled for.
    EXPECT_TRUE(WaitUntil([&] {
      auto now = (*s)->Engine->Get(id);
      return now && now->Check.Result == engine::kCheckMatch;
    }));
  }
}

TEST(ChecksumFinderTest, ReleaseAddresses) {
  testserver::Server server;
  // The asset is listed twice, first with a digest that can't be read. The finder has to go on to
  // the second entry rather than stop at the first matching name.
  server.Serve(
      "/api/repos/o/r/releases/latest",
      testserver::Route::Body(base::Sprintf(R"({"assets":[{"name":"tool.zip","digest":"bad"},)"
                                            R"({"name":"tool.zip","digest":"sha256:%s"}]})",
                                            Digest(5)),
                              "application/json"));
  // A slash is added to the base address on purpose: the route under /api/repos still has to be
  // the one that is asked.
  checksumFinder f(ApiBase(server) + "/", "127.0.0.1");
  // An address with latest/download has no tag in it, so the release is asked for as
  // releases/latest and not under releases/tags.
  auto got = f.Find({}, DownloadOf(server.URL("/o/r/releases/latest/download/tool.zip")));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.Hex, Digest(5));
  EXPECT_EQ(got->second, "github");

  // The same path on another host is no release.
  checksumFinder other(ApiBase(server), "github.example");
  // The first finder has already asked this route, so without clearing the log the count of 0
  // below couldn't hold.
  server.ClearLog();
  auto none = other.Find({}, DownloadOf(server.URL("/o/r/releases/latest/download/tool.zip")));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->first.IsZero());
  EXPECT_EQ(server.RequestCount("/api/repos/o/r/releases/latest"), 0u);

  // A refusal is a failure of that place only.
  server.Serve("/api/repos/o/r/releases/tags/v9", [] {
    auto r = testserver::Route::Body("{}", "application/json");
    // The body stays valid JSON, so the status alone makes this a failure.
    r.status = 403;
    return r;
  }());
  // Asked directly rather than through Find, so that the error of this one place can be read.
  auto refused = f.fromGitHub({}, "o", "r", "v9", "tool.zip");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "GitHub answered 403 Forbidden");
}

TEST(ChecksumFinderTest, NeighboursOnlyForInstallersAndArchives) {
  testserver::Server server;
  struct c {
    std::string path;
    // Requests expected for the file: three names made from its own and three lists of its folder,
    // or none at all for a kind of file that isn't looked up.
    size_t asked;
  };
  for (const c& tc : {c{"/d/Setup.EXE", 6}, c{"/d/movie.mp4", 0}, c{"/d/tool.tar.gz", 6}}) {
    SCOPED_TRACE(tc.path);
    server.ClearLog();
    // A new finder each turn, because a finder remembers folder lists: Setup.EXE and tool.tar.gz
    // share /d, and with one finder the second would ask 3 times instead of 6.
    checksumFinder f(ApiBase(server), "127.0.0.1");
    // The query belongs to the download; the targets compared below show that it isn't carried
    // over to the neighbours' addresses.
    auto got = f.Find({}, DownloadOf(server.URL(tc.path) + "?token=1"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->first.IsZero());
    EXPECT_EQ(server.Requests().size(), tc.asked);
  }
  // The log is cleared at the start of a turn, so it still holds the requests of the last one,
  // tool.tar.gz. Their order is part of the check.
  std::vector<std::string> asked;
  for (const auto& r : server.Requests()) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/d/tool.tar.gz.sha256", "/d/tool.tar.gz.sha256sum",
                                             "/d/tool.tar.gz.sha512", "/d/SHA256SUMS",
                                             "/d/sha256sums.txt", "/d/SHA512SUMS"}));
}

// The folder's lists are asked once for many files of the folder; each file's own names are
// asked every time, and another folder's lists are asked anew.
TEST(ChecksumFinderTest, AFoldersListsServeItsFiles) {
  testserver::Server server;
  server.Serve(
      "/d/SHA256SUMS",
      testserver::Route::Body(Digest(1) + "  one.zip\n" + Digest(2) + "  two.zip\n", "text/plain"));
  checksumFinder f(ApiBase(server), "127.0.0.1");
  // The order matters to the counts below, as each file profits from what earlier ones made the
  // finder remember. Seed 0 marks a file that no list names.
  for (const auto& [path, seed] : {std::pair{"/d/one.zip", 1}, std::pair{"/d/two.zip", 2},
                                   std::pair{"/d/three.zip", 0}, std::pair{"/e/four.zip", 0}}) {
    SCOPED_TRACE(path);
    auto got = f.Find({}, DownloadOf(server.URL(path)));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (seed == 0) {
      EXPECT_TRUE(got->first.IsZero());
    } else {
      EXPECT_EQ(got->first.Hex, Digest(seed));
    }
  }
  EXPECT_EQ(server.Requests("/d/SHA256SUMS").size(), 1u);
  // This list doesn't exist on the server. The first two files never get as far as asking for it,
  // so three.zip's request is the one counted.
  EXPECT_EQ(server.Requests("/d/SHA512SUMS").size(), 1u);
  EXPECT_EQ(server.Requests("/e/SHA256SUMS").size(), 1u);
  EXPECT_EQ(server.Requests("/d/three.zip.sha256").size(), 1u);
  // one.zip: its three names, then the folder's first list; two.zip: its three names (the list
  // is remembered); three.zip: its three names and the folder's two other lists; four.zip: its
  // three names and its folder's three lists.
  EXPECT_EQ(server.Requests().size(), 4u + 3u + 5u + 6u);
}

TEST(ChecksumFinderTest, PageGivenFiles) {
  testserver::Server server;
  server.Serve("/page.html", testserver::Route::Body("<html>" + Digest(2) + " f.bin</html>",
                                                     "text/html; charset=utf-8"));
  for (int i = 1; i <= 5; i++) {
    server.Serve(base::Sprintf("/sums%d", i),
                 testserver::Route::Body(Digest(2) + "  f.bin\n", "text/plain"));
  }
  checksumFinder f(ApiBase(server), "127.0.0.1");

  // A web page is skipped without a failure; the next file has the sum.
  engine::Download d = DownloadOf(server.URL("/x/f.bin"));
  d.ChecksumFiles = {server.URL("/page.html"), server.URL("/sums1")};
  auto got = f.Find({}, d);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.Hex, Digest(2));
  EXPECT_EQ(got->second, "file");

  // Unreachable page-given files are reported together; a fifth one is never asked.
  std::string dead = "http://127.0.0.1:1/sums";
  // The fifth file does hold the right sum, so asking it would turn the expected failure into a
  // success.
  d.ChecksumFiles = {dead, dead, dead, dead, server.URL("/sums5")};
  server.ClearLog();
  auto failed = f.Find({}, d);
  ASSERT_FALSE(failed.has_value());
  // Four messages joined by line breaks make 3 breaks; the same address given four times is
  // reported four times.
  EXPECT_EQ(std::count(failed.error().Message().begin(), failed.error().Message().end(), '\n'), 3);
  EXPECT_EQ(server.RequestCount("/sums5"), 0u);

  // The same failures without page-given files are no error.
  engine::Download guessed = DownloadOf("http://127.0.0.1:1/d/setup.exe");
  // An .exe has neighbours to look for, so this does run into the dead port.
  auto quiet = f.Find({}, guessed);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->first.IsZero());
}

TEST(ChecksumFinderTest, FileNames) {
  engine::Download d;
  d.Filename = "shown.bin";
  // Reads d by reference, so the Path set further down changes what later calls return.
  auto names = [&](std::string_view url) {
    auto u = web::Parse(url);
    EXPECT_TRUE(u.has_value());
    return detail::fileNames(*u, d);
  };
  // The name is percent-decoded and loses its query. Filename isn't added, because the address
  // gives a name.
  EXPECT_EQ(names("https://h/a/My%20File.zip?x=1"), (std::vector<std::string>{"My File.zip"}));
  EXPECT_EQ(names("https://h"), (std::vector<std::string>{"shown.bin"}));
  // With a saved path its last part becomes a second name, after the address's own; Filename stays
  // out of the list.
  d.Path = "/home/u/Downloads/saved.zip";
  EXPECT_EQ(names("https://h/a/b.zip"), (std::vector<std::string>{"b.zip", "saved.zip"}));
}

// A list's announced length is read as a size or refused as one, never thrown over.
TEST(ChecksumFinderTest, ContentLengths) {
  struct c {
    std::string header;
    int64_t want;  // -1: not a size
  };
  // The refused values cover a number with a tail, a sign, and twenty digits, which is beyond the
  // 64-bit maximum of 9223372036854775807.
  for (const c& tc : {c{"1048577", 1048577}, c{" 12 ", 12}, c{"0", 0}, c{"", -1}, c{"abc", -1},
                      c{"12abc", -1}, c{"-5", -1}, c{"99999999999999999999", -1}}) {
    SCOPED_TRACE(tc.header);
    auto got = detail::contentLength(tc.header);
    if (tc.want < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Message().find("is not a size"), std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

}  // namespace
}  // namespace zorv::service
