// The subscriptions store over a real file in a temporary folder.
#include "subscriptions/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testutil/testutil.hpp"

namespace zorv::subscriptions {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Each test works in a temporary folder of its own, named by process id and test name, so tests
// running side by side don't share a file. What the store logs is collected in logged, under mu
// because a record may come from another thread.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    dir = fs::temp_directory_path() /
          ("subs-store-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise hand the store an old
    // file to read.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "subscriptions.json").string();
    // Set in the constructor's body, when mu and logged already exist although they are declared
    // after log.
    log = base::Logger::ToFunction([this](const base::Record& r) {
      std::lock_guard lock(mu);
      logged.push_back(r.message);
    });
  }
  ~StoreTest() override { fs::remove_all(dir); }

  // Every call opens a new store on the same path, so a second Open() shows what the first one
  // wrote to disk.
  std::unique_ptr<Store> Open() { return Store::Open(path, &log); }
  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }

  fs::path dir;
  std::string path;
  base::Logger log;
  std::mutex mu;
  std::vector<std::string> logged;
};

// The title copies source before .Source moves from it; a braced list evaluates its initialisers
// in order, which keeps this correct.
Subscription Sub(std::string source, std::vector<std::string> seen = {}) {
  return Subscription{.Title = "Title of " + source,
                      .Source = std::move(source),
                      .Quality = "best",
                      .Directory = "/d",
                      .Queue = "main",
                      .EveryHours = 12,
                      .Seen = std::move(seen)};
}

