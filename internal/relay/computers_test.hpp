// Two computers on the fake cloud for the direct links' tests: their nodes and Directs on
// loopback, STUN and TURN from the test's coturn, a recording relay allowance, and made-up bodies
// whose bytes can be checked.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/direct.hpp"
#include "relay/logged_test.hpp"
#include "rtcwrap/rtcwrap.hpp"
#include "testutil/testutil.hpp"
#include "turn/turn.hpp"

namespace zorv::relay::linktest {

using namespace std::chrono_literals;

constexpr char kEmail[] = "owner@example.test";

// Bytes i of a made-up body.
inline char byteAt(int64_t i) { return char((i * 131 + i / 7) & 0xff); }

inline std::string sha256Of(int64_t size) {
  auto h = base::Hasher::New("sha256").value();
  std::string chunk;
  for (int64_t i = 0; i < size; ++i) {
    chunk += byteAt(i);
    if (chunk.size() == 65536) {
      h.Update(chunk);
      chunk.clear();
    }
  }
  h.Update(chunk);
  return h.Finish();
}

// A body of made-up bytes, failing with `fail` once `size` bytes are read when that is set.
class madeBody : public Body {
 public:
  madeBody(int64_t size, std::string fail, std::atomic<int64_t>& produced)
      : size_(size), fail_(std::move(fail)), produced_(produced) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (at_ >= size_ && fail_ == "stall") {
      // Stops sending for a while, as an answering side that gave up without an end record.
      std::this_thread::sleep_for(5s);
      return base::Fail(base::New("stalled"));
    }
    if (at_ >= size_) {
      if (!fail_.empty()) return base::Fail(base::New(fail_));
      return size_t(0);
    }
    size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), size_ - at_));
    for (size_t i = 0; i < n; ++i) buf[i] = byteAt(at_ + int64_t(i));
    at_ += int64_t(n);
    produced_ += int64_t(n);
    return n;
  }
  void Close() override {}

 private:
  int64_t size_;
  std::string fail_;
  std::atomic<int64_t>& produced_;
  int64_t at_ = 0;
};

struct askRequest {
  int64_t size = 0;
  std::string fail;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("size", &askRequest::size),
                           json::F("fail", &askRequest::fail, json::kOmitEmpty));
  }
};

// Reads a body to its end: the SHA-256 of its bytes and how it ended.
[[nodiscard]] inline std::pair<std::string, base::Error> readAll(Body& body) {
  auto h = base::Hasher::New("sha256").value();
  std::string buf(50000, '\0');
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return {h.Finish(), n.error()};
    if (*n == 0) return {h.Finish(), {}};
    h.Update(buf.data(), *n);
  }
}

// A Relayer that grants allowances on the test's coturn and records every call.
class recordingRelayer : public Relayer {
 public:
  explicit recordingRelayer(const testturn::Server& turn, int64_t bytes = 100'000'000)
      : turn_(turn), bytes_(bytes) {}

  base::Result<relay::Grant> Grant(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (refuse_) return base::Fail(why_ ? why_ : base::New("the allowance is used up"));
    std::string id = "grant-" + std::to_string(++serial_);
    grants_.push_back(id);
    auto cred = testturn::MakeCredential(turn_.Secret(), id);
    return relay::Grant{
        id,
        bytes_,
        {ICEServer{
            {turn_.URL(), "turns:127.0.0.1:1?transport=tcp"}, cred.Username, cred.Password}}};
  }
  void Progress(const std::string& id, int64_t used) override {
    std::lock_guard lock(mu_);
    progress_[id] = used;
  }
  void Settle(const std::string& id, int64_t used) override {
    std::lock_guard lock(mu_);
    settled_[id].push_back(used);
  }

  // Refuses every later grant, with why when given.
  void Refuse(bool refuse, base::Error why = {}) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
    why_ = std::move(why);
  }
  std::vector<std::string> Grants() {
    std::lock_guard lock(mu_);
    return grants_;
  }
  std::map<std::string, std::vector<int64_t>> Settled() {
    std::lock_guard lock(mu_);
    return settled_;
  }
  std::map<std::string, int64_t> Reported() {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  const testturn::Server& turn_;
  const int64_t bytes_;
  std::mutex mu_;
  bool refuse_ = false;
  base::Error why_;
  int serial_ = 0;
  std::vector<std::string> grants_;
  std::map<std::string, int64_t> progress_;
  std::map<std::string, std::vector<int64_t>> settled_;
};

inline Peer peerOf(const Identity& id, std::string name) {
  Peer p;
  p.ID = id.ID();
  p.Box = id.BoxKey();
  p.Name = std::move(name);
  p.Kind = "node";
  p.Added = base::Time::FromUnix(1765000000);
  return p;
}

