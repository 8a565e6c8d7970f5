/*
 * Drives the queue methods the way the page does, with JSON argument arrays in and JSON or "error:
 * ..." text out, against a TestApp. The first test runs without a service; the fixture attaches
 * one in SetUp and keeps it in svc_, so a test can act through the page and then look at the
 * engine behind it. Add and Order give the move and reverse tests their downloads and read back
 * the resulting positions.
 */
#include "app/queues.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/test_shell.hpp"
#include "base/format.hpp"
#include "service/test_support.hpp"

namespace zorv::app {
namespace {

using testing::TestApp;

// Covers several page services at once: before Attach, a method outside its service's free list
// must answer with the starting error. The arguments are "[]" even for methods that take some,
// such as Delete, so the missing service has to be reported ahead of missing arguments.
TEST(PagesTest, BeforeAttachOnlyTheServiceFreeMethodsAnswer) {
  TestApp app;
  auto& shell = app.shell();
  struct Case {
    std::string service;
    std::vector<std::string> free;  // methods that need no service
  } cases[] = {
      {"QueuesService", {}},
      {"SettingsService", {"ChooseFolder", "Home", "NameFields"}},
      {"SetupService", {"Browsers", "OpenExtensionsPage", "RegisterBrowsers"}},
      {"PlaylistsService", {}},
      {"SubscriptionsService", {}},
  };
  for (const auto& c : cases) {
    auto methods = shell.Methods(c.service);
    // Without this, a service that registered no methods would pass, as the loop below would have
    // nothing to check.
    EXPECT_FALSE(methods.empty()) << c.service;
    for (const auto& m : methods) {
      if (std::find(c.free.begin(), c.free.end(), m) != c.free.end()) continue;
      EXPECT_EQ(shell.Call(c.service, m, "[]"), "error: zorv is still starting")
          << c.service << "." << m;
    }
  }
  // SystemService answers at this stage too, with JSON values: a quoted string and a bare number.
  EXPECT_EQ(shell.Call("SystemService", "Version"), "\"0.12.4\"");
  EXPECT_EQ(shell.Call("SystemService", "Zoom"), "1");
}

class QueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = app_.Attach();
    ASSERT_TRUE(svc_);
  }
  std::string Call(const std::string& method, std::string_view args = "[]") {
    return app_.Call("QueuesService", method, args);
  }
  // Adds a download of the loopback's discard port to the queue; its id.
  std::string Add(const std::string& queue, int n) {
    // n keeps the addresses apart within a test. A refused download fails the test through EXPECT
    // but lets it run on, with an empty id as the result.
    engine::AddRequest r;
    r.URL = base::Sprintf("http://127.0.0.1:9/file%d.bin", n);
    r.Queue = queue;
    r.Directory = app_.home().path("Downloads");
    r.Confirmed = true;
    auto added = svc_->Engine->Add(r);
    EXPECT_TRUE(added) << (added ? "" : added.error().Message());
    return added ? added->Download.ID : "";
  }
  // The queue's downloads by their place in it.
  std::vector<std::string> Order(const std::string& queue) {
    std::vector<engine::Download> mine;
    for (const auto& d : svc_->Engine->List()) {
      if (d.Queue == queue) mine.push_back(d);
    }
    // Position decides the order, so the tests don't depend on how the engine happens to list its
    // downloads.
    std::sort(mine.begin(), mine.end(),
              [](const auto& a, const auto& b) { return a.Position < b.Position; });
    std::vector<std::string> ids;
    for (const auto& d : mine) ids.push_back(d.ID);
    return ids;
  }

