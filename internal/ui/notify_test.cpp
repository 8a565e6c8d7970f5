#include "ui/notify.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/desktop.hpp"

namespace zorv::ui {
namespace {

using desktoptest::FakeNotifications;
using desktoptest::Notification;
using desktoptest::WaitFor;
using Actions = std::vector<std::pair<std::string, std::string>>;

// The responses a handler received, with a gate that can hold the handler up.
class Responses {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void Take(const NoticeResponse& r) {
    std::unique_lock lock(mu_);
    got_.push_back(r);
    desktoptest::Changed();
    cv_.wait(lock, [&] { return !held_; });
  }
  std::vector<NoticeResponse> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<NoticeResponse> got_;
};

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no private desktop bus: " << desktoptest::Desktop::Get().Why();
    }
  }

  // Waits for the server to have received n calls, and returns them.
  static std::vector<Notification> CallsOf(FakeNotifications& server, size_t n) {
    EXPECT_TRUE(WaitFor([&] { return server.Calls().size() >= n; }))
        << "the server has " << server.Calls().size() << " notices, not " << n;
    return server.Calls();
  }
};

TEST_F(NotifierTest, ShowsReplacesByIDAndHandsBackResponses) {
  FakeNotifications server;
  ASSERT_TRUE(server.Ok());
  auto notifier = NewNotifier("Zorv test");
  notifier->Register({{"done", {{"open", "Open"}, {"reveal", "Show in folder"}}},
                      {"expired", {{"refresh", "Refresh link"}}}});
  Responses responses;
  notifier->OnResponse([&](const NoticeResponse& r) { responses.Take(r); });

  notifier->Send(
      {"zorv-1", "song.mp3", "Download complete · 3 MB\nline two", "done", {{"id", "1"}}});
  auto calls = CallsOf(server, 1);
  EXPECT_EQ(calls[0].App, "Zorv test");
  EXPECT_EQ(calls[0].Summary, "song.mp3");
  EXPECT_EQ(calls[0].Body, "Download complete · 3 MB\nline two");
  EXPECT_EQ(calls[0].Replaces, 0u);
  EXPECT_EQ(calls[0].Actions,
            (Actions{{"default", "Show"}, {"open", "Open"}, {"reveal", "Show in folder"}}));

  // The same ID again replaces the notice shown, with the new notice's buttons and data; a
  // notice of an unknown category gets no buttons but the click.
  notifier->Send({"zorv-1", "song.mp3", "Its link expired.", "expired", {{"id", "1"}, {"n", "2"}}});
  notifier->Send({"zorv-2", "Plain", "A <b>feed</b> & its title", "", {{"view", "updates"}}});
  notifier->Send({"zorv-3", "Odd", "", "no such category", {}, "/tmp/a cover.jpg"});
  calls = CallsOf(server, 4);
  EXPECT_EQ(calls[1].Replaces, calls[0].ID);
  EXPECT_EQ(calls[1].Actions, (Actions{{"default", "Show"}, {"refresh", "Refresh link"}}));
  EXPECT_EQ(calls[2].Replaces, 0u);
  EXPECT_NE(calls[2].ID, calls[0].ID);
  EXPECT_EQ(calls[2].Body, "A <b>feed</b> & its title");  // this server reads no markup
  EXPECT_EQ(calls[2].Actions, (Actions{{"default", "Show"}}));
  EXPECT_EQ(calls[3].Actions, (Actions{{"default", "Show"}}));
  EXPECT_EQ(calls[3].Hints["image-path"], "file:///tmp/a%20cover.jpg");

  // A handler that takes its time holds up neither the bus nor later notices.
  responses.Hold();
  server.Invoke(calls[0].ID, "refresh");
  ASSERT_TRUE(WaitFor([&] { return responses.Got().size() == 1; }));
  notifier->Send({"zorv-4", "While held", "", "", {}});
  CallsOf(server, 5);
  server.Invoke(calls[2].ID, "default");
  responses.Release();
  ASSERT_TRUE(WaitFor([&] { return responses.Got().size() == 2; }));
  auto got = responses.Got();
  EXPECT_EQ(got[0].NoticeID, "zorv-1");
  EXPECT_EQ(got[0].Action, "refresh");
  EXPECT_EQ(got[0].Data, (std::map<std::string, std::string>{{"id", "1"}, {"n", "2"}}));
  EXPECT_EQ(got[1].NoticeID, "zorv-2");
  EXPECT_EQ(got[1].Action, "default");
  EXPECT_EQ(got[1].Data, (std::map<std::string, std::string>{{"view", "updates"}}));

  // Once the user has acted the notice is gone, so its ID shows a new one.
  notifier->Send({"zorv-1", "song.mp3", "again", "", {}});
  calls = CallsOf(server, 6);
  EXPECT_EQ(calls[5].Replaces, 0u);

  notifier->Close();
  notifier->Send({"zorv-5", "After close", "", "", {}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.Calls().size(), 6u);
}

TEST_F(NotifierTest, EscapesBodiesOnlyForServersThatReadMarkup) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
    std::string shown;
  } cases[] = {
      {{"actions", "body", "body-markup"},
       "Tom & Jerry <3\n<i>x</i> >_<",
       "Tom &amp; Jerry &lt;3\n&lt;i&gt;x&lt;/i&gt; &gt;_&lt;"},
      {{"actions", "body"}, "Tom & Jerry <3", "Tom & Jerry <3"},
  };
  for (const auto& c : cases) {
    FakeNotifications server(c.capabilities);
    ASSERT_TRUE(server.Ok());
    auto notifier = NewNotifier("Zorv test");
    notifier->Send({"zorv-feed", "Title & <more>", c.body, "", {}});
    auto calls = CallsOf(server, 1);
    EXPECT_EQ(calls[0].Body, c.shown);
    EXPECT_EQ(calls[0].Summary, "Title & <more>");
    notifier->Close();
  }
}

