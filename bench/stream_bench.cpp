// Streaming a file to a phone on loopback: the computer's node and Streamer on the fake cloud, a
// phone of the account that sends "watch" through the relay and reads a 256 MiB file on disk over
// the data channel it opens, against the WebRTC layer's bare data channel between two peers of its
// own carrying the same file in the same chunks (an 8-byte offset head and 16,384 bytes) with the
// same watermarks (send while at most 1 MiB is queued, resume at 256 KiB) and an end record.
// Rows: sequential 4 MiB ranges (one asked when the last one ended), the same with the next one
// asked ahead, 64 KiB ranges at random offsets with 8 in flight, and the bare channel; in rotating
// order, median of 5. The phone's side checks every
// chunk's head against its range and hashes the bytes, checked against the file's. The peak is the
// process's (both ends) highest resident size above its size with the stream open and idle.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "link_support.hpp"
#include "phonesim/phonesim.hpp"
#include "phonesim/viewer.hpp"
#include "relay/streamer.hpp"
#include "rtc/rtc.hpp"
#include "turn/turn.hpp"

namespace zorv::relay {
namespace {

using namespace std::chrono_literals;
using bench::kChunk;
using bench::Sha256;

constexpr char kEmail[] = "owner@example.test";
constexpr int64_t kSize = int64_t(256) << 20;
constexpr int64_t kRange = int64_t(4) << 20;
constexpr int64_t kSmall = int64_t(64) << 10;
constexpr int kSmallRanges = 1024;  // 64 MiB of small ranges per round
constexpr int kInFlight = 8;

// A file of kSize random bytes.
bool makeFile(const std::string& path) {
  std::mt19937_64 rng(58);
  std::ofstream out(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0; at < kSize; at += int64_t(buf.size())) {
    for (size_t i = 0; i < buf.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    out.write(buf.data(), std::streamsize(buf.size()));
  }
  return bool(out);
}

// A file on disk opened for streaming.
class diskFile : public File {
 public:
  diskFile(base::ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = size_t(std::clamp<int64_t>(kSize - pos_, 0, int64_t(buf.size())));
    if (n == 0) return size_t(0);
    if (base::Error err = base::ReadAllAt(fd_.get(), pos_, buf.data(), n, path_)) {
      return base::Fail(err);
    }
    pos_ += int64_t(n);
    return n;
  }
  base::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (whence != 0 || offset < 0) return base::Fail(base::New("bad seek"));
    return pos_ = offset;
  }
  void Close() override { fd_.reset(); }

 private:
  base::ScopedFd fd_;
  const std::string path_;
  int64_t pos_ = 0;
};

class diskSource : public Source {
 public:
  explicit diskSource(std::string path) : path_(std::move(path)) {}
  base::Result<Opened> Open(const base::Context&, const std::string&) override {
    auto fd = base::OpenFile(path_, O_RDONLY);
    if (!fd) return base::Fail(fd.error());
    return Opened{std::make_unique<diskFile>(std::move(*fd), path_), kSize, "video/mp4"};
  }

