#include "relay/streamer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/crypto.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "fakecloud/fakecloud.hpp"
#include "phonesim/phonesim.hpp"
#include "phonesim/viewer.hpp"
#include "relay/logged_test.hpp"
#include "testutil/testutil.hpp"
#include "turn/turn.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;

constexpr char kStreamerEmail[] = "owner@example.test";
constexpr int64_t kSize = 5'000'000;

// Byte i of the made-up files.
char byteAt(int64_t i) { return char((i * 131 + i / 7) & 0xff); }

std::string madeBytes(int64_t from, int64_t n) {
  std::string out(size_t(n), '\0');
  for (int64_t i = 0; i < n; i++) out[size_t(i)] = byteAt(from + i);
  return out;
}

// The offer without its DTLS fingerprint, which no WebRTC stack accepts.
std::string withoutFingerprint(const std::string& sdp) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string_view line(sdp.data() + at, end - at);
    if (!line.starts_with("a=fingerprint:")) out += line;
    at = end;
  }
  return out;
}

const base::Error errBroke = base::New("the disk broke");
const base::Error errNoSuch = base::New("no such download");

// Files made of byteAt: "file" (kSize bytes), "broken" (reads at 32,768 and on fail), "stuck"
// (reads wait for the stream to end). Counts how often files are opened and closed.
class madeSource : public Source {
 public:
  std::atomic<int> opened{0}, closed{0};
  std::atomic<int> reading{0};  // reads of "stuck" in progress
  testutil::Changes changes;    // told after each change of the counts

  base::Result<Opened> Open(const base::Context& ctx, const std::string& id) override {
    if (id != "file" && id != "broken" && id != "stuck") return base::Fail(errNoSuch);
    opened++;
    return Opened{std::make_unique<madeFile>(ctx, id, *this), kSize, "video/mp4"};
  }

 private:
  class madeFile : public File {
   public:
    madeFile(base::Context ctx, std::string id, madeSource& src)
        : ctx_(std::move(ctx)), id_(std::move(id)), src_(src) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      if (id_ == "stuck") {
        src_.reading++;
        src_.changes.Tell();
        ctx_.Wait();
        src_.reading--;
        src_.changes.Tell();
        return base::Fail(ctx_.Err());
      }
      if (id_ == "broken" && pos_ >= 32768) return base::Fail(errBroke);
      size_t n = size_t(std::clamp<int64_t>(kSize - pos_, 0, int64_t(buf.size())));
      for (size_t i = 0; i < n; i++) buf[i] = byteAt(pos_ + int64_t(i));
      pos_ += int64_t(n);
      return n;
    }
    base::Result<int64_t> Seek(int64_t offset, int whence) override {
      if (whence != 0 || offset < 0) return base::Fail(base::New("bad seek"));
      return pos_ = offset;
    }
    void Close() override {
      src_.closed++;
      src_.changes.Tell();
    }

   private:
    base::Context ctx_;
    std::string id_;
    madeSource& src_;
    int64_t pos_ = 0;
  };
};

// The computer's node and Streamer on the fake cloud, with a phone of the account whose streams
// run on loopback; STUN from coturn.
struct Streaming : ::testing::Test {
  std::unique_ptr<testturn::Server> turn;
  fakecloud::Cloud cloud;
  testutil::TempDir dir;
  Logged logged;
  Identity own = NewIdentity().value();
  phonesim::Phone phone{cloud, kStreamerEmail, "phone"};
  std::shared_ptr<madeSource> source = std::make_shared<madeSource>();
  std::unique_ptr<Node> node;
  std::unique_ptr<Streamer> streamer;
  std::unique_ptr<rtc::Stack> stack;
  base::Tasks tasks{1};

