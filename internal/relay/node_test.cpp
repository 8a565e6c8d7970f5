/*
 * Tests a node at two levels. NodeFixture calls SetPeers, received and Send directly on a node
 * that is never run, feeding it messages that sealedFrom seals by hand, while Pair runs two nodes
 * against the fake cloud. In both, the fixture supplies the Write option, so a test can make saves
 * of the devices file fail, and the checks then look at the peers' Got and Sent counters, the
 * handlers, the log and the file. Two table tests at the middle cover name cleaning and message
 * encoding without a node.
 */
#include "relay/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/logged_test.hpp"
#include "relay/seal.hpp"
#include "relay/text.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;

constexpr char kNodeEmail[] = "owner@example.test";

Peer peerOf(const Identity& id, std::string name = "laptop") {
  Peer p;
  p.ID = id.ID();
  p.Box = id.BoxKey();
  p.Name = std::move(name);
  p.Kind = "node";
  // The nine fractional digits let the devices file test see whether a time survives writing and
  // reading to the nanosecond.
  p.Added = base::Time::FromUnix(1765000000, 123456789);
  return p;
}

// Seals a message numbered n from sender to the node's identity.
std::string sealedFrom(const Identity& sender, const Identity& to, uint64_t n,
                       const std::string& type = "note", const std::string& body = "") {
  // Sealing by hand lets a test choose n freely, so it can repeat a number or go back, which
  // Send's own counting doesn't do.
  Message m{n, type, body};
  return detail::seal(sender.box(), detail::decode(to.BoxKey()).value(), sender.ID(), to.ID(),
                      detail::encodeMessage(m))
      .value();
}

// The node made here is never run, so nothing has to listen at its address and its link stays
// down.
struct NodeFixture : ::testing::Test {
  testutil::TempDir dir;
  Logged logged;
  Identity own = NewIdentity().value();
  Identity other = NewIdentity().value();
  // Every save of the devices file fails while set.
  std::atomic<bool> disk_gone{false};

  // Each call opens the same file with the same identity, so a second node starts from what the
  // first one saved. A Write set by the caller is replaced.
  std::unique_ptr<Node> make(NodeOptions options = {}) {
    // The flag is read at each save, so a test can break and mend the disk under a live node.
    options.Write = [this](const std::string& path, std::string_view data) {
      return disk_gone ? base::New("disk gone") : secrets::WritePrivate(path, data);
    };
    auto node = Node::NewNode("ws://127.0.0.1:1", own, dir / "relay/devices.json", logged.logger(),
                              std::move(options));
    EXPECT_TRUE(node) << node.error().Message();
    return std::move(*node);
  }
};

// Numbers may skip but must rise: of 1, 2, 5, 4, 5, 6 the 4 and the second 5 aren't above the last
// taken number, 5, and are dropped.
TEST_F(NodeFixture, TakesOnlyNumbersAboveEveryOneTakenBefore) {
  auto node = make();
  ASSERT_FALSE(node->SetPeers({peerOf(other)}));
  std::vector<uint64_t> handled;
  node->On("note", [&](const Peer& from, const Message& m) {
    // The counter has already moved to this message's number when the handler runs.
    EXPECT_EQ(from.Got, m.N);
    handled.push_back(m.N);
  });
  for (uint64_t n : {1, 2, 5, 4, 5, 6}) {
    // A dropped replay returns no error too, because an error means that the message should be
    // delivered again.
    EXPECT_FALSE(node->received(other.ID(), base::Time::Now(), sealedFrom(other, own, n)));
  }
  EXPECT_EQ(handled, (std::vector<uint64_t>{1, 2, 5, 6}));
  EXPECT_EQ(logged.count("dropped a message played again"), 2);
  EXPECT_EQ(node->Peers()[0].Got, 6u);

  // A failed save puts the counter back and leaves the message to come again.
  disk_gone = true;
  base::Error err = node->received(other.ID(), base::Time::Now(), sealedFrom(other, own, 7));
  EXPECT_EQ(err.Message(), "disk gone");
  EXPECT_EQ(node->Peers()[0].Got, 6u);
  disk_gone = false;
  // The same number 7 is taken now, which works only because the failed save moved Got back to 6.
  EXPECT_FALSE(node->received(other.ID(), base::Time::Now(), sealedFrom(other, own, 7)));
  EXPECT_EQ(handled.back(), 7u);

  // Nothing that can't be taken is left to come again.
  Identity stranger = NewIdentity().value();
  EXPECT_FALSE(node->received(stranger.ID(), base::Time::Now(), sealedFrom(stranger, own, 1)));
  EXPECT_FALSE(node->received(other.ID(), base::Time::Now(), "not sealed"));
  EXPECT_EQ(logged.count("dropped a message from a device not on the account"), 1);
  EXPECT_EQ(logged.count("dropped a message that didn't open"), 1);
}

