/*
 * Decorates a real WebRTC stack so that a test can watch binary sends and hide the other side's
 * host candidates. The stack wraps each peer it makes, and a peer wraps each channel it creates,
 * so the hooks reach down to the sends. One Wrapping, held const behind a shared pointer, serves
 * the stack and all its peers and channels. Results and errors of the real objects come back
 * unchanged in meaning.
 */
#include "rtcwrap/rtcwrap.hpp"

#include <sstream>
#include <utility>

namespace zorv::rtcwrap {

namespace {

class channel : public rtc::Channel {
 public:
  channel(std::shared_ptr<rtc::Channel> inner, std::shared_ptr<const Wrapping> w)
      : inner_(std::move(inner)), w_(std::move(w)) {}

  const std::string& Label() const override { return inner_->Label(); }
  void SetHandlers(Handlers handlers) override { inner_->SetHandlers(std::move(handlers)); }
  base::Error SendText(std::string_view text) override { return inner_->SendText(text); }
  base::Error SendBinary(std::string_view bytes) override {
    // Read before the bytes are handed on, so the amount doesn't include this message. An empty
    // hook is skipped, since calling an empty std::function throws.
    if (w_->Sending) w_->Sending(inner_->BufferedAmount());
    return inner_->SendBinary(bytes);
  }
  base::Error SendAll(const std::vector<rtc::Message>& messages) override {
    // The hook runs for the whole batch before any of it is sent, so no reported amount includes
    // earlier messages of the same batch. A batch of text, binary, binary gives two calls.
    if (w_->Sending) {
      for (const rtc::Message& m : messages) {
        if (m.Binary) w_->Sending(inner_->BufferedAmount());
      }
    }
    return inner_->SendAll(messages);
  }
  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  void SetBufferedAmountLowThreshold(uint64_t bytes) override {
    inner_->SetBufferedAmountLowThreshold(bytes);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<rtc::Channel> inner_;
  std::shared_ptr<const Wrapping> w_;
};

class peer : public rtc::Peer {
 public:
  peer(std::shared_ptr<rtc::Peer> inner, std::shared_ptr<const Wrapping> w)
      : inner_(std::move(inner)), w_(std::move(w)) {}

  base::Result<std::shared_ptr<rtc::Channel>> CreateChannel(
      const std::string& label, std::vector<rtc::Message> first) override {
    auto ch = inner_->CreateChannel(label, std::move(first));
    if (!ch) return base::Fail(ch.error());
    return std::make_shared<channel>(std::move(*ch), w_);
  }
  base::Error CreateOffer() override { return inner_->CreateOffer(); }
  base::Error CreateAnswer() override { return inner_->CreateAnswer(); }
  base::Result<std::string> Gathered(base::Duration limit,
                                     std::optional<base::Duration> relay_early) override {
    return inner_->Gathered(limit, relay_early);
  }
  base::Error SetRemote(bool offer, const std::string& sdp) override {
    // The hook is asked anew on each call, for offers and answers alike, so a test can change its
    // mind between descriptions. With no hook the text goes through untouched, line ends included.
    return inner_->SetRemote(
        offer, w_->DropRemoteHost && w_->DropRemoteHost() ? WithoutHostCandidates(sdp) : sdp);
  }
  std::optional<rtc::Pair> Selected() override { return inner_->Selected(); }
  rtc::Candidates Candidates() override { return inner_->Candidates(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<rtc::Peer> inner_;
  std::shared_ptr<const Wrapping> w_;
};

class stack : public rtc::Stack {
 public:
  stack(std::unique_ptr<rtc::Stack> inner, Wrapping w)
      : inner_(std::move(inner)), w_(std::make_shared<const Wrapping>(std::move(w))) {}

  base::Result<std::shared_ptr<rtc::Peer>> NewPeer(const rtc::Settings& settings,
                                                   rtc::Peer::Handlers handlers) override {
    // Channels the other side opens reach the handler wrapped like those made here.
    if (handlers.OnChannel) {
      // The lambda holds its own reference to the Wrapping, so it doesn't depend on this stack
      // living on. An empty handler stays empty, so the real stack still sees that none was given.
      handlers.OnChannel = [on = std::move(handlers.OnChannel),
                            w = w_](std::shared_ptr<rtc::Channel> ch) {
        on(std::make_shared<channel>(std::move(ch), w));
      };
    }
    auto p = inner_->NewPeer(settings, std::move(handlers));
    if (!p) return base::Fail(p.error());
    return std::make_shared<peer>(std::move(*p), w_);
  }

 private:
  std::unique_ptr<rtc::Stack> inner_;
  std::shared_ptr<const Wrapping> w_;
};

// The type word of a candidate attribute ("candidate:… typ host …").
std::string candidateType(std::string_view cand) {
  size_t at = cand.find(" typ ");
  if (at == std::string_view::npos) return "";
  // Skips the five characters of " typ ". From "… typ host generation 0" this leaves "host
  // generation 0", cut at the next space to "host"; with no further space, the rest is the type.
  cand.remove_prefix(at + 5);
  return std::string(cand.substr(0, cand.find(' ')));
}

}  // namespace

base::Result<std::unique_ptr<rtc::Stack>> New(Wrapping w) {
  auto inner = rtc::Stack::New();
  if (!inner) return base::Fail(inner.error());
  return std::make_unique<stack>(std::move(*inner), std::move(w));
}

std::string WithoutHostCandidates(const std::string& sdp) {
  std::string out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // getline leaves the '\r' of a CRLF ending. Kept, it would make a last word "host\r", which
    // doesn't match "host", and would be doubled when CRLF is added back below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=candidate:") && candidateType(line) == "host") continue;
    out += line + "\r\n";
  }
  return out;
}

}  // namespace zorv::rtcwrap
