// The subscription checker with an injected clock and reading and adding functions.
#include "subscriptions/checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "base/format.hpp"
#include "testutil/testutil.hpp"

namespace zorv::subscriptions {
namespace {

using playlist::Choice;
using playlist::Entry;
using playlist::Playlist;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

const base::Time kStart = base::Time::FromUnix(1'800'000'000);

Playlist List(int n, std::string prefix = "https://example.com/v/") {
  Playlist list{.Title = "List", .Page = prefix + "list"};
  for (int i = 0; i < n; i++) {
    list.Entries.push_back(
        Entry{.URL = prefix + std::to_string(i), .Title = "Entry " + std::to_string(i)});
  }
  return list;
}

class CheckerTest : public ::testing::Test {
 protected:
  CheckerTest() {
    dir = fs::temp_directory_path() /
          ("subs-checker-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    store = Store::Open((dir / "subscriptions.json").string(), &quiet);
    store->OnChange([this] { heard.Tell(); });
    checker.store = store.get();
    checker.Log = &quiet;
    checker.Read = [this](const base::Context& read_ctx,
                          const Subscription& s) -> base::Result<Playlist> {
      auto wake = read_ctx.OnDone([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      reads.push_back(s.ID);
      cv.notify_all();
      heard.Tell();
      cv.wait(lock, [&] { return !hold || read_ctx.Done(); });
      if (read_ctx.Done()) return base::Fail(read_ctx.Err());
      if (fail) return base::Fail(fail);
      return listed;
    };
    checker.Add = [this](const Subscription&, const Playlist& list,
                         const std::vector<int>& picked) -> base::Result<int> {
      std::lock_guard lock(mu);
      for (int i : picked) added.push_back(list.Entries[i].Title);
      if (add_fails) return base::Fail(base::New("disk full"));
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
  ~CheckerTest() override {
    cancel();
    loop = {};
    fs::remove_all(dir);
  }

  std::string Follow(const Playlist& list, base::Time at = kStart) {
    auto [s, err] = store->Add(New(list, Choice{.Quality = "best"}, 6, at));
    EXPECT_FALSE(err);
    return s.ID;
  }
  void StartLoop(base::Duration first_delay) {
    loop = std::jthread([this, first_delay] { checker.Run(ctx, first_delay); });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  template <class T>
  T Locked(const T& value) {
    std::lock_guard lock(mu);
    return value;
  }
  Subscription Stored(const std::string& id) { return *store->Get(id); }
  // Whether done holds within the limit, asked again at every read, telling and stored change.
  bool Until(const std::function<bool()>& done) { return heard.Until(done); }

  base::Logger quiet;
  testutil::Changes heard;
  fs::path dir;
  std::unique_ptr<Store> store;
  Checker checker{{.Now =
                       [this] {
                         std::lock_guard lock(mu);
                         return clock;
                       },
                   .Every = 1h}};
  std::pair<base::Context, base::CancelFunc> ctx_cancel = base::WithCancel(base::Context());
  base::Context& ctx = ctx_cancel.first;
  base::CancelFunc& cancel = ctx_cancel.second;
  std::jthread loop;

  std::mutex mu;
  std::condition_variable cv;
  base::Time clock = kStart;
  Playlist listed;
  bool hold = false;
  base::Error fail;
  bool add_fails = false;
  std::vector<std::string> reads;
  std::vector<std::string> added;
  std::vector<std::vector<std::string>> told;
};

TEST_F(CheckerTest, CheckNowAddsTheNewEntryOnceAndTellsOnce) {
  const std::string id = Follow(List(3));
  listed = List(4);
  StartLoop(1h);  // the first delay is cut short by the request
  ASSERT_FALSE(checker.CheckNow(id));
  ASSERT_TRUE(Until([&] { return Locked(told).size() == 1; }));
  // Told before the check ends: its end is awaited.
  checker.Wait();
  EXPECT_FALSE(checker.Busy(id));
  EXPECT_THAT(Locked(added), ElementsAre("Entry 3"));
  EXPECT_THAT(Locked(told)[0], ElementsAre("Entry 3"));
  Subscription s = Stored(id);
  EXPECT_EQ(s.Added, 1);
  EXPECT_EQ(s.Last, 1);
  EXPECT_EQ(s.Next, s.after(kStart));

  ASSERT_FALSE(checker.CheckNow(id));
  ASSERT_TRUE(Until([&] { return Locked(reads).size() == 2 && Stored(id).Last == 0; }));
  checker.Wait();
  EXPECT_FALSE(checker.Busy(id));
  EXPECT_EQ(Locked(added).size(), 1u);
  EXPECT_EQ(Locked(told).size(), 1u);
  EXPECT_EQ(Stored(id).Added, 1);
  EXPECT_TRUE(base::Is(checker.CheckNow("missing"), ErrNoSuchSubscription));
}

TEST_F(CheckerTest, ThreeDueListsRunTwoAtOnceAndTheThirdRightAfter) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    ids.push_back(Follow(List(1, "https://example.com/" + std::to_string(i) + "/")));
    // A set-up step on the test's own store; a failed save shows in the checks below.
    (void)store->Update(ids.back(),
                        [&](Subscription& s) { s.Next = kStart + std::chrono::minutes(i); });
  }
  listed = List(1);
  hold = true;
  {
    std::lock_guard lock(mu);
    clock = kStart + 1h;
  }
  StartLoop(0s);
  ASSERT_TRUE(Until([&] { return Locked(reads).size() == 2; }));
  EXPECT_THAT(Locked(reads), ::testing::UnorderedElementsAre(ids[0], ids[1]));
  EXPECT_TRUE(checker.Busy(ids[0]));
  EXPECT_FALSE(checker.Busy(ids[2]));
  checker.Tick(ctx);  // a tick while both slots are taken starts nothing
  EXPECT_EQ(Locked(reads).size(), 2u);
  Release();
  ASSERT_TRUE(Until([&] { return Locked(reads).size() == 3; }));
  EXPECT_EQ(Locked(reads)[2], ids[2]);
  checker.Wait();
}

TEST_F(CheckerTest, OfflineAndWaitingCountNoFailure) {
  const std::string id = Follow(List(1));
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Fails = 2; });
  fail = base::Errorf("reading the feed: %w", ErrOffline);
  checker.Check(ctx, Stored(id));
  Subscription s = Stored(id);
  EXPECT_EQ(s.Fails, 2);
  EXPECT_EQ(s.Next, kStart + 15min);
  EXPECT_EQ(s.Checked, kStart);

  {
    std::lock_guard lock(mu);
    clock = kStart + 1h;
  }
  fail = WaitingFor("open Spotify in your browser");
  checker.Check(ctx, Stored(id));
  s = Stored(id);
  EXPECT_EQ(s.Fails, 2);
  EXPECT_TRUE(s.Waiting);
  EXPECT_EQ(s.Error, "open Spotify in your browser");
  EXPECT_EQ(s.Checked, kStart + 1h);
  EXPECT_EQ(s.Next, kStart + 1h + 15min);

  fail = {};
  checker.Check(ctx, Stored(id));
  s = Stored(id);
  EXPECT_FALSE(s.Waiting);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Fails, 0);
}

TEST_F(CheckerTest, FailuresBackOffAndTheThirdIsShown) {
  const std::string id = Follow(List(1));
  const base::Error boom = base::New("the site answered 500");
  fail = boom;
  checker.Check(ctx, Stored(id));
  checker.Check(ctx, Stored(id));
  Subscription s = Stored(id);
  EXPECT_EQ(s.Fails, 2);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Next, kStart + 2h);
  checker.Check(ctx, Stored(id));
  s = Stored(id);
  EXPECT_EQ(s.Fails, 3);
  EXPECT_EQ(s.Error, "the site answered 500");
  EXPECT_EQ(s.Next, kStart + 4h);

  // An adding failure marks nothing seen: the same entry is offered again.
  fail = {};
  listed = List(2);
  add_fails = true;
  checker.Check(ctx, Stored(id));
  EXPECT_EQ(Stored(id).Fails, 4);
  add_fails = false;
  checker.Check(ctx, Stored(id));
  EXPECT_THAT(Locked(added), ElementsAre("Entry 1", "Entry 1"));
  EXPECT_EQ(Stored(id).Fails, 0);
}

TEST_F(CheckerTest, FiltersNewestFirstAndLongLists) {
  Playlist start = List(6000);
  const std::string id = Follow(start);
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Filters.Exclude = "skip"; });
  // Three new entries, newest first, one of them filtered out.
  Playlist now = start;
  now.NewestFirst = true;
  now.Entries.insert(now.Entries.begin(),
                     {Entry{.URL = "https://example.com/n3", .Title = "New 3"},
                      Entry{.URL = "https://example.com/n2", .Title = "skip me"},
                      Entry{.URL = "https://example.com/n1", .Title = "New 1"},
                      Entry{.URL = "https://example.com/w", .Title = "Soon", .Waiting = true}});
  listed = now;
  checker.Check(ctx, Stored(id));
  EXPECT_THAT(Locked(added), ElementsAre("New 1", "New 3"));
  EXPECT_THAT(Locked(told), ElementsAre(ElementsAre("New 1", "New 3")));

  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Filters.Exclude.clear(); });
  checker.Check(ctx, Stored(id));
  EXPECT_EQ(Locked(added).size(), 2u);  // the filtered entry stays seen; the old 6000 too
  EXPECT_EQ(Stored(id).Last, 0);
}