// The clock is a variable, so the half minute passes without waiting.
TEST_F(NodeFixture, AnUnlistedSenderAsksTheAccountOncePerHalfMinute) {
  base::MonoClock::time_point now{};
  auto node = make({.Now = [&] { return now; }});
  int refreshes = 0;
  bool lists_it = false;
  // Refresh calls back into the node with SetPeers while received is still under way.
  node->Refresh = [&](const base::Context&) {
    refreshes++;
    return lists_it ? node->SetPeers({peerOf(other)}) : base::Error();
  };
  int handled = 0;
  node->On("note", [&](const Peer&, const Message&) { handled++; });
  // All three arrive at the same instant: the first asks the account and the other two fall within
  // its half minute.
  for (int i = 0; i < 3; i++)
    EXPECT_FALSE(node->received(other.ID(), {}, sealedFrom(other, own, 1)));
  EXPECT_EQ(refreshes, 1);
  // At 29 s it is still too early, at 31 s it isn't. The refused ask at 29 s must not restart the
  // wait, or the one at 31 s would be refused as well.
  now += 29s;
  EXPECT_FALSE(node->received(other.ID(), {}, sealedFrom(other, own, 1)));
  EXPECT_EQ(refreshes, 1);
  now += 2s;
  lists_it = true;
  // Number 1 was dropped four times before this and is still taken: a drop for an unlisted sender
  // uses up no number.
  EXPECT_FALSE(node->received(other.ID(), {}, sealedFrom(other, own, 1)));
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(handled, 1) << "taken at once when the refresh lists the sender";
}

TEST_F(NodeFixture, MergingTheAccountsDevices) {
  auto node = make();
  std::vector<std::string> events;
  node->OnEvent([&](const Event& e) {
    // The number is the event's kind: 3 for a device that came, 4 for one that went.
    events.push_back(std::to_string(static_cast<int>(e.Kind)) + " " + e.Name);
  });
  Identity third = NewIdentity().value();
  Peer self = peerOf(own, "me");
  // The node's own entry is left out, so three entries give two events and two peers. Names are
  // cleaned on the way in, which turns "  old   laptop " into "old laptop".
  ASSERT_FALSE(node->SetPeers({self, peerOf(other, "  old   laptop "), peerOf(third, "phone")}));
  EXPECT_EQ(events, (std::vector<std::string>{"3 old laptop", "3 phone"}));
  ASSERT_EQ(node->Peers().size(), 2u);

  // Both counters are moved to 3 first, so that the merge below shows which one is kept and which
  // is reset.
  ASSERT_FALSE(node->received(other.ID(), {}, sealedFrom(other, own, 3)));
  ASSERT_FALSE(node->received(third.ID(), {}, sealedFrom(third, own, 3)));
  events.clear();
  Peer renamed = peerOf(other, "new laptop");
  Peer rekeyed = peerOf(third, "phone");
  rekeyed.Box = NewIdentity().value().BoxKey();
  ASSERT_FALSE(node->SetPeers({self, renamed, rekeyed}));
  // The second call with an unchanged list checks that merging can be repeated without telling
  // anything.
  ASSERT_FALSE(node->SetPeers({self, renamed, rekeyed}));
  EXPECT_TRUE(events.empty()) << "a rename, a new key and the same list again tell nothing";
  auto peers = node->Peers();
  EXPECT_EQ(peers[0].Name, "new laptop");
  // The counter outlives the rename, so messages 1 to 3 from this device stay refused.
  EXPECT_EQ(peers[0].Got, 3u);
  EXPECT_EQ(peers[1].Got, 0u) << "a changed box key starts again";

  // A peer missing from the new list is removed, and that is told.
  ASSERT_FALSE(node->SetPeers({renamed}));
  EXPECT_EQ(events, std::vector<std::string>{"4 phone"});
  // Forgetting an unknown ID is neither an error nor an event, while forgetting a listed one tells
  // the same kind of event as a merge that drops it.
  EXPECT_FALSE(node->Forget("nobody"));
  EXPECT_FALSE(node->Forget(other.ID()));
  EXPECT_EQ(events, (std::vector<std::string>{"4 phone", "4 new laptop"}));
}

