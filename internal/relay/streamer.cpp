#include "relay/streamer.hpp"

#include <algorithm>
#include <cstring>

#include "base/blocking.hpp"
#include "relay/direct.hpp"

namespace zorv::relay {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

const base::Error errNotWatch = base::New("not a watch request");
const base::Error errBadOffer = base::New("not a usable offer");
const base::Error errNoWay = base::New("couldn't find a way to connect");
// The end of the file: a request that reaches it ends without an error.
const base::Error errEOF = base::New("EOF");

constexpr size_t kQueuedReads = 8;  // read requests waiting per channel
// Channels of one phone served at once: each holds a reading task while its reads wait, so that a
// phone opening channel after channel would otherwise take every task from the other phones.
constexpr int kChannelsPerPhone = 4;
constexpr uint64_t kStreamHighWater = 1 << 20;    // the sender waits above this many queued bytes
constexpr uint64_t kStreamLowWater = 256 * 1024;  // and goes on below this many

}  // namespace

namespace detail {

// One phone's stream: its peer connection and the opened file.
struct session : std::enable_shared_from_this<session> {
  Streamer* s = nullptr;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<rtc::Peer> pc;
  streamInfo info;
  std::string answer;

  std::mutex file_mu;  // the stream's file lock: one seek and read at a time, and the close
  std::unique_ptr<relay::File> file;

  base::Mutex mu;  // guards up, done and channels
  bool up = false;
  bool done = false;
  int channels = 0;  // channels served

  bool isUp() {
    std::lock_guard lock(mu);
    return up;
  }

  // Closes the stream once: ends its context (and with it every read), closes the connection and
  // the file.
  void close() {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
    }
    cancel();
    if (pc) pc->Close();
    std::lock_guard lock(file_mu);
    if (file) {
      file->Close();
      file.reset();
    }
  }

  void onState(rtc::State st) {
    switch (st) {
      case rtc::State::Connected:
      case rtc::State::Completed: {
        std::lock_guard lock(mu);
        up = true;
        break;
      }
      case rtc::State::Disconnected:
      case rtc::State::Failed:
      case rtc::State::Closed:
        close();
        break;
      default:
        break;
    }
  }

  // Reads up to buf.size() bytes at offset under the file lock; 0 at the end of the file.
  base::Result<size_t> readAt(int64_t offset, std::span<char> buf) {
    std::lock_guard lock(file_mu);
    if (!file) return base::Fail(ctx.Done() ? ctx.Err() : base::kCanceled);
    auto at = file->Seek(offset, 0);
    if (!at) return base::Fail(at.error());
    return file->Read(buf);
  }

  void serve(std::shared_ptr<rtc::Channel> ch);
  void reads(const std::shared_ptr<rtc::Channel>& ch,
             const std::shared_ptr<base::Chan<readRequest>>& queue,
             const std::shared_ptr<base::Chan<bool>>& drained);
  [[nodiscard]] std::pair<int64_t, base::Error> send(rtc::Channel& ch, base::Chan<bool>& drained,
                                                     const readRequest& r);
};

void session::serve(std::shared_ptr<rtc::Channel> ch) {
  bool refused = false;
  {
    std::lock_guard lock(mu);
    refused = done || channels >= kChannelsPerPhone;
    if (!refused) channels++;
  }
  if (refused) {
    ch->SetHandlers({});
    ch->Close();
    return;
  }
  auto queue = std::make_shared<base::Chan<readRequest>>(kQueuedReads);
  auto drained = std::make_shared<base::Chan<bool>>(1);
  std::weak_ptr<session> weak = weak_from_this();
  base::Context life = ctx;
  // The handlers hold the channel: the stack lets them go once it has closed.
  ch->SetHandlers(
      {[weak, ch, queue, drained] {
         auto self = weak.lock();
         if (!self) return;
         if (ch->SendText(json::Marshal(self->info))) return;
         if (!self->s->tasks_.Go([self, ch, queue, drained] { self->reads(ch, queue, drained); })) {
           self->close();
         }
       },
       [life, queue](bool binary, std::string data) {
         if (binary) return;
         readRequest r;
         if (json::Unmarshal(data, &r) || r.from < 0 || r.n <= 0) return;
         // Waits while the queue is full, which holds the channel's further messages.
         (void)queue->Send(life, r);  // false only once the stream has ended
       },
       [weak] {
         if (auto self = weak.lock()) self->close();
       },
       // A full queue already holds a wake-up.
       [drained] { (void)drained->TrySend(true); }});
  ch->SetBufferedAmountLowThreshold(kStreamLowWater);
}

void session::reads(const std::shared_ptr<rtc::Channel>& ch,
                    const std::shared_ptr<base::Chan<readRequest>>& queue,
                    const std::shared_ptr<base::Chan<bool>>& drained) {
  while (auto r = queue->Recv(ctx)) {
    auto [end, err] = send(*ch, *drained, *r);
    readEnd record{end, ""};
    if (err && !base::Is(err, errEOF)) record.error = err.Message();
    if (ch->SendText(json::Marshal(record))) return;
  }
}

