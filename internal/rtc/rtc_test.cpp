#include "rtc/rtc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/process.hpp"
#include "turn/turn.hpp"

// GLib keeps caches and thread pools for the life of the process that the leak checker would
// report at exit, and OpenSSL keeps what libwebrtc's DTLS set up; the program's own allocations
// are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libcrypto.so\n";
}

namespace zorv::rtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// One end of a link under test: its peer and what its handlers saw.
struct Side {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<base::Chan<State>> states = std::make_shared<base::Chan<State>>(64);
  std::shared_ptr<base::Chan<std::shared_ptr<Channel>>> channels =
      std::make_shared<base::Chan<std::shared_ptr<Channel>>>(16);

  Peer::Handlers Handlers() {
    // The queues hold every event a test waits for; a full one has its news.
    return {[s = states](State st) { (void)s->TrySend(st); },
            [c = channels](std::shared_ptr<Channel> ch) { (void)c->TrySend(std::move(ch)); }};
  }

  // Waits for a state; false when another final one (failed, closed) or nothing came.
  bool WaitFor(State want, base::Duration limit = kWait) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    while (auto st = states->Recv(ctx)) {
      if (*st == want) return true;
      if (*st == State::Failed || *st == State::Closed) return false;
    }
    cancel();
    return false;
  }
};

// What arrives on a channel.
struct Inbox {
  std::shared_ptr<base::Chan<std::pair<bool, std::string>>> messages =
      std::make_shared<base::Chan<std::pair<bool, std::string>>>(1024);
  std::shared_ptr<base::Chan<bool>> opened = std::make_shared<base::Chan<bool>>(1);
  std::shared_ptr<base::Chan<bool>> closed = std::make_shared<base::Chan<bool>>(1);

  Channel::Handlers Handlers() {
    // The queues hold every event a test waits for; a full one has its news.
    return {[o = opened] { (void)o->TrySend(true); },
            [m = messages](bool binary, std::string data) {
              (void)m->TrySend({binary, std::move(data)});
            },
            [c = closed] { (void)c->TrySend(true); }, nullptr};
  }

  std::optional<std::pair<bool, std::string>> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    auto m = messages->Recv(ctx);
    cancel();
    return m;
  }
};

Settings loopback() {
  Settings s;
  s.Interfaces = {"lo"};
  return s;
}

// The direct links' time limits: disconnected after 5 s and failed after 12 s without traffic,
// checks every 2 s.
Settings linkTimes(Settings s) {
  s.DisconnectedAfter = 5s;
  s.FailedAfter = 12s;
  s.KeepaliveEvery = 2s;
  return s;
}

std::unique_ptr<Stack> newStack() {
  auto stack = Stack::New();
  EXPECT_TRUE(stack.has_value()) << (stack ? "" : stack.error().Message());
  return stack ? std::move(*stack) : nullptr;
}

// Answers an offer on b and sets the answer on a.
void answer(Side& a, Side& b, const std::string& offer) {
  ASSERT_FALSE(b.peer->SetRemote(true, offer));
  ASSERT_FALSE(b.peer->CreateAnswer());
  auto ans = b.peer->Gathered(kWait, std::nullopt);
  ASSERT_TRUE(ans.has_value()) << ans.error().Message();
  ASSERT_FALSE(a.peer->SetRemote(false, *ans));
}

std::string offer(Side& a, std::optional<base::Duration> relay_early = std::nullopt) {
  EXPECT_FALSE(a.peer->CreateOffer());
  auto sdp = a.peer->Gathered(kWait, relay_early);
  EXPECT_TRUE(sdp.has_value()) << sdp.error().Message();
  return sdp.value_or("");
}

