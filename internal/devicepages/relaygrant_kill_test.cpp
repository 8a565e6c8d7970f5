// A process holding a link relayed through coturn is killed outright while its grant is open: the
// ledger it left holds the grant's last recorded count, and the next start settles the grant with
// that count.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "devicepages/relaygrant.hpp"
#include "devicepages/test_support.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/direct.hpp"
#include "relay/identity.hpp"
#include "rtcwrap/rtcwrap.hpp"
#include "secrets/secrets.hpp"
#include "testutil/testutil.hpp"
#include "turn/turn.hpp"

namespace zorv::devicepages {
namespace {

using namespace std::chrono_literals;

constexpr char kHostEnv[] = "ZORV_RELAY_LEDGER_HOST";
constexpr char kOwnerEmail[] = "owner@example.test";
// The body the host asks for over the relayed link.
constexpr int64_t kBody = 3'000'000;

// What the host is told by the test, in host.json of the home.
struct hostConfig {
  std::string relay;  // the fake cloud's relay address
  std::string code;   // the sign-in code mailed to kOwnerEmail
  std::string turn;   // the coturn's "turn:" address
  int64_t port = 0;   // its port, for STUN
  std::string secret;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("relay", &hostConfig::relay), json::F("code", &hostConfig::code),
                           json::F("turn", &hostConfig::turn), json::F("port", &hostConfig::port),
                           json::F("secret", &hostConfig::secret));
  }
};

std::string ledgerIn(const std::string& home) { return home + "/data/sync/relay.json"; }

// The identity kept as a file in the home under the name, so that the host and the test load the
// same one.
base::Result<relay::Identity> identityIn(const std::string& home, const std::string& name,
                                         const base::Logger& log) {
  secrets::Store store(home + "/" + name + "/secrets", std::make_shared<testing::FilesOnly>(), log);
  return relay::LoadIdentity(store);
}

relay::Peer peerOf(const relay::Identity& id, std::string name) {
  relay::Peer p;
  p.ID = id.ID();
  p.Box = id.BoxKey();
  p.Name = std::move(name);
  p.Kind = "node";
  p.Added = base::Time::FromUnix(1765000000);
  return p;
}

// The answering computer's grants: straight from the coturn, never reported anywhere.
class turnRelayer : public relay::Relayer {
 public:
  turnRelayer(std::string url, std::string secret)
      : url_(std::move(url)), secret_(std::move(secret)) {}
  base::Result<relay::Grant> Grant(const base::Context&) override {
    const std::string id = "answer-" + std::to_string(++serial_);
    auto cred = testturn::MakeCredential(secret_, id);
    return relay::Grant{id, int64_t(1) << 40, {{{url_}, cred.Username, cred.Password}}};
  }
  void Progress(const std::string&, int64_t) override {}
  void Settle(const std::string&, int64_t) override {}

 private:
  const std::string url_, secret_;
  std::atomic<int> serial_{0};
};

// kBody bytes of zeros.
class zeroBody : public relay::Body {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), kBody - at_));
    std::fill_n(buf.data(), n, '\0');
    at_ += int64_t(n);
    return n;
  }
  void Close() override {}

 private:
  int64_t at_ = 0;
};

