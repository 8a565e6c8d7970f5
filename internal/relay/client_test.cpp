/*
 * Runs the relay link against an in-process fake cloud and checks its addresses, frames,
 * reconnecting, refusals, keepalive, requests, acknowledgements and certificate checks. Most tests
 * put a device on the cloud's account, build a client with its callbacks, hand it to a task that
 * runs it, and then wait on conditions rather than sleeping. Callbacks run outside the test's
 * thread, so the data they share with it sits behind a mutex or a change counter. Whatever a
 * callback captures is declared before the running client, because locals are destroyed in reverse
 * order and the client must stop first.
 */
#include "relay/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/text.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kEmail[] = "owner@example.test";

// Makes a fresh identity and puts its ID and box key on the account, so that the cloud admits it.
// A test that needs a refused device removes it again afterwards.
Identity listed(fakecloud::Cloud& cloud, const std::string& name = "desk") {
  Identity id = NewIdentity().value();
  cloud.AddDevice(kEmail, {id.ID(), name, "node", id.BoxKey()});
  return id;
}

// Connects again at once after a loss, until the context ends.
ClientOptions atOnce() {
  ClientOptions o;
  // Keeps the contract of the real wait: false once the context has ended. Returning true
  // regardless would tell Run to go on connecting after a test has cancelled it.
  o.Sleep = [](const base::Context& ctx, base::Duration) { return !ctx.Done(); };
  return o;
}

// A client run on a task of its own until the test ends.
struct Running {
  explicit Running(std::unique_ptr<Client> c) : client(std::move(c)) {}
  // Cancels before waiting, since Run ends only with its context. The wait happens in the
  // destructor's body, before the members go, so the client is still alive while its task
  // finishes.
  ~Running() {
    tasks.Cancel();
    EXPECT_TRUE(tasks.Wait(base::Context()));
  }
  // Separate from the constructor because callbacks must be set before Run. A failed assertion
  // here returns from Start only, not from the calling test.
  void Start() {
    ASSERT_TRUE(tasks.Go([this] { client->Run(tasks.Context()); }));
  }
  std::unique_ptr<Client> client;
  base::Tasks tasks{1};
};

