/*
 * Plays the browser's side of a resolve question over a real socket. Ask runs Resolve on its own
 * thread, while the test body waits for the question, sends back its token with an answer, and
 * reads the result through Outcome. Except in the page-opening case, a client has to subscribe
 * before Ask, because Resolve otherwise fails at once. The cases cover good and failed answers, a
 * missing or vanished browser, an expired wait and a page opened through the window.
 */
#include <gtest/gtest.h>

#include "protocol/test_fixture.hpp"

namespace zorv::protocol::testing {
namespace {

// task_ is declared after result_, so it is destroyed and joined first, while the channel its
// thread writes to still exists.
class ResolveTest : public HandlerTest {
 protected:
  // Starts Resolve on a task of its own; its outcome arrives in result_.
  void Ask(ResolveRequest req, base::Duration limit = 20s) {
    // The request is captured by value because Ask returns while the thread still runs. Assigning
    // to task_ joins an earlier thread first.
    task_ = std::jthread([this, req, limit] {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
      result_.TrySend(handler_->Resolve(ctx, req));
      cancel();
    });
  }
  // With no result in 20 seconds it records a failure and returns an error, so callers can test
  // the value either way.
  base::Result<Source> Outcome() {
    auto r = result_.RecvFor(20s);
    EXPECT_TRUE(r) << "Resolve didn't return";
    return r ? *r : base::Fail(base::New("no outcome"));
  }
  base::Chan<base::Result<Source>> result_{1};
  std::jthread task_;
};

TEST_F(ResolveTest, TheBrowserAnswers) {
  Serve();
  auto browser = Connect();
  // TestClient::Ask returns once the reply is in, so the subscription is handled before Resolve
  // looks for a browser.
  browser->Ask(R"({"type":"subscribe","rid":1})");
  Ask({.Page = "https://video.example/watch/1"});
  auto question = browser->Await("resolve");
  ASSERT_TRUE(question);
  EXPECT_EQ(Text(*question, "page"), "https://video.example/watch/1");
  EXPECT_EQ(question->Find("show"), nullptr);
  std::string token = Text(*question, "token");
  // Eight random bytes written as hex make 16 digits.
  EXPECT_EQ(token.size(), 16u);

  std::string tracks;
  // Five more than resolved accepts, so the captions should end at index 29.
  for (int i = 0; i < 35; i++) {
    tracks += (i ? "," : "") + std::string(R"({"url":"https://c.example/)") + std::to_string(i) +
              R"(.vtt","lang":"en"})";
  }
  tracks += R"(,{"url":"blob:xyz","lang":"fr"})";
  // Another browser can't answer a question it wasn't asked.
  auto other = Connect();
  Value refused = other->Ask(R"({"type":"resolved","rid":2,"token":")" + token +
                             R"(","url":"https://evil.example/x.m3u8"})");
  EXPECT_EQ(ErrorOf(refused), "nothing asked for that");

  Value reply = browser->Ask(
      R"({"type":"resolved","rid":3,"token":")" + token +
      R"(","url":"https://cdn.example/v.m3u8","headers":{"Referer":"https://video.example/","Cookie":"x=1"},)"
      R"("cookies":[{"name":"s","value":"1","domain":"cdn.example"}],"tracks":[)" +
      tracks + "]}");
  EXPECT_TRUE(Ok(reply));
  auto src = Outcome();
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(src->URL, "https://cdn.example/v.m3u8");
  EXPECT_TRUE(src->Caught);
  // The Cookie header sent above is expected to be gone, while the separate cookies list comes
  // through.
  EXPECT_EQ(src->Headers,
            (std::map<std::string, std::string>{{"Referer", "https://video.example/"}}));
  ASSERT_EQ(src->Cookies.size(), 1u);
  ASSERT_EQ(src->Captions.size(), 30u);
  EXPECT_EQ(src->Captions[29].URL, "https://c.example/29.vtt");

  // A second answer to the same question finds nothing asked.
  EXPECT_EQ(ErrorOf(browser->Ask(R"({"type":"resolved","rid":4,"token":")" + token + R"("})")),
            "nothing asked for that");
}