TEST_F(NodeFixture, TheDevicesFileIsReadBackAsWritten) {
  {
    // This node is gone at the end of the block, so the next one can know its peers only from the
    // file.
    auto node = make();
    ASSERT_FALSE(node->SetPeers({peerOf(other)}));
  }
  std::string text = testutil::ReadFile(dir / "relay/devices.json");
  EXPECT_THAT(text, ::testing::HasSubstr("\n  {\n    \"id\": \""));
  // 1765000000 seconds is 05:46:40 UTC on that day, and the nanoseconds are written out in full.
  EXPECT_THAT(text, ::testing::HasSubstr("\"added\": \"2025-12-06T05:46:40.123456789Z\""));
  auto node = make();
  ASSERT_EQ(node->Peers().size(), 1u);
  EXPECT_EQ(node->Peers()[0].Added, base::Time::FromUnix(1765000000, 123456789));

  // This is valid JSON but an object where the list belongs: NewNode must fail instead of starting
  // with no devices.
  testutil::WriteFile(dir / "relay/devices.json", "{}");
  auto broken = Node::NewNode("ws://127.0.0.1:1", own, dir / "relay/devices.json");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(),
              ::testing::StartsWith("couldn't read the account's devices: "));
}

// Follows the Sent counter through four refusals: only the one that comes after a successful save
// uses up a number.
TEST_F(NodeFixture, SendingNumbersAndRefuses) {
  auto node = make();
  ASSERT_FALSE(node->SetPeers({peerOf(other)}));
  EXPECT_TRUE(base::Is(node->Send(base::Context(), "nobody", "note"), ErrNotOnAccount));

  disk_gone = true;
  // The save's error comes back although the link is down as well, so the number is saved before
  // the relay is tried.
  EXPECT_EQ(node->Send(base::Context(), other.ID(), "note").Message(), "disk gone");
  EXPECT_EQ(node->Peers()[0].Sent, 0u) << "a failed save takes the number back";
  disk_gone = false;
  // Number 1 is saved by now and isn't given out again. The gap does no harm, since a receiver
  // takes any number above the last.
  EXPECT_TRUE(base::Is(node->Send(base::Context(), other.ID(), "note"), ErrNotConnected));
  EXPECT_EQ(node->Peers()[0].Sent, 1u) << "a failed relay send keeps the number used";

  // The two quotes put the body two bytes over kMaxBody. It is refused before a number is taken,
  // so Sent stays at 1.
  RawJSON huge{"\"" + std::string(Node::kMaxBody, 'x') + "\""};
  base::Error err = node->Send(base::Context(), other.ID(), "note", huge);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("the message is too large for the relay"));
  EXPECT_EQ(node->Peers()[0].Sent, 1u);
}

TEST(CleanName, Table) {
  // Names are cut to 60 characters after trimming: 59 letters and " tail" keep the space as their
  // 60th. Control characters and the zero-width space are dropped, and a name with nothing left
  // becomes "A device".
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(70, 'a'), std::string(60, 'a')},
      {"\x01\x02\x7f", "A device"},
      {"", "A device"},
      {"  two   words\t ", "two words"},
      {"caf\xc3\xa9\xe2\x80\x8b bar", "caf\xc3\xa9 bar"},
      {std::string(59, 'b') + " tail", std::string(59, 'b') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::cleanName(c.in), c.want) << c.in;
}

