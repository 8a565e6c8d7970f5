/*
 * Checks cookie selection and rendering first as plain strings, then as files on disk, as JSON,
 * and at last as requests that a local test server has logged. The string and file tests compare
 * whole outputs, so a change in order, separators or defaults shows up as a mismatch. The
 * temporary-file tests share a fixture that redirects TMPDIR, which lets them count what is left
 * behind. The client tests pass the result of Header to a real HTTP client and read back what
 * arrived.
 */
#include "cookies/cookies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "net/net.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::cookies {
namespace {

namespace fs = std::filesystem;

// Here host_only comes before secure, the reverse of their order in Cookie. Swapped flags would
// still compile, which is why many calls name them in a comment.
Cookie C(std::string name, std::string value, std::string domain, bool host_only = false,
         bool secure = false, std::string path = "", double expires = 0) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.Domain = std::move(domain);
  c.HostOnly = host_only;
  c.Secure = secure;
  c.Path = std::move(path);
  c.Expires = expires;
  return c;
}

using testutil::TempDir;

// The pairs cover both spellings of a domain, with and without the dot, each as host-only and not.
// "badexample.com" tests the dot boundary, "Example.com" that letter case counts, and "com" a host
// shorter than the domain.
TEST(Matches, DomainRules) {
  struct Case {
    std::string domain;
    bool host_only;
    std::string host;
    bool want;
  } cases[] = {
      {".example.com", false, "example.com", true},
      {".example.com", false, "www.example.com", true},
      {".example.com", false, "a.b.example.com", true},
      {".example.com", false, "badexample.com", false},
      {"example.com", false, "www.example.com", true},
      {"example.com", false, "example.com", true},
      {"example.com", true, "example.com", true},
      {"example.com", true, "www.example.com", false},
      {".example.com", true, "example.com", true},
      {".example.com", true, "www.example.com", false},
      {"example.com", false, "Example.com", false},
      {"example.com", false, "example.org", false},
      {"example.com", false, "com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::matches(C("n", "v", c.domain, c.host_only), c.host), c.want)
        << c.domain << (c.host_only ? " host-only" : "") << " vs " << c.host;
  }
}

TEST(Header, PicksCookiesForTheAddress) {
  std::vector<Cookie> cookies = {
      C("a", "1", ".example.com"),
      C("b", "2", "example.com", /*host_only=*/true),
      C("s", "3", "example.com", false, /*secure=*/true),
      C("p", "4", "example.com", false, false, "/only/here"),
      C("a", "5", "www.example.com", true),
      C("o", "6", "other.org"),
  };
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"http://example.com/x", "a=1; b=2; p=4"},
      {"https://example.com/x", "a=1; b=2; s=3; p=4"},
      {"HTTPS://example.com/x", "a=1; b=2; s=3; p=4"},
      {"http://example.com:8080/x?q=1", "a=1; b=2; p=4"},
      {"https://user:pw@example.com:443", "a=1; b=2; s=3; p=4"},
      {"http://www.example.com/", "a=1; p=4; a=5"},
      {"https://www.example.com/", "a=1; s=3; p=4; a=5"},
      {"http://badexample.com/", ""},
      {"http://other.org/", "o=6"},
      {"http://EXAMPLE.com/", ""},
      {"not an address", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Header(cookies, c.address), c.want) << c.address;
  // The cookie's domain has no brackets, so this passes only if the host is taken from between
  // them and the port is dropped.
  EXPECT_EQ(Header({C("k", "v", "::1")}, "http://[::1]:8080/x"), "k=v");
  EXPECT_EQ(Header({}, "http://example.com/"), "");
}

// Each bad cookie is listed before a good one, so the expected text proves two things: the bad one
// leaves no trace, not even a separator, and it doesn't stop the rest of the list. The value with
// a zero byte is built with an explicit length, because a plain literal would end at that byte.
TEST(Header, RefusesCookiesThatCouldInjectText) {
  std::vector<Cookie> bad = {
      C("a\r\nX-Evil", "1", "example.com"),
      C("a", "1\r\nX-Evil: 2", "example.com"),
      C("a", "1\n", "example.com"),
      C("a\t", "1", "example.com"),
      C("a\x7f", "1", "example.com"),
      C("a;b", "1", "example.com"),
      C("a=b", "1", "example.com"),
      C("a", "1; admin=1", "example.com"),
      C("a", std::string("1\0", 2), "example.com"),
      C("a", "1", "example.com\n.evil.com\tTRUE\t/\tFALSE\t0\tx\ty"),
      C("a", "1", "example.com", false, false, "/\n"),
  };
  // Holds what must still be let through: '=' in the value, a comma, quotes, a space and bytes
  // above 0x7f.
  Cookie good = C("ok", "fine=yes, \"quoted\" é", "example.com");
  for (const Cookie& c : bad) {
    EXPECT_FALSE(detail::acceptable(c)) << c.Name << "=" << c.Value;
    std::vector<Cookie> list = {c, good};
    EXPECT_EQ(Header(list, "http://example.com/"), "ok=fine=yes, \"quoted\" é");
    EXPECT_EQ(detail::fileText(list),
              "# Netscape HTTP Cookie File\n"
              ".example.com\tTRUE\t/\tFALSE\t0\tok\tfine=yes, \"quoted\" é\n");
  }
}

