/*
 * Runs followed lists against a real service started in a throwaway home, with feeds and Spotify's
 * API played by a local test server and yt-dlp by a shell script that prints a prepared listing.
 * Most tests follow or preload one list, change what the server or the script answers, ask for a
 * check, then compare the stored subscription with the engine's downloads and the news received.
 * Checks run in the background, so their results are polled for instead of being read right after
 * the request. The fixture's Start has to come first in a test, because the service pointer is
 * null until then.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/format.hpp"
#include "net/net.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using namespace std::chrono_literals;
using testing::Browser;
using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;

// Needs no service: the helpers work on their arguments alone, so the cases call them directly.
TEST(SubscriptionHelpers, OfflineFeedsAndSeen) {
  struct offline_case {
    base::Error err;
    bool offline;
  };
  // The first case is known by its kUnreachable kind, which has to be found under another
  // wrapping; the next four carry nothing but text and are recognised by their wording. An HTTP
  // 500 and a timeout are not taken for being offline.
  for (const auto& tc : {
           offline_case{base::Wrap(base::WrapAs("Connection refused", net::kUnreachable), "x"),
                        true},
           offline_case{base::New("ERROR: [generic] Unable to download webpage: <urlopen error "
                                  "[Errno -3] Temporary failure in name resolution>"),
                        true},
           offline_case{base::New("Failed to resolve 'example.com'"), true},
           offline_case{base::New("[Errno 101] Network is unreachable"), true},
           offline_case{base::New("No route to host"), true},
           offline_case{base::New("the feed's site answered 500 Internal Server Error"), false},
           offline_case{base::Wrap(net::kTimeout, "reading"), false},
       }) {
    base::Error got = detail::offline(tc.err);
    EXPECT_EQ(base::Is(got, subscriptions::ErrOffline), tc.offline) << tc.err.Message();
    if (!tc.offline) {
      // Other errors must keep their message, since it is what the subscription's user would
      // otherwise lose.
      EXPECT_EQ(got.Message(), tc.err.Message());
    }
  }
  // An empty Error means success and has to stay empty, or a good reading would turn into an
  // offline one.
  EXPECT_FALSE(detail::offline({}));

  const std::string feed = "https://www.youtube.com/feeds/videos.xml?channel_id=UC1";
  struct feed_case {
    std::string source, feed, want;
  };
  // The channel's feed stands for its main page but not for its shorts, streams or live tabs,
  // where an empty result means the feed can't be used. The m. host and a trailing slash don't
  // change that. The tab rule is YouTube's alone: a podcast whose address ends in /live keeps its
  // feed.
  for (const auto& tc : {
           feed_case{"https://www.youtube.com/@chan", feed, feed},
           feed_case{"https://www.youtube.com/@chan/shorts", feed, ""},
           feed_case{"https://m.youtube.com/@chan/streams/", feed, ""},
           feed_case{"https://www.youtube.com/@chan/live", feed, ""},
           feed_case{"https://podcasts.example/live", "https://podcasts.example/rss",
                     "https://podcasts.example/rss"},
           feed_case{"https://www.youtube.com/@chan", "", ""},
       }) {
    EXPECT_EQ(detail::feedFor(tc.source, tc.feed), tc.want) << tc.source;
  }

  playlist::Playlist list;
  list.Entries = {{.URL = "https://v.example/2"}, {.URL = "https://v.example/1?utm_source=x"}};
  EXPECT_TRUE(detail::reachesSeen({}, list));
  EXPECT_TRUE(detail::reachesSeen({"https://v.example/1"}, list));
  EXPECT_FALSE(detail::reachesSeen({"https://v.example/0"}, list));
  // An empty list counts as reaching back even when entries were seen, as there is nothing in it
  // to compare.
  EXPECT_TRUE(detail::reachesSeen({"https://v.example/0"}, playlist::Playlist{}));
}

// A podcast feed of episodes first to last, newest first.
std::string Podcast(int first, int last) {
  // Address, guid and title all come from n, so Podcast(1, 4) repeats the three entries of
  // Podcast(1, 3) exactly and puts one new episode on top.
  std::string items;
  for (int n = last; n >= first; n--) {
    items += base::Sprintf(
        R"(<item><title>Episode %d</title><guid>ep-%d</guid>
        <enclosure url="http://127.0.0.1:9/ep%d.mp3" type="audio/mpeg" length="1"/></item>)",
        n, n, n);
  }
  return R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Talk</title>)" + items +
         "</channel></rss>";
}

class SubscriptionsTest : public ::testing::Test {
 protected:
  // Starts the service; subscriptions, when given, are the stored file's text.
  void Start(const std::string& subscriptions = "") {
    Options o;
    o.Paths = home_.Paths();
    o.Log = log_.logger();
    o.Tools.YtDLP = home_.path("bin/yt-dlp");
    // Spotify's API calls land on the test server, which lets a test choose the answer and count
    // the requests.
    o.SpotifyHosts.API = server_.URL("");
    // A yt-dlp that prints the listing written beside it.
    testutil::WriteFile(o.Tools.YtDLP,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do [ \"$a\" = --help ] && exit 0; done\n"
                        "d=\"$(dirname \"$0\")\"\n"
                        "[ -f \"$d/listing.json\" ] || { echo 'ERROR: Unsupported URL: x' >&2; "
                        "exit 1; }\n"
                        "cat \"$d/listing.json\"\n");
    ::chmod(o.Tools.YtDLP.c_str(), 0755);
    // Written before the service starts, so these are the lists it begins with.
    if (!subscriptions.empty())
      testutil::WriteFile(home_.path("data/subscriptions.json"), subscriptions);
    auto s = Service::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    s_ = *s;
    // News can arrive while the test's own thread is reading, hence the lock around the list.
    s_->Subscriptions().OnSubscriptionNews(
        [this](const subscriptions::Subscription& sub, const std::vector<std::string>& titles) {
          std::lock_guard lock(mu_);
          news_.push_back({sub.ID, titles});
        });
  }

  subscriptions::Subscription Only() {
    auto all = s_->Subscriptions().List();
    EXPECT_EQ(all.size(), 1u);
    // With no subscription the expectation above has already failed; the blank one keeps callers
    // from indexing an empty vector.
    return all.empty() ? subscriptions::Subscription{} : all[0];
  }

  // Asks for a check of the only subscription and waits for its result to be stored.
  subscriptions::Subscription CheckAndWait() {
    // Taken before the request, so that a later Checked can be told from the one already stored.
    const subscriptions::Subscription before = Only();
    EXPECT_FALSE(s_->Subscriptions().CheckSubscription(before.ID));
    // The check must have ended and left a result: either a newer Checked, or a Next more than ten
    // minutes away. The quarter hour set by an offline check passes the second condition, as 15 is
    // more than 10.
    EXPECT_TRUE(WaitUntil([&] {
      subscriptions::Subscription now = Only();
      return !s_->Subscriptions().CheckingSubscription(now.ID) &&
             (now.Checked > before.Checked || now.Next > base::Time::Now() + 10min);
    }));
    return Only();
  }

  size_t NewsCount() {
    std::lock_guard lock(mu_);
    return news_.size();
  }

  TempHome home_;
  LogBook log_;
  testserver::Server server_;
  std::shared_ptr<Service> s_;
  std::mutex mu_;
  // One element for each news call: the subscription's ID and the titles it reported.
  std::vector<std::pair<std::string, std::vector<std::string>>> news_;
};

// Entries present when the list is followed count as seen and are not downloaded; only what
// appears later is.
TEST_F(SubscriptionsTest, AFollowedFeedAddsEachNewEntryOnce) {
  Start();
  server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, 3), "application/rss+xml"));
  auto list = s_->Playlists().ListPlaylist({}, playlist::Request{.URL = server_.URL("/talk.rss")});
  ASSERT_TRUE(list) << list.error().Message();

  // FollowPlaylist takes the ID of a listing made earlier, so ListPlaylist has to run first. The
  // final 0 leaves the interval to the service, which picks one hour for this feed, as checked
  // below.
  auto [added, err] =
      s_->Playlists().FollowPlaylist(list->ID, playlist::Choice{.Quality = "published"}, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(added.Following);
  EXPECT_EQ(added.Added, 0);
  EXPECT_EQ(added.Queue.Name, "Talk");
  subscriptions::Subscription sub = Only();
  EXPECT_EQ(sub.EveryHours, 1);
  EXPECT_EQ(sub.Queue, added.Queue.ID);
  EXPECT_EQ(sub.Seen.size(), 3u);
  EXPECT_TRUE(s_->Subscriptions().Following(server_.URL("/talk.rss")).second);

  // The same address now lists four episodes. Episodes 1 to 3 are among the three seen entries, so
  // Episode 4 is the only one to add.
  server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, 4), "application/rss+xml"));
  sub = CheckAndWait();
  EXPECT_EQ(sub.Last, 1);
  EXPECT_EQ(sub.Fails, 0);
  const auto downloads = s_->Engine->List();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].URL, "http://127.0.0.1:9/ep4.mp3");
  EXPECT_EQ(downloads[0].Subscription, sub.ID);
  EXPECT_EQ(downloads[0].Queue, added.Queue.ID);
  ASSERT_EQ(NewsCount(), 1u);
  EXPECT_EQ(news_[0].second, std::vector<std::string>{"Episode 4"});

  // The feed hasn't changed, so this check finds nothing: Last, the count of the latest check,
  // falls to 0, while the running total Added stays 1 and no empty news is sent.
  sub = CheckAndWait();
  EXPECT_EQ(sub.Last, 0);
  EXPECT_EQ(sub.Added, 1);
  EXPECT_EQ(s_->Engine->List().size(), 1u);
  EXPECT_EQ(NewsCount(), 1u);

  // Deleting the queue moves the list to Main.
  ASSERT_FALSE(s_->Queues().DeleteQueue(added.Queue.ID, false));
  EXPECT_EQ(Only().Queue, config::kMainQueue);
  // The first removal succeeds; repeating it with the same ID reports that there is no such
  // subscription.
  ASSERT_FALSE(s_->Subscriptions().Unsubscribe(sub.ID));
  EXPECT_TRUE(s_->Subscriptions().List().empty());
  EXPECT_TRUE(
      base::Is(s_->Subscriptions().Unsubscribe(sub.ID), subscriptions::ErrNoSuchSubscription));
}

TEST_F(SubscriptionsTest, ARefusedConnectionIsOfflineForAQuarterHour) {
  Start();
  server_.Serve("/talk.rss", testserver::Route::Body(Podcast(1, 2), "application/rss+xml"));
  auto list = s_->Playlists().ListPlaylist({}, playlist::Request{.URL = server_.URL("/talk.rss")});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_FALSE(
      s_->Playlists().FollowPlaylist(list->ID, playlist::Choice{.Quality = "published"}, 6).second);
  server_.Stop();  // the port now refuses connections

  // The check happens between this moment and the last comparison, so Next must lie between the
  // two times plus 15 minutes. The list was followed with a six-hour interval, so a quarter hour
  // can't come from its normal schedule.
  const base::Time before = base::Time::Now();
  const subscriptions::Subscription sub = CheckAndWait();
  EXPECT_GE(sub.Next, before + 15min);
  EXPECT_LE(sub.Next, base::Time::Now() + 15min);
  // Being offline is not the list's fault: it adds no failure, leaves no error and doesn't mark
  // the list as waiting for Spotify.
  EXPECT_EQ(sub.Fails, 0);
  EXPECT_EQ(sub.Error, "");
  EXPECT_FALSE(sub.Waiting);
}

// The stored Next lies in 2099, so no scheduled check interferes; the list is read only when the
// test asks or a browser arrives.
TEST_F(SubscriptionsTest, LikedSongsWaitForABrowserAndAreCheckedWhenOneComes) {
  Start(R"([{"id":"0123456789ab","title":"Liked Songs",
    "source":"https://open.spotify.com/collection/tracks","site":"Spotify","quality":"mp3",
    "directory":"/tmp/liked","queue":"main","everyHours":6,"filters":{},
    "created":"2026-01-01T00:00:00Z","next":"2099-01-01T00:00:00Z","seen":[]}])");
  // No session ever comes in this test, so a short wait lets each reading give up quickly.
  s_->Browser().SpotifyWait = 200ms;

  subscriptions::Subscription sub = CheckAndWait();
  // Waiting is kept apart from failing: the reason is stored in Error, but Fails stays 0. With no
  // browser connected, the reason is to open one.
  EXPECT_TRUE(sub.Waiting);
  EXPECT_EQ(sub.Error, kOpenYourBrowser);
  EXPECT_EQ(sub.Fails, 0);
  EXPECT_TRUE(log_.Has("a Liked Songs subscription waits for Spotify in the browser"));

  // A browser subscribes: the list is looked at again at once, and the browser is asked for
  // Spotify. It sends no session, so the reading waits again, now for the user to sign in.
  Browser b(s_->Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"subscribe","rid":1,"build":"x"})");
  EXPECT_FALSE(b.Next("spotify_wanted").IsNull());
  // The list was already idle before the browser came, so idleness alone proves nothing. The
  // change of reason from kOpenYourBrowser to kSignInToSpotify shows that the second reading has
  // ended.
  ASSERT_TRUE(WaitUntil([&] {
    return Only().Error == kSignInToSpotify && !s_->Subscriptions().CheckingSubscription(sub.ID);
  }));
  sub = Only();
  EXPECT_TRUE(sub.Waiting);
  EXPECT_EQ(sub.Fails, 0);
}

// The list is stored as already waiting, so handing over a session is enough to start its check;
// CheckSubscription is never called here.
TEST_F(SubscriptionsTest, ASessionThatReadsLikedSongsChecksTheWaitingListAtOnce) {
  Start(R"([{"id":"0123456789ab","title":"Liked Songs",
    "source":"https://open.spotify.com/collection/tracks","site":"Spotify","quality":"mp3",
    "directory":"/tmp/liked","queue":"main","everyHours":6,"filters":{},
    "created":"2026-01-01T00:00:00Z","next":"2099-01-01T00:00:00Z","error":")" +
        std::string(kOpenYourBrowser) + R"(","waiting":true,"seen":[]}])");
  // Spotify refuses the session: the list keeps waiting, but it was read with that session.
  auto refused = testserver::Route::Body("{}", "application/json");
  refused.status = 401;
  server_.Serve("/pathfinder/v2/query", refused);
  const base::Time checked = Only().Checked;

  auto session = std::make_shared<spotify::Session>();
  session->Token = "Bearer secret";
  session->Hashes = {{"fetchLibraryTracks", "abc"}};
  s_->Playlists().KeepSpotify(session);
  // A refused reading still moves Checked forward, which is how its end is noticed.
  ASSERT_TRUE(WaitUntil([&] {
    return Only().Checked > checked && !s_->Subscriptions().CheckingSubscription("0123456789ab");
  }));
  // At least one request proves that the session was really used; the count is also the baseline
  // for the listing below.
  const size_t asked = server_.RequestCount("/pathfinder/v2/query");
  EXPECT_GE(asked, 1u);
  EXPECT_TRUE(Only().Waiting);
  EXPECT_EQ(Only().Fails, 0);

  // A browser's session without hashes lists with the kept one.
  session = std::make_shared<spotify::Session>();
  session->Token = "Bearer other";
  auto list = s_->Playlists().ListPlaylist(
      {},
      playlist::Request{.URL = "https://open.spotify.com/collection/tracks", .Spotify = session});
  EXPECT_FALSE(list);
  // A higher count shows that the listing got as far as Spotify's API instead of stopping for want
  // of hashes.
  EXPECT_GT(server_.RequestCount("/pathfinder/v2/query"), asked);
}

// An entry the second look took for new would show up in Last, as a download and as news, so all
// three have to stay empty.
TEST_F(SubscriptionsTest, ALongListAddsNothingOnItsSecondLook) {
  Start();
  std::string entries;
  for (int i = 0; i < 6000; i++) {
    if (i) entries += ",";
    entries += base::Sprintf(R"({"url":"https://v.example/watch/%d","id":"%d","title":"Video %d"})",
                             i, i, i);
  }
  testutil::WriteFile(home_.path("bin/listing.json"),
                      R"({"_type":"playlist","id":"big","title":"Big","extractor_key":"Generic",)"
                      R"("entries":[)" +
                          entries + "]}");
  auto list = s_->Playlists().ListPlaylist({}, playlist::Request{.URL = "http://127.0.0.1:9/big"});
  ASSERT_TRUE(list) << list.error().Message();
  // Checked before following, because a listing cut short would make the rest of the test prove
  // little.
  ASSERT_EQ(list->Entries.size(), 6000u);
  ASSERT_FALSE(
      s_->Playlists().FollowPlaylist(list->ID, playlist::Choice{.Quality = "best"}, 24).second);

  const subscriptions::Subscription sub = CheckAndWait();
  EXPECT_EQ(sub.Fails, 0) << sub.Error;
  EXPECT_EQ(sub.Last, 0);
  EXPECT_TRUE(s_->Engine->List().empty());
  EXPECT_EQ(NewsCount(), 0u);
}

TEST_F(SubscriptionsTest, ChangingASubscription) {
  Start(R"([{"id":"0123456789ab","title":"Shows","source":"https://shows.example/list",
    "quality":"best","directory":"/tmp/shows","queue":"main","everyHours":24,"filters":{},
    "created":"2026-01-01T00:00:00Z","next":"2099-01-01T00:00:00Z","seen":[]}])");
  const std::string id = "0123456789ab";
  const base::Time far = Only().Next;
  // Several values need tidying: the blank title becomes "Playlist", the folder is trimmed and its
  // ~ expanded, the unknown queue falls back to Main and the unknown lyrics choice becomes empty.
  // The valid captions choice is kept.
  SubscriptionChange x{.Title = "  ",
                       .Quality = "published",
                       .Directory = " ~/Shows ",
                       .Queue = "gone",
                       .Naming = "{title}",
                       .Lyrics = "karaoke",
                       .Captions = "srt",
                       .EveryHours = 24};

  struct bad {
    std::function<void(SubscriptionChange&)> change;
    std::string want;
  };
  // Each case spoils one field of the otherwise accepted change. An empty want means that any
  // error will do, as for the naming template with its unclosed brace.
  for (const bad& tc : {
           bad{[](SubscriptionChange& c) { c.Quality = "1080p"; }, "unknown quality"},
           bad{[](SubscriptionChange& c) { c.Directory = "  "; }, "choose a folder"},
           bad{[](SubscriptionChange& c) { c.Naming = "{title"; }, ""},
       }) {
    SubscriptionChange c = x;
    tc.change(c);
    auto got = s_->Subscriptions().ChangeSubscription(id, c);
    ASSERT_FALSE(got);
    if (!tc.want.empty()) {
      EXPECT_EQ(got.error().Message(), tc.want);
    }
  }
  // A refused change must leave the stored subscription as it was.
  EXPECT_EQ(Only().Quality, "best");
  EXPECT_TRUE(base::Is(s_->Subscriptions().ChangeSubscription("ffffffffffff", x).error(),
                       subscriptions::ErrNoSuchSubscription));

  // The same interval leaves the next check where it was.
  auto changed = s_->Subscriptions().ChangeSubscription(id, x);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(changed->Title, "Playlist");
  EXPECT_EQ(changed->Quality, "published");
  EXPECT_EQ(changed->Directory, std::string(std::getenv("HOME")) + "/Shows");
  EXPECT_EQ(changed->Queue, config::kMainQueue);
  EXPECT_EQ(changed->Lyrics, "");
  EXPECT_EQ(changed->Captions, "srt");
  EXPECT_EQ(changed->Next, far);

  struct step {
    int hours;
    bool paused;
    base::Duration ahead;  // none: Next stays
  };
  // The steps build on each other. Going from 24 to 6 hours pulls Next from 2099 to 3 hours from
  // now; going back to 24 and then pausing both keep that time; resuming at 12 hours sets it to 6
  // hours from now, although the stored time was nearer.
  for (const step& tc : {
           step{6, false, 3h},   // sooner: half the new interval from now
           step{24, false, {}},  // later: stays
           step{24, true, {}},   // pausing: stays
           step{12, false, 6h},  // unpausing: half the interval from now
       }) {
    x.EveryHours = tc.hours;
    x.Paused = tc.paused;
    const base::Time previous = Only().Next;
    // Next is computed from the clock inside the call, so it is checked against a range bounded by
    // the times before and after.
    const base::Time before = base::Time::Now();
    changed = s_->Subscriptions().ChangeSubscription(id, x);
    ASSERT_TRUE(changed) << changed.error().Message();
    if (tc.ahead == base::Duration{}) {
      EXPECT_EQ(changed->Next, previous) << tc.hours;
    } else {
      EXPECT_GE(changed->Next, before + tc.ahead) << tc.hours;
      EXPECT_LE(changed->Next, base::Time::Now() + tc.ahead) << tc.hours;
    }
    EXPECT_EQ(changed->Paused, tc.paused);
  }
}

}  // namespace
}  // namespace zorv::service
