// What the benchmarks of data channels share (direct links, streams to a phone): the stack's
// chunk size and watermarks, a SHA-256 of what arrives, a transfer measured with the process's
// peak memory, and two bare peers of the WebRTC layer on loopback with one channel open.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "rtc/rtc.hpp"
#include "support.hpp"

namespace zorv::bench {

// Messages carry 16,384 bytes; the sender waits above 1 MiB queued and goes on at 256 KiB.
constexpr size_t kChunk = 16384;
constexpr uint64_t kHighWater = 1 << 20, kLowWater = 256 * 1024;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Finish() { return Hex(ctx_); }

 private:
  EVP_MD_CTX* ctx_;
};

// The process's resident and peak sizes in bytes (VmRSS, VmHWM); writing 5 to clear_refs starts
// the peak again from the resident size.
inline int64_t StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Transfer {
  double seconds = 0;
  double peak_mib = 0;  // above the resident size before
  bool ok = false;
};

// Measures one transfer: `run` moves the bytes and returns the hash of what arrived.
template <class Run>
Transfer Measure(const std::string& want, const Run& run) {
  ResetPeak();
  const int64_t before = StatusField("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const std::string got = run();
  Transfer t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.peak_mib = double(StatusField("VmHWM") - before) / (1 << 20);
  t.ok = got == want;
  return t;
}

// Two peers of the WebRTC layer on loopback with one channel open between them: `out` on a, with
// `drained` fired when its queue falls to kLowWater, and `in` on b.
struct RawPair {
  std::unique_ptr<rtc::Stack> stack = rtc::Stack::New().value();
  std::shared_ptr<rtc::Peer> a, b;
  std::shared_ptr<rtc::Channel> out, in;
  std::shared_ptr<base::Chan<bool>> drained = std::make_shared<base::Chan<bool>>(1);

  // Connects the peers; what arrives on `in` goes to on_message.
  bool Connect(std::function<void(bool binary, std::string data)> on_message) {
    using namespace std::chrono_literals;
    auto arrived = std::make_shared<base::Chan<std::shared_ptr<rtc::Channel>>>(1);
    auto opened = std::make_shared<base::Chan<bool>>(1);
    rtc::Settings s;
    s.Interfaces = {"lo"};
    auto pa = stack->NewPeer(s, {});
    auto pb = stack->NewPeer(s, {nullptr, [arrived](std::shared_ptr<rtc::Channel> ch) {
                                   // A full queue already holds its news.
                                   (void)arrived->TrySend(std::move(ch));
                                 }});
    if (!pa || !pb) return false;
    a = *pa;
    b = *pb;
    auto ch = a->CreateChannel("raw");
    if (!ch) return false;
    out = *ch;
    // A full queue already holds its news.
    out->SetHandlers({[opened] { (void)opened->TrySend(true); }, nullptr, nullptr,
                      [d = drained] { (void)d->TrySend(true); }});
    out->SetBufferedAmountLowThreshold(kLowWater);
    if (a->CreateOffer()) return false;
    auto offer = a->Gathered(30s, std::nullopt);
    if (!offer || b->SetRemote(true, *offer) || b->CreateAnswer()) return false;
    auto answer = b->Gathered(30s, std::nullopt);
    if (!answer || a->SetRemote(false, *answer)) return false;
    if (!opened->RecvFor(30s)) return false;
    auto got = arrived->RecvFor(30s);
    if (!got) return false;
    in = *got;
    in->SetHandlers({nullptr, std::move(on_message), nullptr, nullptr});
    return true;
  }

  // Sends one message of out's, waiting while more than kHighWater bytes are queued.
  bool Send(std::string_view bytes) {
    using namespace std::chrono_literals;
    while (out->BufferedAmount() > kHighWater) {
      if (!drained->RecvFor(30s)) return false;
    }
    return !out->SendBinary(bytes);
  }

  ~RawPair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

}  // namespace zorv::bench
