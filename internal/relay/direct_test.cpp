#include "relay/direct.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "relay/computers_test.hpp"

// GLib, GStreamer and libnice keep caches and thread pools for the life of the process that the
// leak checker would report at exit, and GStreamer's DTLS elements can still hold OpenSSL's
// connection records then; the program's own allocations are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libgstreamer-1.0\n"
         "leak:libnice\nleak:libcrypto.so\n";
}

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;

using namespace linktest;

TEST_F(Computers, AsksReturnTheReplyAndTheBody) {
  askFor(*da, b_id.ID(), 10'000'000);
  askFor(*da, b_id.ID(), 0);
  EXPECT_EQ(logged.count("connected to a computer"), 2) << "one link, both ends";
  EXPECT_EQ(da->Route(b_id.ID()), "internet") << "two loopback addresses";

  // A body whose reading fails reaches the asker as the reason it broke off.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{100000, "disk gone"}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  auto [sum, err] = readAll(*answer->Body);
  EXPECT_TRUE(base::Is(err, ErrUnreachable));
  EXPECT_EQ(err.Message(), "couldn't reach it directly: disk gone");
  EXPECT_EQ(served.load(), 3);
}

// Each ask opens a channel of its own: a link that carries thousands of small asks (a folder's
// first sync) must not keep anything per channel once the channel has closed.
TEST_F(Computers, ManySmallAsksInARowKeepTheThreadCountFlat) {
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      n++;
    }
    return n;
  };
  for (int i = 0; i < 10; ++i) ASSERT_NO_FATAL_FAILURE(askFor(*da, b_id.ID(), 4096));
  int before = threads();
  for (int i = 0; i < 150; ++i) ASSERT_NO_FATAL_FAILURE(askFor(*da, b_id.ID(), 4096));
  // Both ends of the link live in this process: they used to gain a thread each per ask.
  EXPECT_LT(threads() - before, 40);
  EXPECT_EQ(served.load(), 160);
  EXPECT_EQ(logged.count("connected to a computer"), 2) << "one link for every ask";
}

TEST_F(Computers, TwoAsksFindingNoLinkShareOneDial) {
  std::jthread other([&] { askFor(*da, b_id.ID(), 100000); });
  askFor(*da, b_id.ID(), 100000);
  other.join();
  EXPECT_EQ(logged.count("connected to a computer"), 2) << "one link, both ends";
  EXPECT_EQ(served.load(), 2);
}

TEST_F(Computers, OffersFromDevicesThatArentComputersAreRefused) {
  Peer phone = peerOf(a_id, "a");
  phone.Kind = "phone";
  ASSERT_FALSE(b->SetPeers({phone, peerOf(b_id, "b")}));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Message(), "couldn't reach it directly: not taking connections");
  EXPECT_EQ(served.load(), 0);
}

TEST_F(Computers, ABodyThatStopsWithoutAnEndFailsTheRead) {
  da->Times.BodyStall = 1s;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{1000, "stall"}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  auto [sum, err] = readAll(*answer->Body);
  EXPECT_TRUE(err.SameAs(ErrUnreachable)) << err.Message();
}

TEST_F(Computers, BothDiallingAtOnceEndWithOneLink) {
  std::jthread other([&] { askFor(*db, a_id.ID(), 1000); });
  askFor(*da, b_id.ID(), 1000);
  other.join();
  EXPECT_TRUE(waitFor([&] { return da->Route(b_id.ID()) != "" && db->Route(a_id.ID()) != ""; }));
  EXPECT_EQ(logged.count("connected to a computer"), 2) << "A's link alone came up";
}

TEST_F(Computers, AnOfferTooOldGetsNoAnswer) {
  auto relayer = std::make_shared<recordingRelayer>(*turn);
  da->Relay = relayer;
  da->Times.AnswerWait = 2s;
  da->Times.ReadyWait = 2s;
  db->now = [] { return base::Time::Now() + 61s; };
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().SameAs(ErrUnreachable)) << answer.error().Message();
  EXPECT_TRUE(relayer->Grants().empty()) << "no usable answer: the relay isn't tried";
  EXPECT_EQ(logged.count("dropped an offer to connect that came too late"), 1);
}

TEST_F(Computers, UnreachableHostsGoThroughTheRelay) {
  auto relayer = std::make_shared<recordingRelayer>(*turn);
  for (Direct* d : {da.get(), db.get()}) {
    d->Relay = relayer;
    d->dropRemoteHost = true;
    d->Times.ReadyWait = 3s;
    d->Times.Idle = 2s;
  }
  askFor(*da, b_id.ID(), 3'000'000);
  EXPECT_EQ(da->Route(b_id.ID()), "relay");
  EXPECT_EQ(logged.count("couldn't connect directly to a computer: trying the relay"), 1);
  size_t granted = relayer->Grants().size();

  // Once that link has closed, the next dial goes to the relay at once.
  EXPECT_TRUE(waitFor([&] { return da->Route(b_id.ID()).empty(); }));
  askFor(*da, b_id.ID(), 1000);
  EXPECT_EQ(da->Route(b_id.ID()), "relay");
  EXPECT_EQ(logged.count("couldn't connect directly to a computer: trying the relay"), 1);
  EXPECT_GT(relayer->Grants().size(), granted);

  da->Close();
  db->Close();
  // Every grant, the dialler's and the answerer's, is settled once.
  EXPECT_TRUE(waitFor([&] { return relayer->Settled().size() == relayer->Grants().size(); }));
  auto settled = relayer->Settled();
  int counted = 0;
  for (const auto& id : relayer->Grants()) {
    ASSERT_EQ(settled[id].size(), 1u) << id;
    counted += settled[id][0] > 3'000'000;
  }
  EXPECT_EQ(counted, 1) << "the dialler counted the body, with its tenth more";
}