// The body's own spacing must come through unchanged both ways, and an empty body leaves its field
// out.
TEST(Messages, BodiesAreCarriedRaw) {
  EXPECT_EQ(detail::encodeMessage({1, "ping", ""}), R"({"n":1,"type":"ping"})");
  EXPECT_EQ(detail::encodeMessage({2, "x", R"({"b": [1, 2]})"}),
            R"({"n":2,"type":"x","body":{"b": [1, 2]}})");
  // This is the largest 64-bit number, 2^64 - 1, which a parser going through a double would
  // round.
  auto m = detail::decodeMessage(R"({"n":18446744073709551615,"type":"x","body":{"b": [1, 2]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->N, 18446744073709551615u);
  EXPECT_EQ(m->Body, R"({"b": [1, 2]})");
}

// Two nodes on the fake cloud: A sends, B takes.
struct Pair : ::testing::Test {
  // Members are destroyed in reverse order, so the cloud outlives the nodes that connect to it.
  fakecloud::Cloud cloud;
  testutil::TempDir dir;
  Logged logged;
  testutil::Changes online;  // a node's link up or down
  Identity a_id = NewIdentity().value(), b_id = NewIdentity().value();
  std::unique_ptr<Node> a, b;
  base::Tasks tasks{2};
  // How each node saves its devices file; a test may replace them before Start.
  using Save = std::function<base::Error(const std::string& path, std::string_view data)>;
  Save save_a = secrets::WritePrivate, save_b = secrets::WritePrivate;

  static NodeOptions savingWith(const Save& save) {
    NodeOptions o;
    o.Link.Sleep = [](const base::Context& ctx, base::Duration) { return base::Sleep(ctx, 10ms); };
    // The option refers to the fixture's member instead of copying it, so a test can assign save_a
    // or save_b after SetUp has made the nodes.
    o.Write = [&save](const std::string& path, std::string_view data) { return save(path, data); };
    return o;
  }

  void SetUp() override {
    cloud.AddDevice(kNodeEmail, {a_id.ID(), "a", "node", a_id.BoxKey()});
    cloud.AddDevice(kNodeEmail, {b_id.ID(), "b", "node", b_id.BoxKey()});
    a = Node::NewNode(cloud.RelayURL(), a_id, dir / "a/devices.json", logged.logger(),
                      savingWith(save_a))
            .value();
    b = Node::NewNode(cloud.RelayURL(), b_id, dir / "b/devices.json", logged.logger(),
                      savingWith(save_b))
            .value();
    for (Node* n : {a.get(), b.get()}) {
      n->Client.OnOnline = [this](bool) { online.Tell(); };
      // Each node leaves itself out of the list, so Peers()[0] is the other one.
      ASSERT_FALSE(n->SetPeers({peerOf(a_id, "a"), peerOf(b_id, "b")}));
    }
  }
  void Start() {
    for (Node* n : {a.get(), b.get()}) {
      ASSERT_TRUE(tasks.Go([this, n] { n->Run(tasks.Context()); }));
    }
    // The cloud may count a connection before the node calls itself online, and a Send in between
    // would fail as not connected, so both are waited for.
    ASSERT_TRUE(cloud.WaitFor(
        [&] { return cloud.Connections(a_id.ID()) == 1 && cloud.Connections(b_id.ID()) == 1; }));
    ASSERT_TRUE(online.Until([&] { return a->Client.Online() && b->Client.Online(); }));
  }
  void TearDown() override {
    // Run ends only when its context is cancelled, so the wait has to come second.
    tasks.Cancel();
    EXPECT_TRUE(tasks.Wait(base::Context()));
  }
};

TEST_F(Pair, SealedMessagesCrossAndTheRelayHoldsOnlySealedBytes) {
  std::mutex mu;
  std::vector<std::string> bodies;
  // The handler runs on B's task while the test thread polls bodies, hence the lock.
  b->On("note", [&](const Peer& from, const Message& m) {
    EXPECT_EQ(from.ID, a_id.ID());
    std::lock_guard lock(mu);
    bodies.push_back(m.Body);
  });
  Start();
  cloud.DelayAnswers(0ms);
  ASSERT_FALSE(a->Send(base::Context(), b_id.ID(), "note", std::string("secret words")));
  ASSERT_TRUE(cloud.WaitFor([&] {
    std::lock_guard lock(mu);
    return !bodies.empty();
  }));
  // A string body is sent as a JSON string, so it arrives with its quotes.
  EXPECT_EQ(bodies[0], "\"secret words\"");
  for (const auto& f : cloud.Frames()) EXPECT_EQ(f.find("secret"), std::string::npos) << f;
  // The relay can hear of B's receipt after the handler has run, so this waits too.
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Pending(b_id.ID()).empty(); }));
}

TEST_F(Pair, AMessageWhoseReceiptCantBeSavedComesAgainAndIsTakenOnce) {
  std::atomic<int> handled{0};
  std::atomic<bool> failing{true};
  save_b = [&](const std::string& path, std::string_view data) {
    if (failing) return base::New("disk gone");
    return secrets::WritePrivate(path, data);
  };
  b->On("note", [&](const Peer&, const Message&) { handled++; });
  Start();
  ASSERT_FALSE(a->Send(base::Context(), b_id.ID(), "note"));
  // B has refused the message by now, so the relay must still hold it.
  ASSERT_TRUE(logged.waitFor("couldn't take a message from the relay; it comes again"));
  EXPECT_EQ(cloud.Pending(b_id.ID()).size(), 1u);
  failing = false;
  cloud.Redeliver(b_id.ID());
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Pending(b_id.ID()).empty(); }));
  cloud.Redeliver(b_id.ID());  // nothing left to deliver
  // One call in all: the handler isn't run for a message whose counter couldn't be saved.
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(b->Peers()[0].Got, 1u);
}

// Numbers must reach the relay in the order they were given out. If 5 overtook 4, B would drop 4
// as a replay, and fewer than 8 * 200 = 1600 would be handled.
TEST_F(Pair, ManyTasksSendingToOnePeerLoseNothing) {
  std::atomic<int> handled{0};
  b->On("note", [&](const Peer&, const Message&) { handled++; });
  // The order on the wire is under test here, not the disk: saves are kept in memory.
  save_a = save_b = [](const std::string&, std::string_view) { return base::Error(); };
  Start();
  base::Tasks senders(8);
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; t++) {
    ASSERT_TRUE(senders.Go([&] {
      for (int i = 0; i < 200; i++) failed += !a->Send(base::Context(), b_id.ID(), "note").ok();
    }));
  }
  ASSERT_TRUE(senders.Wait(base::Context()));
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(cloud.WaitFor([&] { return handled == 1600; }, 120s)) << handled;
  EXPECT_EQ(logged.count("dropped a message played again"), 0);
}

}  // namespace
}  // namespace zorv::relay
