// The account's phones end to end: phones of the fake cloud, each with its own relay link and
// push subscription, talk to the real application signed in to the same account, whose desktop
// notifications reach a notification server on the private bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/format.hpp"
#include "cloud_test_support.hpp"
#include "desktop/desktop.hpp"
#include "phonesim/phonesim.hpp"
#include "probe/prober.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

using namespace std::chrono_literals;
using app::Options;
using testing::CloudFixture;
using testing::WaitUntil;

constexpr char kEmail[] = "me@example.com";
constexpr uint64_t kLowFree = 1'610'612'736;  // 1.5 GiB
constexpr char kDesktopJoined[] = "A device signed in to your Zorv Cloud account";
constexpr char kFromDevice[] = "Downloading from your device";

// The computer signed in with three phones that told it their subscriptions: one that chose the
// downloads it sends, one that chose the same but sends none, and one that chose every failure.
// The batching window of downloads stays open while hold_ is set; the disk monitor checks often
// and finds the disk nearly full once low_ is set.
class PhonesTest : public CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no private desktop bus: " << desktoptest::Desktop::Get().Why();
    }
    desktop_ = std::make_unique<desktoptest::FakeNotifications>();
    ASSERT_TRUE(desktop_->Ok());
  }

  // Starts the application (the real yt-dlp when real_ytdlp; devices' links may reach server_ and
  // no other service of this computer), signs it in with notifications on, and has the phones
  // subscribe.
  void Start(bool real_ytdlp = false) {
    auto tools = [&](::zorv::service::Options& o) {
      if (real_ytdlp) o.Tools.YtDLP = "yt-dlp";
      o.LoopbackAllowed = "127.0.0.1:" + std::to_string(server_.Port());
    };
    app_ = NewApp(
        false, "",
        [&](Options& o) {
          o.Notifier = nullptr;  // the desktop's own, on the private bus
          o.DiskSpace = [this](const std::string&) -> base::Result<platform::VolumeSpace> {
            return platform::VolumeSpace{.Free = low_ ? kLowFree : 500ULL << 30,
                                         .Total = 1ULL << 40};
          };
          o.DiskEvery = 50ms;
          o.Cloud.Notices.Sleep = [this](const base::Context& ctx, base::Duration) {
            while (hold_ && !ctx.Done()) ctx.WaitFor(10ms);
            return !ctx.Done();
          };
          o.Cloud.Link.Sleep = [](const base::Context& ctx, base::Duration) {
            return base::Sleep(ctx, 20ms);
          };
        },
        tools);
    svc_ = (*app_)->service().value();
    ASSERT_TRUE(svc_->Settings().Update([](config::Config& c) { c.Notify = true; }));
    node_ = (*app_)->cloudPart().nodeOrNil();
    ASSERT_TRUE(node_);
    // Heard after the phones' notifier, which listened first: a finish heard here is gathered.
    node_->relay().OnEvent([this](const relay::Event& e) {
      if (e.Kind == relay::EventKind::kDownloadFinished) finished_++;
      told_.Tell();
    });
    ASSERT_TRUE(SignIn(*app_, kEmail).SignedIn);
    id_ = ID(*app_);
    ASSERT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id_) == 1; }));
    ASSERT_TRUE(sender_.Start() && bystander_.Start() && watcher_.Start());
    ASSERT_FALSE(sender_.Notify(base::Context(), id_, {.Sent = true}));
    ASSERT_FALSE(bystander_.Notify(base::Context(), id_, {.Sent = true}));
    ASSERT_FALSE(watcher_.Notify(base::Context(), id_, {.Failed = true}));
    ASSERT_TRUE(cloud_.WaitFor([&] {
      int subscribed = 0;
      for (const relay::Peer& p : node_->relay().Peers()) subscribed += p.Notify.has_value();
      return subscribed == 3;
    }));
  }

  // The phone's request answered, without its rid; "failed: " and why when no answer came.
  std::string Ask(phonesim::Phone& phone, const std::string& request) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 150s);
    auto body = phone.Request(ctx, id_, request);
    cancel();
    if (!body) return "failed: " + body.error().Message();
    deviceResponse r;
    if (base::Error err = base::json::Unmarshal(*body, &r)) return "failed: " + err.Message();
    return base::json::Marshal(r.Response);
  }
  remote::Response Asked(phonesim::Phone& phone, const std::string& request) {
    std::string got = Ask(phone, request);
    remote::Response r;
    EXPECT_FALSE(base::json::Unmarshal(got, &r)) << got;
    return r;
  }

  std::optional<relay::Notify> NotifyOf(const std::string& id) {
    for (const relay::Peer& p : node_->relay().Peers()) {
      if (p.ID == id) return p.Notify;
    }
    return std::nullopt;
  }
  std::string DevicesFile() {
    return testutil::ReadFile(app_->home().path("data/relay/devices.json"));
  }
  bool Reaches(const std::string& id, std::string_view status) {
    return WaitUntil([&] {
      auto d = svc_->Engine->Get(id);
      return d && d->Status == status;
    });
  }
  // The desktop notices of this title so far.
  std::vector<desktoptest::Notification> Shown(const std::string& title) {
    std::vector<desktoptest::Notification> out;
    for (const auto& n : desktop_->Calls()) {
      if (n.Summary == title) out.push_back(n);
    }
    return out;
  }

  std::unique_ptr<desktoptest::FakeNotifications> desktop_;
  testserver::Server server_;
  phonesim::Phone sender_{cloud_, kEmail, "sender"};
  phonesim::Phone bystander_{cloud_, kEmail, "bystander"};
  phonesim::Phone watcher_{cloud_, kEmail, "watcher"};
  std::atomic<bool> hold_{false};
  std::atomic<bool> low_{false};
  // The download finishes told to the node's listeners.
  std::atomic<int> finished_{0};
  testutil::Changes told_;
  std::string id_;
  std::shared_ptr<::zorv::service::Service> svc_;
  std::shared_ptr<node> node_;
  std::unique_ptr<testing::TestApp> app_;
};