 private:
  const std::string path_;
};

std::string readRequest(int64_t from, int64_t n) {
  return base::json::Marshal(detail::readRequest{from, n});
}

// The reading side of a channel: the first text is the stream record; then each chunk's head
// must continue its range (or start the next range asked), its bytes are hashed, and each end
// record must name the offset reached.
class receiver {
 public:
  // Starts a transfer: a new hash, nothing asked.
  void Begin() {
    std::lock_guard lock(mu_);
    hash_ = std::make_unique<Sha256>();
    starts_.clear();
    at_ = -1;
    ends_ = 0;
    bad_ = false;
  }
  // A range from `from` is asked next.
  void Asked(int64_t from) {
    std::lock_guard lock(mu_);
    starts_.push_back(from);
  }
  void OnMessage(bool binary, std::string data) {
    std::lock_guard lock(mu_);
    if (!binary) {
      if (!info_) {
        info_ = true;
      } else {
        detail::readEnd e;
        const int64_t reached = at_ >= 0 ? at_ : starts_.empty() ? -1 : starts_.front();
        if (base::json::Unmarshal(data, &e) || !e.error.empty() || e.end != reached ||
            starts_.empty()) {
          bad_ = true;
        }
        if (!starts_.empty()) starts_.pop_front();
        at_ = -1;
        ends_++;
      }
      cv_.notify_all();
      return;
    }
    if (data.size() <= 8 || !hash_) {
      bad_ = true;
      return;
    }
    uint64_t head = 0;
    for (int i = 0; i < 8; i++) head = head << 8 | uint8_t(data[size_t(i)]);
    if (at_ < 0) at_ = starts_.empty() ? -1 : starts_.front();
    if (int64_t(head) != at_) bad_ = true;
    hash_->Update(data.data() + 8, data.size() - 8);
    at_ += int64_t(data.size() - 8);
  }
  // Waits until the stream record came.
  bool WaitInfo() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return info_; });
  }
  // Waits until more than `seen` end records came (60 seconds at most); how many came.
  int WaitEnds(int seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return ends_ > seen; });
    return ends_;
  }
  // The hash of every byte received, "" when anything was out of place.
  std::string Finish() {
    std::lock_guard lock(mu_);
    return bad_ ? "" : hash_->Finish();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool info_ = false;
  std::unique_ptr<Sha256> hash_;
  std::deque<int64_t> starts_;
  int64_t at_ = -1;
  int ends_ = 0;
  bool bad_ = false;
};

// The computer's node and Streamer on the fake cloud, and a phone of the account with one stream
// channel open on loopback; STUN from coturn.
struct Streaming {
  testturn::Server turn;
  fakecloud::Cloud cloud;
  Identity own = NewIdentity().value();
  phonesim::Phone phone{cloud, kEmail, "phone"};
  std::unique_ptr<Node> node;
  std::unique_ptr<Streamer> streamer;
  std::unique_ptr<rtc::Stack> stack;
  std::shared_ptr<rtc::Peer> pc;
  std::shared_ptr<rtc::Channel> ch;
  receiver rx;
  base::Tasks tasks{1};

  bool Open(const std::string& dir, const std::string& file) {
    const base::Logger quiet = base::Logger::ToFunction([](const base::Record&) {});
    cloud.AddDevice(kEmail, {own.ID(), "computer", "node", own.BoxKey()});
    auto made = Node::NewNode(cloud.RelayURL(), own, dir + "/devices.json", quiet);
    if (!made) return false;
    node = std::move(*made);
    if (node->SetPeers(phonesim::AccountPeers(cloud, kEmail))) return false;
    streamer = Streamer::NewStreamer(
        *node, std::make_shared<diskSource>(file),
        {.ICE = {"stun:127.0.0.1:" + std::to_string(turn.Port())}, .Interfaces = {"lo"}});
    if (!tasks.Go([this] { node->Run(tasks.Context()); }) || !phone.Start()) return false;
    auto s = rtc::Stack::New();
    if (!s) return false;
    stack = std::move(*s);
    rtc::Settings settings;
    settings.Interfaces = {"lo"};
    auto p = stack->NewPeer(settings, {});
    if (!p) return false;
    pc = *p;
    auto c = pc->CreateChannel("file");
    if (!c) return false;
    ch = *c;
    auto opened = std::make_shared<base::Chan<bool>>(1);
    ch->SetHandlers(
        // A full queue already holds its news.
        {[opened] { (void)opened->TrySend(true); },
         [this](bool binary, std::string data) { rx.OnMessage(binary, std::move(data)); }, nullptr,
         nullptr});
    if (pc->CreateOffer()) return false;
    auto offer = pc->Gathered(30s, std::nullopt);
    if (!offer) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    base::Error sent = phone.Send(ctx, own.ID(), "watch", phonesim::WatchBody("file", *offer));
    auto got = sent ? base::Result<std::string>(base::Fail(sent)) : phone.Next(ctx, "watch-answer");
    cancel();
    detail::watchAnswer a;
    if (!got || base::json::Unmarshal(*got, &a) || a.answer.empty()) return false;
    if (pc->SetRemote(false, a.answer)) return false;
    return opened->RecvFor(30s).has_value() && rx.WaitInfo();
  }

