// The OpenSubtitles client against a loopback stand-in that answers in the interface's shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/json.hpp"
#include "fill/fill.hpp"
#include "fill/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::fill {
namespace {

using testing::HashByHand;
using testing::TempDir;
using testserver::Reply;
using testserver::Route;

// Test content that is the same on every run for the same size and seed.
std::string Bytes(size_t n, uint64_t seed) { return testserver::PatternBytes(seed, 0, n); }

TEST(MovieHash, SizesAndSums) {
  TempDir dir;
  // One byte under the limit of 131072, to pin down where hashing starts.
  testutil::WriteFile(dir / "small.bin", std::string(131071, '\x7f'));
  base::Result<std::string> small = MovieHash(dir / "small.bin");
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().Message(), "too small to hash");

  testutil::WriteFile(dir / "zeros.bin", std::string(131072, '\0'));
  // Words of zero add nothing, so only the size is left: 131072 is 0x20000, padded to 16 digits.
  EXPECT_EQ(MovieHash(dir / "zeros.bin").value_or("?"), "0000000000020000");

  // At 131072 the two blocks meet; at 131073 one byte lies between them and the tail starts at an
  // odd offset; at 1000003 most of the file is skipped.
  for (size_t size : {size_t{131072}, size_t{131073}, size_t{1000003}}) {
    testutil::WriteFile(dir / "data.bin", Bytes(size, size));
    EXPECT_EQ(MovieHash(dir / "data.bin").value_or("?"), HashByHand(dir / "data.bin")) << size;
  }
  EXPECT_FALSE(MovieHash(dir / "missing.bin"));
}

// Checks the whole query text for an episode with a season, an episode without one, and a film.
TEST(SearchQuery, FromTheFileName) {
  TempDir dir;
  const std::string episode = dir / "Show.Name.S02E05.720p.mkv";
  // 200000 bytes are enough for a hash, so this query has a moviehash. The files below hold four
  // bytes and their queries go without.
  testutil::WriteFile(episode, Bytes(200000, 7));
  web::Values query = detail::searchQuery(episode, "EN");
  EXPECT_EQ(detail::sorted(query), "episode_number=5&languages=en&moviehash=" +
                                       HashByHand(episode) + "&query=show+name&season_number=2");

  const std::string only_episode = dir / "Show Name E05.mkv";
  testutil::WriteFile(only_episode, "tiny");
  // No season in the name means no season_number, and "pt-BR" is sent in lower case.
  EXPECT_EQ(detail::sorted(detail::searchQuery(only_episode, "pt-BR")),
            "episode_number=5&languages=pt-br&query=show+name");

  // The year and the release words after it do not belong to the title and must not reach the
  // search.
  const std::string film = dir / "Some.Film.2019.1080p.BluRay.x264.mkv";
  testutil::WriteFile(film, "tiny");
  EXPECT_EQ(detail::sorted(detail::searchQuery(film, "de")), "languages=de&query=some+film");

  // Capital letters come before small ones in byte order, so "B" precedes "a". "second" is dropped
  // because only the first value counts, and "ä" is escaped as its two UTF-8 bytes.
  EXPECT_EQ(detail::sorted({{"b", {"x&y", "second"}}, {"a", {"ä=1"}}, {"B", {""}}}),
            "B=&a=%C3%A4%3D1&b=x%26y");
}

