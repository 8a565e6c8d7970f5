// Direct links on loopback: one ask with a 100 MB body from one computer's Direct to the other's
// (nodes on the loopback fake cloud, the link set up beforehand), against the WebRTC layer's bare
// data channel between two peers of its own carrying the same bytes in the same 16,384-byte
// messages with the same watermarks (send while at most 1 MiB is queued, resume at 256 KiB).
// Both readers hash what arrives, checked against the body's hash. Alternated, median of 5; the
// process's peak memory above its size before each transfer (both ends live in this process). Then
// the same ask through the test coturn on 127.0.0.1 (host candidates dropped), median of 3.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "link_support.hpp"
#include "relay/direct.hpp"
#include "rtc/rtc.hpp"
#include "rtcwrap/rtcwrap.hpp"
#include "turn/turn.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;

using bench::kChunk;
using bench::Sha256;

constexpr int64_t kSize = 100'000'000;

// The body's bytes: a pattern of 1 MiB, repeated.
const std::string& pattern() {
  static const std::string p = [] {
    std::string s(1 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 131 + i / 7) & 0xff);
    return s;
  }();
  return p;
}

// Copies body bytes [at, at + out.size()) into out.
void fill(int64_t at, std::span<char> out) {
  const std::string& p = pattern();
  for (size_t done = 0; done < out.size();) {
    const size_t off = size_t((at + int64_t(done)) % int64_t(p.size()));
    const size_t n = std::min(out.size() - done, p.size() - off);
    std::copy_n(p.data() + off, n, out.data() + done);
    done += n;
  }
}

std::string bodyHash() {
  Sha256 h;
  std::string buf(kChunk, '\0');
  for (int64_t at = 0; at < kSize; at += int64_t(kChunk)) {
    const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), kSize - at));
    fill(at, {buf.data(), n});
    h.Update(buf.data(), n);
  }
  return h.Finish();
}

class patternBody : public Body {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = size_t(std::min<int64_t>(int64_t(buf.size()), kSize - at_));
    fill(at_, buf.first(n));
    at_ += int64_t(n);
    return n;
  }
  void Close() override {}

 private:
  int64_t at_ = 0;
};

// Two computers on the fake cloud with Directs on loopback, STUN and TURN from coturn.
struct Computers {
  testturn::Server turn;
  fakecloud::Cloud cloud;
  bench::TempDir dir{"zorv-direct"};
  Identity a_id = NewIdentity().value(), b_id = NewIdentity().value();
  std::unique_ptr<Node> a, b;
  std::unique_ptr<Direct> da, db;
  base::Tasks tasks{2};

  Computers() {
    const base::Logger quiet = base::Logger::ToFunction([](const base::Record&) {});
    cloud.AddDevice("owner@example.test", {a_id.ID(), "a", "node", a_id.BoxKey()});
    cloud.AddDevice("owner@example.test", {b_id.ID(), "b", "node", b_id.BoxKey()});
    a = Node::NewNode(cloud.RelayURL(), a_id, dir / "a/devices.json", quiet).value();
    b = Node::NewNode(cloud.RelayURL(), b_id, dir / "b/devices.json", quiet).value();
    std::vector<Peer> peers;
    for (auto [id, name] : {std::pair{&a_id, "a"}, std::pair{&b_id, "b"}}) {
      Peer p;
      p.ID = id->ID();
      p.Box = id->BoxKey();
      p.Name = name;
      p.Kind = "node";
      p.Added = base::Time::Now();
      peers.push_back(p);
    }
    for (Node* n : {a.get(), b.get()}) {
      (void)n->SetPeers(peers);  // a devices file in a fresh folder: a failed save is seen below
      // Refused only while the group closes, which the bench never does here.
      (void)tasks.Go([this, n] { n->Run(tasks.Context()); });
    }
    da = make(*a);
    db = make(*b);
    // The measured rows below fail when the cloud never saw both.
    (void)cloud.WaitFor(
        [&] { return cloud.Connections(a_id.ID()) == 1 && cloud.Connections(b_id.ID()) == 1; });
    for (int i = 0; i < 3000 && !(a->Client.Online() && b->Client.Online()); i++)
      std::this_thread::sleep_for(10ms);
  }
  ~Computers() {
    da->Close();
    db->Close();
    tasks.Cancel();
    (void)tasks.Wait(base::Context());  // the nodes' run tasks end on the cancellation
    da.reset();
    db.reset();
  }

