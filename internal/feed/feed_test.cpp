/*
 * Runs Checker against a local TLS server with a key pair made for each test, and calls Open,
 * Newer and NewChecker directly for their own rules. serve() sets what the server answers next,
 * and checker() makes a new Checker over the same feed.json, so a second call within a test plays
 * a restart of the program. The server answers 304 to a matching If-None-Match, and the tests look
 * at the requests it recorded as well as at the results. Documents with bad fields are properly
 * signed, so that the field check refuses them and not the signature.
 */
#include "feed/feed.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/file.hpp"
#include "testserver/testserver.hpp"

namespace zorv::feed {
namespace {

namespace fs = std::filesystem;
using testserver::Reply;
using testserver::Route;

// RefusedFeedsLeaveTheKeptOne relies on "0.13.0" standing first in the version field, and several
// tests on this issued time.
const char* const kDoc =
    R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"v0.13.0",)"
    R"("page":"https://zorv.example/releases/0.13.0","files":{)"
    R"("windows-amd64":{"url":"https://zorv.example/zorv-0.13.0.exe",)"
    R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}}},)"
    R"("ytdlp":"2025.01.15"})";

// The signature goes in as given, so a test can pair a document with the signature of other bytes.
// Base64 has no characters that JSON must escape, so joining the strings is enough.
std::string envelopeOf(std::string_view doc, std::string_view signature) {
  return R"({"feed":")" + base::EncodeBase64(doc) + R"(","signature":")" +
         base::EncodeBase64(signature) + R"("})";
}