TEST_F(PhonesTest, APhonesFinishedDownloadsMakeOneNotificationForIt) {
  server_.Serve("/first.bin", testserver::Route::Generated(30000));
  server_.Serve("/second.bin", testserver::Route::Generated(20000));
  ASSERT_NO_FATAL_FAILURE(Start());
  hold_ = true;
  std::vector<std::string> ids;
  for (const char* path : {"/first.bin", "/second.bin"}) {
    auto r = Asked(sender_, base::Sprintf(R"({"op":"add","link":%q})", server_.URL(path)));
    ASSERT_TRUE(r.Item) << r.Error;
    EXPECT_EQ(node_->sentBy(r.Item->ID), sender_.ID());
    ASSERT_TRUE(Reaches(r.Item->ID, engine::kStatusDone));
    ids.push_back(r.Item->ID);
  }
  // The engine's state runs ahead of the node's follower: the window closes once both finishes
  // reached the phones' notifier.
  ASSERT_TRUE(told_.Until([&] { return finished_ >= 2; }));
  hold_ = false;
  ASSERT_TRUE(sender_.WaitNotifications(1));
  EXPECT_EQ(sender_.Told(),
            std::vector<std::string>{"2 downloads finished | first.bin, second.bin | zorv"});
  // The other two wanted neither, so nothing was gathered for them.
  EXPECT_TRUE(bystander_.Told().empty());
  EXPECT_TRUE(watcher_.Told().empty());

  // Cleared from the phone: gone from the list, the file kept, the sender forgotten.
  std::string file = svc_->Engine->Get(ids[0]).value().Path;
  EXPECT_EQ(Ask(sender_, base::Sprintf(R"({"op":"forget","id":%q})", ids[0])), "{}");
  ASSERT_TRUE(WaitUntil([&] { return !svc_->Engine->Get(ids[0]); }));
  EXPECT_TRUE(std::filesystem::exists(file));
  // The follower hears of the removal on its own task.
  EXPECT_TRUE(WaitUntil([&] { return node_->sentBy(ids[0]).empty(); }));
  EXPECT_EQ(node_->sentBy(ids[1]), sender_.ID());
}