  void SetUp() override {
    if (!testturn::Server::Installed()) GTEST_SKIP() << "coturn isn't installed";
    turn = std::make_unique<testturn::Server>();
    cloud.AddDevice(kStreamerEmail, {own.ID(), "computer", "node", own.BoxKey()});
    NodeOptions options;
    options.Link.Sleep = [](const base::Context& ctx, base::Duration) {
      return base::Sleep(ctx, 20ms);
    };
    node =
        Node::NewNode(cloud.RelayURL(), own, dir / "relay/devices.json", logged.logger(), options)
            .value();
    ASSERT_FALSE(node->SetPeers(phonesim::AccountPeers(cloud, kStreamerEmail)));
    streamer = Streamer::NewStreamer(*node, source, Options());
    auto made = rtc::Stack::New();
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    stack = std::move(*made);
    ASSERT_TRUE(tasks.Go([this] { node->Run(tasks.Context()); }));
    ASSERT_TRUE(phone.Start());
  }

  // The streamer's set-up: the loopback's interface and the test's STUN server.
  StreamerOptions Options() {
    return {.ICE = {"stun:127.0.0.1:" + std::to_string(turn->Port())}, .Interfaces = {"lo"}};
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(logged.mu);
      for (const auto& r : logged.records) std::cerr << base::FormatRecord(r) << "\n";
    }
    // The node's handling task has ended before the streamer goes.
    tasks.Cancel();
    EXPECT_TRUE(tasks.Wait(base::Context()));
    streamer.reset();
  }

  // Sends the body as a "watch" and returns the "watch-answer".
  detail::watchAnswer watch(const std::string& body) {
    detail::watchAnswer a;
    EXPECT_FALSE(phone.Send(base::Context(), own.ID(), "watch", body));
    auto got = phone.Next(base::Context(), "watch-answer");
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    if (got) {
      EXPECT_FALSE(base::json::Unmarshal(*got, &a)) << *got;
    }
    return a;
  }

  // A viewer connected to a stream of the download.
  std::unique_ptr<phonesim::Viewer> open(const std::string& id, size_t channels = 1) {
    auto v = phonesim::Viewer::New(*stack, channels);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    if (!v) return nullptr;
    detail::watchAnswer a = watch(phonesim::WatchBody(id, (*v)->Offer()));
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.error, "");
    if (a.answer.empty()) return nullptr;
    base::Error err = (*v)->Accept(a.answer);
    EXPECT_FALSE(err) << err.Message();
    return err ? nullptr : std::move(*v);
  }

  // Waits for the source's counts to reach cond (asked again at each change).
  bool waitFor(const std::function<bool()>& cond) { return source->changes.Until(cond); }
};

TEST_F(Streaming, RangesComeInChunksWithTheirOffsetsAndAnEndRecord) {
  auto v = open("file");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Info(0), R"({"size":5000000,"type":"video/mp4"})");

  struct Case {
    int64_t from, n;
    size_t chunks;
    int64_t end;
  } cases[] = {
      {0, kSize, 256, 4'194'304},     // one request sends 4 MiB at most
      {kSize - 100, 1000, 1, kSize},  // the end of the file is no error
      {kSize + 1000, 10, 0, kSize + 1000},
      {12345, 20000, 2, 32345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "+" << c.n);
    auto r = v->Read(0, c.from, c.n);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->heads.size(), c.chunks);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->error, "");
    int64_t at = c.from;
    for (size_t i = 0; i < r->heads.size(); i++) {
      EXPECT_EQ(r->heads[i], at);
      EXPECT_LE(r->sizes[i], 16384u);
      at += int64_t(r->sizes[i]);
    }
    EXPECT_EQ(at, c.end);
    EXPECT_TRUE(r->bytes == madeBytes(c.from, c.end - c.from)) << "the bytes differ";
  }

  // Requests with nothing to read get no reply: the next reply is the next good request's.
  ASSERT_FALSE(v->Send(0, R"({"from":0,"n":0})"));
  ASSERT_FALSE(v->Send(0, R"({"from":-1,"n":10})"));
  ASSERT_FALSE(v->Send(0, R"(not json)"));
  auto r = v->Read(0, 7, 3);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->end, 10);
  EXPECT_EQ(r->bytes, madeBytes(7, 3));
}

TEST_F(Streaming, AReadFailureEndsTheRequestWithItsText) {
  auto v = open("broken");
  ASSERT_TRUE(v);
  auto r = v->Read(0, 0, 100000);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->end, 32768);
  EXPECT_EQ(r->error, "the disk broke");
  EXPECT_TRUE(r->bytes == madeBytes(0, 32768));
}

