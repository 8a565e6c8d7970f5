/*
 * Tests notifications from their wording to their arrival on a phone. Table tests cover the texts
 * and the choice of peers, and a published example checks the phone simulator's decryption. The
 * Phones tests then run a node, a notifier and three simulated phones on the fake cloud: an event
 * told to the node reaches the notifier, is pushed through the relay and is read back with told.
 * The notifier's timer is replaced by one that waits for window_over, so each test decides when
 * gathering ends.
 */
#include "relay/notify.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fakecloud/fakecloud.hpp"
#include "phonesim/phonesim.hpp"
#include "relay/logged_test.hpp"
#include "relay/text.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kNotifyEmail[] = "owner@example.test";

// Puts all three fields on one line, so that a single comparison covers them.
std::string textOf(const Notification& n) { return n.Title + " | " + n.Body + " | " + n.Tag; }

TEST(Notification, Texts) {
  auto repeated = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // Code points, not bytes, are counted and cut.
  const std::string name80 = repeated("é", 80);
  // 81 is the shortest length that is cut: 79 code points and the "…" make 80 again.
  const std::string name81 = repeated("é", 81);
  const Event done{EventKind::kDownloadFinished, "song.mp3"};
  const Event failed{EventKind::kDownloadFailed, "clip.mp4"};
  // An event's fields here are kind, name, count of new items, sender and free bytes, and those
  // left out are zero or empty. The last case mixes five events: two finished, one failed, and
  // news of 0 and 3 that count as 1 + 3 = 4. It shows the first three names and "2 more".
  const struct {
    std::vector<Event> events;
    std::string want;
  } cases[] = {
      {{done}, "Downloaded | song.mp3 | zorv"},
      {{failed}, "Couldn't download | clip.mp4 | zorv"},
      {{{EventKind::kListNews, "Radio", 3}}, "New from Radio | 3 new downloads | zorv"},
      {{{EventKind::kListNews, "Radio", 1}}, "New from Radio | 1 new download | zorv"},
      {{{EventKind::kDeviceJoined, "Pixel"}},
       "New device on your account | Pixel signed in to Zorv Cloud. Not you? Remove it in Zorv's "
       "settings. | zorv-security"},
      {{{EventKind::kDeviceRemoved, "Pixel"}},
       "Device removed | Pixel can no longer send to this computer | zorv-security"},
      {{{EventKind::kDiskFull, "", 0, "", 1610612736}},
       "Disk nearly full | 1.5 GB left for downloads | zorv-disk"},
      {{{EventKind::kDownloadFinished, name80}}, "Downloaded | " + name80 + " | zorv"},
      {{{EventKind::kDownloadFinished, name81}}, "Downloaded | " + repeated("é", 79) + "… | zorv"},
      {{done, {EventKind::kDownloadFinished, "b"}}, "2 downloads finished | song.mp3, b | zorv"},
      {{done, failed, {EventKind::kListNews, "Radio", 0}, {EventKind::kListNews, "Talk", 3}, done},
       "2 downloads finished, 1 download failed, 4 new from subscriptions | song.mp3, clip.mp4, "
       "Radio and 2 more | zorv"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(notification(c.events)), c.want);
  // Empty fields are left out of the JSON.
  EXPECT_EQ(base::json::Marshal(Notification{"Hi", "", ""}), R"({"title":"Hi"})");
}

TEST(Notification, WhoGetsWhat) {
  Peer phone;
  phone.ID = "phone";
  const std::string other = "other";
  // The order is sent, news, failed, which the cases below rely on.
  auto chose = [&](bool sent, bool news, bool failed) {
    Peer p = phone;
    p.Notify = relay::Notify{{"https://push.test/1", "k", "a"}, {sent, news, failed}};
    return p;
  };
  // Each kind is tried with the choice that admits it and with the others alone, so a mix-up of
  // two choices fails a case. A finished download without a sender counts as nobody's. The last
  // case has everything chosen but a kind outside the enum, which is told to no one.
  const struct {
    Peer peer;
    Event e;
    bool want;
  } cases[] = {
      {phone, {EventKind::kDiskFull}, false},  // no subscription, nothing
      {chose(true, false, false), {EventKind::kDownloadFinished, "", 0, "phone"}, true},
      {chose(true, false, false), {EventKind::kDownloadFinished, "", 0, other}, false},
      {chose(true, false, false), {EventKind::kDownloadFinished}, false},
      {chose(false, true, true), {EventKind::kDownloadFinished, "", 0, "phone"}, false},
      {chose(true, false, false), {EventKind::kDownloadFailed, "", 0, "phone"}, true},
      {chose(true, false, false), {EventKind::kDownloadFailed, "", 0, other}, false},
      {chose(false, false, true), {EventKind::kDownloadFailed, "", 0, other}, true},
      {chose(false, true, false), {EventKind::kListNews}, true},
      {chose(true, false, true), {EventKind::kListNews}, false},
      {chose(false, false, false), {EventKind::kDeviceJoined, "", 0, other}, true},
      {chose(false, false, false), {EventKind::kDeviceJoined, "", 0, "phone"}, false},
      {chose(false, false, false), {EventKind::kDeviceRemoved, "", 0, "phone"}, false},
      {chose(false, false, false), {EventKind::kDiskFull}, true},
      {chose(true, true, true), {static_cast<EventKind>(9)}, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(detail::wanted(cases[i].peer, cases[i].e), cases[i].want) << "case " << i;
  }
}

// The tests below trust the simulator to open what the node sealed, so it is first held against an
// example made by neither.
TEST(PhoneSimulator, DecryptsTheStandardsExample) {
  // The worked example of RFC 8291, section 5, from the receiving side.
  auto bytes = [](std::string_view text) { return detail::decode(text).value(); };
  const base::P256Key phone{
      bytes("q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94"),
      bytes("BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAi"
            "w4")};
  const std::string body = bytes(
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInm"
      "YWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQe"
      "xSgSxsj_Qulcy4a-fN");
  auto plain = phonesim::DecryptPush(phone, bytes("BTBZMqHH6r4Tts7J_aSIgg"), body);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "When I grow up, I want to be a watermelon");
  std::string tampered = body;
  // One flipped bit in the last byte, part of the authentication tag, must make the whole
  // decryption fail.
  tampered.back() ^= 1;
  EXPECT_FALSE(phonesim::DecryptPush(phone, bytes("BTBZMqHH6r4Tts7J_aSIgg"), tampered));
}

// The computer's node and notifier on the fake cloud with three phones that told it their
// subscriptions: one that chose the downloads it sent, one that chose the same but sends none,
// and one that chose every failure. The batching window closes when the test says.
struct Phones : ::testing::Test {
  fakecloud::Cloud cloud;
  testutil::TempDir dir;
  Logged logged;
  Identity own = NewIdentity().value();
  phonesim::Phone sender{cloud, kNotifyEmail, "sender"};
  phonesim::Phone bystander{cloud, kNotifyEmail, "bystander"};
  phonesim::Phone watcher{cloud, kNotifyEmail, "watcher"};
  std::unique_ptr<Node> node;
  // Declared after the node so that it is destroyed first, as it keeps a reference to the node.
  std::unique_ptr<notifier> notes;
  base::Tasks tasks{1};
  // Keeps every window open until a test sets it. It is atomic because the timers read it on their
  // own tasks.
  std::atomic<bool> window_over{false};
  // Guards windows, which the timers' tasks write.
  std::mutex mu;
  // Gets one entry for each timer that starts, so its size is the number of windows opened.
  std::vector<base::Duration> windows;

  void SetUp() override {
    cloud.AddDevice(kNotifyEmail, {own.ID(), "computer", "node", own.BoxKey()});
    NodeOptions options;
    options.Link.Sleep = [](const base::Context& ctx, base::Duration) {
      return base::Sleep(ctx, 20ms);
    };
    node =
        Node::NewNode(cloud.RelayURL(), own, dir / "relay/devices.json", logged.logger(), options)
            .value();
    // Done before the notifier listens, so the phones' own joining isn't among the notifications
    // that the tests count.
    ASSERT_FALSE(node->SetPeers(phonesim::AccountPeers(cloud, kNotifyEmail)));
    // Wait isn't given, so the length recorded in windows is the default one.
    notes = NewNotifier(*node, {.Sleep = [this](const base::Context& ctx, base::Duration d) {
      {
        std::lock_guard lock(mu);
        windows.push_back(d);
      }
      while (!window_over && !ctx.Done()) ctx.WaitFor(10ms);
      // True lets the notifier flush. False, when Close cancelled the wait, drops what was
      // gathered.
      return !ctx.Done();
    }});
    node->OnEvent([this](const Event& e) { notes->Tell(e); });
    ASSERT_TRUE(tasks.Go([this] { node->Run(tasks.Context()); }));
    ASSERT_TRUE(sender.Start() && bystander.Start() && watcher.Start());
    ASSERT_FALSE(sender.Notify(base::Context(), own.ID(), {.Sent = true}));
    ASSERT_FALSE(bystander.Notify(base::Context(), own.ID(), {.Sent = true}));
    ASSERT_FALSE(watcher.Notify(base::Context(), own.ID(), {.Failed = true}));
    // A phone's Notify can succeed before the node has handled the message, so the tests start
    // only once all three subscriptions are in its peers.
    ASSERT_TRUE(cloud.WaitFor([&] {
      int subscribed = 0;
      for (const Peer& p : node->Peers()) subscribed += p.Notify.has_value();
      return subscribed == 3;
    }));
  }
  void TearDown() override {
    // The notifier has to end while the node still exists. A test may have closed it already, and
    // closing it again does nothing more.
    notes->Close();
    tasks.Cancel();
    EXPECT_TRUE(tasks.Wait(base::Context()));
  }

  std::vector<std::string> told(const phonesim::Phone& phone) {
    auto got = phone.Notifications();
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> out;
    // After an error the list is empty, so the caller's comparison still runs and the test is
    // marked as failed above.
    for (const Notification& n : got.value_or(std::vector<Notification>{})) {
      out.push_back(textOf(n));
    }
    return out;
  }
  // Empty both for an unknown device and for one without a subscription.
  std::optional<relay::Notify> notifyOf(const std::string& id) {
    for (const Peer& p : node->Peers()) {
      if (p.ID == id) return p.Notify;
    }
    return std::nullopt;
  }
};

TEST_F(Phones, FinishesWithinTheWindowMakeOneNotificationForTheirSender) {
  node->Tell({EventKind::kDownloadFinished, "first.mp4", 0, sender.ID()});
  node->Tell({EventKind::kDownloadFinished, "second.mp4", 0, sender.ID()});
  // Set only after both events, or the first could go out on its own.
  window_over = true;
  ASSERT_TRUE(sender.WaitNotifications(1));
  notes->Close();  // every timer and push has ended
  EXPECT_THAT(told(sender), ElementsAre("2 downloads finished | first.mp4, second.mp4 | zorv"));
  EXPECT_THAT(told(bystander), IsEmpty());
  EXPECT_THAT(told(watcher), IsEmpty());
  // After Close no timer is left to write windows, so mu isn't needed.
  EXPECT_THAT(windows, ElementsAre(base::Duration(5s))) << "one window, of the default length";
  int pushes = 0;
  for (const std::string& f : cloud.Frames()) {
    if (f.find(R"("type":"push")") == std::string::npos) continue;
    pushes++;
    // 86400 seconds is one day.
    EXPECT_THAT(f, HasSubstr(R"("ttl":86400})"));
  }
  EXPECT_EQ(pushes, 1);
}

TEST_F(Phones, FailuresReachThoseThatChoseThem) {
  // With the window already over, a timer returns at once and each event goes out nearly as it
  // comes.
  window_over = true;
  node->Tell({EventKind::kDownloadFailed, "broken.bin", 0, ""});
  // Waiting here before the next event keeps the two failures from being gathered into one
  // notification.
  ASSERT_TRUE(watcher.WaitNotifications(1));
  // This one has a sender, so it reaches the watcher through its choice of failures and the sender
  // through its choice of its own downloads. The first had none and reached only the watcher.
  node->Tell({EventKind::kDownloadFailed, "mine.bin", 0, sender.ID()});
  ASSERT_TRUE(watcher.WaitNotifications(2));
  ASSERT_TRUE(sender.WaitNotifications(1));
  notes->Close();
  EXPECT_THAT(told(watcher), ElementsAre("Couldn't download | broken.bin | zorv",
                                         "Couldn't download | mine.bin | zorv"));
  EXPECT_THAT(told(sender), ElementsAre("Couldn't download | mine.bin | zorv"));
  EXPECT_THAT(told(bystander), IsEmpty());
}

TEST_F(Phones, DevicesJoiningAndLeavingAreToldAtOnce) {
  phonesim::Phone newcomer{cloud, kNotifyEmail, "new tablet"};
  // The merge finds the new tablet in the account's list and tells the event that the notifier
  // pushes. The tablet has no subscription, so it gets nothing itself.
  ASSERT_FALSE(node->SetPeers(phonesim::AccountPeers(cloud, kNotifyEmail)));
  const std::string joined =
      "New device on your account | new tablet signed in to Zorv Cloud. Not you? Remove it in "
      "Zorv's settings. | zorv-security";
  // The window never closes here: what arrives was not gathered.
  for (phonesim::Phone* phone : {&sender, &bystander, &watcher}) {
    ASSERT_TRUE(phone->WaitNotifications(1));
    EXPECT_THAT(told(*phone), ElementsAre(joined));
  }
  cloud.RemoveDevice(newcomer.ID());
  ASSERT_FALSE(node->SetPeers(phonesim::AccountPeers(cloud, kNotifyEmail)));
  // The second notification is waited for by its count, since the one about joining is already
  // there.
  ASSERT_TRUE(watcher.WaitNotifications(2));
  EXPECT_EQ(told(watcher).back(),
            "Device removed | new tablet can no longer send to this computer | zorv-security");
}

TEST_F(Phones, AGoneSubscriptionIsRemovedAndSaved) {
  const std::string gone = sender.Subscription().Endpoint;
  cloud.MarkGone(gone);
  // A nearly full disk is told to every subscribed phone whatever it chose, so all three are
  // pushed to, the gone subscription included.
  node->Tell({EventKind::kDiskFull, "", 0, "", 1610612736});
  // The notifier logs this after the node's push has returned, which marks the sender's push as
  // over.
  ASSERT_TRUE(logged.waitFor("couldn't send a notification"));
  ASSERT_TRUE(bystander.WaitNotifications(1));
  EXPECT_THAT(told(bystander),
              ElementsAre("Disk nearly full | 1.5 GB left for downloads | zorv-disk"));
  EXPECT_FALSE(notifyOf(sender.ID()));
  std::string saved = testutil::ReadFile(dir / "relay/devices.json");
  EXPECT_THAT(saved, Not(HasSubstr(gone)));
  // Only the gone subscription leaves the file, the others stay.
  EXPECT_THAT(saved, HasSubstr(bystander.Subscription().Endpoint));

  // Another event to all shows that the sender is now passed over.
  node->Tell({EventKind::kDiskFull, "", 0, "", 1610612736});
  ASSERT_TRUE(watcher.WaitNotifications(2));
  notes->Close();
  int to_gone = 0;
  // The sender's notify message carried this endpoint as well, but sealed, so only the push frame
  // of the first event matches.
  for (const std::string& f : cloud.Frames()) to_gone += f.find(gone) != std::string::npos;
  EXPECT_EQ(to_gone, 1) << "nothing more is pushed to a gone subscription";
}

// A push to the old endpoint is in flight when the phone renews its subscription. When the relay
// then reports the old one gone, the node must not remove the new one that has taken its place.
TEST_F(Phones, ASubscriptionRenewedWhileAPushToTheOldOneFailsStays) {
  const std::string gone = sender.Subscription().Endpoint;
  cloud.MarkGone(gone);
  // The relay's "push-gone" comes well after the phone's new subscription was taken.
  cloud.DelayAnswers(10s);
  node->Tell({EventKind::kDiskFull, "", 0, "", 1610612736});
  // The old endpoint has to be on the wire before the renewal, or the push would go to the new one
  // and nothing would fail.
  ASSERT_TRUE(cloud.WaitFor([&] {
    for (const std::string& f : cloud.Frames()) {
      if (f.find(gone) != std::string::npos) return true;
    }
    return false;
  }));
  // Only the endpoint changes, the keys stay the same.
  relay::Notify renewed{sender.Subscription(), {.Sent = true}};
  renewed.Subscription.Endpoint = cloud.PushEndpoint("renewed");
  // The relay delivers the message at once and answers the phone late: the phone sends on a
  // task of its own.
  base::Tasks phone_task(1);
  ASSERT_TRUE(phone_task.Go([&] {
    EXPECT_FALSE(sender.Send(base::Context(), own.ID(), "notify", base::json::Marshal(renewed)));
  }));
  // From here on the node holds the new subscription while the answer about the old one is still
  // due.
  ASSERT_TRUE(cloud.WaitFor([&] {
    auto n = notifyOf(sender.ID());
    return n && n->Subscription.Endpoint == renewed.Subscription.Endpoint;
  }));
  // If the failure is logged by now, the order that this test needs may not have come about, so it
  // is skipped instead of passing without proof.
  if (logged.count("couldn't send a notification") > 0) {
    GTEST_SKIP() << "the relay answered before the new subscription was taken";
  }
  ASSERT_TRUE(logged.waitFor("couldn't send a notification"));
  auto kept = notifyOf(sender.ID());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Subscription.Endpoint, renewed.Subscription.Endpoint);
  EXPECT_THAT(testutil::ReadFile(dir / "relay/devices.json"),
              HasSubstr(renewed.Subscription.Endpoint));
  // The task refers to locals of this test and must end before they go.
  EXPECT_TRUE(phone_task.Wait(base::Context()));
}