TEST_F(Computers, WithoutARelayerAnUnreachableComputerFails) {
  da->dropRemoteHost = true;
  db->dropRemoteHost = true;
  da->Times.ReadyWait = 3s;
  db->Times.ReadyWait = 3s;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::Is(answer.error(), ErrUnreachable));
  EXPECT_EQ(logged.count("couldn't connect directly to a computer"), 1);
}

TEST_F(Computers, ARenewalRefusedEndsTheLink) {
  auto relayer = std::make_shared<recordingRelayer>(*turn, 1'000'000);
  da->Relay = relayer;
  db->Relay = std::make_shared<recordingRelayer>(*turn);  // the answerer's grants: not counted
  da->dropRemoteHost = true;
  db->dropRemoteHost = true;
  da->Times.ReadyWait = 3s;
  db->Times.ReadyWait = 3s;
  askFor(*da, b_id.ID(), 2'000'000);
  EXPECT_TRUE(waitFor([&] { return relayer->Grants().size() >= 2; }))
      << "the grant is renewed as the body passes 90 %";
  auto first = relayer->Grants()[0];
  auto settled = relayer->Settled();
  ASSERT_EQ(settled[first].size(), 1u);
  // Counted when the accounting task woke, which a busy machine can delay: at least the 90 %.
  EXPECT_GE(settled[first][0], 900'000);

  relayer->Refuse(true);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{3'000'000, ""}));
  cancel();
  if (answer) (void)readAll(*answer->Body);
  EXPECT_TRUE(waitFor(
      [&] { return logged.count("the relay's allowance ran out: the connection ends") == 1; }));
  EXPECT_TRUE(waitFor([&] { return da->Route(b_id.ID()).empty(); }));
}