// Opens "chat" on a, connects a and b, and checks that messages of both kinds pass both ways.
void connectAndTalk(Side& a, Side& b, std::optional<base::Duration> relay_early = std::nullopt) {
  auto ch = a.peer->CreateChannel("chat");
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  Inbox at_a;
  (*ch)->SetHandlers(at_a.Handlers());
  std::string sdp = offer(a, relay_early);
  ASSERT_FALSE(sdp.empty());
  answer(a, b, sdp);
  ASSERT_TRUE(a.WaitFor(State::Connected));
  ASSERT_TRUE(b.WaitFor(State::Connected));
  ASSERT_TRUE(at_a.opened->RecvFor(kWait));
  ASSERT_FALSE((*ch)->SendText("hello"));
  ASSERT_FALSE((*ch)->SendBinary(std::string(20000, '\x01')));

  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  auto theirs = b.channels->Recv(ctx);
  cancel();
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->Label(), "chat");
  Inbox at_b;
  (*theirs)->SetHandlers(at_b.Handlers());
  EXPECT_EQ(at_b.Next(), std::make_pair(false, std::string("hello")));
  EXPECT_EQ(at_b.Next(), std::make_pair(true, std::string(20000, '\x01')));
  ASSERT_FALSE((*theirs)->SendText("back"));
  EXPECT_EQ(at_a.Next(), std::make_pair(false, std::string("back")));

  (*ch)->Close();
  EXPECT_TRUE(at_b.closed->RecvFor(kWait));

  // A channel opened once the link is up works both ways too.
  auto late = a.peer->CreateChannel("late");
  ASSERT_TRUE(late.has_value());
  Inbox at_a2;
  (*late)->SetHandlers(at_a2.Handlers());
  ASSERT_TRUE(at_a2.opened->RecvFor(kWait));
  ASSERT_FALSE((*late)->SendText("question"));
  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), kWait);
  auto theirs2 = b.channels->Recv(ctx2);
  cancel2();
  ASSERT_TRUE(theirs2);
  Inbox at_b2;
  (*theirs2)->SetHandlers(at_b2.Handlers());
  EXPECT_EQ(at_b2.Next(), std::make_pair(false, std::string("question")));
  ASSERT_FALSE((*theirs2)->SendText("reply"));
  EXPECT_EQ(at_a2.Next(), std::make_pair(false, std::string("reply")));
}

TEST(Rtc, TwoPeersOnLoopbackTalkBothWays) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  Side a, b;
  a.peer = stack->NewPeer(loopback(), a.Handlers()).value();
  b.peer = stack->NewPeer(loopback(), b.Handlers()).value();
  connectAndTalk(a, b);

  auto pair = a.peer->Selected();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Local.Type, "host");
  EXPECT_EQ(pair->Remote.Type, "host");
  EXPECT_THAT(pair->Local.Address, testing::AnyOf("127.0.0.1", "::1"));
  auto counts = a.peer->Candidates();
  EXPECT_GT(counts.Local["host"], 0);
  EXPECT_GT(counts.Remote["host"], 0);
  EXPECT_EQ(counts.Local.size(), 1u) << "only host candidates on loopback";

  a.peer->Close();
  EXPECT_TRUE(a.WaitFor(State::Closed));
  EXPECT_FALSE(a.peer->Selected());
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// One short exchange on a channel of its own that a opens and closes, as a small ask does.
void askOnce(Side& a, Side& b, int n) {
  auto ch = a.peer->CreateChannel("ask-" + std::to_string(n));
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  Inbox at_a;
  (*ch)->SetHandlers(at_a.Handlers());
  ASSERT_TRUE(at_a.opened->RecvFor(kWait));
  ASSERT_FALSE((*ch)->SendText("question"));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  auto theirs = b.channels->Recv(ctx);
  cancel();
  ASSERT_TRUE(theirs);
  Inbox at_b;
  (*theirs)->SetHandlers(at_b.Handlers());
  ASSERT_EQ(at_b.Next(), std::make_pair(false, std::string("question")));
  ASSERT_FALSE((*theirs)->SendText("answer"));
  ASSERT_EQ(at_a.Next(), std::make_pair(false, std::string("answer")));
  (*ch)->Close();
  ASSERT_TRUE(at_a.closed->RecvFor(kWait));
  ASSERT_TRUE(at_b.closed->RecvFor(kWait));
}