  // A Direct on loopback; with a relayer, one whose links go through the relay.
  std::unique_ptr<Direct> make(Node& node, std::shared_ptr<Relayer> relayer = nullptr) {
    DirectOptions o;
    o.ICE = {"stun:127.0.0.1:" + std::to_string(turn.Port())};
    o.Only = {"lo"};
    o.Times.Idle = 1h;
    if (relayer) {
      o.Relay = std::move(relayer);
      o.Stack = rtcwrap::New({.DropRemoteHost = [] { return true; }}).value();
      o.Times.ReadyWait = 3s;
    }
    auto d = Direct::NewDirect(
                 node,
                 [](const base::Context&, const Peer&,
                    const std::string& request) -> base::Result<Served> {
                   // "{}" asks for the body; anything else for the reply alone.
                   if (request != "{}") return Served{request, nullptr};
                   return Served{request, std::make_unique<patternBody>()};
                 },
                 std::move(o))
                 .value();
    return d;
  }

  // An ask without a body.
  void ping() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    auto answer = da->Ask(ctx, b_id.ID(), R"({"ping":true})");
    cancel();
    if (answer) answer->Body->Close();
  }

  // One ask for the body: the hash of what was read, "" when it failed.
  std::string ask() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 300s);
    auto answer = da->Ask(ctx, b_id.ID(), "{}");
    cancel();
    if (!answer) return "";
    Sha256 h;
    std::string buf(65536, '\0');
    for (;;) {
      auto n = answer->Body->Read(buf);
      if (!n) return "";
      if (*n == 0) break;
      h.Update(buf.data(), *n);
    }
    answer->Body->Close();
    return h.Finish();
  }
};

// A relay that grants every ask on the coturn.
class turnRelayer : public Relayer {
 public:
  explicit turnRelayer(const testturn::Server& turn) : turn_(turn) {}
  base::Result<relay::Grant> Grant(const base::Context&) override {
    const std::string id = "grant-" + std::to_string(++serial_);
    auto cred = testturn::MakeCredential(turn_.Secret(), id);
    return relay::Grant{id, int64_t(1) << 40, {{{turn_.URL()}, cred.Username, cred.Password}}};
  }
  void Progress(const std::string&, int64_t) override {}
  void Settle(const std::string&, int64_t) override {}

 private:
  const testturn::Server& turn_;
  std::atomic<int> serial_{0};
};

// Two peers of the WebRTC layer on loopback with one channel open between them.
struct RawLink {
  bench::RawPair pair;
  // The receiving side's state for the transfer running now.
  struct Receiving {
    std::mutex mu;
    Sha256 hash;
    int64_t got = 0;
    std::shared_ptr<base::Chan<bool>> done = std::make_shared<base::Chan<bool>>(1);
  };
  std::shared_ptr<Receiving> receiving;
  std::mutex mu;

  bool Connect() {
    return pair.Connect([this](bool, std::string data) {
      std::shared_ptr<Receiving> r;
      {
        std::lock_guard lock(mu);
        r = receiving;
      }
      if (!r) return;
      std::lock_guard lock(r->mu);
      r->hash.Update(data.data(), data.size());
      r->got += int64_t(data.size());
      // A full queue already holds its news.
      if (r->got >= kSize) (void)r->done->TrySend(true);
    });
  }

  // Sends the body over the channel: the hash of what arrived, "" when it failed.
  std::string Send() {
    auto r = std::make_shared<Receiving>();
    {
      std::lock_guard lock(mu);
      receiving = r;
    }
    std::string buf(kChunk, '\0');
    for (int64_t at = 0; at < kSize; at += int64_t(kChunk)) {
      const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), kSize - at));
      fill(at, {buf.data(), n});
      if (!pair.Send({buf.data(), n})) return "";
    }
    if (!r->done->RecvFor(300s)) return "";
    std::lock_guard lock(r->mu);
    return r->hash.Finish();
  }
};