TEST_F(Streaming, TwoChannelsReadDifferentRangesAtOnce) {
  auto v = open("file", 2);
  ASSERT_TRUE(v);
  // Both channels' requests are in flight before either is collected: their reads interleave
  // on the one file.
  for (int round = 0; round < 4; round++) {
    int64_t a = round * 1'000'000, b = kSize - (round + 1) * 1'100'000;
    ASSERT_FALSE(v->Send(0, base::json::Marshal(detail::readRequest{a, 1'000'000})));
    ASSERT_FALSE(v->Send(1, base::json::Marshal(detail::readRequest{b, 1'000'000})));
    auto ra = v->Collect(0);
    auto rb = v->Collect(1);
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    EXPECT_EQ(ra->end, a + 1'000'000);
    EXPECT_EQ(rb->end, b + 1'000'000);
    EXPECT_TRUE(ra->bytes == madeBytes(a, 1'000'000)) << "channel 0, round " << round;
    EXPECT_TRUE(rb->bytes == madeBytes(b, 1'000'000)) << "channel 1, round " << round;
  }
}

TEST_F(Streaming, ASecondWatchEndsTheFirstStreamAndWatchStopTheSecond) {
  auto first = open("stuck");
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->Send(0, R"({"from":0,"n":100})"));  // its read waits
  ASSERT_TRUE(waitFor([&] { return source->reading == 1; }));
  auto second = open("file");
  ASSERT_TRUE(second);
  EXPECT_TRUE(waitFor([&] { return source->reading == 0 && source->closed == 1; }));
  auto r = second->Read(0, 0, 10);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->bytes, madeBytes(0, 10));

  ASSERT_FALSE(phone.Send(base::Context(), own.ID(), "watch-stop"));
  EXPECT_TRUE(waitFor([&] { return source->closed == 2; }));
}

// Each phone has a share of the streamer: one that opens channel after channel, each with a read
// that waits, is served on a few of them, and another phone's stream still reads.
TEST_F(Streaming, APhoneWithManyChannelsLeavesOtherPhonesTheirStreams) {
  phonesim::Phone other{cloud, kStreamerEmail, "other phone"};
  ASSERT_TRUE(other.Start());
  ASSERT_FALSE(node->SetPeers(phonesim::AccountPeers(cloud, kStreamerEmail)));
  constexpr size_t kChannels = 70;  // more than the streamer has reading tasks
  auto greedy = phonesim::Viewer::New(*stack, kChannels);
  ASSERT_TRUE(greedy.has_value()) << greedy.error().Message();
  detail::watchAnswer a = watch(phonesim::WatchBody("stuck", (*greedy)->Offer()));
  ASSERT_FALSE(a.answer.empty()) << a.error;
  ASSERT_FALSE((*greedy)->Open(a.answer));
  size_t served = 0;
  for (size_t i = 0; i < kChannels; i++) {
    auto s = (*greedy)->Served(i);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    if (!*s) continue;
    served++;
    ASSERT_FALSE((*greedy)->Send(i, R"({"from":0,"n":100})"));
  }
  EXPECT_LE(served, 8u) << "one phone's share";
  ASSERT_TRUE(waitFor([&] { return source->reading == 1; }));  // its reads wait

  auto v = phonesim::Viewer::New(*stack);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_FALSE(
      other.Send(base::Context(), own.ID(), "watch", phonesim::WatchBody("file", (*v)->Offer())));
  auto got = other.Next(base::Context(), "watch-answer");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  detail::watchAnswer b;
  ASSERT_FALSE(base::json::Unmarshal(*got, &b)) << *got;
  ASSERT_FALSE(b.answer.empty()) << b.error;
  ASSERT_FALSE((*v)->Accept(b.answer));
  auto r = (*v)->Read(0, 0, 10);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->bytes, madeBytes(0, 10));
}