  ~Streaming() {
    if (pc) pc->Close();
    tasks.Cancel();
    (void)tasks.Wait(base::Context());  // the node's run task ends on the cancellation
    streamer.reset();
  }

  // Reads the ranges, at most `in_flight` asked at once: the hash of what came, "" on a fault.
  std::string Read(const std::vector<std::pair<int64_t, int64_t>>& ranges, int in_flight) {
    rx.Begin();
    int sent = 0, ended = 0;
    const int n = int(ranges.size());
    while (ended < n) {
      while (sent < n && sent - ended < in_flight) {
        rx.Asked(ranges[size_t(sent)].first);
        if (ch->SendText(readRequest(ranges[size_t(sent)].first, ranges[size_t(sent)].second)))
          return "";
        sent++;
      }
      const int now = rx.WaitEnds(ended);
      if (now == ended) return "";  // nothing came for a minute
      ended = now;
    }
    return rx.Finish();
  }
};

// Two peers of the WebRTC layer on loopback with one channel open between them; the sending side
// sends the file as the Streamer would answer one request for all of it.
struct RawLink {
  bench::RawPair pair;
  receiver rx;

  bool Connect() {
    if (!pair.Connect(
            [this](bool binary, std::string data) { rx.OnMessage(binary, std::move(data)); })) {
      return false;
    }
    return !pair.out->SendText(R"({"size":0,"type":""})") && rx.WaitInfo();
  }

  // Sends the whole file: the hash of what arrived, "" on a fault.
  std::string Send(const std::string& path) {
    auto fd = base::OpenFile(path, O_RDONLY);
    if (!fd) return "";
    rx.Begin();
    rx.Asked(0);
    std::string chunk(8 + kChunk, '\0');
    for (int64_t at = 0; at < kSize; at += int64_t(kChunk)) {
      const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), kSize - at));
      if (base::ReadAllAt(fd->get(), at, chunk.data() + 8, n, path)) return "";
      for (int i = 0; i < 8; i++) chunk[size_t(i)] = char(uint64_t(at) >> (56 - 8 * i));
      if (!pair.Send({chunk.data(), 8 + n})) return "";
    }
    if (pair.out->SendText(R"({"end":)" + std::to_string(kSize) + "}")) return "";
    if (rx.WaitEnds(0) != 1) return "";
    return rx.Finish();
  }
};