TEST_F(PhonesTest, FailuresAreToldEachTimeToThePhonesThatChoseThem) {
  ASSERT_NO_FATAL_FAILURE(Start());  // "/gone.bin" is not served: 404
  auto r = Asked(sender_, base::Sprintf(R"({"op":"add","link":%q})", server_.URL("/gone.bin")));
  ASSERT_TRUE(r.Item) << r.Error;
  const std::string failed = "Couldn't download | " + r.Item->Name + " | zorv";
  ASSERT_TRUE(watcher_.WaitNotifications(1));
  ASSERT_TRUE(sender_.WaitNotifications(1));
  ASSERT_TRUE(Reaches(r.Item->ID, engine::kStatusError));
  EXPECT_EQ(Ask(sender_, base::Sprintf(R"({"op":"forget","id":%q})", r.Item->ID)),
            R"({"error":"only finished downloads can be cleared from another device"})");

  // Resumed from the phone, queued again, failed again: told again.
  EXPECT_EQ(Ask(sender_, base::Sprintf(R"({"op":"resume","id":%q})", r.Item->ID)), "{}");
  ASSERT_TRUE(watcher_.WaitNotifications(2));
  ASSERT_TRUE(sender_.WaitNotifications(2));
  EXPECT_EQ(watcher_.Told(), (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(sender_.Told(), (std::vector<std::string>{failed, failed}));
  EXPECT_TRUE(bystander_.Told().empty());
}

TEST_F(PhonesTest, DevicesJoiningAndRemovedAreToldToTheOtherPhones) {
  ASSERT_NO_FATAL_FAILURE(Start());
  phonesim::Phone newcomer{cloud_, kEmail, "new tablet"};
  ASSERT_TRUE(newcomer.Start());
  // A message from a device the computer doesn't know yet has it fetch the account's devices.
  ASSERT_FALSE(newcomer.Notify(base::Context(), id_, {.Sent = true, .Failed = true}));
  const std::string joined =
      "New device on your account | new tablet signed in to Zorv Cloud. Not you? Remove it in "
      "Zorv's settings. | zorv-security";
  for (phonesim::Phone* phone : {&sender_, &bystander_, &watcher_}) {
    ASSERT_TRUE(phone->WaitNotifications(1));
    EXPECT_EQ(phone->Told(), std::vector<std::string>{joined});
  }
  ASSERT_TRUE(desktoptest::WaitFor([&] {
    for (const auto& n : Shown(kDesktopJoined)) {
      if (n.Body == "new tablet. If it isn't yours, remove it in Settings, Zorv Cloud.")
        return true;
    }
    return false;
  }));
  ASSERT_TRUE(cloud_.WaitFor([&] { return NotifyOf(newcomer.ID()).has_value(); }));
  EXPECT_TRUE(newcomer.Told().empty()) << "not told about itself";

  // Removed from the computer's page: the account forgets it and the others hear of it.
  Node n = Called<Node>(*app_, "NodeService", "Remove", base::Sprintf("[%q]", bystander_.ID()));
  EXPECT_EQ(n.Devices.size(), 4u);
  const std::string removed =
      "Device removed | bystander can no longer send to this computer | zorv-security";
  for (phonesim::Phone* phone : {&sender_, &watcher_}) {
    ASSERT_TRUE(phone->WaitNotifications(2));
    EXPECT_EQ(phone->Told(), (std::vector<std::string>{joined, removed}));
  }
  ASSERT_TRUE(newcomer.WaitNotifications(1));
  EXPECT_EQ(newcomer.Told(), std::vector<std::string>{removed});
  EXPECT_EQ(bystander_.Told(), std::vector<std::string>{joined});
}

TEST_F(PhonesTest, SubscriptionsAreTestedAndGoneOnesForgotten) {
  std::string log = LogFile();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string gone = sender_.Subscription().Endpoint;
  cloud_.MarkGone(gone);
  low_ = true;
  const std::string disk = "Disk nearly full | 1.5 GB left for downloads | zorv-disk";
  for (phonesim::Phone* phone : {&bystander_, &watcher_}) {
    ASSERT_TRUE(phone->WaitNotifications(1));
    EXPECT_EQ(phone->Told(), std::vector<std::string>{disk});
  }
  ASSERT_TRUE(WaitUntil([&] { return !NotifyOf(sender_.ID()); }));
  ASSERT_TRUE(WaitUntil([&] { return DevicesFile().find(gone) == std::string::npos; }));
  EXPECT_NE(DevicesFile().find(bystander_.Subscription().Endpoint), std::string::npos);
  for (const NodeDevice& d : Called<Node>(*app_, "NodeService", "Status").Devices) {
    EXPECT_EQ(d.Notify, d.ID == bystander_.ID() || d.ID == watcher_.ID()) << d.Name;
  }

  // A key that is no point of the curve: logged, and the phone's old subscription stays.
  const std::string before = base::json::Marshal(NotifyOf(watcher_.ID()).value());
  relay::Notify bad{watcher_.Subscription(), {.Sent = true, .News = true, .Failed = true}};
  // Unpadded base64url, as the protocols write keys.
  std::string key = base::EncodeBase64("\x04" + std::string(64, '\x01'));
  std::replace(key.begin(), key.end(), '+', '-');
  std::replace(key.begin(), key.end(), '/', '_');
  key.erase(key.find_last_not_of('=') + 1);
  bad.Subscription.P256dh = key;
  ASSERT_FALSE(watcher_.Send(base::Context(), id_, "notify", base::json::Marshal(bad)));
  ASSERT_TRUE(WaitUntil([&] {
    return Read(log).find("dropped a push subscription that can't be used") != std::string::npos;
  }));
  ASSERT_TRUE(cloud_.WaitFor([&] { return cloud_.Pending(id_).empty(); }));
  EXPECT_EQ(base::json::Marshal(NotifyOf(watcher_.ID()).value()), before);
  EXPECT_NE(DevicesFile().find(watcher_.Subscription().Endpoint), std::string::npos);
}

TEST_F(PhonesTest, RequestsAreAnsweredThroughThePhone) {
  // A short stream that the real yt-dlp offers in qualities, a file, and one that stalls.
  testutil::TempDir media;
  app::testing::MakeStream(media.path());
  server_.ServeDir("/hls/", media.path());
  server_.Serve("/song.bin", testserver::Route::Generated(40000));
  testserver::Route stalled = testserver::Route::Generated(100000);
  stalled.stall_after = 1000;
  server_.Serve("/slow.bin", stalled);
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const std::string song = server_.URL("/song.bin");
  const std::string stream = server_.URL("/hls/show.m3u8");
  auto add = [](const std::string& link) {
    return base::Sprintf(R"({"op":"add","link":%q})", link);
  };
  auto addChoice = [](const std::string& link, int64_t choice) {
    return base::Sprintf(R"({"op":"add","link":%q,"choice":%d})", link, choice);
  };
  auto on = [](const char* op, const std::string& id) {
    return base::Sprintf(R"({"op":%q,"id":%q})", op, id);
  };
  const std::string not_a_link = R"({"error":"send a link starting with http:// or https://"})";

  // Answers that change nothing.
  struct Case {
    std::string request, want;
  } cases[] = {
      {R"({"op":"list"})", "{}"},
      {addChoice(song, -2), R"({"error":"which quality?"})"},
      {add("ftp://127.0.0.1/song.bin"), not_a_link},
      {R"({"op":"add"})", not_a_link},
      {R"({"op":"look","link":"https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M"})",
       R"({"look":{"list":true}})"},
      {R"({"op":"pause"})", R"({"error":"which download?"})"},
      {R"({"op":"stop"})", R"({"error":"unknown request \"stop\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(sender_, c.request), c.want) << c.request;
  EXPECT_TRUE(svc_->Engine->List().empty());

  // The default quality. A link still downloading, sent again: the same download.
  auto slow = Asked(sender_, add(server_.URL("/slow.bin")));
  ASSERT_TRUE(slow.Item) << slow.Error;
  auto again = Asked(sender_, add(server_.URL("/slow.bin")));
  ASSERT_TRUE(again.Item) << again.Error;
  EXPECT_EQ(again.Item->ID, slow.Item->ID);
  auto first = Asked(sender_, add(song));
  ASSERT_TRUE(first.Item) << first.Error;
  EXPECT_EQ(first.Item->Name, "song.bin");

  // A quality of the stream by its index, and one beyond them.
  probe::Request look;
  look.URL = stream;
  probe::Result probed = svc_->Prober->Probe(base::Context::Background(), look);
  ASSERT_TRUE(probed.Supported) << probed.Reason;
  ASSERT_FALSE(probed.Choices.empty());
  EXPECT_EQ(Ask(sender_, addChoice(stream, static_cast<int64_t>(probed.Choices.size()))),
            R"({"error":"that quality isn't offered any more: send the link again"})");
  auto chosen = Asked(sender_, addChoice(stream, 0));
  ASSERT_TRUE(chosen.Item) << chosen.Error;
  auto d = svc_->Engine->Get(chosen.Item->ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Label, probed.Choices[0].Label);
  EXPECT_EQ(d->Kind, engine::kKindStream);

  // The desktop told of each new download once: not of the one sent twice.
  ASSERT_TRUE(desktoptest::WaitFor([&] { return Shown(kFromDevice).size() >= 3; }));
  std::vector<std::string> bodies;
  for (const auto& n : Shown(kFromDevice)) bodies.push_back(n.Body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"slow.bin", "song.bin", chosen.Item->Name}));

  // Only a finished download is cleared, and its file stays.
  EXPECT_EQ(Ask(sender_, on("forget", slow.Item->ID)),
            R"({"error":"only finished downloads can be cleared from another device"})");
  ASSERT_TRUE(Reaches(first.Item->ID, engine::kStatusDone));
  std::string file = svc_->Engine->Get(first.Item->ID).value().Path;
  EXPECT_EQ(Ask(sender_, on("forget", first.Item->ID)), "{}");
  ASSERT_TRUE(WaitUntil([&] { return !svc_->Engine->Get(first.Item->ID); }));
  EXPECT_TRUE(std::filesystem::exists(file));

  // Sixty more: the list holds the fifty newest.
  std::vector<engine::AddRequest> many;
  for (int i = 0; i < 60; i++) {
    engine::AddRequest r;
    r.URL = base::Sprintf("http://127.0.0.1:9/file-%d.bin", i);
    r.Kind = std::string(engine::kKindHTTP);
    r.Paused = true;
    r.Confirmed = true;
    many.push_back(r);
  }
  ASSERT_FALSE(svc_->Engine->AddMany(many).Err);
  auto all = svc_->Engine->List();
  auto listed = Asked(sender_, R"({"op":"list"})");
  ASSERT_EQ(listed.Items.size(), 50u);
  for (size_t i = 0; i < listed.Items.size(); i++) EXPECT_EQ(listed.Items[i].ID, all[i].ID);
}

TEST_F(PhonesTest, TheRelaysRefusalsAreCheckedWithTheAccount) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto a = (*app_)->cloudPart().accountOrNil();
  // The account's clock stands still, and the account was checked at that moment.
  const base::Time at = base::Time::Now();
  StopClock(at);
  ASSERT_FALSE(a->refresh(base::Context::Background()));
  const int registered = Count("POST /v1/account/devices");
  const int listed = Count("GET /v1/account/devices");
  const int checked = Count("GET /v1/account");
  auto redialled = [&](int dials) {
    return cloud_.WaitFor([&] { return cloud_.Dials() > dials && cloud_.Connections(id_) == 1; });
  };

  // Within a minute of signing in: the link comes back, the account isn't asked.
  int dials = cloud_.Dials();
  cloud_.Close(id_, 4403);
  ASSERT_TRUE(redialled(dials));
  EXPECT_EQ(Count("GET /v1/account"), checked);

  // A minute later: checked, put on the account again and the devices fetched again.
  const base::Time later = at + 61s;
  StopClock(later);
  dials = cloud_.Dials();
  cloud_.Close(id_, 4403);
  ASSERT_TRUE(WaitUntil([&] {
    return Count("POST /v1/account/devices") == registered + 1 &&
           Count("GET /v1/account/devices") == listed + 1;
  }));
  EXPECT_EQ(Count("GET /v1/account"), checked + 1);
  ASSERT_TRUE(redialled(dials));
  EXPECT_TRUE(node_->on());

  // Found signed out: the node ends.
  StopClock(later + 61s);
  cloud_.FailPath("/v1/account", {.status = 401, .body = "signed out"});
  cloud_.Close(id_, 4403);
  ASSERT_TRUE(WaitUntil([&] { return !node_->on(); }));
  ASSERT_TRUE(WaitUntil([&] { return !Last<Cloud>(*app_, "cloud:changed").SignedIn; }));
  EXPECT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id_) == 0; }));
}