// A small document without a release. The name "issued" begins at index 2, which one test uses to
// misspell it.
std::string issuedAt(std::string_view when) {
  return std::string(R"({"issued":")") + std::string(when) + R"(","ytdlp":"2025.02.01"})";
}

// mu_ guards body_ and etag_, which the server's handler reads and serve() changes.
class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed signs in sign(); a Checker gets only the public key made from it.
    seed_ = *base::Ed25519NewSeed();
    key_ = *base::Ed25519Public(seed_);
    dir_ = *base::MakeTempDir((fs::temp_directory_path() / "zorv-feed-").string());
    server_.Serve("/feed.json", Route::Handler([this](const testserver::Request& r) {
                    std::lock_guard lock(mu_);
                    // An empty etag_ plays a server that sends no tags, and such a server doesn't
                    // answer 304 here.
                    if (!etag_.empty() && r.Header("If-None-Match") == etag_) {
                      return Reply{304, {{"ETag", etag_}}, "", ""};
                    }
                    Reply reply{200, {}, body_, "application/json"};
                    if (!etag_.empty()) reply.headers.push_back({"ETag", etag_});
                    return reply;
                  }));
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string sign(std::string_view doc) { return envelopeOf(doc, *base::Ed25519Sign(seed_, doc)); }
  void serve(std::string body, std::string etag = "") {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }
  // An empty url means the test server's feed, so a test of the address that never fetches has to
  // call NewChecker itself.
  std::shared_ptr<Checker> checker(std::string url = "") {
    if (url.empty()) url = server_.URL("/feed.json");
    net::Options options;
    // The feed is served over TLS, so the client is given the certificate of the test server to
    // accept.
    options.ca_file = server_.CertificateFile();
    auto c = NewChecker(url, base::EncodeBase64(key_), statePath(), options);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::string statePath() const { return dir_ + "/feed.json"; }

  std::string seed_, key_, dir_;
  testserver::Server server_{testserver::Options{.tls = true}};
  std::mutex mu_;
  std::string body_, etag_;
};

TEST_F(FeedTest, KeepsTheFeedAndAsksAgainWithItsETag) {
  serve(sign(kDoc), "\"v1\"");
  auto c = checker();
  auto [got, err] = c->Refresh({});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got.Zorv);
  EXPECT_EQ(got.Zorv->Version, "v0.13.0");
  EXPECT_EQ(got.YtDLP, "2025.01.15");
  EXPECT_EQ(got.Issued, *base::ParseRFC3339("2026-03-01T10:00:00Z"));
  // Nothing was kept before the first request, so there was no tag to send.
  EXPECT_FALSE(server_.Requests("/feed.json")[0].Has("If-None-Match"));

  // The kept file is indented and holds the envelope and its ETag.
  std::string kept = *base::ReadFile(statePath());
  // The envelope was served on one line and is kept re-indented. It still proves, because the
  // signature covers the decoded document and not the layout of the envelope.
  EXPECT_NE(kept.find("\n  \"envelope\": {\n    \"feed\": "), std::string::npos) << kept;
  // The quotes are part of the tag, so JSON escapes them.
  EXPECT_NE(kept.find(R"("etag": "\"v1\"")"), std::string::npos) << kept;

  // Unchanged: the server answers 304 and the kept feed comes back, proven from the file.
  auto [again, err2] = checker()->Refresh({});
  ASSERT_FALSE(err2) << err2.Message();
  // This request came from a new Checker, so its tag can only have come from the file.
  EXPECT_EQ(server_.Requests("/feed.json")[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(again.Issued, got.Issued);
  // A 304 changes no state and so leads to no save.
  EXPECT_EQ(*base::ReadFile(statePath()), kept);
}

TEST_F(FeedTest, RefusedFeedsLeaveTheKeptOne) {
  serve(sign(kDoc));
  auto c = checker();
  ASSERT_FALSE(c->Refresh({}).second);
  std::string kept = *base::ReadFile(statePath());

  std::string altered = kDoc;
  // "v0.13.0" becomes "v1.13.0": still valid JSON of the same length with a valid version, so only
  // the signature can refuse it.
  altered[altered.find("0.13.0")] = '1';
  // Signing the base64 text in place of the bytes it stands for must not prove.
  std::string over_text = base::EncodeBase64(kDoc);
  // The cases fail at different steps of Open: the signature, the issued time behind a good
  // signature, the JSON of the envelope, and base64 without its padding.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {envelopeOf(altered, *base::Ed25519Sign(seed_, kDoc)),
       "the feed was refused: the feed's signature doesn't match"},
      {envelopeOf(kDoc, *base::Ed25519Sign(seed_, over_text)),
       "the feed was refused: the feed's signature doesn't match"},
      {sign(issuedAt("2027-01-01T00:00:00Z").replace(2, 6, "issuex")),
       "the feed was refused: the feed says nothing of when it was made"},
      {"<html>",
       "the feed was refused: not a feed: invalid character '<' looking for beginning of value"},
      {R"({"feed":"e30","signature":""})",
       "the feed was refused: not a feed: illegal base64 data at input byte 3"},
  };
  for (const auto& tc : cases) {
    serve(tc.body);
    auto [got, err] = c->Refresh({});
    EXPECT_EQ(err.Message(), tc.want);
    // After each refusal the kept feed must be unchanged both in memory and in the file.
    EXPECT_EQ(got.Issued, *base::ParseRFC3339("2026-03-01T10:00:00Z"));
    EXPECT_EQ(*base::ReadFile(statePath()), kept);
  }
}

TEST_F(FeedTest, OpenChecksEveryField) {
  // Sixty-four times 'a' is a well-formed hash; the case that puts a capital A in front of 63 of
  // them shows that large hex digits are refused.
  const std::string sha(64, 'a');
  const struct {
    std::string doc;
    std::string want;  // "" when accepted
  } cases[] = {
      {issuedAt("2026-03-01T10:00:00Z"), ""},
      {R"({"issued":"2026-03-01T10:00:00+02:00"})", ""},
      {R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"nightly@2025.01.15"})", ""},
      {R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"2025.01.15.123456"})", ""},
      {R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"latest"})",
       R"(the feed's yt-dlp version "latest" isn't one)"},
      {R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"2025.1.15"})",
       R"(the feed's yt-dlp version "2025.1.15" isn't one)"},
      {R"({"ytdlp":"2025.01.15"})", "the feed says nothing of when it was made"},
      {R"({"issued":"yesterday"})", "the feed can't be read: "},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0-beta","page":"https://x.example/"}})",
       R"(the feed's Zorv version "0.13.0-beta" isn't one)"},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0","page":"http://x.example/"}})",
       R"(the feed's release page "http://x.example/" isn't an https address)"},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0","page":"HTTPS://x.example/",)"
       R"("files":{"windows-amd64":{"url":"https://x.example/z.exe","sha256":")" +
           sha + R"("}}}})",
       ""},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0","page":"https://x.example/",)"
       R"("files":{"windows-amd64":{"url":"https://x.example/z.exe","sha256":"A)" +
           sha.substr(1) + R"("}}}})",
       "the feed's windows-amd64 installer isn't an https address and a SHA-256"},
      {R"({"issued":"2026-03-01T10:00:00Z","zorv":{"version":"0.13.0","page":"https://x.example/",)"
       R"("files":{"linux":{"url":"https:///z","sha256":")" +
           sha + R"("}}}})",
       "the feed's linux installer isn't an https address and a SHA-256"},
  };
  for (const auto& tc : cases) {
    auto got = Open(sign(tc.doc), key_);
    if (tc.want.empty()) {
      EXPECT_TRUE(got) << tc.doc << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << tc.doc;
      // Only the beginning is compared, because what follows "the feed can't be read: " is the
      // JSON reader's own wording.
      EXPECT_TRUE(got.error().Message().starts_with(tc.want)) << got.error().Message();
    }
  }
  // The signature is good but the key is one byte short, so Open has to refuse by length.
  EXPECT_FALSE(Open(sign(kDoc), key_.substr(1)));
}