TEST_F(StoreTest, OpensNothingQuietlyAndClampsWhatItReads) {
  EXPECT_TRUE(Open()->List().empty());
  EXPECT_TRUE(Logged().empty());

  // Both ends of the clamp: 0 hours is read as 6 and 999 as 168. The file itself shows the 6 after
  // the next update has saved it.
  WriteFile(path,
            R"([{"id":"a","source":"s","everyHours":0},{"id":"b","source":"t","everyHours":999}])");
  auto store = Open();
  std::vector<Subscription> list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].EveryHours, 6);
  EXPECT_EQ(list[1].EveryHours, 168);
  EXPECT_FALSE(store->Update("a", [](Subscription& s) { s.Title = "x"; }).second);
  EXPECT_THAT(ReadFile(path), ::testing::HasSubstr("\"everyHours\": 6,"));

  // A file that doesn't parse gives an empty store and a log message, and it no longer lies at the
  // path afterwards.
  WriteFile(path, "{broken");
  EXPECT_TRUE(Open()->List().empty());
  EXPECT_THAT(Logged(), ::testing::Contains("couldn't read the subscriptions"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, AddingTheSameSourceMerges) {
  auto store = Open();
  int told = 0;
  // Two callbacks share one counter, so a single Add must raise it by 2.
  store->OnChange([&] { told++; });
  store->OnChange([&] { told++; });
  auto [first, err] = store->Add(Sub("https://list", {"k1", "k2"}));
  ASSERT_FALSE(err);
  EXPECT_THAT(first.ID, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(told, 2);
  // These values differ from what a fresh subscription has, so the merge below shows which fields
  // it keeps and which it replaces.
  ASSERT_FALSE(store
                   ->Update(first.ID,
                            [](Subscription& s) {
                              s.Paused = true;
                              s.Fails = 2;
                              s.Filters.Include = "x";
                              s.Lyrics = "off";
                            })
                   .second);
  auto [other, err2] = store->Add(Sub("https://other"));
  ASSERT_FALSE(err2);
  EXPECT_NE(other.ID, first.ID);

  // Adding a known source keeps its id, title, lyrics, filters and fail count, takes the new
  // quality, directory, hours and naming, and ends the pause. The seen keys are united: k1, k2 and
  // then k2, k3 give k1, k2, k3.
  Subscription again = Sub("https://list", {"k2", "k3"});
  again.Title = "New title";
  again.Quality = "mp3";
  again.Directory = "/music";
  again.EveryHours = 24;
  again.Naming = "{title}";
  again.Lyrics = "lrc";
  auto [merged, err3] = store->Add(again);
  ASSERT_FALSE(err3);
  EXPECT_EQ(merged.ID, first.ID);
  EXPECT_EQ(merged.Title, "Title of https://list");
  EXPECT_EQ(merged.Quality, "mp3");
  EXPECT_EQ(merged.Directory, "/music");
  EXPECT_EQ(merged.EveryHours, 24);
  EXPECT_EQ(merged.Naming.text(), "{title}");
  EXPECT_EQ(merged.Lyrics, "off");
  EXPECT_FALSE(merged.Paused);
  EXPECT_EQ(merged.Fails, 2);
  EXPECT_EQ(merged.Filters.Include, "x");
  EXPECT_THAT(merged.Seen, ::testing::ElementsAre("k1", "k2", "k3"));
  std::vector<Subscription> list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, first.ID);

  // Sources are compared exactly: a trailing slash or another case of the scheme makes a different
  // source.
  EXPECT_TRUE(store->Following("https://list").second);
  EXPECT_FALSE(store->Following("https://list/").second);
  EXPECT_FALSE(store->Following("HTTPS://list").second);
  EXPECT_TRUE(base::Is(store->Get("nope").error(), ErrNoSuchSubscription));
  EXPECT_TRUE(base::Is(store->Update("nope", [](Subscription&) {}).second, ErrNoSuchSubscription));
  EXPECT_TRUE(base::Is(store->Remove("nope"), ErrNoSuchSubscription));

  // A reopened store reads what was written.
  std::vector<Subscription> reread = Open()->List();
  ASSERT_EQ(reread.size(), 2u);
  // Comparing the JSON text covers all stored fields at once, and the order of the list too.
  EXPECT_EQ(base::json::Marshal(reread), base::json::Marshal(list));
}

TEST_F(StoreTest, MovingQueuesAndRemoving) {
  auto store = Open();
  int told = 0;
  store->OnChange([&] { told++; });
  // Moving from a queue that no subscription uses changes nothing, so nobody is told and no file
  // is written.
  EXPECT_EQ(store->MoveQueue("main", "other"), 0);
  EXPECT_EQ(told, 0);
  EXPECT_FALSE(fs::exists(path));
  auto [s, err] = store->Add(Sub("https://list"));
  ASSERT_FALSE(err);
  EXPECT_EQ(store->MoveQueue("main", "q2"), 1);
  EXPECT_EQ(store->Get(s.ID)->Queue, "q2");
  EXPECT_FALSE(store->Remove(s.ID));
  EXPECT_EQ(ReadFile(path), "[]");
  // One call each for Add, the MoveQueue that moved something, and Remove.
  EXPECT_EQ(told, 3);
}

TEST_F(StoreTest, AFailedSaveKeepsTheChangeAndStillTells) {
  // A regular file stands where the store needs a folder, so the save fails whatever rights the
  // test runs with.
  WriteFile((dir / "file").string(), "not a folder");
  auto store = Store::Open((dir / "file" / "subscriptions.json").string(), &log);
  int told = 0;
  // The lambda refers to store itself and runs during Add, when that pointer is already set. A
  // store that still held a plain mutex while telling would hang in List().
  store->OnChange([&] {
    told++;
    EXPECT_EQ(store->List().size(), 1u);  // callbacks may call back into the store
  });
  auto [s, err] = store->Add(Sub("https://list"));
  EXPECT_TRUE(err);
  EXPECT_EQ(store->List().size(), 1u);
  EXPECT_EQ(told, 1);
  EXPECT_THAT(Logged(), ::testing::Contains("couldn't save the subscriptions"));
}

TEST_F(StoreTest, ConcurrentChangesLeaveTheLastStateOnDisk) {
  auto store = Open();
  auto [a, err_a] = store->Add(Sub("https://a"));
  auto [b, err_b] = store->Add(Sub("https://b"));
  ASSERT_FALSE(err_a || err_b);
  // Each thread changes its own subscription, but both save to the same file.
  auto work = [&](const std::string& id) {
    for (int i = 0; i < 500; i++) {
      // A set-up step on the test's own store; a failed save shows in the checks below.
      (void)store->Update(id, [&](Subscription& s) {
        s.Added = i;
        s.see({id + std::to_string(i)});
      });
    }
  };
  {
    // The jthreads join at the end of this block, so the List() below sees all 1000 updates.
    std::jthread one(work, a.ID);
    std::jthread two(work, b.ID);
  }
  const std::string want = base::json::Marshal(store->List());
  // If an older state were written over a newer one, the reopened store would differ from the one
  // in memory.
  EXPECT_EQ(base::json::Marshal(Open()->List()), want);
  EXPECT_EQ(store->Get(a.ID)->Added, 499);
}

}  // namespace
}  // namespace zorv::subscriptions
