/*
 * Plays the viewing end of a WebRTC connection whose data channels carry byte ranges of files. New
 * makes the channels and the offer; the other side's answer then goes to Accept, which also takes
 * each channel's stream record, or to Open, which leaves the records for Served. The channel
 * handlers only put events into queues, and the calling thread takes them out with time limits.
 * After the stream record, a read is a text request answered by binary chunks and a closing text
 * record.
 */
#include "phonesim/viewer.hpp"

#include "base/json.hpp"

namespace zorv::phonesim {

namespace {

using namespace std::chrono_literals;

// Limits one wait, not a whole call: Accept may wait this long twice for each channel, and Collect
// starts afresh with each message.
constexpr base::Duration kWait = 30s;

struct watchBody {
  std::string id;
  std::string offer;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("id", &watchBody::id),
                           base::json::F("offer", &watchBody::offer));
  }
};

struct endRecord {
  int64_t end = -1;
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("end", &endRecord::end),
                           base::json::F("error", &endRecord::error));
  }
};

struct readRecord {
  int64_t from = 0;
  int64_t n = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("from", &readRecord::from),
                           base::json::F("n", &readRecord::n));
  }
};

}  // namespace

std::string WatchBody(const std::string& id, const std::string& offer) {
  return base::json::Marshal(watchBody{id, offer});
}

base::Result<std::unique_ptr<Viewer>> Viewer::New(rtc::Stack& stack, size_t channels) {
  std::unique_ptr<Viewer> v(new Viewer());
  rtc::Settings settings;
  // Keeps the connection on the machine's loopback interface.
  settings.Interfaces = {"lo"};
  auto pc = stack.NewPeer(settings, {});
  if (!pc) return base::Fail(pc.error());
  v->pc_ = std::move(*pc);
  // The channels must exist before CreateOffer, since an offer made without them would have no
  // data section to negotiate.
  for (size_t i = 0; i < channels; i++) {
    auto ch = v->pc_->CreateChannel("file-" + std::to_string(i));
    if (!ch) return base::Fail(ch.error());
    // The handlers hold shared pointers of their own to these queues, so c can be moved into
    // channels_ and a late event still finds its queue.
    channel c{*ch, std::make_shared<base::Chan<std::pair<bool, std::string>>>(1 << 16),
              std::make_shared<base::Chan<bool>>(1), std::make_shared<base::Chan<bool>>(1), ""};
    // The queues hold every event the viewer waits for; a full one has its news.
    c.ch->SetHandlers({[o = c.opened] { (void)o->TrySend(true); },
                       [in = c.inbox](bool binary, std::string data) {
                         (void)in->TrySend({binary, std::move(data)});  // room for any test
                       },
                       [cl = c.closed] { (void)cl->TrySend(true); }, nullptr});
    v->channels_.push_back(std::move(c));
  }
  if (base::Error err = v->pc_->CreateOffer()) return base::Fail(err);
  auto sdp = v->pc_->Gathered(kWait, std::nullopt);
  if (!sdp) return base::Fail(sdp.error());
  v->offer_ = std::move(*sdp);
  return v;
}

Viewer::~Viewer() {
  // pc_ is null when New failed to make the peer.
  if (pc_) pc_->Close();
}

base::Error Viewer::Accept(const std::string& answer) {
  if (base::Error err = pc_->SetRemote(false, answer)) return err;
  for (channel& c : channels_) {
    // Channels are checked in order but may open in any order, since their events wait in the
    // queues. The first message must be text; a binary one means data came before the stream
    // record.
    if (!c.opened->RecvFor(kWait)) return base::New("a channel didn't open");
    auto info = c.inbox->RecvFor(kWait);
    if (!info || info->first) return base::New("no stream record came");
    c.info = std::move(info->second);
  }
  return {};
}

base::Error Viewer::Open(const std::string& answer) {
  if (base::Error err = pc_->SetRemote(false, answer)) return err;
  for (channel& c : channels_) {
    if (!c.opened->RecvFor(kWait)) return base::New("a channel didn't open");
  }
  return {};
}

base::Result<bool> Viewer::Served(size_t ch) {
  channel& c = channels_[ch];
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  while (!ctx.Done()) {
    // The inbox is looked at before the close, so a channel whose record and close are both
    // waiting counts as served.
    if (auto info = c.inbox->TryRecv()) {
      if (info->first) return base::Fail(base::New("a chunk before the stream record"));
      c.info = std::move(info->second);
      return true;
    }
    if (c.closed->TryRecv()) return false;
    (void)base::Sleep(ctx, std::chrono::milliseconds(10));  // either may come first
  }
  return base::Fail(base::New("neither a stream record nor a close came"));
}

base::Error Viewer::Send(size_t ch, std::string_view text) {
  return channels_[ch].ch->SendText(text);
}

base::Result<Range> Viewer::Read(size_t ch, int64_t from, int64_t n) {
  // Collect stops at the first end record, so reads on one channel should be made one after
  // another.
  if (base::Error err = Send(ch, base::json::Marshal(readRecord{from, n}))) return base::Fail(err);
  return Collect(ch);
}

base::Result<Range> Viewer::Collect(size_t ch) {
  Range r;
  for (;;) {
    auto m = channels_[ch].inbox->RecvFor(kWait);
    if (!m) return base::Fail(base::New("no end record came"));
    if (!m->first) {
      endRecord e;
      if (base::Error err = base::json::Unmarshal(m->second, &e)) return base::Fail(err);
      r.end = e.end;
      r.error = e.error;
      return r;
    }
    // A chunk is an 8-byte big-endian head followed by its data. A head ending in 01 00 after
    // zeros gives 256, and a message of exactly 8 bytes is a chunk of size 0. Sizes leave the head
    // out, and bytes joins the data in order of arrival, whatever the heads say.
    if (m->second.size() < 8) return base::Fail(base::New("a chunk without its head"));
    uint64_t head = 0;
    for (int i = 0; i < 8; i++) head = head << 8 | uint8_t(m->second[i]);
    r.heads.push_back(int64_t(head));
    r.sizes.push_back(m->second.size() - 8);
    r.bytes.append(m->second, 8);
  }
}

}  // namespace zorv::phonesim