TEST(ConnectURL, AddressesAndSchemes) {
  const std::string id(43, 'A');
  struct Case {
    std::string base;
    std::string want;  // "" when refused
  } cases[] = {
      {"wss://relay.example.test/", "wss://relay.example.test/v1/connect?id=" + id},
      {"wss://relay.example.test:8443/base",
       "wss://relay.example.test:8443/base/v1/connect?id=" + id},
      {"ws://localhost:9000", "ws://localhost:9000/v1/connect?id=" + id},
      {"ws://127.0.0.1:9000/", "ws://127.0.0.1:9000/v1/connect?id=" + id},
      {"ws://127.8.0.1", "ws://127.8.0.1/v1/connect?id=" + id},
      {"ws://[::1]:9000", "ws://[::1]:9000/v1/connect?id=" + id},
      {"ws://relay.example.test", ""},
      {"ws://10.0.0.1:9000", ""},
      {"http://127.0.0.1:9000", ""},
      {"https://relay.example.test", ""},
  };
  for (const Case& c : cases) {
    auto got = detail::connectURL(c.base, id);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.base;
      EXPECT_EQ(got.error().Message(),
                "the relay's address must start wss:// (got \"" + c.base + "\")");
    } else {
      ASSERT_TRUE(got) << c.base << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Frames, KeysInOrderAndPushExactly) {
  detail::frame send;
  send.Type = "send";
  send.Ref = "7";
  send.To = "bob";
  send.Body = "AAEC";
  // The keys follow the order of JsonFields, not the order of assignment above, and the empty
  // fields and the zero time are left out.
  EXPECT_EQ(base::json::Marshal(send), R"({"type":"send","body":"AAEC","ref":"7","to":"bob"})");
  EXPECT_EQ(base::json::Marshal(detail::frame{"ready"}), R"({"type":"ready"})");
  // Unlike the general frame, a push keeps its keys when they are empty or zero, so all five
  // appear here.
  detail::pushFrame push{"push", "8", "", "", 0};
  EXPECT_EQ(base::json::Marshal(push),
            R"({"type":"push","ref":"8","endpoint":"","body":"","ttl":0})");
}

// The waits between connections, from a clock the test drives: each session lasts as long as
// the test's script says, and every wait is noted instead of slept.
struct Script {
  std::mutex mu;
  base::MonoClock::time_point t{};
  std::vector<base::Duration> lasting;  // how long each session lasts, in order
  std::vector<base::Duration> waits;
  size_t calls = 0;
  size_t stop_after = 0;

  ClientOptions options() {
    ClientOptions o;
    o.Now = [this] {
      std::lock_guard lock(mu);
      // Run reads the clock before and after each session: the second read moves it on.
      if (calls % 2 == 1) {
        // Two reads make one session: calls 0 and 1 belong to session 0, calls 6 and 7 to session
        // 3. With the script {0s, 0s, 0s, 61s, 0s}, call 7 is odd, 7 / 2 gives 3, and the clock
        // moves on 61 seconds. A session beyond the end of the script lasts no time.
        size_t session = calls / 2;
        if (session < lasting.size()) t += lasting[session];
      }
      calls++;
      return t;
    };
    o.Sleep = [this](const base::Context&, base::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      // The wait numbered stop_after returns false, which Run takes as the end of its context.
      // This is what ends Run here, as the test passes a context that is never cancelled.
      return waits.size() < stop_after;
    };
    return o;
  }
};

// Upgrades are refused, so real sessions fail quickly and only the scripted clock says how long
// they lasted. In the first case the wait after 32s would be 64s and is held at 60s. In the
// second, the fourth session lasts 61s, so the wait after it is 1s again instead of 8s, and the
// next doubles from there.
TEST(Run, WaitsDoubleToAMinuteAndStartAgainAfterALongConnection) {
  fakecloud::Cloud cloud;
  cloud.RefuseUpgrades(true);
  struct Case {
    std::vector<base::Duration> lasting;
    std::vector<base::Duration> want;
  } cases[] = {
      {{}, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {{0s, 0s, 0s, 61s, 0s}, {1s, 2s, 4s, 1s, 2s}},
  };
  for (const Case& c : cases) {
    Script script;
    script.lasting = c.lasting;
    script.stop_after = c.want.size();
    Client client(cloud.RelayURL(), NewIdentity().value(), base::Logger(), script.options());
    client.Run(base::Context());
    EXPECT_EQ(script.waits, c.want);
  }
}

// What a running client reports: its refusals and why each connection dropped.
struct Reports {
  std::mutex mu;
  std::vector<int> refusals;
  std::vector<std::string> drops;
  testutil::Changes dropped;

  std::unique_ptr<Client> client(fakecloud::Cloud& cloud, const Identity& id) {
    // Recognises a drop by the exact log message and the key "err"; changing either in the client
    // leaves these tests waiting for drops that are never counted.
    auto log = base::Logger::ToFunction([this](const base::Record& r) {
      if (r.message != "relay connection dropped") return;
      {
        std::lock_guard lock(mu);
        for (const auto& a : r.attrs) {
          if (a.key == "err") drops.push_back(a.value);
        }
      }
      // Told after the lock is released, because the condition in dropsAtLeast takes the same
      // mutex.
      dropped.Tell();
    });
    auto c = std::make_unique<Client>(cloud.RelayURL(), id, log, atOnce());
    c->OnRefused = [this](int status) {
      std::lock_guard lock(mu);
      refusals.push_back(status);
    };
    return c;
  }
  // Counts drops since the start, not since the last call, so a test passes a growing total.
  bool dropsAtLeast(size_t n) {
    return dropped.Until([&] {
      std::lock_guard lock(mu);
      return drops.size() >= n;
    });
  }
};

TEST(Run, RefusalsAreToldAsForbiddenAndRunGoesOn) {
  fakecloud::Cloud cloud;
  Identity id = listed(cloud);
  Reports reports;
  Running run(reports.client(cloud, id));
  run.Start();
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections(id.ID()) == 1; }));

  cloud.Close(id.ID(), 4000);  // an ordinary loss: nothing told
  // Waiting for the drop first matters: straight after Close the count of connections could still
  // be the old one. The wait for a connection then makes sure that the next Close has a new one to
  // hit.
  ASSERT_TRUE(reports.dropsAtLeast(1));
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections(id.ID()) == 1; }));
  {
    std::lock_guard lock(reports.mu);
    EXPECT_TRUE(reports.refusals.empty());
  }
  cloud.Close(id.ID(), 4403);
  ASSERT_TRUE(reports.dropsAtLeast(2));
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections(id.ID()) == 1; }));
  cloud.RefuseUpgrades(true);
  cloud.Close(id.ID(), 4000);
  // The four drops in order are the 4000 close, the 4403 close, the second 4000 close and the
  // first refused upgrade. That is why drops[1] and drops[3] are the refusals checked below.
  ASSERT_TRUE(reports.dropsAtLeast(4));
  // Declared after run, so it is released before run's destructor waits for a task that may itself
  // need this mutex in a callback.
  std::lock_guard lock(reports.mu);
  // At least two, not exactly two: with no wait between connections, further upgrades may be
  // refused before the lock is taken.
  ASSERT_GE(reports.refusals.size(), 2u);
  for (int status : reports.refusals) EXPECT_EQ(status, 403);
  EXPECT_THAT(reports.drops[1], HasSubstr("Zorv Cloud refused this device: "));
  EXPECT_EQ(reports.drops[3], "Zorv Cloud refused this device (403 Forbidden)");
}