// A stand-in for the interface: the search answer, the download answer and the caption file.
class Service : public ::testing::Test {
 protected:
  // Sets up answers under which Find succeeds: file 11, a link and 9 downloads remaining. A test
  // then replaces only the answer it is about.
  void SetUp() override {
    Search(R"({"data":[{"attributes":{"download_count":5,"files":[{"file_id":11}]}}]})");
    Download(200, R"({"link":")" + server_.URL("/file/sub.srt") + R"(","remaining":9})");
    // Puts the length of the received body into the token, so that a test can work out which token
    // its own sign-in must have produced.
    server_.Serve("/api/v1/login", Route::Handler([](const testserver::Request& r) {
                    return Reply{
                        .status = 200,
                        .body = R"({"token":"tok-)" + std::to_string(r.body.size()) + "\"}",
                        .content_type = "application/json"};
                  }));
    server_.Serve("/api/v1/infos/languages", Route::Body(R"({"data":[]})", "application/json"));
  }
  // Serving a path again replaces its earlier answer; tests use this to change the search between
  // calls.
  void Search(std::string json) {
    server_.Serve("/api/v1/subtitles", Route::Body(std::move(json), "application/json"));
  }
  void Download(int status, std::string json) {
    Route route = Route::Body(std::move(json), "application/json");
    route.status = status;
    server_.Serve("/api/v1/download", route);
  }
  std::unique_ptr<OpenSubtitles> Client(std::string key = "k-123") {
    auto client = std::make_unique<OpenSubtitles>();
    client->Key = std::move(key);
    // The slash at the end is on purpose: send has to drop it, or the requests would miss the
    // served paths.
    client->Base = server_.URL("/api/v1/");
    return client;
  }
  // Four bytes are too few for a hash, so searches for these videos go by name alone.
  std::string Video(std::string_view name) {
    std::string path = dir_ / name;
    testutil::WriteFile(path, "tiny");
    return path;
  }
  TempDir dir_;
  testserver::Server server_;
};

// The first entry has the most downloads but no file, and the second loses to the hash matches.
// The third and fourth score the same, so the earlier one wins, and its first file is 2.
TEST_F(Service, FindsTheBestFileAndItsLink) {
  Search(R"({"data":[
    {"attributes":{"download_count":9000,"moviehash_match":false,"files":[]}},
    {"attributes":{"download_count":5000,"moviehash_match":false,"files":[{"file_id":1}]}},
    {"attributes":{"download_count":3,"moviehash_match":true,"files":[{"file_id":2},{"file_id":3}]}},
    {"attributes":{"download_count":3,"moviehash_match":true,"files":[{"file_id":4}]}}]})");
  auto client = Client();
  client->UserAgent = "Zorv vtest (https://zorv.example)";
  base::Result<Subtitle> found = client->Find(base::Context(), Video("Film.mkv"), "pt-BR");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->URL, server_.URL("/file/sub.srt"));
  // The result keeps the language as it was asked for, while the query below has it in lower case.
  EXPECT_EQ(found->Lang, "pt-BR");
  EXPECT_EQ(found->Remaining, 9);

  auto searches = server_.Requests("/api/v1/subtitles");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].method, "GET");
  EXPECT_EQ(searches[0].query, "languages=pt-br&query=film");
  auto downloads = server_.Requests("/api/v1/download");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].method, "POST");
  EXPECT_EQ(downloads[0].body, R"({"file_id":2,"sub_format":"srt"})");
  for (const auto& r : {searches[0], downloads[0]}) {
    EXPECT_EQ(r.Header("Api-Key"), "k-123");
    EXPECT_EQ(r.Header("User-Agent"), "Zorv vtest (https://zorv.example)");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    // No account is set, so no token may be sent, and the last line of the test checks that no
    // sign-in was tried.
    EXPECT_FALSE(r.Has("Authorization"));
  }
  EXPECT_FALSE(searches[0].Has("Content-Type"));
  EXPECT_EQ(downloads[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(server_.RequestCount("/api/v1/login"), 0u);
}

// Three ways to have nothing: no entries, an entry without files, and a file whose id is 0. Each
// must give ErrNoSubtitles itself, and 50 downloads make no difference.
TEST_F(Service, NothingToPick) {
  for (const char* answer :
       {R"({"data":[]})", R"({"data":[{"attributes":{"download_count":50,"files":[]}}]})",
        R"({"data":[{"attributes":{"download_count":50,"files":[{"file_id":0}]}}]})"}) {
    Search(answer);
    base::Result<Subtitle> found = Client()->Find(base::Context(), Video("Film.mkv"), "en");
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().SameAs(ErrNoSubtitles)) << answer;
  }
}