// A device can't make this computer fetch from its own services: a link to one, in any spelling
// or by name, is refused at once, and one that leads there later, through a redirect of a server
// the device may reach, fails its download with the same text. The service never hears of either.
TEST_F(PhonesTest, ALinkToThisComputerIsRefused) {
  testserver::Server victim;
  victim.Serve("/secret.bin", testserver::Route::Body("secret"));
  const std::string port = std::to_string(victim.Port());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(svc_->Settings().Update([](config::Config& c) {
    for (auto& q : c.Queues) q.Retries = 0;  // each failure is final at once
  }));
  const std::string refused = base::Sprintf(R"({"error":%q})", remote::kLoopbackLink);
  const std::string spellings[] = {"127.0.0.1",  "0.0.0.0",      "127.1", "127.0.1",  "2130706433",
                                   "0x7f000001", "017700000001", "[::]",  "localhost"};
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(spellings); i++) {
    const std::string link = "http://" + spellings[i] + ":" + port + "/secret.bin";
    for (const char* op : {"add", "look"}) {
      EXPECT_EQ(Ask(sender_, base::Sprintf(R"({"op":%q,"link":%q})", op, link)), refused)
          << op << " " << link;
    }
    const std::string hop = "/hop" + std::to_string(i) + ".bin";
    server_.Serve(hop, testserver::Route::Redirect(link));
    auto r = Asked(sender_, base::Sprintf(R"({"op":"add","link":%q})", server_.URL(hop)));
    ASSERT_TRUE(r.Item) << link << ": " << r.Error;
    ids.push_back(r.Item->ID);
  }
  for (const std::string& id : ids) {
    ASSERT_TRUE(Reaches(id, engine::kStatusError));
    EXPECT_EQ(svc_->Engine->Get(id).value().Error, remote::kLoopbackLink);
  }
  EXPECT_EQ(victim.Connections(), 0u);
}

}  // namespace
}  // namespace zorv::devicepages