TEST_F(Phones, ASubscriptionIsTestedBeforeItIsKept) {
  // Kept whole, to show later that no part of it changed.
  const relay::Notify before = notifyOf(sender.ID()).value();
  relay::Notify bad{sender.Subscription(), {true, true, true}};
  // The 65 bytes have the length and leading byte of an uncompressed P-256 point, so only a check
  // against the curve itself can refuse them.
  bad.Subscription.P256dh = detail::encode("\x04" + std::string(64, '\x01'));  // off the curve
  ASSERT_FALSE(sender.Send(base::Context(), own.ID(), "notify", base::json::Marshal(bad)));
  ASSERT_TRUE(logged.waitFor("dropped a push subscription that can't be used"));
  // Valid JSON, but an array where an object belongs, so it fails at an earlier step than the bad
  // key.
  ASSERT_FALSE(sender.Send(base::Context(), own.ID(), "notify", "[1]"));
  ASSERT_TRUE(logged.waitFor("dropped a notify message that isn't one"));
  relay::Notify kept = notifyOf(sender.ID()).value();
  // Comparing the JSON covers the endpoint, the keys and the choices at once. The refused message
  // had all three choices set, so a partial update would show.
  EXPECT_EQ(base::json::Marshal(kept), base::json::Marshal(before)) << "the old one stays";
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Pending(own.ID()).empty(); }))
      << "dropped ones are not delivered again";

  // An empty endpoint takes the subscription away, and the file must lose it too, or a restart
  // would bring it back.
  ASSERT_FALSE(sender.Send(base::Context(), own.ID(), "notify", R"({"endpoint":""})"));
  ASSERT_TRUE(cloud.WaitFor([&] { return !notifyOf(sender.ID()); }));
  EXPECT_THAT(testutil::ReadFile(dir / "relay/devices.json"),
              Not(HasSubstr(sender.Subscription().Endpoint)));
}

