/*
 * Checks podcast and playlist subscriptions twice over: first the plain functions that word a
 * notice and build the page's view, then the bound service methods against a started back end. The
 * later tests serve a feed from a loopback server, follow it through the playlist sheet, add
 * episodes and ask for a look. Outcomes are read from the text a call answers, from the events the
 * test shell keeps and from the notices the test notifier keeps. Start has to run before Follow,
 * which uses the attached service directly.
 */
#include "app/subscriptions.hpp"

#include <gtest/gtest.h>

#include "app/test_shell.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::app {
namespace {

using testing::Podcast;
using testing::TestApp;
using ::zorv::service::testing::WaitUntil;

// The podcast flag outweighs the quality: "mp3" gives songs for an ordinary list but episodes for
// a podcast. Without the flag, "best" gives videos, and a count of 1 takes the singular.
TEST(SubscriptionViewTest, NewThingsAndTheNewsNotice) {
  struct Case {
    int64_t count;
    bool podcast;
    std::string quality;
    std::string want;
  } cases[] = {
      {1, true, "published", "1 new episode"}, {2, false, "m4a", "2 new songs"},
      {5, false, "best", "5 new videos"},      {1, false, "mp3", "1 new song"},
      {3, true, "mp3", "3 new episodes"},
  };
  for (const auto& c : cases) {
    subscriptions::Subscription s;
    s.Podcast = c.podcast;
    s.Quality = c.quality;
    EXPECT_EQ(newThings(c.count, s), c.want);
  }

  subscriptions::Subscription s;
  s.ID = "0123456789ab";
  s.Title = "Talk";
  s.Podcast = true;
  // The title counts every new item while the body names three at most: four titles give three
  // lines and "and 1 more", and exactly three give no closing line.
  ui::Notice four = newsNotice(s, {"One", "Two", "Three", "Four"});
  EXPECT_EQ(four.ID, "zorv-subscription-0123456789ab");
  EXPECT_EQ(four.Title, "Talk: 4 new episodes");
  EXPECT_EQ(four.Body, "One\nTwo\nThree\nand 1 more");
  EXPECT_EQ(newsNotice(s, {"One", "Two", "Three"}).Body, "One\nTwo\nThree");
  EXPECT_TRUE(four.CategoryID.empty());

  // Times in Unix milliseconds; a list never looked at has "checked" 0.
  s.Created = base::Time::FromUnix(1700000000, 5'000'000);
  // Created is 1700000000 seconds and 5,000,000 nanoseconds, so the view holds 1700000000 * 1000 +
  // 5 = 1700000000005. The first argument comes back as Checking.
  Subscription v = subscriptionView(true, s);
  EXPECT_EQ(v.CreatedTime, 1700000000005);
  EXPECT_EQ(v.Checked, 0);
  EXPECT_TRUE(v.Checking);
  ASSERT_EQ(v.Qualities.size(), 2u);
  EXPECT_EQ(v.Qualities[0].ID, "published");
  EXPECT_EQ(v.Qualities[1].ID, "mp3");
}

// Members are destroyed last to first, so this svc_ reference is dropped before app_, whose
// destructor closes the service.
class SubscriptionsTest : public ::testing::Test {
 protected:
  void Start(const std::string& stored = "") {
    // The hook runs before the service starts, so the stored file is already in place by then.
    // With an empty text no file is written.
    svc_ = app_.Attach([&](::zorv::service::Options&) {
      if (!stored.empty()) testutil::WriteFile(app_.home().path("data/subscriptions.json"), stored);
    });
    ASSERT_TRUE(svc_);
  }
  std::string Call(const std::string& method, std::string_view args) {
    return app_.Call("SubscriptionsService", method, args);
  }
  // Follows the loopback feed through the playlist sheet; the subscription's id.
  std::string Follow() {
    server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, 2), "application/rss+xml"));
    auto list =
        svc_->Playlists().ListPlaylist({}, playlist::Request{.URL = server_.URL("/talk.rss")});
    EXPECT_TRUE(list);
    if (!list) return "";
    // The list's id ties this call to the listing made above, and "follow":true asks for the
    // subscription. The answer is not looked at, so a failed call shows up as the empty id
    // returned below.
    app_.Call("PlaylistsService", "Download",
              base::Sprintf(R"([%q, {"quality":"published","follow":true}])", list->ID));
    auto all = svc_->Subscriptions().List();
    return all.empty() ? "" : all[0].ID;
  }
  // Puts the episodes up to last in the feed, asks for a look and waits until the page has been
  // told of its result.
  void NewEpisodes(const std::string& id, int last) {
    server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, last), "application/rss+xml"));
    // Cleared before the look is asked for, or an event from an earlier look could end the wait
    // too soon.
    app_.shell().ClearEvents();
    ASSERT_EQ(Call("CheckNow", base::Sprintf("[%q]", id)), "null");
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& e : app_.shell().Events("subscriptions:changed")) {
        // Each call must add exactly one episode, as "last":1 is fixed: growing the feed from two
        // episodes to three has to give "last":1 and "seen":3 in the same event. The closing
        // commas keep 3 from matching 30.
        if (e.find(R"("last":1,)") != std::string::npos &&
            e.find(base::Sprintf(R"("seen":%d,)", last)) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << ::testing::PrintToString(app_.shell().Events("subscriptions:changed"));
  }

  TestApp app_;
  testserver::Server server_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

TEST_F(SubscriptionsTest, NewsIsToldOnlyWithNotificationsOn) {
  Start();
  std::string id = Follow();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(svc_->Settings().Update([](config::Config& c) { c.Notify = false; }));
  NewEpisodes(id, 3);
  EXPECT_TRUE(app_.Notices().empty());

  ASSERT_TRUE(svc_->Settings().Update([](config::Config& c) { c.Notify = true; }));
  NewEpisodes(id, 4);
  // The notice and the page's event are separate messages, so the event having arrived does not
  // show that the notice has been sent.
  ASSERT_TRUE(WaitUntil([&] { return !app_.Notices().empty(); }));
  auto notices = app_.Notices();
  // One notice naming only episode 4 shows that episode 3, found while notifications were off, is
  // not told of afterwards.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].ID, "zorv-subscription-" + id);
  EXPECT_EQ(notices[0].Title, "Talk: 1 new episode");
  EXPECT_EQ(notices[0].Body, "Episode 4");

  std::vector<Subscription> list;
  ASSERT_FALSE(base::json::Unmarshal(Call("List", "[]"), &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_GT(list[0].Checked, 0);
  EXPECT_GT(list[0].CreatedTime, 0);
  // Episodes 3 and 4 are counted, one from each look; the two already in the feed when it was
  // followed are not.
  EXPECT_EQ(list[0].Added, 2);
}

TEST_F(SubscriptionsTest, UnknownIDsPausesAndPages) {
  Start();
  std::string id = Follow();
  ASSERT_FALSE(id.empty());
  for (const char* method : {"OpenPage", "Remove", "CheckNow"}) {
    EXPECT_EQ(Call(method, R"(["nope"])"), "error: no such subscription") << method;
  }
  std::string change = base::Sprintf(
      R"([%q, {"title":"Talk","quality":"published","directory":%q,"queue":"main","naming":%s,"paused":true,"everyHours":6}])",
      id, svc_->Settings().Config().DownloadDir,
      base::json::Marshal(svc_->Settings().Config().Naming.Songs));
  std::string changed = Call("Change", change);
  EXPECT_NE(changed.find(R"("paused":true)"), std::string::npos) << changed;
  EXPECT_NE(changed.find(R"("everyHours":6)"), std::string::npos) << changed;
  ASSERT_EQ(Call("CheckNow", base::Sprintf("[%q]", id)), "null");
  // Asking for a look at a paused subscription is not refused; it ends the pause.
  EXPECT_FALSE(svc_->Subscriptions().List()[0].Paused);

  ASSERT_EQ(Call("OpenPage", base::Sprintf("[%q]", id)), "null");
  EXPECT_EQ(app_.shell().Opened(), std::vector<std::string>{server_.URL("/talk.rss")});
  ASSERT_EQ(Call("Remove", base::Sprintf("[%q]", id)), "null");
  // An empty list reaches the page as null, not as [].
  EXPECT_EQ(Call("List", "[]"), "null");
}

// A stored page address is outside input: only web addresses are handed to the browser.
TEST_F(SubscriptionsTest, OpenPageOpensOnlyWebAddresses) {
  Start(R"([{"id":"0123456789ab","title":"Odd","source":"file:///etc/passwd","quality":"best",
    "directory":"/tmp/odd","queue":"main","everyHours":6,"filters":{},
    "created":"2026-01-01T00:00:00Z","next":"2099-01-01T00:00:00Z","seen":[]}])");
  EXPECT_EQ(Call("OpenPage", R"(["0123456789ab"])"), "error: only web pages are opened");
  // The shell records each address it is asked to open, so this proves that the refusal came
  // before the browser was involved, not just that an error was reported.
  EXPECT_TRUE(app_.shell().Opened().empty());
}

TEST_F(SubscriptionsTest, FindingSomethingToFollow) {
  Start();
  EXPECT_EQ(Call("Find", R"(["example.com"])"),
            "error: that doesn't look like a link (it should start with http:// or https://)");
  server_.Serve("/page", testserver::Route::Body("<html><body>hello</body></html>", "text/html"));
  EXPECT_EQ(Call("Find", base::Sprintf("[%q]", server_.URL("/page"))),
            "error: Zorv found no channel, playlist or podcast there");
  // Neither failed search may leave a sheet open; an empty Kind means there is none.
  EXPECT_EQ(app_->sheet().currentSheet().Kind, "");

  server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, 2), "application/rss+xml"));
  // The spaces around the address are deliberate: pasted text with blanks at either end must still
  // be found.
  EXPECT_EQ(Call("Find", base::Sprintf("[\"  %s  \"]", server_.URL("/talk.rss"))), "null");
  Sheet sheet = app_->sheet().currentSheet();
  EXPECT_EQ(sheet.Kind, "playlist");
  // The sheet carries just an id, so the service must still hold the list under it.
  EXPECT_TRUE(svc_->Playlists().Playlist(sheet.ID)) << sheet.ID;
}

}  // namespace
}  // namespace zorv::app