// The relay closes with 4403 right after "auth" for a device that is on no account: the link
// tells it as a refusal, so that the computer enrols again.
TEST(Run, ADeviceTakenOffTheAccountIsRefusedAtAdmission) {
  fakecloud::Cloud cloud;
  Identity id = listed(cloud);
  cloud.RemoveDevice(id.ID());
  Reports reports;
  Running run(reports.client(cloud, id));
  run.Start();
  ASSERT_TRUE(reports.dropsAtLeast(1));
  std::lock_guard lock(reports.mu);
  // Relies on the client calling OnRefused before it logs the drop, since the drop is all the test
  // has waited for.
  ASSERT_FALSE(reports.refusals.empty());
  EXPECT_EQ(reports.refusals[0], 403);
  EXPECT_THAT(reports.drops[0], ::testing::StartsWith("Zorv Cloud refused this device: "));
}

TEST(Keepalive, SilenceAfterAPingDropsTheLinkAndAnyFrameKeepsIt) {
  // No answer at all loses the link. Any frame counts as a sign of life, even one of an unknown
  // type or the bare text "pong", which isn't JSON.
  struct Case {
    std::optional<std::string> answer;
    bool dropped;
  } cases[] = {
      {std::nullopt, true},
      {R"({"type":"whatever"})", false},
      {"pong", false},
  };
  for (const Case& c : cases) {
    fakecloud::Cloud cloud;
    cloud.AnswerPings(c.answer);
    Identity id = listed(cloud);
    testutil::Changes offline;
    // Connecting again at once lets pings add up over several connections when the silent case
    // keeps losing its link, so the count of five is still reached.
    ClientOptions options = atOnce();
    options.PingEvery = 50ms;
    options.PongWithin = 300ms;
    auto client = std::make_unique<Client>(cloud.RelayURL(), id, base::Logger(), options);
    client->OnOnline = [&](bool online) {
      if (!online) offline.Tell();
    };
    Running run(std::move(client));
    run.Start();
    // Wait for five pings; a dropping link has been dropped by then, a kept one never is.
    ASSERT_TRUE(cloud.WaitFor([&] {
      int pings = 0;
      for (const auto& f : cloud.Frames()) pings += f == "ping";
      return pings >= 5;
    }));
    if (c.dropped) {
      EXPECT_TRUE(offline.WaitCount(1));
    } else {
      EXPECT_EQ(offline.Count(), 0);
    }
  }
}