TEST_F(FeedTest, ReadsAtMostTheLimit) {
  auto c = checker();
  std::string body = sign(issuedAt("2026-03-01T10:00:00Z"));
  // Spaces after a JSON value are allowed, so the padding brings the body to exactly 65536 bytes
  // without changing what it says.
  serve(body + std::string(kMaxFeedSize - body.size(), ' '));
  auto [got, err] = c->Refresh({});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(got.Issued.IsZero());

  // One more space makes 65537 bytes, which is fetch's read cap, and so counts as too large.
  serve(body + std::string(kMaxFeedSize + 1 - body.size(), ' '));
  EXPECT_EQ(c->Refresh({}).second.Message(), "the feed is too large");
}

TEST_F(FeedTest, NeverGoesBackToAnOlderFeed) {
  auto c = checker();
  serve(sign(issuedAt("2026-03-01T10:00:00Z")));
  ASSERT_FALSE(c->Refresh({}).second);

  // Half a second older is enough to be refused. The message drops the fraction and shows
  // 09:59:59.
  serve(sign(issuedAt("2026-03-01T09:59:59.5Z")));
  auto [got, err] = c->Refresh({});
  EXPECT_EQ(
      err.Message(),
      "the feed is older (2026-03-01T09:59:59Z) than the one Zorv has (2026-03-01T10:00:00Z)");
  EXPECT_EQ(got.YtDLP, "2025.02.01");

  // The same issued time with another yt-dlp version tells the two feeds apart and must be
  // accepted.
  std::string same_time = R"({"issued":"2026-03-01T10:00:00Z","ytdlp":"2025.03.01"})";
  serve(sign(same_time));
  auto [now, err2] = c->Refresh({});
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(now.YtDLP, "2025.03.01");
  // A new Checker reads feed.json, so this shows that the replacement was saved and not just held
  // in memory.
  EXPECT_EQ(checker()->Known().YtDLP, "2025.03.01");
}

TEST_F(FeedTest, AnAlteredKeptFeedIsFetchedWhole) {
  serve(sign(kDoc), "\"v1\"");
  ASSERT_FALSE(checker()->Refresh({}).second);
  std::string kept = *base::ReadFile(statePath());
  // 14 is the length of the text searched for, so at is the first character of the signature.
  size_t at = kept.find("\"signature\": \"") + 14;
  // Either letter is valid base64 and differs from what stood there, so the signature still
  // decodes but its first byte is another and it no longer proves.
  kept[at] = kept[at] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(base::WriteFile(statePath(), kept));

  auto c = checker();
  EXPECT_TRUE(c->Known().Issued.IsZero());
  auto [got, err] = c->Refresh({});
  EXPECT_FALSE(err) << err.Message();
  // The file still holds the tag. Had it been sent, the server would have answered 304 and left
  // the checker without a feed.
  EXPECT_FALSE(server_.Requests("/feed.json").back().Has("If-None-Match"));
  EXPECT_FALSE(c->Known().Issued.IsZero());
}