// The old file is longer than a bare header line and has mode 0644, so leftover bytes or an
// inherited mode would both be noticed. The expiry times show the cut toward zero: 12.9 gives 12
// and -3.7 gives -3, not -4. The cookie with a newline in its name has no line in the result.
TEST(WriteFile, GoldenBytesOwnerOnly) {
  TempDir dir;
  fs::path path = dir / "cookies.txt";
  {
    std::ofstream old(path);
    old << "an older, longer file that must be replaced entirely\n";
  }
  fs::permissions(path, fs::perms(0644));
  std::vector<Cookie> cookies = {
      C("sid", "abc123", "example.com"),
      C("host", "h", "www.example.com", /*host_only=*/true, /*secure=*/true, "/app", 1767225600.9),
      C("dot", "d", ".example.org", false, false, "/", 12.9),
      C("neg", "n", ".example.org", false, false, "", -3.7),
      C("empty", "", "", false, false, "", 0),
      C("bad\n", "x", "example.com"),
  };
  // An Error is true when something failed, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(WriteFile(path.string(), cookies));
  EXPECT_EQ(testutil::ReadFile(path),
            "# Netscape HTTP Cookie File\n"
            ".example.com\tTRUE\t/\tFALSE\t0\tsid\tabc123\n"
            "www.example.com\tFALSE\t/app\tTRUE\t1767225600\thost\th\n"
            ".example.org\tTRUE\t/\tFALSE\t12\tdot\td\n"
            ".example.org\tTRUE\t/\tFALSE\t-3\tneg\tn\n"
            "\tTRUE\t/\tFALSE\t0\tempty\t\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), path);  // no temporary left

  // Writing an empty list over the full file must leave the header line only, not the earlier
  // cookies.
  ASSERT_FALSE(WriteFile(path.string(), {}));
  EXPECT_EQ(testutil::ReadFile(path), "# Netscape HTTP Cookie File\n");
}

// A path below a regular file can't be created by any user, so this fails even when the tests run
// as root, which a folder without write permission would not ensure.
TEST(WriteFile, ReportsFileSystemErrors) {
  TempDir dir;
  fs::path blocker = dir / "file";
  std::ofstream(blocker) << "x";
  EXPECT_TRUE(WriteFile((blocker / "cookies.txt").string(), {C("a", "1", "x")}));
}

// Points TMPDIR at a folder of the test's own, which is where std::filesystem::temp_directory_path
// looks on POSIX systems. Whatever TempFile makes therefore lands in dir_, and Entries can count
// it. The environment belongs to the whole process, so TearDown puts the earlier state back for
// later tests.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Kept apart from old_ because an unset variable and an empty one are different states, and
    // TearDown must restore the right one.
    had_ = old != nullptr;
    // Copied into a string, since the pointer from getenv may no longer hold the old value after
    // the setenv below.
    if (had_) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TMPDIR", old_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Counts direct entries only; a folder with a file inside it counts as one. The {} is the
  // default-made iterator, which stands for the end.
  size_t Entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), {}));
  }
  TempDir dir_;
  bool had_ = false;
  std::string old_;
};

TEST_F(TempFileTest, NoCookiesMakesNothing) {
  auto t = TempFile({});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "");
  // Calling an empty std::function throws, so the test first makes sure that there is one to call.
  ASSERT_TRUE(t->cleanup);
  t->cleanup();
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(TempFileTest, PrivateFolderRemovedByCleanup) {
  std::vector<Cookie> cookies = {C("a", "1", "example.com", true)};
  auto t = TempFile(cookies);
  ASSERT_TRUE(t) << t.error().Message();
  fs::path file(t->path);
  EXPECT_EQ(file.filename(), "cookies.txt");
  fs::path folder = file.parent_path();
  EXPECT_EQ(folder.parent_path(), fs::path(dir_.path()));
  EXPECT_TRUE(folder.filename().string().starts_with("zorv-cookies-"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testutil::ReadFile(file),
            "# Netscape HTTP Cookie File\nexample.com\tFALSE\t/\tFALSE\t0\ta\t1\n");
  // Made while the first folder still exists, so two calls with the same cookies must get separate
  // folders and neither cleanup touches the other's file.
  auto second = TempFile(cookies);
  ASSERT_TRUE(second);
  EXPECT_NE(fs::path(second->path).parent_path(), folder);
  t->cleanup();
  EXPECT_FALSE(fs::exists(folder));
  second->cleanup();
  EXPECT_EQ(Entries(), 0u);
}

// temp_directory_path reports an error for a name that isn't an existing folder, so TempFile
// returns before it makes anything. TearDown restores the value saved in SetUp, so changing the
// variable again here does no harm.
TEST_F(TempFileTest, FailureLeavesNothing) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  auto t = TempFile({C("a", "1", "x")});
  EXPECT_FALSE(t);
  EXPECT_EQ(Entries(), 0u);
}