// Every channel has a sending thread inside the stack while it is open: a closed channel's must
// go, or a link that carries thousands of small asks ends up with thousands of threads.
TEST(Rtc, ClosedChannelsLeaveNoThreadsBehind) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  Side a, b;
  a.peer = stack->NewPeer(loopback(), a.Handlers()).value();
  b.peer = stack->NewPeer(loopback(), b.Handlers()).value();
  connectAndTalk(a, b);
  for (int i = 1; i <= 10; ++i) ASSERT_NO_FATAL_FAILURE(askOnce(a, b, i));
  int before = threadCount();
  for (int i = 11; i <= 160; ++i) ASSERT_NO_FATAL_FAILURE(askOnce(a, b, i));
  // Each side used to keep one thread per channel ever opened: 300 more here.
  EXPECT_LT(threadCount() - before, 40);
  // The link still works after the clean-up, both ways.
  ASSERT_NO_FATAL_FAILURE(askOnce(a, b, 161));
  auto back = b.peer->CreateChannel("ask-1");
  ASSERT_TRUE(back.has_value());
  Inbox at_b;
  (*back)->SetHandlers(at_b.Handlers());
  EXPECT_TRUE(at_b.opened->RecvFor(kWait));
}

// The messages a channel is opened with reach the other side first, in order, whether the link
// is up when it is opened or comes up later; the opener sends nothing itself and still hears it
// open.
TEST(Rtc, FirstMessagesGoAsTheChannelOpens) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  Side a, b;
  a.peer = stack->NewPeer(loopback(), a.Handlers()).value();
  b.peer = stack->NewPeer(loopback(), b.Handlers()).value();
  const std::vector<Message> first = {{false, "question"}, {true, std::string("\0\1\2", 3)}};
  // Opens a channel with the first messages; the other side gets them, and the answer comes back.
  auto check = [&](const std::string& label, const std::function<void()>& between) {
    SCOPED_TRACE(label);
    auto ch = a.peer->CreateChannel(label, first);
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    Inbox at_a;
    (*ch)->SetHandlers(at_a.Handlers());
    between();
    auto theirs = b.channels->RecvFor(kWait);
    ASSERT_TRUE(theirs);
    EXPECT_EQ((*theirs)->Label(), label);
    Inbox at_b;
    (*theirs)->SetHandlers(at_b.Handlers());
    EXPECT_EQ(at_b.Next(), std::make_pair(false, std::string("question")));
    EXPECT_EQ(at_b.Next(), std::make_pair(true, std::string("\0\1\2", 3)));
    ASSERT_FALSE((*theirs)->SendText("answer"));
    EXPECT_TRUE(at_a.opened->RecvFor(kWait));
    EXPECT_EQ(at_a.Next(), std::make_pair(false, std::string("answer")));
  };
  // Opened before the link is up: sent once it comes up.
  check("early", [&] {
    std::string sdp = offer(a);
    ASSERT_FALSE(sdp.empty());
    answer(a, b, sdp);
    ASSERT_TRUE(a.WaitFor(State::Connected));
  });
  // Opened on the link that is up.
  check("up", [] {});
}

// A sender that waits while more than a high-water mark is queued wakes when the queue falls to
// the channel's threshold, however the stack drains it.
TEST(Rtc, AQueueThatRoseTellsItsFall) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  Side a, b;
  a.peer = stack->NewPeer(loopback(), a.Handlers()).value();
  b.peer = stack->NewPeer(loopback(), b.Handlers()).value();
  ASSERT_NO_FATAL_FAILURE(connectAndTalk(a, b));
  auto ch = a.peer->CreateChannel("bulk");
  ASSERT_TRUE(ch.has_value());
  auto low = std::make_shared<base::Chan<bool>>(1);
  Inbox at_a;
  Channel::Handlers h = at_a.Handlers();
  // A full queue already holds a wake-up.
  h.OnBufferedAmountLow = [low] { (void)low->TrySend(true); };
  (*ch)->SetHandlers(std::move(h));
  (*ch)->SetBufferedAmountLowThreshold(64 * 1024);
  ASSERT_TRUE(at_a.opened->RecvFor(kWait));
  auto theirs = b.channels->RecvFor(kWait);
  ASSERT_TRUE(theirs);
  const std::string chunk(16 * 1024, 'x');
  constexpr uint64_t kHigh = 256 * 1024;
  constexpr int64_t kChunks = 512;  // 8 MiB
  const int64_t total = kChunks * int64_t(chunk.size());
  auto all = std::make_shared<base::Chan<bool>>(1);
  auto got = std::make_shared<std::atomic<int64_t>>(0);
  (*theirs)->SetHandlers({nullptr,
                          [all, got, total](bool, std::string data) {
                            // Sent once: the queue's one slot takes it.
                            if ((*got += int64_t(data.size())) == total) (void)all->TrySend(true);
                          },
                          nullptr, nullptr});
  int waited = 0;
  for (int64_t i = 0; i < kChunks; ++i) {
    while ((*ch)->BufferedAmount() > kHigh) {
      ASSERT_TRUE(low->RecvFor(kWait)) << "no word of the queue's fall after " << i << " chunks";
      ++waited;
    }
    ASSERT_FALSE((*ch)->SendBinary(chunk));
  }
  // Every byte arrives. The queue was seen above the mark on the way, or the sends never had to
  // wait (a fast machine): either way nothing stalled.
  EXPECT_TRUE(all->RecvFor(kWait)) << got->load() << " of " << total << " bytes";
  RecordProperty("waits", waited);
}