TEST_F(NotifierTest, SendingNeverWaitsForAHungServer) {
  FakeNotifications server;
  ASSERT_TRUE(server.Ok());
  auto notifier = NewNotifier("Zorv test");
  notifier->Send({"zorv-1", "Before", "", "", {}});
  CallsOf(server, 1);
  // Were Send to wait for the server, this thread would reach Release only once the bus gave up
  // on the held call, and that notice would be lost.
  server.Stall();
  for (int i = 2; i <= 4; i++) notifier->Send({"zorv-" + std::to_string(i), "Held", "", "", {}});
  server.Release();
  auto calls = CallsOf(server, 4);
  EXPECT_EQ(calls[3].Summary, "Held");
  notifier->Send({"zorv-2", "Shown all along", "", "", {}});
  calls = CallsOf(server, 5);
  EXPECT_EQ(calls[4].Replaces, calls[1].ID);
}

TEST_F(NotifierTest, WithoutAServerSendingNeitherWaitsNorFails) {
  auto notifier = NewNotifier("Zorv test");
  for (int i = 0; i < 3; i++) notifier->Send({"zorv-x", "No server", "", "", {}});
  notifier->Close();
  // A server that comes later serves the next notifier.
  FakeNotifications server;
  ASSERT_TRUE(server.Ok());
  auto next = NewNotifier("Zorv test");
  next->Send({"zorv-y", "Now", "", "", {}});
  EXPECT_EQ(CallsOf(server, 1)[0].Summary, "Now");
}

TEST_F(NotifierTest, AServerThatComesLaterGetsTheNextNotices) {
  auto notifier = NewNotifier("Zorv test");
  for (int i = 0; i < 3; i++) notifier->Send({"zorv-x", "No server", "", "", {}});
  FakeNotifications server;
  ASSERT_TRUE(server.Ok());
  // The notifier learns of the server from the bus: notices sent until then may still fail, so
  // one is sent at every look until the server has one.
  int sent = 0;
  ASSERT_TRUE(WaitFor([&] {
    notifier->Send({"zorv-" + std::to_string(sent++), "Now", "", "", {}});
    return !server.Calls().empty();
  }));
  notifier->Send({"zorv-last", "Last", "", "", {}});
  ASSERT_TRUE(WaitFor([&] { return server.Calls().back().Summary == "Last"; }));
}

}  // namespace
}  // namespace zorv::ui