// The host's log lines go to host.log in the home, which the test shows when it fails.
class fileLog {
 public:
  explicit fileLog(const std::string& path) : out_(path, std::ios::app) {}
  base::Logger logger() {
    return base::Logger::ToFunction([this](const base::Record& r) { Line(base::FormatRecord(r)); });
  }
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    out_ << line << std::endl;
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

// The host: run only by the kill test, in a process of its own that the test kills. It signs in,
// runs two computers of the account (a dials, b answers) whose host candidates are dropped, so
// that a's ask for b's body goes through coturn on a grant of the ledger in the home, and then
// holds the link open.
TEST(RelayLedgerHost, HoldsARelayedLink) {
  const char* home_env = ::getenv(kHostEnv);
  if (home_env == nullptr) GTEST_SKIP() << "started only by the kill test";
  const std::string home = home_env;
  fileLog out(home + "/host.log");
  auto fail = [&](const std::string& why) {
    out.Line("host failed: " + why);
    ::_exit(1);
  };
  hostConfig cfg;
  if (base::Error err = base::json::Unmarshal(testutil::ReadFile(home + "/host.json"), &cfg)) {
    fail(err.Message());
  }
  const base::Logger log = out.logger();
  out.Line("host started");

  std::shared_ptr<const cloud::Client> client = cloud::Client::New(cfg.relay).value();
  auto signed_in = client->Verify(base::Context(), kOwnerEmail, cfg.code, "a");
  if (!signed_in) fail("signing in: " + signed_in.error().Message());
  relayOptions o;
  o.account = [client, token = signed_in->Token] { return relayAccount{client, token}; };
  o.log = log;
  std::shared_ptr<cloudRelay> ledger = newCloudRelay(std::move(o), ledgerIn(home));

  auto a_id = identityIn(home, "a", log), b_id = identityIn(home, "b", log);
  if (!a_id || !b_id) fail("no identities");
  testutil::Changes online;  // a node's link up or down
  std::vector<std::unique_ptr<relay::Node>> nodes;
  std::vector<std::unique_ptr<relay::Direct>> directs;
  base::Tasks tasks{2};
  for (const relay::Identity& id : {*a_id, *b_id}) {
    relay::NodeOptions node_options;
    node_options.Link.Sleep = [](const base::Context& ctx, base::Duration) {
      return base::Sleep(ctx, 10ms);
    };
    auto node = relay::Node::NewNode(cfg.relay, id, home + "/" + id.ID() + "/devices.json", log,
                                     node_options);
    if (!node) fail(node.error().Message());
    (*node)->Client.OnOnline = [&online](bool) { online.Tell(); };
    if (base::Error err = (*node)->SetPeers({peerOf(*a_id, "a"), peerOf(*b_id, "b")})) {
      fail(err.Message());
    }
    relay::DirectOptions options;
    options.ICE = {"stun:127.0.0.1:" + std::to_string(cfg.port)};
    options.Only = {"lo"};
    auto stack = rtcwrap::New({.DropRemoteHost = [] { return true; }});
    if (!stack) fail(stack.error().Message());
    options.Stack = std::move(*stack);
    options.Times.ReadyWait = 3s;
    options.Times.Tick = 100ms;
    if (id.ID() == a_id->ID()) {
      options.Relay = ledger;
    } else {
      options.Relay = std::make_shared<turnRelayer>(cfg.turn, cfg.secret);
    }
    auto d = relay::Direct::NewDirect(
        **node,
        [](const base::Context&, const relay::Peer&,
           const std::string& request) -> base::Result<relay::Served> {
          return relay::Served{request, std::make_unique<zeroBody>()};
        },
        std::move(options));
    if (!d) fail(d.error().Message());
    relay::Node* n = node->get();
    if (!tasks.Go([&tasks, n] { n->Run(tasks.Context()); })) fail("no task for the node");
    nodes.push_back(std::move(*node));
    directs.push_back(std::move(*d));
  }
  ASSERT_TRUE(online.Until([&] { return nodes[0]->Client.Online() && nodes[1]->Client.Online(); }));

  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto answer = directs[0]->Ask(ctx, b_id->ID(), "{}");
  cancel();
  if (!answer) fail("asking: " + answer.error().Message());
  int64_t got = 0;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = answer->Body->Read(buf);
    if (!n) fail("reading: " + n.error().Message());
    if (*n == 0) break;
    got += int64_t(*n);
  }
  answer->Body->Close();
  if (got != kBody) fail("a short body: " + std::to_string(got));
  out.Line("host read the body over " + directs[0]->Route(b_id->ID()));
  // Holds the link until the test kills this process; one left behind ends by itself.
  std::this_thread::sleep_for(10min);
  ::_exit(2);
}