// Closing a peer while other threads read its route and the candidates it tried: the close
// must end, whatever request it finds under way. A peer whose close waits for a statistics report
// that its own thread would have to make freezes the whole stack; the test then ends the program
// rather than wait forever.
TEST(Rtc, ClosingWhileTheRouteIsReadEnds) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  for (int round = 0; round < 12; ++round) {
    Side a, b;
    a.peer = stack->NewPeer(loopback(), a.Handlers()).value();
    b.peer = stack->NewPeer(loopback(), b.Handlers()).value();
    ASSERT_TRUE(a.peer->CreateChannel("hello").has_value());
    std::string sdp = offer(a);
    ASSERT_FALSE(sdp.empty());
    answer(a, b, sdp);
    ASSERT_TRUE(a.WaitFor(State::Connected));
    // The route is known once the link is up, without a statistics request.
    auto pair = a.peer->Selected();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->Local.Type, "host");
    EXPECT_THAT(pair->Remote.Address, testing::AnyOf("127.0.0.1", "::1"));
    EXPECT_GT(pair->Remote.Port, 0);

    // The first request after the link came up finds no report kept from before: the close
    // comes while it is under way.
    std::atomic<bool> stop{false};
    auto reading = std::make_shared<base::Chan<bool>>(4);
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, reading] {
        (void)reading->TrySend(true);  // a full queue has its news
        while (!stop.load()) {
          // Only the reading matters here, not what it finds.
          (void)a.peer->Candidates();
          (void)a.peer->Selected();  // the same
        }
      });
    }
    ASSERT_TRUE(reading->RecvFor(kWait));
    auto closed = std::make_shared<base::Chan<bool>>(1);
    std::jthread closer([&, closed] {
      a.peer->Close();
      (void)closed->TrySend(true);  // the one waiter reads it; the queue has room
    });
    if (!closed->RecvFor(60s)) {
      std::fprintf(stderr, "closing a peer while its statistics were read froze (round %d)\n",
                   round);
      std::abort();  // the stack's threads are stuck: nothing could be joined
    }
    stop = true;
    readers.clear();
    EXPECT_TRUE(a.WaitFor(State::Closed));
    EXPECT_FALSE(a.peer->Selected());
    EXPECT_TRUE(a.peer->Candidates().Local.empty());
  }
}

TEST(Rtc, InterfaceFilterMatchingNothingFails) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  // Names are exact: a blank before "lo" (as "lo, eth0" gives its second item) matches nothing.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"no-such-interface"}, std::vector<std::string>{" lo"}}) {
    Settings s;
    s.Interfaces = names;
    Side a;
    EXPECT_FALSE(stack->NewPeer(s, a.Handlers()).has_value()) << names[0];
  }
  EXPECT_FALSE(Stack::InterfaceAddresses({"lo"}).empty());
  EXPECT_TRUE(Stack::InterfaceAddresses({" lo"}).empty());
}

