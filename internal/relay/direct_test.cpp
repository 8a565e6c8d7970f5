#include "relay/direct.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "phonesim/phonesim.hpp"
#include "relay/computers_test.hpp"
#include "relay/direct_conn.hpp"
#include "relay/route.hpp"
#include "testutil/testutil.hpp"

// GLib keeps caches and thread pools for the life of the process that the leak checker would
// report at exit, and OpenSSL keeps what libwebrtc's DTLS set up; the program's own allocations
// are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libcrypto.so\n";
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

// Each open channel holds one of its side's 512 stream ids until both sides have reset its
// stream: asks beyond the ids that bodies held open keep wait for one to come free, and none
// fails (the stack refused the 513th channel at once).
TEST_F(Computers, MoreAsksUnderWayThanStreamIdsWaitForOne) {
  remake(da, *a, [](DirectOptions& o) { o.Times.ReplyWait = 10min; });
  askFor(*da, b_id.ID(), 0);  // the link is up
  constexpr int kAsks = detail::kStreams + 60;
  std::mutex mu;
  std::condition_variable changed;
  int answered = 0, read = 0;
  bool let_go = false;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> asks;
    for (int i = 0; i < kAsks; ++i) {
      asks.emplace_back([&] {
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 10min);
        auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{100, ""}));
        cancel();
        std::unique_lock lock(mu);
        if (!answer) {
          failures.push_back(answer.error().Message());
          changed.notify_all();
          return;
        }
        answered++;
        changed.notify_all();
        // The body stays open, and its channel with it, until the test lets the asks go.
        changed.wait(lock, [&] { return let_go; });
        lock.unlock();
        auto [sum, err] = readAll(*answer->Body);
        answer->Body->Close();
        lock.lock();
        if (err || sum != sha256Of(100)) failures.push_back("body: " + err.Message());
        read++;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return answered >= detail::kStreams || !failures.empty(); });
    EXPECT_THAT(failures, testing::IsEmpty()) << "with " << answered << " answered";
    let_go = true;
    changed.notify_all();
    changed.wait(lock, [&] { return read + int(failures.size()) == kAsks; });
  }
  EXPECT_THAT(failures, testing::IsEmpty());
  EXPECT_EQ(read, kAsks);
}

// A Direct answers offers from the moment it is made, with the settings it was made with: an
// offer that comes while its maker is still setting it up must not find them half written.
TEST_F(Computers, AnOfferComingAsTheDirectIsMadeIsAnsweredWithItsSettings) {
  db.reset();
  auto made = Direct::NewDirect(*b, serve(), options());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::jthread dialler([&] { askFor(*da, b_id.ID(), 1000); });
  db = std::move(*made);
  dialler.join();
  EXPECT_EQ(served.load(), 1);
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
  remake(da, *a, [](DirectOptions& o) { o.Times.BodyStall = 1s; });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{1000, "stall"}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  auto [sum, err] = readAll(*answer->Body);
  EXPECT_TRUE(err.SameAs(ErrUnreachable)) << err.Message();
}