// Two computers on the fake cloud, each with a Direct on loopback, STUN and TURN from coturn.
struct Computers : ::testing::Test {
  std::unique_ptr<testturn::Server> turn;
  fakecloud::Cloud cloud;
  testutil::TempDir dir;
  Logged logged;
  testutil::Changes online;  // a node's link up or down
  // a's ID sorts before b's.
  Identity a_id = NewIdentity().value(), b_id = NewIdentity().value();
  std::unique_ptr<Node> a, b;
  std::unique_ptr<Direct> da, db;
  std::atomic<int> served{0};
  // Body bytes the answering sides have read from their bodies.
  std::atomic<int64_t> produced{0};
  base::Tasks tasks{2};

  void SetUp() override {
    if (!testturn::Server::Installed()) GTEST_SKIP() << "coturn isn't installed";
    turn = std::make_unique<testturn::Server>();
    if (b_id.ID() < a_id.ID()) std::swap(a_id, b_id);
    cloud.AddDevice(kEmail, {a_id.ID(), "a", "node", a_id.BoxKey()});
    cloud.AddDevice(kEmail, {b_id.ID(), "b", "node", b_id.BoxKey()});
    NodeOptions options;
    options.Link.Sleep = [](const base::Context& ctx, base::Duration) {
      return base::Sleep(ctx, 10ms);
    };
    a = Node::NewNode(cloud.RelayURL(), a_id, dir / "a/devices.json", logged.logger(), options)
            .value();
    b = Node::NewNode(cloud.RelayURL(), b_id, dir / "b/devices.json", logged.logger(), options)
            .value();
    for (Node* n : {a.get(), b.get()}) {
      n->Client.OnOnline = [this](bool) { online.Tell(); };
      ASSERT_FALSE(n->SetPeers({peerOf(a_id, "a"), peerOf(b_id, "b")}));
    }
    da = make(*a);
    db = make(*b);
    for (Node* n : {a.get(), b.get()}) {
      ASSERT_TRUE(tasks.Go([this, n] { n->Run(tasks.Context()); }));
    }
    ASSERT_TRUE(cloud.WaitFor(
        [&] { return cloud.Connections(a_id.ID()) == 1 && cloud.Connections(b_id.ID()) == 1; }));
    ASSERT_TRUE(online.Until([&] { return a->Client.Online() && b->Client.Online(); }));
  }

  // Answers an ask with the request as its reply and a made-up body of the size it asks for.
  relay::Serve serve() {
    return [this](const base::Context&, const Peer&,
                  const std::string& request) -> base::Result<Served> {
      served++;
      askRequest r;
      if (base::Error err = base::json::Unmarshal(request, &r)) return base::Fail(err);
      Served s{request, nullptr};
      if (r.size > 0 || !r.fail.empty())
        s.Body = std::make_unique<madeBody>(r.size, r.fail, produced);
      return s;
    };
  }

  // The options of the fixture's Directs: STUN from the test's coturn, links on loopback only.
  DirectOptions options() {
    DirectOptions o;
    o.ICE = {"stun:127.0.0.1:" + std::to_string(turn->Port())};
    o.Only = {"lo"};
    return o;
  }

  std::unique_ptr<Direct> make(Node& node, DirectOptions o, relay::Serve answer = nullptr) {
    auto d = Direct::NewDirect(node, answer ? std::move(answer) : serve(), std::move(o));
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }
  std::unique_ptr<Direct> make(Node& node) { return make(node, options()); }

  // Makes the computer's Direct anew with the fixture's options as edit changes them, before
  // any link is up.
  void remake(std::unique_ptr<Direct>& d, Node& node,
              const std::function<void(DirectOptions&)>& edit) {
    d.reset();  // its handlers leave the node before the new ones come
    DirectOptions o = options();
    edit(o);
    d = make(node, std::move(o));
  }

  // A stack whose links don't reach the other computer's host addresses: they go through the
  // relay when there is one.
  std::unique_ptr<rtc::Stack> unreachableHosts(rtcwrap::Wrapping w = {}) {
    w.DropRemoteHost = [] { return true; };
    auto stack = rtcwrap::New(std::move(w));
    EXPECT_TRUE(stack.has_value()) << stack.error().Message();
    return stack ? std::move(*stack) : nullptr;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(logged.mu);
      for (const auto& r : logged.records) std::cerr << base::FormatRecord(r) << "\n";
    }
    if (da) da->Close();
    if (db) db->Close();
    tasks.Cancel();
    EXPECT_TRUE(tasks.Wait(base::Context()));
    da.reset();
    db.reset();
  }

  // Asks over d for a body of size bytes; checks the reply and the body's bytes.
  void askFor(Direct& d, const std::string& to, int64_t size) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    std::string request = base::json::Marshal(askRequest{size, ""});
    auto answer = d.Ask(ctx, to, request);
    cancel();
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->Reply, request);
    auto [sum, err] = readAll(*answer->Body);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(base::HexEncode(sum), base::HexEncode(sha256Of(size)));
    answer->Body->Close();
  }

  // For a link's route coming up or going and the relayer's settling: states that the links
  // announce nowhere a test can hear.
  bool waitFor(const std::function<bool()>& cond) { return testutil::Eventually(cond); }
};

}  // namespace zorv::relay::linktest