TEST(Requests, AnswersErrorsLateAnswersAndRefsAcrossConnections) {
  fakecloud::Cloud cloud;
  Identity id = listed(cloud);
  Identity other = listed(cloud, "laptop");
  auto owned = std::make_unique<Client>(cloud.RelayURL(), id, base::Logger(), atOnce());
  testutil::Changes onOff;
  owned->OnOnline = [&](bool) { onOff.Tell(); };
  // Stays valid after the move below: only the pointer's owner changes, not the client's place in
  // memory.
  Client& client = *owned;
  EXPECT_TRUE(base::Is(client.Send(base::Context(), other.ID(), "x"), ErrNotConnected));
  Running run(std::move(owned));
  run.Start();
  ASSERT_TRUE(onOff.Until([&] { return client.Online(); }));

  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the relay accepted
  // the request.
  EXPECT_FALSE(client.Send(base::Context(), other.ID(), "sealed"));
  EXPECT_FALSE(client.Push(base::Context(), "https://push.example.test/1", "body", 86400500ms));

  cloud.MarkGone("https://push.example.test/2");
  base::Error gone = client.Push(base::Context(), "https://push.example.test/2", "b", 60s);
  EXPECT_EQ(gone.Message(), "the relay said push-gone: the subscription is gone");
  ASSERT_NE(base::As<refused>(gone), nullptr);
  EXPECT_EQ(base::As<refused>(gone)->Code, "push-gone");

  // The caller's limit ends the wait as the link's own 15 seconds would, without a test that
  // waits 15 seconds or a short link limit that a loaded machine could miss on the other requests.
  cloud.DelayAnswers(1500ms);
  auto [late_ctx, cancel_late] = base::WithTimeout(base::Context(), 500ms);
  base::Error late = client.Send(late_ctx, other.ID(), "late");
  EXPECT_EQ(late.Message(), "the relay didn't answer: context deadline exceeded");
  EXPECT_TRUE(base::Is(late, base::kDeadlineExceeded));
  cloud.DelayAnswers(0ms);

  cloud.Close(id.ID(), 1001);
  // Online alone could still be true of the connection just closed; a second dial shows that the
  // client has connected anew.
  ASSERT_TRUE(onOff.Until([&] { return cloud.Dials() >= 2 && client.Online(); }));
  EXPECT_FALSE(client.Send(base::Context(), other.ID(), "after"));

  // Refs 2 to 6 are the sealed send, the two pushes, the late send and the send after the
  // reconnect. The last being 6 shows that a new connection doesn't start the numbering again.
  std::vector<std::string> refs;
  for (const std::string& text : cloud.Frames()) {
    detail::frame f;
    if (text != "ping" && !base::json::Unmarshal(text, &f) && !f.Ref.empty()) refs.push_back(f.Ref);
  }
  // "1" went to the request made before the first connection.
  EXPECT_EQ(refs, (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  // The lifetime of 86400500ms goes out as 86400 whole seconds, the half second cut off, and
  // "body" becomes "Ym9keQ", base64 without its "==" padding.
  EXPECT_THAT(
      cloud.Frames(),
      ::testing::Contains(
          R"({"type":"push","ref":"3","endpoint":"https://push.example.test/1","body":"Ym9keQ","ttl":86400})"));
}

// Three deliveries give one acknowledgement. The body of m0 doesn't decode and never reaches
// Received; had it done so, it would have used up fail_next and both copies of m1 would be in got.
// The first m1 is turned down with "not now", and the second, with the same ID, is taken as "hi"
// and acknowledged.
TEST(Handle, AMessageIsAcknowledgedOnlyAfterItWasTaken) {
  fakecloud::Cloud cloud;
  Identity id = listed(cloud);
  std::mutex mu;
  std::vector<std::string> got;
  bool fail_next = true;
  auto client = std::make_unique<Client>(cloud.RelayURL(), id, base::Logger(), atOnce());
  client->Received = [&](const std::string& from, base::Time, const std::string& body) {
    std::lock_guard lock(mu);
    if (fail_next) {
      fail_next = false;
      return base::New("not now");
    }
    got.push_back(from + ":" + body);
    return base::Error();
  };
  Running run(std::move(client));
  run.Start();
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections(id.ID()) == 1; }));
  cloud.SendFrame(id.ID(), R"({"type":"msg","id":"m0","from":"x","at":1,"body":"not+base64"})");
  cloud.SendFrame(id.ID(), R"({"type":"msg","id":"m1","from":"peer","at":1,"body":"aGk"})");
  cloud.SendFrame(id.ID(), R"({"type":"msg","id":"m1","from":"peer","at":1,"body":"aGk"})");
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Acks() == 1; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{"peer:hi"});
  int acks_of_m1 = 0;
  for (const auto& f : cloud.Frames()) acks_of_m1 += f == R"({"type":"ack","id":"m1"})";
  EXPECT_EQ(acks_of_m1, 1) << "the failed take of m1 was not acknowledged";
}

// Both cases trust the fake cloud's certificate through CAFile, so the second fails for the host
// name alone.
TEST(Secure, ATestAuthorityIsTrustedAndAnotherHostsCertificateIsNot) {
  struct Case {
    std::vector<std::string> names;
    bool connects;
  } cases[] = {
      {{}, true},
      {{"elsewhere.example.test"}, false},
  };
  for (const Case& c : cases) {
    fakecloud::Cloud cloud(fakecloud::Options{true, c.names});
    Identity id = listed(cloud);
    std::mutex mu;
    std::string dropped;
    // Both the log and OnOnline tell this one counter, so either outcome wakes the test.
    testutil::Changes heard;  // a drop logged, the link up or down
    auto log = base::Logger::ToFunction([&](const base::Record& r) {
      if (r.message != "relay connection dropped") return;
      {
        std::lock_guard lock(mu);
        for (const auto& a : r.attrs) {
          if (a.key == "err") dropped = a.value;
        }
      }
      heard.Tell();
    });
    ClientOptions options = atOnce();
    options.CAFile = cloud.CertificateFile();
    auto client = std::make_unique<Client>(cloud.RelayURL(), id, log, options);
    client->OnOnline = [&](bool) { heard.Tell(); };
    Client& link = *client;
    Running run(std::move(client));
    run.Start();
    if (c.connects) {
      EXPECT_TRUE(heard.Until([&] { return link.Online(); }));
    } else {
      ASSERT_TRUE(heard.Until([&] {
        std::lock_guard lock(mu);
        return !dropped.empty();
      }));
      EXPECT_EQ(cloud.Connections(id.ID()), 0);
      EXPECT_FALSE(link.Online());
    }
  }
}

}  // namespace
}  // namespace zorv::relay