// The search keeps succeeding here and only the download answer changes, so every case fails at
// the second request of Find.
TEST_F(Service, AnswersThatFail) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: ErrQuota
  };
  const Case cases[] = {
      {401, "{}", "OpenSubtitles refused the API key or account (401 Unauthorized)"},
      {403, "{}", "OpenSubtitles refused the API key or account (403 Forbidden)"},
      {406, R"({"message":"quota"})", ""},
      {429, "{}", "OpenSubtitles asks Zorv to slow down; try again in a minute"},
      {502, "{}", "OpenSubtitles answered 502 Bad Gateway"},
      {200, R"({"link":"","message":"quota exceeded"})",
       "OpenSubtitles gave no link: quota exceeded"},
      {200, "not json", ""},
  };
  for (const Case& c : cases) {
    Download(c.status, c.body);
    base::Result<Subtitle> found =
        Client("secret-key")->Find(base::Context(), Video("F.mkv"), "en");
    ASSERT_FALSE(found) << c.status;
    const std::string text = found.error().Message();
    // The refusal is matched by its error value, since the runner tells it apart that way. The
    // message in the 406 body does not matter.
    if (c.status == 406) {
      EXPECT_TRUE(base::Is(found.error(), ErrQuota));
    } else if (c.body == "not json") {
      // Only the start is compared, because the JSON decoder's own text follows it.
      EXPECT_TRUE(text.starts_with("couldn't read OpenSubtitles' answer: ")) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Holds for each case: whatever went wrong, the key must not show up in a text the user may
    // see.
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
  }
  // With the server stopped no response head arrives, which leads to the "couldn't reach" text
  // instead of "couldn't read".
  server_.Stop();
  base::Result<Subtitle> unreachable = Client()->Find(base::Context(), Video("F.mkv"), "en");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("couldn't reach OpenSubtitles: "))
      << unreachable.error().Message();
}

TEST_F(Service, NoKeyAsksNothing) {
  auto client = Client("");
  // The account is set to show that the check for the key comes before the sign-in. The request
  // list at the end must be empty even so.
  client->User = "someone";
  base::Result<Subtitle> found = client->Find(base::Context(), Video("F.mkv"), "en");
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().SameAs(ErrNoAPIKey));
  EXPECT_TRUE(client->Check(base::Context()).SameAs(ErrNoAPIKey));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Service, AnAccountSignsInOnceAndSendsItsToken) {
  auto client = Client();
  client->User = "me";
  // The quote in the password checks that the sign-in body is escaped as JSON.
  client->Password = "pa\"ss";
  // The same client is used twice, so the second Find must take the kept token instead of signing
  // in again.
  for (int i = 0; i < 2; i++) ASSERT_TRUE(client->Find(base::Context(), Video("F.mkv"), "en"));
  auto logins = server_.Requests("/api/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].method, "POST");
  EXPECT_EQ(logins[0].body, R"({"username":"me","password":"pa\"ss"})");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json");
  // The sign-in is sent before there is a token, so it can't carry one.
  EXPECT_FALSE(logins[0].Has("Authorization"));
  // The body expected above is 37 bytes long, so the header must read "Bearer tok-37" on both
  // searches and both downloads.
  const std::string bearer = "Bearer tok-" + std::to_string(logins[0].body.size());
  for (const auto& r : server_.Requests()) {
    if (r.path != "/api/v1/login") {
      EXPECT_EQ(r.Header("Authorization"), bearer) << r.path;
    }
  }
}