TEST(RelayLedgerKill, AKilledProcessesOpenGrantIsSettledAtTheNextStart) {
  if (!testturn::Server::Installed()) GTEST_SKIP() << "coturn isn't installed";
  testturn::Server turn;
  fakecloud::Cloud fake;
  fake.SetTurn(turn.URL(), turn.Secret());
  testutil::TempDir home;
  const base::Logger quiet = base::Logger::ToFunction([](const base::Record&) {});
  for (const char* name : {"a", "b"}) {
    auto id = identityIn(home.path(), name, quiet);
    ASSERT_TRUE(id) << id.error().Message();
    fake.AddDevice(kOwnerEmail, {id->ID(), name, "node", id->BoxKey()});
  }
  std::shared_ptr<const cloud::Client> client = cloud::Client::New(fake.RelayURL()).value();
  ASSERT_TRUE(client->Login(base::Context(), kOwnerEmail));
  hostConfig cfg{fake.RelayURL(), fake.Mailbox(kOwnerEmail), turn.URL(), turn.Port(),
                 turn.Secret()};
  testutil::WriteFile(home / "host.json", base::json::Marshal(cfg));

  auto host = base::Process::Start(base::Command{
      // The path itself: with die_with_parent the child starts as setpriv, whose
      // /proc/self/exe is setpriv.
      .program = std::filesystem::read_symlink("/proc/self/exe").string(),
      .args = {"--gtest_filter=RelayLedgerHost.HoldsARelayedLink"},
      .add_env = {std::string(kHostEnv) + "=" + home.path()},
      .capture_stdout = false,
      .capture_stderr = false,
      .die_with_parent = true,
  });
  ASSERT_TRUE(host) << host.error().Message();
  // The ledger as the host wrote it last; empty when it doesn't parse (yet).
  const std::string ledger = ledgerIn(home.path());
  auto onDisk = [&] {
    relayLedger l;
    if (base::json::Unmarshal(testutil::ReadFile(ledger), &l)) return relayLedger{};
    return l;
  };
  const std::string log = home / "host.log";
  // Wait until the host has read the body and the ledger records it carried by the open grant
  // (or the host gave up).
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  bool carried = false;
  while (!carried && std::chrono::steady_clock::now() < deadline) {
    const std::string said = testutil::ReadFile(log);
    if (said.find("host failed") != std::string::npos) break;
    const relayLedger l = onDisk();
    carried = said.find("host read the body") != std::string::npos && l.open.size() == 1 &&
              l.open.begin()->second >= kBody;
    if (!carried) std::this_thread::sleep_for(50ms);
  }
  (*host)->KillGroup(SIGKILL);
  const base::ExitStatus status = (*host)->Wait();
  ASSERT_TRUE(carried) << "the host never recorded the body; its log:\n" << testutil::ReadFile(log);
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_NE(testutil::ReadFile(log).find("host read the body over relay"), std::string::npos)
      << testutil::ReadFile(log);

  // What the killed host recorded last: one open grant, nothing reported of it.
  const relayLedger left = onDisk();
  ASSERT_EQ(left.open.size(), 1u) << testutil::ReadFile(ledger);
  EXPECT_TRUE(left.pending.empty());
  const auto [grant, used] = *left.open.begin();
  for (const std::string& batch : fake.Settlements()) {
    EXPECT_EQ(batch.find(grant), std::string::npos) << "reported before the kill: " << batch;
  }

  // The next start settles it with that count, and the ledger ends empty.
  relayOptions o;
  o.account = [client, token = fake.Token(kOwnerEmail)] { return relayAccount{client, token}; };
  o.log = quiet;
  auto relay = newCloudRelay(std::move(o), ledger);
  const std::string want = R"([{"id":")" + grant + R"(","used":)" + std::to_string(used) + "}]";
  EXPECT_TRUE(fake.WaitFor(
      [&] {
        const auto s = fake.Settlements();
        return !s.empty() && s.back() == want;
      },
      60s))
      << "reported: " << ::testing::PrintToString(fake.Settlements());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  EXPECT_TRUE(relay->Wait(ctx));
  cancel();
  EXPECT_EQ(testutil::ReadFile(ledger), "{}");
}

}  // namespace
}  // namespace zorv::devicepages