// The stall clock of a body runs from the later of the last message and the reader's last read:
// a reader that took longer than the limit over one chunk has held the sender back meanwhile, and
// the rest of the body is still on its way.
TEST_F(Computers, AReaderPausingLongerThanTheStallLimitReadsTheWholeBody) {
  // (Long enough that a loaded machine's gap between two messages doesn't pass it.)
  remake(da, *a, [](DirectOptions& o) { o.Times.BodyStall = 2s; });
  constexpr int64_t kSize = 100'000;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{kSize, ""}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  auto h = base::Hasher::New("sha256").value();
  std::string buf(1000, '\0');
  auto first = answer->Body->Read(buf);
  ASSERT_TRUE(first.has_value() && *first > 0);
  h.Update(buf.data(), *first);
  // The reader's pause is what this test is about: five times the stall limit.
  std::this_thread::sleep_for(10s);
  for (;;) {
    auto n = answer->Body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  EXPECT_EQ(base::HexEncode(h.Finish()), base::HexEncode(sha256Of(kSize)));
}

// An ask whose link closes before its reply came fails at once as unreachable: it doesn't wait
// out the reply's time limit (here longer than the test's own deadline).
TEST_F(Computers, AnAskWhoseLinkClosesBeforeItsReplyFailsAtOnce) {
  remake(da, *a, [](DirectOptions& o) { o.Times.ReplyWait = 10min; });
  auto entered = std::make_shared<base::Chan<bool>>(1);
  db.reset();
  db = make(
      *b, options(),
      [entered](const base::Context& ctx, const Peer&, const std::string&) -> base::Result<Served> {
        (void)entered->TrySend(true);  // the first ask is enough to tell of
        base::Chan<bool> never(1);
        (void)never.Recv(ctx);  // holds the reply until the Direct closes
        return base::Fail(base::New("closed"));
      });
  std::jthread closer([&] {
    if (entered->RecvFor(120s)) db->Close();
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 90s);
  auto answer = da->Ask(ctx, b_id.ID(), base::json::Marshal(askRequest{1000, ""}));
  cancel();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().SameAs(ErrUnreachable)) << answer.error().Message();
}

// Offer ids are the offer's time in nanoseconds, in base 36.
std::string offerID(base::Time at) {
  uint64_t v = uint64_t(at.UnixNano());
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// A "direct-answer" counts only from the computer that was offered the link: another device of
// the account that knows (or guesses) the offer's id can't answer for it.
TEST_F(Computers, AnAnswerFromAnotherDeviceIsIgnored) {
  phonesim::Phone phone{cloud, kEmail, "phone"};
  ASSERT_TRUE(phone.Start());
  ASSERT_FALSE(a->SetPeers(phonesim::AccountPeers(cloud, kEmail)));
  const base::Time at = base::Time::Now();
  remake(da, *a, [at](DirectOptions& o) {
    o.Now = [at] { return at; };
    o.Times.AnswerWait = 3s;
  });
  // b drops the offer: only the phone answers
  remake(db, *b, [](DirectOptions& o) { o.Now = [] { return base::Time::Now() + 61s; }; });
  const std::string forged = base::json::Marshal(
      std::map<std::string, std::string>{{"id", offerID(at)}, {"error", "forged"}});
  std::atomic<bool> asked{false};
  std::jthread forger([&] {
    while (!asked) {
      (void)phone.Send(base::Context(), a_id.ID(), "direct-answer", forged);  // until it counts
      std::this_thread::sleep_for(20ms);
    }
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  asked = true;
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().SameAs(ErrUnreachable)) << answer.error().Message();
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
  remake(da, *a, [&](DirectOptions& o) {
    o.Relay = relayer;
    o.Times.AnswerWait = 2s;
    o.Times.ReadyWait = 2s;
  });
  remake(db, *b, [](DirectOptions& o) { o.Now = [] { return base::Time::Now() + 61s; }; });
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
  auto relayed = [&](DirectOptions& o) {
    o.Relay = relayer;
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
  };
  // The dialler closes the link when it idles; the answering side keeps its own limit, so that
  // its link isn't closed before the first ask's channel has come (a loaded machine can take
  // seconds to set up the link's data transport after the link is up).
  remake(da, *a, [&](DirectOptions& o) {
    relayed(o);
    o.Times.Idle = 2s;
  });
  remake(db, *b, relayed);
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
  for (auto [d, n] : {std::pair{&da, a.get()}, std::pair{&db, b.get()}}) {
    remake(*d, *n, [&](DirectOptions& o) {
      o.Stack = unreachableHosts();
      o.Times.ReadyWait = 3s;
    });
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(base::Is(answer.error(), ErrUnreachable));
  EXPECT_EQ(logged.count("couldn't connect directly to a computer"), 1);
}

TEST_F(Computers, ARenewalRefusedEndsTheLink) {
  auto relayer = std::make_shared<recordingRelayer>(*turn, 1'000'000);
  remake(da, *a, [&](DirectOptions& o) {
    o.Relay = relayer;
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
  });
  remake(db, *b, [&](DirectOptions& o) {
    o.Relay = std::make_shared<recordingRelayer>(*turn);  // the answerer's grants: not counted
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
  });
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
  // The cancelled read's outcome is not what this test checks.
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
  auto relayed = [&](DirectOptions& o) {
    o.Stack = unreachableHosts();
    o.Times.ReadyWait = 3s;
    o.Times.Tick = 100ms;
  };
  remake(da, *a, [&](DirectOptions& o) {
    relayed(o);
    o.Relay = relayer;
    o.Times.Idle = 1s;  // the dialler closes each case's link (the answering side: as above)
  });
  remake(db, *b, [&](DirectOptions& o) {
    relayed(o);
    o.Relay = std::make_shared<recordingRelayer>(*turn);  // the answerer's grants: not counted
  });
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
  remake(db, *b, [&](DirectOptions& o) {
    rtcwrap::Wrapping w;
    w.Sending = [&](uint64_t buffered) {
      uint64_t seen = most_buffered.load();
      while (buffered > seen && !most_buffered.compare_exchange_weak(seen, buffered)) {
      }
    };
    auto stack = rtcwrap::New(std::move(w));
    ASSERT_TRUE(stack.has_value()) << stack.error().Message();
    o.Stack = std::move(*stack);
  });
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
    // The other ask's body counts in `produced` too: left out while it runs, taken off after.
    if (!other.joinable() || other_done) {
      most_between =
          std::max(most_between, produced.load() - consumed - (other_done ? 100'000 : 0));
    }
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
  EXPECT_LE(most_buffered.load(), (1u << 20) + 16384) << "to the high-water mark and no more";
  // The bytes between the two sides (read from the body and not yet by the asker's reader: sent,
  // on their way or held for the reader) stay within the high-water mark and the one message
  // being read, as the asker tells the answering side what its reader has taken.
  EXPECT_LE(most_between, (1 << 20) + 16384);
  EXPECT_GE(most_between, 512 * 1024) << "the answering side keeps the link filled";
}

TEST_F(Computers, AnIdleLinkClosesAndTheNextAskDialsAnew) {
  // The dialler closes it (the answering side: as above).
  remake(da, *a, [](DirectOptions& o) { o.Times.Idle = 1s; });
  askFor(*da, b_id.ID(), 1000);
  EXPECT_TRUE(waitFor([&] { return da->Route(b_id.ID()).empty(); }));
  askFor(*da, b_id.ID(), 1000);
  EXPECT_EQ(logged.count("connected to a computer"), 4) << "a second link, both ends";
}

TEST_F(Computers, AFilterMatchingNothingFailsTheAttempt) {
  remake(da, *a, [](DirectOptions& o) { o.Only = {"no-such-interface"}; });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto answer = da->Ask(ctx, b_id.ID(), "{}");
  cancel();
  EXPECT_FALSE(answer.has_value());
  EXPECT_EQ(served.load(), 0);
}

// The far computer of the kill test, run as a child process of the test: a node and a Direct of
// its own on the fake cloud. It prints "id <device ID> <box key>", waits for a line from the test
// (which lists it on the account meanwhile), prints "ready" once its relay link is up, and then
// for each line "ask <bytes>" asks the test's computer for a body of that size, reads its first
// bytes, prints "reading" and reads no more. It answers asks with made-up bodies.
TEST(DirectChild, AsksAndAnswers) {
  const char* url = std::getenv("ZORV_DIRECT_CHILD");
  if (!url) GTEST_SKIP() << "runs as the child of KilledMidAsk";
  std::istringstream env(std::getenv("ZORV_DIRECT_PEER"));
  Peer other;
  int stun = 0;
  std::string dir;
  env >> other.ID >> other.Box >> stun >> dir;
  other.Name = "a";
  other.Kind = "node";
  Identity me = NewIdentity().value();
  std::cout << "id " << me.ID() << " " << me.BoxKey() << std::endl;
  std::string line;
  ASSERT_TRUE(std::getline(std::cin, line));
  auto node = Node::NewNode(url, me, dir + "/devices.json",
                            base::Logger::ToFunction([](const base::Record&) {}))
                  .value();
  ASSERT_FALSE(node->SetPeers({other, linktest::peerOf(me, "c")}));
  testutil::Changes online;
  node->Client.OnOnline = [&](bool) { online.Tell(); };
  std::atomic<int64_t> produced{0};
  DirectOptions o;
  o.ICE = {"stun:127.0.0.1:" + std::to_string(stun)};
  o.Only = {"lo"};
  auto d =
      Direct::NewDirect(
          *node,
          [&](const base::Context&, const Peer&,
              const std::string& request) -> base::Result<Served> {
            linktest::askRequest r;
            if (base::Error err = base::json::Unmarshal(request, &r)) return base::Fail(err);
            return Served{request, std::make_unique<linktest::madeBody>(r.size, r.fail, produced)};
          },
          std::move(o))
          .value();
  base::Tasks tasks{1};
  ASSERT_TRUE(tasks.Go([&] { node->Run(tasks.Context()); }));
  ASSERT_TRUE(online.Until([&] { return node->Client.Online(); }));
  std::cout << "ready" << std::endl;
  std::vector<Answer> held;
  while (std::getline(std::cin, line)) {
    if (!line.starts_with("ask ")) continue;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    auto answer = d->Ask(ctx, other.ID,
                         base::json::Marshal(linktest::askRequest{std::stoll(line.substr(4)), ""}));
    cancel();
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    std::string buf(16384, '\0');
    ASSERT_TRUE(answer->Body->Read(buf).has_value());
    std::cout << "reading" << std::endl;
    held.push_back(std::move(*answer));
  }
  for (Answer& a : held) a.Body->Close();
  d->Close();
  tasks.Cancel();
}

// A computer killed in the middle of two asks, one each way: the survivor's own ask fails once
// the link is given up (12 seconds without traffic, a little more on a loaded machine), its
// answering side stops, and it goes on answering offers: b links up with it and asks.
TEST_F(Computers, AComputerKilledMidAskLeavesTheOtherAnswering) {
  base::Command cmd;
  cmd.program = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=DirectChild.AsksAndAnswers"};
  std::filesystem::create_directories(dir / "c");
  cmd.add_env = {"ZORV_DIRECT_CHILD=" + cloud.RelayURL(),
                 "ZORV_DIRECT_PEER=" + a_id.ID() + " " + a_id.BoxKey() + " " +
                     std::to_string(turn->Port()) + " " + (dir / "c")};
  cmd.pipe_stdin = true;
  cmd.capture_stderr = false;
  cmd.die_with_parent = true;
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  base::ScopedFd in((*child)->TakeStdin());
  auto lines = std::make_shared<base::Chan<std::string>>(16);
  base::Tasks reader(1);
  ASSERT_TRUE(reader.Go([&] {
    // The lines are what the test reads; the child's end is checked by Wait.
    (void)(*child)->ReadLines(
        base::Context(), [&](std::string_view l) { (void)lines->TrySend(std::string(l)); },
        nullptr);
    lines->Close();
  }));
  auto next = [&](std::string_view prefix) -> std::string {
    while (auto l = lines->RecvFor(60s)) {
      if (l->starts_with(prefix)) return *l;
    }
    return "";
  };
  auto say = [&](const std::string& text) {
    return !base::WriteAll(in.get(), text + "\n", "the child's input");
  };

  std::istringstream id(next("id "));
  std::string word, c_id, c_box;
  id >> word >> c_id >> c_box;
  ASSERT_FALSE(c_id.empty()) << "the child didn't start";
  cloud.AddDevice(kEmail, {c_id, "c", "node", c_box});
  Peer c;
  c.ID = c_id;
  c.Box = c_box;
  c.Name = "c";
  c.Kind = "node";
  ASSERT_FALSE(a->SetPeers({peerOf(a_id, "a"), peerOf(b_id, "b"), c}));
  ASSERT_TRUE(say("go"));
  ASSERT_EQ(next("ready"), "ready");
  ASSERT_TRUE(cloud.WaitFor([&] { return cloud.Connections(c_id) == 1; }));

  // a reads part of c's body; c reads part of a's and stops.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto answer = da->Ask(ctx, c_id, base::json::Marshal(askRequest{100'000'000, ""}));
  cancel();
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  std::string buf(65536, '\0');
  for (int64_t got = 0; got < 1'000'000;) {
    auto n = answer->Body->Read(buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    got += int64_t(*n);
  }
  ASSERT_TRUE(say("ask 100000000"));
  ASSERT_EQ(next("reading"), "reading");

  (*child)->KillGroup(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  auto [sum, err] = readAll(*answer->Body);
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_TRUE(base::Is(err, ErrUnreachable)) << err.Message();
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 12000 + 3000);
  answer->Body->Close();
  EXPECT_TRUE(waitFor([&] { return da->Route(c_id).empty(); }));

  // The survivor answers a new offer, and its own dial to b works too.
  askFor(*db, a_id.ID(), 100'000);
  askFor(*da, b_id.ID(), 100'000);
  in.Close();
  EXPECT_TRUE(reader.Wait(base::Context()));
  // The child is only reaped here; its lines were the test.
  (void)(*child)->Wait();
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