TEST_F(Phones, APhonesRequestIsAnsweredByItsRid) {
  // The two fields that the handler needs from a request's body.
  struct request {
    std::string rid, op;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("rid", &request::rid),
                             base::json::F("op", &request::op));
    }
  };
  testutil::Changes handled;
  node->On("request", [&](const Peer& from, const Message& m) {
    request r;
    ASSERT_FALSE(base::json::Unmarshal(m.Body, &r));
    // The answer repeats the request's rid, by which the phone matches it to the call that is
    // waiting.
    std::string answer = "{\"rid\":" + base::json::Marshal(r.rid) +
                         ",\"error\":" + base::json::Marshal("no " + r.op) + "}";
    // RawJSON sends the text as it stands, where a plain string would be quoted once more. Send is
    // called from inside the handler, so the node has to allow that.
    base::Error err = node->Send(base::Context(), from.ID, "response", RawJSON{answer});
    EXPECT_FALSE(err) << err.Message();
    handled.Tell();
  });
  // Bounds both requests together, so a lost answer fails the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  // The caller gives only the op. The phone adds the rid, counting up from "r1".
  auto first = sender.Request(ctx, own.ID(), R"({"op":"list"})");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, R"({"rid":"r1","error":"no list"})");
  // The odd spacing checks that the rid is added properly however the object is written.
  auto second = sender.Request(ctx, own.ID(), R"( { "op" : "stop" } )");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, R"({"rid":"r2","error":"no stop"})");
  // The phone may hear the answer before the node hears that the relay took it.
  EXPECT_TRUE(handled.WaitCount(2));
  // WaitCount returns once two are reached, and this makes sure that no request was handled twice.
  EXPECT_EQ(handled.Count(), 2);
  cancel();
}

}  // namespace
}  // namespace zorv::relay
