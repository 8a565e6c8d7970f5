#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "app/test_shell.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "testutil/testutil.hpp"

namespace zorv::app {
namespace {

using testing::TestApp;

TEST(FollowerTest, EventsDroppedForASlowPageBringTheWholeListAgain) {
  TestApp h;
  // The page is slow: the follower's first "downloads:changed" holds until released, so that the
  // engine's queue for it fills and overflows.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  h.shell().OnEmit([&](std::string_view name) {
    if (name != "downloads:changed") return;
    std::unique_lock lock(mu);
    if (released) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  // A failed step still lets the follower go, so that the application can end.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{release};
  auto svc = h.Attach(nullptr, [](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  h.shell().Started();

  // Downloads that wait for their save dialog: one event each and no transfer.
  int added = 0;
  auto add = [&] {
    engine::AddRequest req;
    req.URL = "http://127.0.0.1:9/file" + std::to_string(added) + ".bin";
    req.Directory = h.home().path("got");
    ASSERT_TRUE(svc->Engine->Add(req));
    added++;
  };
  // Adds until the follower, once subscribed, is held by the first event it passes on.
  for (;;) {
    add();
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return held; })) break;
    ASSERT_LT(added, 2000) << "the follower never passed an event on";
  }
  for (int i = 0; i < 300; i++) add();
  release();

  ASSERT_TRUE(::zorv::service::testing::WaitUntil(
      [&] { return !h.shell().Events("downloads:reset").empty(); }, std::chrono::seconds(60)));
  std::vector<Download> listed;
  ASSERT_FALSE(base::json::Unmarshal(h.shell().Events("downloads:reset")[0], &listed));
  EXPECT_EQ(listed.size(), static_cast<size_t>(added));
  // The queue held the rest: far fewer single events than downloads were passed on.
  EXPECT_LT(h.shell().Events("downloads:changed").size(), static_cast<size_t>(added));
}

TEST(FollowerTest, TheListAndEachChangeReachThePageAsTheirPageRecords) {
  TestApp h;
  auto svc = h.Attach();
  ASSERT_TRUE(svc);
  h.shell().Started();
  auto request = [&](int i) {
    engine::AddRequest req;
    req.URL = "http://127.0.0.1:9/file" + std::to_string(i) + ".bin?a=<" + std::to_string(i) + ">";
    req.Title = "Title & \"" + std::to_string(i) + "\"";
    req.Directory = h.home().path("got");
    req.Paused = true;
    return req;
  };
  // The follower listens from some moment on: downloads are added until one reaches the page.
  int n = 0;
  ASSERT_TRUE(::zorv::service::testing::WaitUntil([&] {
    if (!h.shell().Events("downloads:changed").empty()) return true;
    EXPECT_TRUE(svc->Engine->Add(request(n++)));
    return false;
  }));
  auto added = svc->Engine->Add(request(n++));
  ASSERT_TRUE(added);
  const std::string id = added->Download.ID;
  ASSERT_TRUE(::zorv::service::testing::WaitUntil([&] {
    auto changed = h.shell().Events("downloads:changed");
    return !changed.empty() && changed.back().find(id) != std::string::npos;
  }));
  EXPECT_EQ(h.shell().Events("downloads:changed").back(),
            base::json::Marshal(h->view(*svc->Engine->Get(id))));

  // A batch comes as one reset of the whole list.
  ASSERT_FALSE(svc->Engine->AddMany({request(n), request(n + 1), request(n + 2)}).Err);
  ASSERT_TRUE(::zorv::service::testing::WaitUntil(
      [&] { return !h.shell().Events("downloads:reset").empty(); }));
  const auto list = svc->Engine->List();
  EXPECT_EQ(list.size(), static_cast<size_t>(n + 3));
  EXPECT_EQ(h.shell().Events("downloads:reset").back(), base::json::Marshal(h->views(list)));
}

TEST(FollowerTest, AResetTellsWhichFinishedFilesAreGoneAtThatMoment) {
  TestApp h;
  // The list the back end starts with: finished downloads whose file is there, was deleted, or
  // was never named, and an unfinished one, with texts that need escapes.
  auto record = [&](std::string id, std::string status, std::string path) {
    engine::Download d;
    d.ID = std::move(id);
    d.URL = "http://127.0.0.1:9/" + d.ID + "?a=<b>&c=\"d\"";
    d.Title = "Title & <" + d.ID + ">";
    d.Kind = "http";
    d.Status = std::move(status);
    d.Path = std::move(path);
    d.Directory = h.home().path("got");
    return d;
  };
  const std::string there = h.home().path("got/there \"1\".bin");
  const std::string deleted = h.home().path("got/deleted.bin");
  std::filesystem::create_directories(h.home().path("got"));
  std::filesystem::create_directories(h.home().path("data"));
  testutil::WriteFile(there, "x");
  testutil::WriteFile(deleted, "x");
  testutil::WriteFile(h.home().path("data/list.json"),
                      base::json::Marshal(std::vector<engine::Download>{
                          record("a1", "done", there), record("a2", "done", deleted),
                          record("a3", "done", ""), record("a4", "paused", deleted)}));
  auto svc = h.Attach();
  ASSERT_TRUE(svc);
  h.shell().Started();
  ASSERT_TRUE(std::filesystem::remove(deleted));

  size_t resets = 0;
  auto reset = [&](int i) {
    engine::AddRequest req;
    req.URL = "http://127.0.0.1:9/later" + std::to_string(i) + ".bin";
    req.Directory = h.home().path("got");
    req.Paused = true;
    // A batch comes as one reset of the whole list.
    EXPECT_FALSE(svc->Engine->AddMany({req}).Err);
    resets++;
    EXPECT_TRUE(::zorv::service::testing::WaitUntil(
        [&] { return h.shell().Events("downloads:reset").size() >= resets; }));
    auto sent = h.shell().Events("downloads:reset");
    return sent.size() >= resets ? sent[resets - 1] : std::string();
  };
  auto goneOf = [](const std::string& text) {
    std::vector<Download> listed;
    EXPECT_FALSE(base::json::Unmarshal(text, &listed)) << text;
    std::map<std::string, bool> gone;
    for (const auto& v : listed) gone[v.ID] = v.Gone;
    return gone;
  };

  // The text is the page records' own, byte for byte.
  std::string first = reset(0);
  EXPECT_EQ(first, base::json::Marshal(h->views(svc->Engine->List())));
  auto gone = goneOf(first);
  EXPECT_FALSE(gone["a1"]);
  EXPECT_TRUE(gone["a2"]);
  EXPECT_FALSE(gone["a3"]);
  EXPECT_FALSE(gone["a4"]);

  // The next reset asks again: the file deleted since is gone, the one put back is not.
  ASSERT_TRUE(std::filesystem::remove(there));
  testutil::WriteFile(deleted, "x");
  std::string second = reset(1);
  EXPECT_EQ(second, base::json::Marshal(h->views(svc->Engine->List())));
  gone = goneOf(second);
  EXPECT_TRUE(gone["a1"]);
  EXPECT_FALSE(gone["a2"]);
}

}  // namespace
}  // namespace zorv::app