std::pair<int64_t, base::Error> session::send(rtc::Channel& ch, base::Chan<bool>& drained,
                                              const readRequest& r) {
  int64_t offset = r.from;
  int64_t left = std::min(r.n, Streamer::kPerRequest);
  std::string chunk(8 + Streamer::kChunk, '\0');
  while (left > 0) {
    if (ctx.Done()) return {offset, ctx.Err()};
    size_t want = std::min<int64_t>(left, Streamer::kChunk);
    auto got = readAt(offset, std::span<char>(chunk.data() + 8, want));
    if (!got) return {offset, got.error()};
    if (*got == 0) return {offset, errEOF};
    for (int i = 0; i < 8; i++) chunk[i] = char(uint64_t(offset) >> (56 - 8 * i));
    while (ch.BufferedAmount() > kStreamHighWater) {
      if (!drained.Recv(ctx)) return {offset, ctx.Err()};
    }
    if (base::Error err = ch.SendBinary(std::string_view(chunk.data(), 8 + *got))) {
      return {offset, err};
    }
    offset += int64_t(*got);
    left -= int64_t(*got);
  }
  return {offset, {}};
}

}  // namespace detail

// Streamer

std::unique_ptr<Streamer> Streamer::NewStreamer(Node& node, std::shared_ptr<relay::Source> source,
                                                StreamerOptions options) {
  std::unique_ptr<Streamer> s(new Streamer(node, std::move(source), std::move(options)));
  Streamer* self = s.get();
  node.On("watch", [self](const Peer& from, const Message& m) { self->onWatch(from, m); });
  node.On("watch-stop", [self](const Peer& from, const Message&) { self->onStop(from); });
  return s;
}

Streamer::Streamer(Node& node, std::shared_ptr<relay::Source> source, StreamerOptions options)
    : node_(node),
      source_(std::move(source)),
      ice_(std::move(options.ICE)),
      times_(options.Times),
      interfaces_(std::move(options.Interfaces)) {}

Streamer::~Streamer() {
  node_.On("watch", nullptr);
  node_.On("watch-stop", nullptr);
  Close();
  tasks_.Cancel();
  tasks_.Close();
  (void)tasks_.Wait(base::Context());  // every task ends with its stream's context
}

void Streamer::Close() {
  std::map<std::string, std::shared_ptr<detail::session>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(streams_);
  }
  for (auto& [phone, stream] : taken) stream->close();
}

void Streamer::onWatch(const Peer& from, const Message& m) {
  detail::watchRequest req;
  base::Error bad = json::Unmarshal(m.Body, &req);
  detail::watchAnswer answer{req.id, "", ""};
  if (bad || req.id.empty() || req.offer.empty()) {
    answer.error = errNotWatch.Message();
  } else if (auto sdp = start(from.ID, req.id, req.offer)) {
    answer.answer = std::move(*sdp);
  } else {
    answer.error = sdp.error().Message();
  }
  auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), times_.AnswerSend);
  base::Error err = node_.Send(ctx, from.ID, "watch-answer", answer);
  cancel();
  if (err) log().Warn("couldn't answer a watch request", {{"err", err}});
}

void Streamer::onStop(const Peer& from) {
  std::shared_ptr<detail::session> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(from.ID);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  stream->close();
}

base::Result<std::string> Streamer::start(const std::string& phone, const std::string& id,
                                          const std::string& offer) {
  auto stream = std::make_shared<detail::session>();
  stream->s = this;
  std::tie(stream->ctx, stream->cancel) = base::WithCancel(tasks_.Context());
  auto opened = source_->Open(stream->ctx, id);
  if (!opened) {
    stream->close();
    return base::Fail(opened.error());
  }
  stream->file = std::move(opened->File);
  stream->info = {opened->Size, opened->Type};

  auto rtc_stack = stack_.Get();
  if (!rtc_stack) {
    stream->close();
    return base::Fail(rtc_stack.error());
  }
  rtc::Settings settings;
  settings.Servers.push_back(rtc::ICEServer{ice_.empty() ? detail::kBuiltInSTUN : ice_, "", ""});
  settings.Interfaces = interfaces_;
  std::weak_ptr<detail::session> weak = stream;
  auto pc = (*rtc_stack)
                ->NewPeer(settings, {[weak](rtc::State st) {
                                       if (auto self = weak.lock()) self->onState(st);
                                     },
                                     [weak](std::shared_ptr<rtc::Channel> ch) {
                                       if (auto self = weak.lock()) {
                                         self->serve(std::move(ch));
                                       } else {
                                         ch->Close();
                                       }
                                     }});
  if (!pc) {
    stream->close();
    return base::Fail(pc.error());
  }
  stream->pc = std::move(*pc);
  if (stream->pc->SetRemote(true, offer)) {
    stream->close();
    return base::Fail(errBadOffer);
  }
  if (base::Error err = stream->pc->CreateAnswer()) {
    stream->close();
    return base::Fail(err);
  }
  auto sdp = stream->pc->Gathered(times_.Gathering, std::nullopt);
  if (!sdp) {
    stream->close();
    return base::Fail(errNoWay);
  }
  stream->answer = *sdp;

  // A stream whose phone hasn't connected within the limit is closed.
  base::Duration within = times_.UpWithin;
  if (!tasks_.Go([stream, within] {
        if (!stream->ctx.WaitFor(within) && !stream->isUp()) stream->close();
      })) {
    stream->close();
    return base::Fail(base::kCanceled);
  }

  std::shared_ptr<detail::session> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(streams_[phone], stream);
  }
  if (replaced) replaced->close();
  return stream->answer;
}

}  // namespace zorv::relay