TEST_F(Streaming, BadWatchesAreAnsweredWithWhatWentWrong) {
  auto v = phonesim::Viewer::New(*stack);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  struct Case {
    std::string body;
    std::string id, error;
  } cases[] = {
      {R"({"id":"file"})", "file", "not a watch request"},
      {R"({"offer":"v=0"})", "", "not a watch request"},
      {"[1,2]", "", "not a watch request"},
      {phonesim::WatchBody("gone", (*v)->Offer()), "gone", "no such download"},
      {phonesim::WatchBody("file", withoutFingerprint((*v)->Offer())), "file",
       "not a usable offer"},
  };
  for (const Case& c : cases) {
    detail::watchAnswer a = watch(c.body);
    EXPECT_EQ(a.id, c.id) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
    EXPECT_EQ(a.answer, "") << c.body;
  }
  // The usable-offer case opened the file, and closed it with the failed stream.
  EXPECT_EQ(source->opened, source->closed);
}

TEST_F(Streaming, APhoneThatNeverConnectsLosesItsStream) {
  StreamerOptions o = Options();
  o.Times.UpWithin = 1s;
  streamer.reset();
  streamer = Streamer::NewStreamer(*node, source, std::move(o));
  auto v = phonesim::Viewer::New(*stack);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  detail::watchAnswer a = watch(phonesim::WatchBody("file", (*v)->Offer()));
  EXPECT_FALSE(a.answer.empty()) << a.error;
  // The answer is never set: the stream closes with its file.
  EXPECT_TRUE(waitFor([&] { return source->closed == 1; }));
}

// Headless Chromium plays the phone: it offers once gathering is complete and reads the whole
// file in ranges; what it read hashes as the file does.
TEST_F(Streaming, ChromiumAsThePhoneReadsTheWholeFile) {
  const std::string chromium = "/usr/lib/chromium/chromium";
  const std::string npm = ZORV_SOURCE_DIR "/extension";
  if (!std::filesystem::exists(chromium) ||
      !std::filesystem::exists(npm + "/node_modules/playwright-core")) {
    GTEST_SKIP() << "Chromium or playwright-core isn't installed";
  }
  base::Command cmd{
      .program = ZORV_NODE,
      .args = {ZORV_SOURCE_DIR "/internal/relay/testdata/watch_phone.mjs", chromium, npm},
      .pipe_stdin = true,
      .die_with_parent = true};
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  base::ScopedFd in((*child)->TakeStdin());
  auto lines = std::make_shared<base::Chan<std::string>>(16);
  base::Tasks reader(1);
  auto [life, end] = base::WithTimeout(base::Context(), 180s);
  ASSERT_TRUE(reader.Go([&, run = life] {
    // The lines are what the test reads; the child's end is checked by Wait.
    (void)(*child)->ReadLines(
        run, [&](std::string_view l) { (void)lines->TrySend(std::string(l)); },
        [](std::string_view l) { std::cerr << "chromium: " << l << "\n"; });
    lines->Close();
  }));
  auto next = [&] { return lines->RecvFor(120s).value_or("{\"error\":\"no answer\"}"); };

  detail::watchRequest offer;
  std::string first = next();
  ASSERT_FALSE(base::json::Unmarshal(first, &offer)) << first;
  ASSERT_FALSE(offer.offer.empty()) << first;
  detail::watchAnswer a = watch(phonesim::WatchBody("file", offer.offer));
  ASSERT_FALSE(a.answer.empty()) << a.error;
  std::string line = base::json::Marshal(detail::watchAnswer{"", a.answer, ""}) + "\n";
  ASSERT_FALSE(base::WriteAll(in.get(), line, "stdin"));

  struct result {
    int64_t size = 0;
    std::string sha256, error;
    static constexpr auto JsonFields() {
      namespace json = base::json;
      return std::make_tuple(json::F("size", &result::size), json::F("sha256", &result::sha256),
                             json::F("error", &result::error));
    }
  } got;
  std::string last = next();
  ASSERT_FALSE(base::json::Unmarshal(last, &got)) << last;
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.size, kSize);
  auto sum = base::Hasher::New("sha256").value();
  sum.Update(madeBytes(0, kSize));
  EXPECT_EQ(got.sha256, base::HexEncode(sum.Finish()));
  in.Close();
  end();
  EXPECT_TRUE(reader.Wait(base::Context()));
  (*child)->Wait();
}

}  // namespace
}  // namespace zorv::relay
