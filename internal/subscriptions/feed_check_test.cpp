// The checker reading a real feed from a loopback server through the feed lister, as the service
// wires it: a followed podcast gains an episode, and a feed whose server is gone reads as offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "net/net.hpp"
#include "playlist/feed.hpp"
#include "subscriptions/subscriptions.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::subscriptions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const base::Time kFeedStart = base::Time::FromUnix(1'800'000'000);

// A podcast feed with the episodes numbered first to last, newest first as feeds list them.
std::string Podcast(int first, int last) {
  std::string items;
  for (int n = last; n >= first; n--) {
    items += base::Sprintf(
        R"(<item><title>Episode %d</title><guid>ep-%d</guid>
        <enclosure url="https://media.example/ep%d.mp3" type="audio/mpeg" length="1"/></item>)",
        n, n, n);
  }
  return R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Talk</title>)" + items +
         "</channel></rss>";
}

class FeedCheck : public ::testing::Test {
 protected:
  FeedCheck() {
    dir = fs::temp_directory_path() /
          ("subs-feed-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    store = Store::Open((dir / "subscriptions.json").string(), &quiet);
    store->OnChange([this] { heard.Tell(); });
    checker.store = store.get();
    checker.Log = &quiet;
    // What the service does: read the subscription's source through the feed lister, and take a
    // server that can't be reached for being offline.
    checker.Read = [this](const base::Context& read_ctx,
                          const Subscription& s) -> base::Result<playlist::Playlist> {
      base::Result<playlist::Playlist> list = feed.Read(read_ctx, s.Source);
      if (!list && base::Is(list.error(), net::kUnreachable)) {
        return base::Fail(base::Errorf("%w: %w", ErrOffline, list.error()));
      }
      return list;
    };
    checker.Add = [this](const Subscription&, const playlist::Playlist& list,
                         const std::vector<int>& picked) -> base::Result<int> {
      std::lock_guard lock(mu);
      for (int i : picked) added.push_back(list.Entries[i].URL);
      return static_cast<int>(picked.size());
    };
    checker.Told = [this](const Subscription&, const std::vector<std::string>& titles) {
      {
        std::lock_guard lock(mu);
        told.push_back(titles);
      }
      heard.Tell();
    };
  }
  ~FeedCheck() override {
    cancel();
    loop = {};
    fs::remove_all(dir);
  }

  // Follows the feed as it is now, the way the service does when the user follows a list.
  std::string Follow(const std::string& address) {
    base::Result<playlist::Playlist> list = feed.Read(base::Context(), address);
    EXPECT_TRUE(list) << list.error().Message();
    auto [s, err] = store->Add(New(*list, playlist::Choice{.Quality = "published"}, 6, kFeedStart));
    EXPECT_FALSE(err);
    return s.ID;
  }
  template <class T>
  T Locked(const T& value) {
    std::lock_guard lock(mu);
    return value;
  }

  base::Logger quiet;
  // Told at every telling and stored change.
  testutil::Changes heard;
  fs::path dir;
  std::unique_ptr<Store> store;
  playlist::Feed feed;
  Checker checker{{.Now = [] { return kFeedStart; }}};
  testserver::Server server;
  std::pair<base::Context, base::CancelFunc> ctx_cancel = base::WithCancel(base::Context());
  base::Context& ctx = ctx_cancel.first;
  base::CancelFunc& cancel = ctx_cancel.second;
  std::jthread loop;

  std::mutex mu;
  std::vector<std::string> added;
  std::vector<std::vector<std::string>> told;
};

TEST_F(FeedCheck, ANewEpisodeIsAddedOnceAndToldOnce) {
  server.Serve("/feed.xml", testserver::Route::Body(Podcast(1, 3), "application/rss+xml"));
  const std::string id = Follow(server.URL("/feed.xml"));
  server.Serve("/feed.xml", testserver::Route::Body(Podcast(1, 4), "application/rss+xml"));

  loop = std::jthread([this] { checker.Run(ctx, 1h); });
  ASSERT_FALSE(checker.CheckNow(id));
  ASSERT_TRUE(heard.Until([&] { return Locked(told).size() == 1; }));
  // Told before the check ends: its end is awaited.
  checker.Wait();
  EXPECT_FALSE(checker.Busy(id));
  EXPECT_THAT(Locked(added), ElementsAre("https://media.example/ep4.mp3"));
  EXPECT_THAT(Locked(told)[0], ElementsAre("Episode 4"));
  const Subscription s = *store->Get(id);
  EXPECT_EQ(s.Added, 1);
  EXPECT_EQ(s.Last, 1);
  EXPECT_EQ(s.Seen.size(), 4u);

  const size_t reads = server.RequestCount("/feed.xml");
  ASSERT_FALSE(checker.CheckNow(id));
  ASSERT_TRUE(heard.Until(
      [&] { return server.RequestCount("/feed.xml") > reads && store->Get(id)->Last == 0; }));
  checker.Wait();
  EXPECT_FALSE(checker.Busy(id));
  EXPECT_EQ(Locked(added).size(), 1u);
  EXPECT_EQ(Locked(told).size(), 1u);
  EXPECT_EQ(store->Get(id)->Added, 1);
}

TEST_F(FeedCheck, ARefusedConnectionIsOfflineAndCountsNoFailure) {
  server.Serve("/feed.xml", testserver::Route::Body(Podcast(1, 2), "application/rss+xml"));
  const std::string id = Follow(server.URL("/feed.xml"));
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Fails = 2; });
  server.Stop();  // the port now refuses connections

  checker.Check(ctx, *store->Get(id));
  const Subscription s = *store->Get(id);
  EXPECT_EQ(s.Fails, 2);
  EXPECT_EQ(s.Next, kFeedStart + 15min);
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.Waiting);
  EXPECT_TRUE(Locked(added).empty());
}

}  // namespace
}  // namespace zorv::subscriptions