TEST(Rtc, RelayOnlyThroughTurn) {
  if (!testturn::Server::Installed()) GTEST_SKIP() << "coturn isn't installed";
  testturn::Server turn;
  auto stack = newStack();
  ASSERT_TRUE(stack);
  auto settings = [&](const std::string& user) {
    // Time-limited credentials hold ":", and their base64 password "/", "+" and "=".
    auto cred = testturn::MakeCredential(turn.Secret(), user + "/+=");
    Settings s = loopback();
    s.RelayOnly = true;
    s.FailedAfter = 24s;
    s.Servers = {ICEServer{{"stun:127.0.0.1:" + std::to_string(turn.Port())}, "", ""},
                 ICEServer{{turn.URL()}, cred.Username, cred.Password}};
    return s;
  };
  Side a, b;
  a.peer = stack->NewPeer(settings("a"), a.Handlers()).value();
  b.peer = stack->NewPeer(settings("b"), b.Handlers()).value();
  connectAndTalk(a, b, 1s);

  auto pair = a.peer->Selected();
  ASSERT_TRUE(pair) << turn.Log();
  EXPECT_EQ(pair->Local.Type, "relay");
  auto counts = a.peer->Candidates();
  EXPECT_EQ(counts.Local.count("host"), 0u);
  EXPECT_GT(counts.Local["relay"], 0);
}

// A UDP socket on 127.0.0.1 that hears STUN binding requests and answers none.
class stunListener {
 public:
  stunListener() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~stunListener() { close(fd_); }
  std::string URL() const { return "stun:127.0.0.1:" + std::to_string(port_); }

  // Waits for a binding request (message type 0x0001) at most limit.
  bool Heard(base::Duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      unsigned char buf[1500];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got >= 20 && buf[0] == 0 && buf[1] == 1) return true;
    }
  }

 private:
  int fd_;
  int port_ = 0;
};

// The STUN servers are one ICE server entry: each of its addresses is asked, not the first alone.
TEST(Rtc, EveryStunServerOfTheEntryIsAsked) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  stunListener first, second;
  ASSERT_FALSE(first.URL().ends_with(":0") || second.URL().ends_with(":0"));
  Settings s = loopback();
  s.Servers = {ICEServer{{first.URL(), second.URL()}, "", ""}};
  Side a;
  a.peer = stack->NewPeer(s, a.Handlers()).value();
  ASSERT_TRUE(a.peer->CreateChannel("hello").has_value());
  ASSERT_FALSE(a.peer->CreateOffer());
  EXPECT_TRUE(first.Heard(kWait));
  EXPECT_TRUE(second.Heard(kWait));
}

TEST(Rtc, GatheringWithNoCandidateFails) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  // Relay only with a TURN server that isn't there: gathering ends with no candidate.
  Settings s = loopback();
  s.RelayOnly = true;
  s.Servers = {ICEServer{{"turn:127.0.0.1:9?transport=udp"}, "u", "p"}};
  Side a;
  a.peer = stack->NewPeer(s, a.Handlers()).value();
  ASSERT_TRUE(a.peer->CreateChannel("hello").has_value());
  ASSERT_FALSE(a.peer->CreateOffer());
  auto sdp = a.peer->Gathered(60s, 1s);
  EXPECT_FALSE(sdp.has_value());
}

// The far side of the frozen-peer test, run as a child process of the test: reads an offer on
// standard input up to a line "END", prints "ANSWER", the answer and "END", echoes every message
// on the channels it is given, and ends when its standard input closes.
TEST(RtcChild, Answers) {
  if (!std::getenv("ZORV_RTC_CHILD")) GTEST_SKIP() << "runs as the child of FrozenPeerFails";
  auto stack = newStack();
  ASSERT_TRUE(stack);
  std::vector<std::shared_ptr<Channel>> kept;
  std::mutex mu;
  Side b;
  Peer::Handlers h{
      nullptr, [&](std::shared_ptr<Channel> ch) {
        Channel* raw = ch.get();
        ch->SetHandlers({nullptr,
                         [raw](bool binary, std::string data) {
                           // An echo to a closed channel is lost with it; the test sees the
                           // silence.
                           (void)(binary ? raw->SendBinary(data) : raw->SendText(data));
                         },
                         nullptr, nullptr});
        std::lock_guard lock(mu);
        kept.push_back(std::move(ch));
      }};
  b.peer = stack->NewPeer(loopback(), h).value();
  std::string offer_sdp, line;
  while (std::getline(std::cin, line) && line != "END") {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    offer_sdp += line + "\r\n";
  }
  ASSERT_FALSE(b.peer->SetRemote(true, offer_sdp));
  ASSERT_FALSE(b.peer->CreateAnswer());
  auto ans = b.peer->Gathered(kWait, std::nullopt);
  ASSERT_TRUE(ans.has_value());
  std::cout << "ANSWER\n" << *ans << "END" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  b.peer->Close();
}