void BM_Stream256MiB(benchmark::State& state) {
  if (!testturn::Server::Installed()) {
    state.SkipWithError("coturn isn't installed");
    return;
  }
  bench::TempDir dir("zorv-stream");
  const std::string file = dir / "file.bin";
  if (!makeFile(file)) {
    state.SkipWithError("couldn't write the file");
    return;
  }
  const std::string whole = bench::HashFile(file);
  std::vector<std::pair<int64_t, int64_t>> sequential, small;
  for (int64_t at = 0; at < kSize; at += kRange) sequential.push_back({at, kRange});
  std::mt19937_64 rng(58);
  std::uniform_int_distribution<int64_t> offset(0, kSize - kSmall);
  Sha256 small_hash;
  {
    std::ifstream in(file, std::ios::binary);
    std::string buf(size_t(kSmall), '\0');
    for (int i = 0; i < kSmallRanges; i++) {
      small.push_back({offset(rng), kSmall});
      in.seekg(small.back().first);
      in.read(buf.data(), std::streamsize(kSmall));
      small_hash.Update(buf.data(), buf.size());
    }
  }
  const std::string small_want = small_hash.Finish();

  // Each WebRTC stack built (the rows carry its name).
  struct Side {
    std::string name;
    std::unique_ptr<Streaming> s = std::make_unique<Streaming>();
    std::unique_ptr<RawLink> raw = std::make_unique<RawLink>();
    std::vector<double> seq_rates, ahead_rates, small_rates, raw_rates, seq_peaks, small_peaks,
        raw_peaks;
  };
  std::vector<Side> sides;
  for (const char* stack : {"libwebrtc"}) {
    Side side{stack};
    if (!side.s->Open(dir.path(), file) || !side.raw->Connect()) {
      state.SkipWithError((std::string("no stream on ") + stack).c_str());
      return;
    }
    sides.push_back(std::move(side));
  }
  std::string loads;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const int turns = 4 * int(sides.size());
      for (int turn = 0; turn < turns; ++turn) {
        const int which = (round + turn) % turns;
        Side& side = sides[size_t(which / 4)];
        Streaming& s = *side.s;
        switch (which % 4) {
          case 0: {
            bench::Transfer t = bench::Measure(whole, [&] { return s.Read(sequential, 1); });
            if (!t.ok) state.SkipWithError("the sequential ranges' bytes differ");
            side.seq_rates.push_back(double(kSize) / 1e6 / t.seconds);
            side.seq_peaks.push_back(t.peak_mib);
            break;
          }
          case 1: {
            // The next range asked while the last one comes, as a player reading ahead does:
            // what the round trip between two ranges costs the row above.
            bench::Transfer t = bench::Measure(whole, [&] { return s.Read(sequential, 2); });
            if (!t.ok) state.SkipWithError("the read-ahead ranges' bytes differ");
            side.ahead_rates.push_back(double(kSize) / 1e6 / t.seconds);
            break;
          }
          case 2: {
            bench::Transfer t =
                bench::Measure(small_want, [&] { return s.Read(small, kInFlight); });
            if (!t.ok) state.SkipWithError("the small ranges' bytes differ");
            side.small_rates.push_back(double(kSmallRanges * kSmall) / 1e6 / t.seconds);
            side.small_peaks.push_back(t.peak_mib);
            break;
          }
          default: {
            bench::Transfer t = bench::Measure(whole, [&] { return side.raw->Send(file); });
            if (!t.ok) state.SkipWithError("the bare channel's bytes differ");
            side.raw_rates.push_back(double(kSize) / 1e6 / t.seconds);
            side.raw_peaks.push_back(t.peak_mib);
          }
        }
      }
      loads += (loads.empty() ? "" : " ") + bench::Load();
    }
  }
  for (const Side& side : sides) {
    const std::string n = side.name + "_";
    const double raw_rate = bench::Median(side.raw_rates);
    state.counters[n + "seq_MBps"] = bench::Median(side.seq_rates);
    state.counters[n + "ahead_MBps"] = bench::Median(side.ahead_rates);
    state.counters[n + "ahead_per_raw"] = bench::Median(side.ahead_rates) / raw_rate;
    state.counters[n + "small_MBps"] = bench::Median(side.small_rates);
    state.counters[n + "raw_MBps"] = raw_rate;
    state.counters[n + "seq_per_raw"] = bench::Median(side.seq_rates) / raw_rate;
    state.counters[n + "small_per_raw"] = bench::Median(side.small_rates) / raw_rate;
    state.counters[n + "seq_peak_MiB"] = bench::Median(side.seq_peaks);
    state.counters[n + "small_peak_MiB"] = bench::Median(side.small_peaks);
    state.counters[n + "raw_peak_MiB"] = bench::Median(side.raw_peaks);
  }
  state.SetLabel("load " + loads);
}
BENCHMARK(BM_Stream256MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::relay