// Without an account Check asks for the language list; with one it signs in instead. The count for
// the list therefore still is 1 at the end.
TEST_F(Service, CheckProvesTheSettings) {
  EXPECT_FALSE(Client()->Check(base::Context()));
  EXPECT_EQ(server_.RequestCount("/api/v1/infos/languages"), 1u);

  Route refused = Route::Body("{}", "application/json");
  refused.status = 401;
  server_.Serve("/api/v1/login", refused);
  auto client = Client();
  client->User = "me";  // no password: the sign-in is still tried
  base::Error err = client->Check(base::Context());
  // The sign-in's error wraps the one from send, so the text names both the step that failed and
  // the status.
  EXPECT_EQ(err.Message(),
            "couldn't sign in to OpenSubtitles: OpenSubtitles refused the API key or account (401 "
            "Unauthorized)");
  EXPECT_EQ(server_.Requests("/api/v1/login")[0].body, R"({"username":"me","password":""})");

  client = Client();
  client->User = "me";
  client->Password = "hunter2-secret";
  // The sign-in is still refused with 401, so Find has to stop before its search and must keep the
  // password out of the error.
  base::Result<Subtitle> found = client->Find(base::Context(), Video("F.mkv"), "en");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(server_.RequestCount("/api/v1/subtitles"), 0u)
      << "nothing is asked without the sign-in";
  EXPECT_EQ(server_.RequestCount("/api/v1/infos/languages"), 1u);
}

// The service may move its interface within its own host over https; the key goes along there
// and nowhere else.
TEST(OpenSubtitlesRedirects, OnlyWithinTheHostOverHttps) {
  // The client is told to accept the certificate of this server through ca_file. The other two
  // servers exist to show that no request reaches them.
  testserver::Server secure(testserver::Options{.tls = true});
  testserver::Server other_name(testserver::Options{.tls = true});
  testserver::Server plain;
  // A relative target with a 301 for the search, which stays a GET.
  secure.Serve("/api/v1/subtitles", Route::Redirect("/api/v2/subtitles", 301));
  secure.Serve(
      "/api/v2/subtitles",
      Route::Body(R"({"data":[{"attributes":{"download_count":5,"files":[{"file_id":11}]}}]})",
                  "application/json"));
  // An absolute target with a 307, which must keep both the method and the body. The checks
  // further down look for the POST and its JSON at the new path.
  secure.Serve("/api/v1/download", Route::Redirect(secure.URL("/api/v2/download"), 307));
  secure.Serve("/api/v2/download",
               Route::Body(R"({"link":"https://dl.example/a.srt"})", "application/json"));
  TempDir dir;
  const std::string video = dir / "Film.mkv";
  testutil::WriteFile(video, "tiny");
  OpenSubtitles client;
  client.Key = "k-123";
  client.Base = secure.URL("/api/v1");
  // The client that send makes for itself has no ca_file, so this test has to supply its own
  // through HTTP.
  client.HTTP = std::make_shared<const net::Client>(
      net::Options{.timeout = std::chrono::seconds(30), .ca_file = secure.CertificateFile()});

  base::Result<Subtitle> found = client.Find(base::Context(), video, "en");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->URL, "https://dl.example/a.srt");
  auto search = secure.Requests("/api/v2/subtitles");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].Header("Api-Key"), "k-123");
  auto download = secure.Requests("/api/v2/download");
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].method, "POST");
  EXPECT_EQ(download[0].body, R"({"file_id":11,"sub_format":"srt"})");

  // Another host name, or the same host without https: the answer stands as it came.
  for (const std::string& to :
       {"https://localhost:" + std::to_string(other_name.Port()) + "/api/v2/subtitles",
        "http://127.0.0.1:" + std::to_string(plain.Port()) + "/api/v2/subtitles"}) {
    SCOPED_TRACE(to);
    // Only the search is redirected now, so Find fails at its first request.
    secure.Serve("/api/v1/subtitles", Route::Redirect(to, 302));
    found = client.Find(base::Context(), video, "en");
    ASSERT_FALSE(found);
    // A redirect that is not followed is handled like any other unexpected status.
    EXPECT_EQ(found.error().Message(), "OpenSubtitles answered 302 Found");
  }
  // The error text alone would not prove that the key stayed here; the empty request lists do.
  EXPECT_TRUE(other_name.Requests().empty());
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace zorv::fill