TEST_F(ResolveTest, FailedAnswers) {
  Serve();
  auto browser = Connect();
  browser->Ask(R"({"type":"subscribe","rid":1})");
  struct Case {
    std::string answer, want;
  } cases[] = {
      {R"("type":"resolve_failed","error":"")", "no video played"},
      {R"("type":"resolve_failed","error":"the browser opened no tab")",
       "the browser opened no tab"},
      {R"("type":"resolved","url":"ftp://x.example/a")", "the browser found no stream to download"},
  };
  // Each answer is accepted with an ok reply, even one reporting failure; the failure shows only
  // in what Resolve returns. An ftp address isn't a web address, so the last case ends as no
  // stream.
  for (const auto& tc : cases) {
    Ask({.Page = "https://p.example/"});
    auto q = browser->Await("resolve");
    ASSERT_TRUE(q);
    EXPECT_TRUE(
        Ok(browser->Ask(R"({"rid":9,"token":")" + Text(*q, "token") + "\"," + tc.answer + "}")));
    auto src = Outcome();
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().Message(), tc.want);
    task_.join();
  }
}

TEST_F(ResolveTest, NoBrowserGoneBrowserAndCancel) {
  Serve();
  // Nobody subscribed: at once, and nothing is sent to a connection that didn't subscribe.
  auto unsubscribed = Connect();
  Ask({.Page = "https://p.example/"});
  auto none = Outcome();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoBrowser));
  EXPECT_EQ(none.error().Message(), "no browser with Zorv's extension is open");
  task_.join();
  // No line within 100 ms shows that the unsubscribed client was not asked.
  EXPECT_FALSE(unsubscribed->Next(100ms));
  EXPECT_FALSE(handler_->WantSpotify({"fetchPlaylist"}));

  // The asked browser goes away.
  auto browser = Connect();
  browser->Ask(R"({"type":"subscribe","rid":1})");
  Ask({.Page = "https://p.example/"});
  ASSERT_TRUE(browser->Await("resolve"));
  // Destroying the client closes its socket. Resolve has 20 seconds here, so ErrNoBrowser comes
  // from the disconnect and not from the deadline.
  browser.reset();
  auto gone = Outcome();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoBrowser));
  task_.join();

  // The wait ends: the question is withdrawn and a late answer finds nothing.
  auto late = Connect();
  late->Ask(R"({"type":"subscribe","rid":1})");
  // The client stays connected but silent, so the 300 ms limit is what ends the wait.
  Ask({.Page = "https://p.example/"}, 300ms);
  auto q = late->Await("resolve");
  ASSERT_TRUE(q);
  auto ended = Outcome();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kDeadlineExceeded));
  auto cancel = late->Await("resolve_cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(Text(*cancel, "token"), Text(*q, "token"));
  EXPECT_EQ(ErrorOf(late->Ask(R"({"type":"resolved","rid":2,"token":")" + Text(*q, "token") +
                              R"(","url":"https://cdn.example/a"})")),
            "nothing asked for that");

  // A Spotify wish goes to a subscribed browser.
  EXPECT_TRUE(handler_->WantSpotify({}));
  auto wish = late->Await("spotify_wanted");
  ASSERT_TRUE(wish);
  EXPECT_EQ(base::json::Marshal(*wish->Find("queries")), "[]");
}

TEST_F(ResolveTest, ShownPageOpensTheBrowserAndIsAdopted) {
  Serve();
  // Nobody is connected yet, so Resolve has to open the page and then poll for a subscriber.
  Ask({.Page = "https://p.example/v", .Show = true, .File = true, .Name = "v.mp4"});
  // Waiting for the opened page before connecting makes sure Resolve found no browser at first,
  // which is what sets adopt to true.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(window_.mu_);
    return !window_.opened.empty();
  }));
  auto browser = Connect();
  browser->Ask(R"({"type":"subscribe","rid":1})");
  auto q = browser->Await("resolve");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->Find("adopt")->boolean);
  EXPECT_TRUE(q->Find("show")->boolean);
  EXPECT_TRUE(q->Find("file")->boolean);
  EXPECT_EQ(Text(*q, "name"), "v.mp4");
  browser->Ask(R"({"type":"resolved","rid":2,"token":")" + Text(*q, "token") +
               R"(","url":"https://cdn.example/v.mp4"})");
  auto src = Outcome();
  ASSERT_TRUE(src);
  EXPECT_EQ(src->URL, "https://cdn.example/v.mp4");
}

}  // namespace
}  // namespace zorv::protocol::testing