TEST(Rtc, FrozenPeerFailsWithinTheTimeLimit) {
  auto stack = newStack();
  ASSERT_TRUE(stack);
  base::Command cmd;
  cmd.program = std::filesystem::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=RtcChild.Answers"};
  cmd.add_env = {"ZORV_RTC_CHILD=1"};
  cmd.pipe_stdin = true;
  cmd.capture_stderr = false;
  cmd.die_with_parent = true;
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  int in = (*child)->TakeStdin();
  auto answers = std::make_shared<base::Chan<std::string>>(1);
  std::jthread reader([&, answers] {
    std::string got;
    bool in_answer = false;
    // The lines are what the test reads; the child's end is checked by Wait.
    (void)(*child)->ReadLines(
        base::Context(),
        [&](std::string_view l) {
          if (l == "ANSWER") {
            in_answer = true;
          } else if (in_answer && l == "END") {
            // One answer at a time; a full queue has its news.
            (void)answers->TrySend(got);
            in_answer = false;
          } else if (in_answer) {
            got += std::string(l) + "\r\n";
          }
        },
        nullptr);
  });

  Side a;
  a.peer = stack->NewPeer(linkTimes(loopback()), a.Handlers()).value();
  auto ch = a.peer->CreateChannel("chat").value();
  Inbox at_a;
  ch->SetHandlers(at_a.Handlers());
  std::string text = offer(a) + "END\n";
  ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
  auto ans = answers->Recv(ctx);
  cancel();
  ASSERT_TRUE(ans) << "the child gave no answer";
  ASSERT_FALSE(a.peer->SetRemote(false, *ans));
  ASSERT_TRUE(a.WaitFor(State::Connected));
  ASSERT_TRUE(at_a.opened->RecvFor(kWait));
  ASSERT_FALSE(ch->SendText("ping"));
  ASSERT_EQ(at_a.Next(), std::make_pair(false, std::string("ping")));

  // The whole group: the child started to die with its parent runs under a process that leads it.
  (*child)->KillGroup(SIGSTOP);
  auto frozen = std::chrono::steady_clock::now();
  // Failed after 12 s without traffic (the freeze came right after the last answer), a little
  // more on a loaded machine; disconnected comes first (after about 5 s when the machine is
  // quiet, but its checks' answers then come late too, so its time isn't held to).
  std::optional<base::Duration> disconnected, failed;
  auto [watch, stop] = base::WithTimeout(base::Context(), 60s);
  while (auto st = a.states->Recv(watch)) {
    auto at = std::chrono::steady_clock::now() - frozen;
    if (*st == State::Disconnected && !disconnected) disconnected = at;
    if (*st == State::Failed || *st == State::Closed) {
      if (*st == State::Failed) failed = at;
      break;
    }
  }
  stop();
  ASSERT_TRUE(failed) << "the link didn't fail";
  auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cerr << "frozen peer: disconnected after " << (disconnected ? ms(*disconnected) : -1)
            << " ms, failed after " << ms(*failed) << " ms\n";
  EXPECT_TRUE(disconnected) << "no disconnected state before failed";
  EXPECT_LE(ms(*failed), 12000 + 2000);

  (*child)->KillGroup(SIGKILL);
  close(in);
  reader.join();
  // The child is only reaped here; its lines were the test.
  (void)(*child)->Wait();
}

}  // namespace
}  // namespace zorv::rtc