TEST(Json, KeysInOrderAndOmittedWhenEmpty) {
  Cookie full = C("n", "v<>", ".example.com", true, true, "/p", 1700000000.5);
  EXPECT_EQ(base::json::Marshal(full),
            "{\"name\":\"n\",\"value\":\"v\\u003c\\u003e\",\"domain\":\".example.com\","
            "\"path\":\"/p\",\"secure\":true,\"hostOnly\":true,\"expirationDate\":1700000000.5}");
  // Name, value and domain are written even when empty, as they lack kOmitEmpty in JsonFields; the
  // other four keys disappear.
  EXPECT_EQ(base::json::Marshal(C("n", "", "")), "{\"name\":\"n\",\"value\":\"\",\"domain\":\"\"}");
  std::vector<Cookie> back;
  ASSERT_FALSE(base::json::Unmarshal(
      R"([{"name":"n","value":"v<>","domain":".example.com","path":"/p","secure":true,)"
      R"("hostOnly":true,"expirationDate":1700000000.5,"sameSite":"lax"}])",
      &back));
  ASSERT_EQ(back.size(), 1u);
  // Compares every field, the time exactly; that works because 1700000000.5 has an exact double
  // form.
  EXPECT_EQ(back[0], full);
}

// What libcurl really sends, through the program's HTTP client, to hosts of the loopback server:
// *.localhost names all reach 127.0.0.1.
TEST(ThroughTheClient, CookieHeaderOnTheWire) {
  testserver::Server server;
  server.Serve("/x", testserver::Route::Body("ok"));
  std::string port = std::to_string(server.Port());
  std::vector<Cookie> cookies = {
      C("dom", "1", ".a.localhost"),
      C("bare", "2", "a.localhost"),
      C("host", "3", "a.localhost", /*host_only=*/true),
      C("sec", "4", "a.localhost", false, /*secure=*/true),
      C("path", "5", "a.localhost", false, false, "/elsewhere"),
      C("ip", "6", "127.0.0.1", true),
      C("evil", "7\r\nX-Injected: 1", "a.localhost"),
  };
  struct Case {
    std::string host;
    std::string want;  // "" means no Cookie header at all
  } cases[] = {
      {"a.localhost", "dom=1; bare=2; host=3; path=5"},
      {"b.a.localhost", "dom=1; bare=2; path=5"},
      {"xa.localhost", ""},
      {"127.0.0.1", "ip=6"},
      {"localhost", ""},
  };
  net::Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // One server handles all rows, so without this the count of one request below would fail from
    // the second row on.
    server.ClearLog();
    std::string url = "http://" + c.host + ":" + port + "/x";
    net::Request req;
    req.url = url;
    std::string value = Header(cookies, url);
    // The header is left out when no cookie matches, which is what the rows with an empty want
    // check for.
    if (!value.empty()) req.headers.Set("Cookie", value);
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    auto log = server.Requests("/x");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("Host"), c.host + ":" + port);
    // Compares the list of all Cookie headers, so a second one would fail the test as surely as a
    // wrong value.
    EXPECT_EQ(log[0].Values("Cookie"),
              c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
    EXPECT_FALSE(log[0].Has("X-Injected"));
  }
}

// Both cookies match the host, so the scheme alone decides: http gets "plain=1", https gets both.
// The plain cookie matches in either row, so the header value is never empty and can be set
// without a check.
TEST(ThroughTheClient, SecureCookiesOnlyOverHttps) {
  std::vector<Cookie> cookies = {
      C("plain", "1", ".a.localhost"),
      C("sec", "2", "a.localhost", /*host_only=*/true, /*secure=*/true),
  };
  struct Case {
    bool tls;
    std::string want;
  } cases[] = {{false, "plain=1"}, {true, "plain=1; sec=2"}};
  for (const Case& c : cases) {
    testserver::Options options;
    options.tls = c.tls;
    options.names = {"a.localhost"};
    // TLS is chosen when the server is made, so each row gets its own, and its log starts out
    // without the other row's request.
    testserver::Server server(options);
    server.Serve("/x", testserver::Route::Body("ok"));
    net::Options client_options;
    // Gives the client the test server's certificate file to verify against, since the system's
    // own authorities don't know it.
    client_options.ca_file = server.CertificateFile();
    net::Client client(client_options);
    std::string url = std::string(c.tls ? "https" : "http") +
                      "://a.localhost:" + std::to_string(server.Port()) + "/x";
    net::Request req;
    req.url = url;
    req.headers.Set("Cookie", Header(cookies, url));
    auto r = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    auto log = server.Requests("/x");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Header("Cookie"), c.want) << url;
  }
}

}  // namespace
}  // namespace zorv::cookies