TEST_F(CheckerTest, AResultIsStoredBeforeTheCheckStopsCountingAsRunning) {
  const std::string id = Follow(List(1));
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Next = kStart; });
  hold = true;
  fail = base::New("the site answered 500");
  checker.Tick(ctx);
  ASSERT_TRUE(Until([&] { return Locked(reads).size() == 1; }));
  ASSERT_FALSE(checker.CheckNow(id));  // asked for again while running: due again at once

  // When the failure is stored the list is due; a tick at that moment must not start it twice.
  std::atomic<bool> busy_when_stored = false;
  store->OnChange([&] {
    if (store->Get(id)->Fails != 1 || busy_when_stored) return;
    busy_when_stored = checker.Busy(id);
    checker.Tick(ctx);
  });
  Release();
  checker.Wait();
  EXPECT_TRUE(busy_when_stored);
  EXPECT_EQ(Locked(reads).size(), 1u);
  EXPECT_EQ(Stored(id).Next, kStart);
  EXPECT_FALSE(checker.Busy(id));
}

TEST_F(CheckerTest, APausedOrRemovedListIsDroppedAndClosingEndsQuietly) {
  const std::string id = Follow(List(1));
  listed = List(2);
  Subscription before = Stored(id);
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Paused = true; });
  checker.Check(ctx, before);
  EXPECT_TRUE(Locked(added).empty());

  hold = true;
  // A set-up step on the test's own store; a failed save shows in the checks below.
  (void)store->Update(id, [](Subscription& s) { s.Paused = false; });
  std::jthread check([&] { checker.Check(ctx, Stored(id)); });
  ASSERT_TRUE(Until([&] { return Locked(reads).size() == 2; }));
  cancel();
  check.join();
  Subscription s = Stored(id);
  EXPECT_EQ(s.Fails, 0);
  EXPECT_EQ(s.Next, before.Next);
}

}  // namespace
}  // namespace zorv::subscriptions