  TestApp app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

TEST_F(QueuesTest, SavingNamesAndTheLimitOfQueues) {
  // A name of blanks alone counts as empty, and blanks around a real name are dropped before it is
  // stored.
  EXPECT_EQ(Call("Save", R"([{"name":"   "}])"), "error: give the queue a name");
  std::string saved = Call("Save", R"([{"name":"  Night  "}])");
  config::Queue night;
  ASSERT_FALSE(base::json::Unmarshal(saved, &night)) << saved;
  EXPECT_EQ(night.Name, "Night");
  EXPECT_EQ(night.ID.size(), 9u);
  // Night is already there, so Q1 to Q19 bring the count to exactly 20 besides Main, and the next
  // new queue must be refused.
  for (int i = 1; i < 20; i++) {
    ASSERT_TRUE(svc_->Queues().SaveQueue(config::Queue{.Name = base::Sprintf("Q%d", i)}));
  }
  EXPECT_EQ(Call("Save", R"([{"name":"One more"}])"),
            "error: there can be 20 queues besides Main; delete one first");
  // night carries the ID it got when first saved, so this save renames that queue and goes through
  // although the limit is reached.
  night.Name = "Late night";
  saved = Call("Save", "[" + base::json::Marshal(night) + "]");
  EXPECT_TRUE(saved.find("\"Late night\"") != std::string::npos) << saved;

  EXPECT_EQ(Call("Delete", R"(["main", false])"), "error: the Main queue can't be deleted");
  std::string list = Call("List");
  EXPECT_TRUE(list.starts_with(R"([{"id":"main","name":"Main")")) << list;
  EXPECT_TRUE(list.find("\"running\":") != std::string::npos);
}

TEST_F(QueuesTest, MovingStopsAtTheFirstUnknownDownload) {
  auto q = svc_->Queues().SaveQueue(config::Queue{.Name = "Later"});
  ASSERT_TRUE(q);
  ASSERT_EQ(Call("Stop", base::Sprintf("[%q]", q->ID)), "null");
  std::string a = Add("main", 1), b = Add("main", 2);
  // The unknown id sits between two real ones to show both halves of the rule: a, before it, has
  // moved and stays moved, while b, after it, is never reached and remains in main.
  std::string moved = Call("Move", base::Sprintf("[[%q, \"nope\", %q], %q]", a, b, q->ID));
  EXPECT_EQ(moved, "error: no such download");
  EXPECT_EQ(Order(q->ID), std::vector<std::string>{a});
  EXPECT_EQ(Order("main"), std::vector<std::string>{b});
  EXPECT_EQ(Call("ToFront", R"(["nope"])"), "error: no such download");
}

// Checks that a reversal is told to the page as a single "downloads:reset" event, and that the
// order really is the exact mirror of the one before.
TEST_F(QueuesTest, ReversingReachesThePageAsOneReset) {
  auto q = svc_->Queues().SaveQueue(config::Queue{.Name = "Later"});
  ASSERT_TRUE(q);
  ASSERT_EQ(Call("Stop", base::Sprintf("[%q]", q->ID)), "null");
  app_.shell().Started();
  // The follower listens from some moment on: downloads are added until one reaches the page.
  int n = 0;
  // The condition has a side effect: each failed try adds another download, so there is a fresh
  // change to report once the follower listens. n therefore ends at a number that varies from run
  // to run.
  ASSERT_TRUE(::zorv::service::testing::WaitUntil([&] {
    if (!app_.shell().Events("downloads:changed").empty()) return true;
    Add(q->ID, ++n);
    return false;
  }));
  // With at least one download from the wait, these two bring the queue to the three that the
  // check below asks for.
  Add(q->ID, ++n);
  Add(q->ID, ++n);
  std::vector<std::string> ids = Order(q->ID);
  ASSERT_GE(ids.size(), 3u);
  // Drops what the additions caused, so a reset counted later can only have arrived after this
  // point.
  app_.shell().ClearEvents();
  ASSERT_EQ(Call("Reverse", base::Sprintf("[%q]", q->ID)), "null");
  EXPECT_EQ(Order(q->ID), std::vector<std::string>(ids.rbegin(), ids.rend()));
  // The new order can be read as soon as the call returns, but the event comes on its own time and
  // has to be waited for.
  ASSERT_TRUE(::zorv::service::testing::WaitUntil(
      [&] { return !app_.shell().Events("downloads:reset").empty(); }));
  EXPECT_EQ(app_.shell().Events("downloads:reset").size(), 1u);
}

TEST_F(QueuesTest, NoCountdownIsNullAndItsActionsDoNothing) {
  EXPECT_EQ(Call("Countdown"), "null");
  EXPECT_EQ(Call("CancelCountdown"), "null");
  EXPECT_EQ(Call("ActNow"), "null");
  // Starting main twice in a row gives the same null: starting a queue that was already started is
  // no error.
  EXPECT_EQ(Call("Start", R"(["main"])"), "null");
  EXPECT_EQ(Call("Start", R"(["main"])"), "null");
}

}  // namespace
}  // namespace zorv::app