double rate(const bench::Transfer& t) { return double(kSize) / 1e6 / t.seconds; }

// The WebRTC stacks measured side by side when more than one is built; the rows carry its name.
const char* const kStacks[] = {"libwebrtc"};

// One stack's computers and bare channel, and what was measured on them.
struct Side {
  std::string name;
  std::unique_ptr<Computers> c;
  std::unique_ptr<RawLink> raw;
  std::vector<double> ask_rates, raw_rates, ask_peaks, raw_peaks, relay_rates;
};

void BM_Ask100MB(benchmark::State& state) {
  if (!testturn::Server::Installed()) {
    state.SkipWithError("coturn isn't installed");
    return;
  }
  const std::string want = bodyHash();
  std::vector<Side> sides;
  for (const char* stack : kStacks) {
    Side s{stack, std::make_unique<Computers>(), std::make_unique<RawLink>()};
    if (!s.raw->Connect() || s.c->ask() != want) {
      state.SkipWithError((std::string("no link on ") + stack).c_str());
      return;
    }
    sides.push_back(std::move(s));
  }
  std::string loads;
  for (auto _ : state) {
    // Each round every stack's ask and bare channel once, in an order that turns with the round.
    for (int round = 0; round < 5; ++round) {
      const int turns = 2 * int(sides.size());
      for (int turn = 0; turn < turns; ++turn) {
        const int which = (round + turn) % turns;
        Side& s = sides[size_t(which / 2)];
        if (which % 2 == 0) {
          bench::Transfer t = bench::Measure(want, [&] { return s.c->ask(); });
          if (!t.ok) state.SkipWithError("the ask's body differs");
          s.ask_rates.push_back(rate(t));
          s.ask_peaks.push_back(t.peak_mib);
        } else {
          bench::Transfer t = bench::Measure(want, [&] { return s.raw->Send(); });
          if (!t.ok) state.SkipWithError("the raw channel's bytes differ");
          s.raw_rates.push_back(rate(t));
          s.raw_peaks.push_back(t.peak_mib);
        }
      }
      loads += (loads.empty() ? "" : " ") + bench::Load();
    }

    // The same ask through coturn: a new link once the direct one has closed.
    for (Side& s : sides) {
      Computers& c = *s.c;
      // The direct link closes with the Directs that made it.
      auto relayer = std::make_shared<turnRelayer>(c.turn);
      c.da.reset();
      c.db.reset();
      c.da = c.make(*c.a, relayer);
      c.db = c.make(*c.b, relayer);
      if (c.ask() != want || c.da->Route(c.b_id.ID()) != "relay") {
        state.SkipWithError("no relayed link");
        return;
      }
    }
    for (int round = 0; round < 3; ++round) {
      for (size_t k = 0; k < sides.size(); ++k) {
        Side& s = sides[(size_t(round) + k) % sides.size()];
        bench::Transfer t = bench::Measure(want, [&] { return s.c->ask(); });
        if (!t.ok) state.SkipWithError("the relayed body differs");
        s.relay_rates.push_back(rate(t));
      }
    }
    loads += " relay " + bench::Load();
  }
  for (const Side& s : sides) {
    state.counters[s.name + "_ask_MBps"] = bench::Median(s.ask_rates);
    state.counters[s.name + "_raw_MBps"] = bench::Median(s.raw_rates);
    state.counters[s.name + "_ask_per_raw"] =
        bench::Median(s.ask_rates) / bench::Median(s.raw_rates);
    state.counters[s.name + "_ask_peak_MiB"] = bench::Median(s.ask_peaks);
    state.counters[s.name + "_raw_peak_MiB"] = bench::Median(s.raw_peaks);
    state.counters[s.name + "_relay_MBps"] = bench::Median(s.relay_rates);
  }
  state.SetLabel("load " + loads);
}
BENCHMARK(BM_Ask100MB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::relay