TEST_F(Computers, AGrantRenewsOnceTheCountedBytesReachNineTenths) {
  // A 1,000,000-byte grant renews when the carried bytes, with their tenth more, reach 900,000:
  // at 818,182 carried bytes, not at 818,181. Each case is a relayed link of its own, closed as
  // idle before the next; its first grant is settled when it closes.
  auto relayer = std::make_shared<recordingRelayer>(*turn, 1'000'000);
  da->Relay = relayer;
  db->Relay = std::make_shared<recordingRelayer>(*turn);  // the answerer's grants: not counted
  for (Direct* d : {da.get(), db.get()}) {
    d->dropRemoteHost = true;
    d->Times.ReadyWait = 3s;
    d->Times.Idle = 1s;
    d->Times.Tick = 100ms;
  }
  struct Case {
    int64_t carried;
    size_t grants;    // grants of the link: the first, and the renewal when there is one
    int64_t settled;  // the first grant's count
  };
  const Case cases[] = {{818'181, 1, 899'999}, {818'182, 2, 900'000}};
  for (const Case& c : cases) {
    // The dialler carries the request, the reply (the request echoed), the body and the end.
    const int64_t overhead = 2 * int64_t(base::json::Marshal(askRequest{800'000, ""}).size()) +
                             int64_t(std::string_view(R"({"end":true})").size());
    const size_t before = relayer->Grants().size();
    askFor(*da, b_id.ID(), c.carried - overhead);
    EXPECT_EQ(da->Route(b_id.ID()), "relay");
    ASSERT_TRUE(waitFor([&] { return da->Route(b_id.ID()).empty(); }));
    const auto grants = relayer->Grants();
    ASSERT_GT(grants.size(), before);
    const std::string first = grants[before];
    ASSERT_TRUE(waitFor([&] { return relayer->Settled().count(first) == 1; }));
    EXPECT_EQ(relayer->Settled()[first], std::vector<int64_t>{c.settled}) << c.carried;
    EXPECT_EQ(relayer->Grants().size() - before, c.grants) << c.carried;
  }
}

TEST_F(Computers, ASlowReaderKeepsTheAnsweringChannelAtItsHighWaterMark) {
  // A reader of 1 MB/s, slower than the link: the answering side sends a chunk only while its
  // channel holds at most 1 MiB, and waits for it to drain otherwise. The body is 16 MB, not
  // 100 MB, to keep the test short; what it shows is the same.
  constexpr int64_t kSize = 16'000'000, kRate = 1'000'000;
  std::atomic<uint64_t> most_buffered{0};
  db->sending = [&](uint64_t buffered) {
    uint64_t seen = most_buffered.load();
    while (buffered > seen && !most_buffered.compare_exchange_weak(seen, buffered)) {
    }
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{kSize, ""}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();

  // Another ask on the same link while the body is held back: its channel goes on.
  std::atomic<bool> other_done{false};
  std::jthread other;
  auto h = base::Hasher::New("sha256").value();
  std::string buf(16384, '\0');
  int64_t consumed = 0, most_between = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto n = answer->Body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
    consumed += int64_t(*n);
    most_between = std::max(most_between, produced.load() - consumed);
    if (consumed >= 2'000'000 && !other.joinable()) {
      other = std::jthread([&] {
        askFor(*da, b_id.ID(), 100'000);
        other_done = true;
      });
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(consumed * 1'000'000 / kRate));
  }
  const bool other_first = other_done.load();
  answer->Body->Close();
  other.join();
  EXPECT_EQ(base::HexEncode(h.Finish()), base::HexEncode(sha256Of(kSize)));
  EXPECT_TRUE(other_first) << "the other ask ended while the slow body was being read";
  EXPECT_GE(most_buffered.load(), 512u * 1024) << "the answering side keeps its channel filled";
  EXPECT_LE(most_buffered.load(), (1u << 20) + 16384) << "to the high-water mark and no more";
  // The bytes between the two sides (sent, or on their way, or queued for the reader) aren't
  // bounded by the high-water mark: the receiving stack takes them off the link as they come.
  std::cerr << "most bytes between the sides: " << most_between << "\n";
}

TEST_F(Computers, AnIdleLinkClosesAndTheNextAskDialsAnew) {
  da->Times.Idle = 1s;
  db->Times.Idle = 1s;
  askFor(*da, b_id.ID(), 1000);
  EXPECT_TRUE(waitFor([&] { return da->Route(b_id.ID()).empty(); }));
  askFor(*da, b_id.ID(), 1000);
  EXPECT_EQ(logged.count("connected to a computer"), 4) << "a second link, both ends";
}

TEST_F(Computers, AFilterMatchingNothingFailsTheAttempt) {
  da->Only = {"no-such-interface"};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(served.load(), 0);
}

TEST(DirectText, RoutesOfPairs) {
  struct Case {
    std::optional<rtc::Pair> pair;
    std::string path, label;
  };
  auto pair = [](const char* lt, const char* la, const char* rt, const char* ra) {
    return std::optional(rtc::Pair{{lt, la, 1}, {rt, ra, 2}});
  };
  const Case cases[] = {
      {std::nullopt, "unknown", ""},
      {pair("relay", "1.2.3.4", "host", "5.6.7.8"), "through the relay (relay to host)", "relay"},
      {pair("host", "100.64.1.2", "host", "100.100.0.1"),
       "through a VPN (100.64.1.2 to 100.100.0.1)", "vpn"},
      {pair("host", "100.64.1.2", "host", "192.168.1.5"),
       "over the internet (100.64.1.2 to 192.168.1.5)", "internet"},
      {pair("host", "fd7a:115c:a1e0::1", "host", "fd7a:115c:a1e0:0::2"),
       "through a VPN (fd7a:115c:a1e0::1 to fd7a:115c:a1e0::2)", "vpn"},
      {pair("host", "fe80::1", "host", "fe80::2"), "local network (fe80::1 to fe80::2)", "local"},
      {pair("host", "10.0.0.1", "host", "172.31.0.9"), "local network (10.0.0.1 to 172.31.0.9)",
       "local"},
      {pair("host", "127.0.0.1", "host", "127.0.0.1"), "over the internet (127.0.0.1 to 127.0.0.1)",
       "internet"},
      {pair("srflx", "1.2.3.4", "host", "10.0.0.2"), "through the routers (srflx to host)",
       "routers"},
      {pair("host", "not-an-ip", "host", "10.0.0.2"), "unknown", ""},
  };
  for (const Case& c : cases) {
    std::string path = detail::pathText(c.pair);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(detail::routeLabel(path), c.label) << path;
  }
  EXPECT_EQ(detail::candidatesTried({{{"host", 2}, {"relay", 1}}, {{"relay", 1}}, {{"failed", 3}}}),
            "here map[host:2 relay:1], there map[relay:1], checks map[failed:3]");
}

TEST(DirectText, EndRecordsAndTheInterfaceList) {
  struct Case {
    std::string text;
    std::string err;  // "" for a normal end
  };
  const Case cases[] = {
      {R"({"end":true})", ""},
      {"{}", ""},
      {R"({"end":false})", ""},
      {R"({"error":"disk gone"})", "couldn't reach it directly: disk gone"},
      {"not json", "couldn't reach it directly: "},
  };
  for (const Case& c : cases) {
    base::Error err = detail::endOf(c.text);
    EXPECT_EQ(err.Message(), c.err) << c.text;
    EXPECT_TRUE(!err || base::Is(err, ErrUnreachable));
  }
  EXPECT_EQ(detail::onlyInterfaces("lo, eth0"), (std::vector<std::string>{"lo", " eth0"}));
  EXPECT_TRUE(detail::onlyInterfaces("").empty());
  EXPECT_TRUE(detail::onlyInterfaces(nullptr).empty());
}

}  // namespace
}  // namespace zorv::relay