TEST_F(FeedTest, TellsEachReleaseOnceAcrossRestarts) {
  Release r{.Version = "0.13.0"};
  auto c = checker();
  // Asking about no release gives false and must not use up the answer for the next one.
  EXPECT_FALSE(c->Tell(std::nullopt));
  EXPECT_TRUE(c->Tell(r));
  EXPECT_FALSE(c->Tell(r));
  auto restarted = checker();
  // This Checker has told nobody itself; its answer comes from the version kept in feed.json.
  EXPECT_FALSE(restarted->Tell(r));
  r.Version = "0.13.1";
  EXPECT_TRUE(restarted->Tell(r));
}

TEST_F(FeedTest, FailedFetchesGiveTheKeptFeed) {
  serve(sign(kDoc));
  ASSERT_FALSE(checker()->Refresh({}).second);

  // checker("") turns to the test server, so this is a plain second fetch, answered with 200 since
  // no tag is served.
  auto [kept, no_err] = checker("")->Refresh({});
  EXPECT_FALSE(no_err);
  EXPECT_FALSE(kept.Issued.IsZero());

  // The empty address goes straight to NewChecker here, so Refresh gives the kept feed without a
  // request, as the two counts show.
  auto offline = NewChecker("", base::EncodeBase64(key_), statePath());
  ASSERT_TRUE(offline);
  size_t before = server_.RequestCount("/feed.json");
  auto [got, err] = (*offline)->Refresh({});
  EXPECT_FALSE(err);
  EXPECT_FALSE(got.Issued.IsZero());
  EXPECT_EQ(server_.RequestCount("/feed.json"), before);

  auto [missing, err404] = checker(server_.URL("/gone.json"))->Refresh({});
  EXPECT_EQ(err404.Message(), server_.URL("/gone.json") + ": 404 Not Found");
  // The error comes together with the kept feed, not in place of it.
  EXPECT_FALSE(missing.Issued.IsZero());
}

TEST(Checker, RefusesKeysThatAreNotEd25519PublicKeys) {
  // In turn: no key, a key of 31 bytes, a 32-byte key whose base64 lost its closing "=" (43 of 44
  // characters), and text that isn't base64. NewChecker looks at the key first, so the address and
  // the path are not used.
  for (std::string key :
       {std::string(""), base::EncodeBase64(std::string(31, 'k')),
        base::EncodeBase64(std::string(32, 'k')).substr(0, 43), std::string("!")}) {
    auto c = NewChecker("https://127.0.0.1/feed.json", key, "/nonexistent/feed.json");
    ASSERT_FALSE(c) << key;
    EXPECT_EQ(c.error().Message(), "the feed's key isn't an Ed25519 public key");
  }
}

// Feeds are filled in by hand, without Open, so Newer is tested alone. The 0.12.10 case would fail
// if versions were compared as text, and a running version that doesn't parse, such as "dev" or
// "0.12", gives no newer release.
TEST(Feed, ComparesVersionsAsNumbers) {
  const struct {
    const char* offered;
    const char* running;
    bool newer;
  } cases[] = {
      {"v0.13.0", "0.12.4", true},   {"0.12.10", "0.12.9", true},
      {"0.12.4", "0.12.4", false},   {"0.12.3", "0.12.4", false},
      {"1.0.0", "0.99.99", true},    {"0.13.0", "dev", false},
      {"0.13.0", "", false},         {"0.13.0", "0.12", false},
      {"0.13.0", "0.12.4.1", false}, {"0.13.0", "0.12.4-beta", false},
      {"0.13.0", "0.-1.4", false},   {"0.13.0", "vv0.12.4", false},
  };
  for (const auto& tc : cases) {
    Feed f;
    f.Zorv = Release{.Version = tc.offered};
    EXPECT_EQ(f.Newer(tc.running).has_value(), tc.newer) << tc.offered << " vs " << tc.running;
  }
  EXPECT_FALSE(Feed{}.Newer("0.0.1"));
}

}  // namespace
}  // namespace zorv::feed
