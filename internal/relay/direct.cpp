#include "relay/direct.hpp"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <set>

#include "base/blocking.hpp"
#include "base/json.hpp"

namespace zorv::relay {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kNever = int64_t(1) << 62;
constexpr size_t kChunk = 16384;
constexpr uint64_t kHighWater = 1 << 20;
constexpr uint64_t kLowWater = 256 * 1024;

struct directOffer {
  std::string id;
  std::string offer;
  int64_t at = 0;
  bool relay = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &directOffer::id), json::F("offer", &directOffer::offer),
                           json::F("at", &directOffer::at),
                           json::F("relay", &directOffer::relay, json::kOmitEmpty));
  }
};

struct directAnswer {
  std::string id;
  std::string answer;
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &directAnswer::id),
                           json::F("answer", &directAnswer::answer, json::kOmitEmpty),
                           json::F("error", &directAnswer::error, json::kOmitEmpty));
  }
};

// How many body bytes the asker's reader has taken: a text message that the asking side sends on
// an ask's channel after its request ({"read":0} at once, announcing that more follow) and again
// each time its reader has taken another kLowWater bytes. The answering side then keeps at most
// kHighWater bytes of body beyond that count on their way, so that a slow reader holds back the
// body instead of piling it up in the asker's memory. A side that knows nothing of these records
// takes them as later text messages, which start nothing, and keeps only to its channel's queue.
struct directRead {
  int64_t read = -1;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("read", &directRead::read)); }
};

struct directEnd {
  bool end = false;
  std::string error;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("end", &directEnd::end, json::kOmitEmpty),
                           json::F("error", &directEnd::error, json::kOmitEmpty));
  }
};

std::string base36(uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// Waits on a channel at most d, or until ctx ends.
template <class T>
std::optional<T> recvWithin(base::Chan<T>& ch, const base::Context& ctx, base::Duration d) {
  auto [bounded, cancel] = base::WithTimeout(ctx, d);
  auto v = ch.Recv(bounded);
  cancel();
  return v;
}

// The body bytes between the stack's message handler and the asker's reader. A write waits
// until the reader has taken all of it.
class bodyPipe {
 public:
  explicit bodyPipe(base::Duration stall) : stall_(stall) {}

  // False when the reading side is closed.
  bool Write(std::string data) {
    std::unique_lock lock(mu_);
    last_ = base::MonoClock::now();
    if (read_closed_ || write_closed_) return !read_closed_;
    buf_ = std::move(data);
    off_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [&] { return off_ >= buf_.size() || read_closed_ || write_closed_; });
    return !read_closed_;
  }

  // Ends the data (err empty) or breaks it off with err; later calls change nothing.
  void CloseWrite(base::Error err) {
    std::lock_guard lock(mu_);
    if (write_closed_) return;
    write_closed_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  // A message came: the stall limit starts again.
  void Touch() {
    std::lock_guard lock(mu_);
    last_ = base::MonoClock::now();
  }

  base::Result<size_t> Read(std::span<char> out) {
    std::unique_lock lock(mu_);
    // The stall clock runs from the later of the last message and this read: a reader that took
    // its time over the last chunk has held the sender back meanwhile.
    last_ = base::MonoClock::now();
    for (;;) {
      if (read_closed_) return base::Fail(base::New("read from a closed body"));
      if (off_ < buf_.size()) {
        size_t n = std::min(out.size(), buf_.size() - off_);
        std::copy_n(buf_.data() + off_, n, out.data());
        off_ += n;
        if (off_ >= buf_.size()) cv_.notify_all();
        return n;
      }
      if (write_closed_) {
        if (err_) return base::Fail(err_);
        return size_t(0);
      }
      // Nothing for a long time: the answering side stopped without an end record.
      if (cv_.wait_until(lock, last_ + stall_) == std::cv_status::timeout &&
          base::MonoClock::now() >= last_ + stall_ && off_ >= buf_.size() && !write_closed_) {
        write_closed_ = true;
        err_ = ErrUnreachable;
      }
    }
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  const base::Duration stall_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string buf_;
  size_t off_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  base::Error err_;
  base::MonoClock::time_point last_ = base::MonoClock::now();
};

// What the asker of a served ask has told of its reading: the body bytes its reader has taken
// (-1 while it has told nothing), and a one-slot signal of each new count.
struct askerReads {
  std::atomic<int64_t> read{-1};
  base::Chan<bool> more{1};

  // A later text message on the channel: a read record moves the count on.
  void Heard(const std::string& text) {
    directRead r;
    if (json::Unmarshal(text, &r) || r.read < 0) return;
    int64_t seen = read.load();
    while (r.read > seen && !read.compare_exchange_weak(seen, r.read)) {
    }
    (void)more.TrySend(true);  // a signal already waiting wakes the sender as well
  }
};

}  // namespace

namespace detail {

// One WebRTC link to another computer.
struct directConn : std::enable_shared_from_this<directConn> {
  Direct* d = nullptr;
  Peer peer;
  std::string name;
  std::shared_ptr<rtc::Peer> pc;
  bool outgoing = false;
  std::optional<relay::Grant> grant;
  std::optional<relay::Grant> answerGrant;
  std::atomic<int64_t> asked{0};
  std::atomic<int64_t> active{0};
  std::atomic<int64_t> carried{0};
  std::atomic<int64_t> due{kNever};
  std::shared_ptr<base::Chan<bool>> nudge;
  std::atomic<bool> accounting{false};

  base::Mutex mu;  // guards everything below
  base::CondVar cv;
  bool ready = false;
  base::Error err;
  bool done = false;
  std::optional<base::Timer> idle;
  std::optional<base::Timer> check;  // the answering side's limit for coming up
  std::vector<std::weak_ptr<bodyPipe>> pipes;

  bool up() {
    std::lock_guard lock(mu);
    return ready && !err && !done;
  }
  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }
  bool hasFailed() {
    std::lock_guard lock(mu);
    return ready && err;
  }

  // Waits until the link is ready (true), the limit passes or ctx ends (false).
  bool waitReady(const base::Context& ctx, base::Duration limit) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ready || ctx.Done(); }) && ready;
  }
  base::Error failure() {
    std::lock_guard lock(mu);
    return err;
  }

  // Fires ready, with err unless it has fired before.
  void fire(base::Error e) {
    std::lock_guard lock(mu);
    if (ready) return;
    ready = true;
    err = std::move(e);
    cv.notify_all();
  }

  void fail(base::Error e) {
    fire(std::move(e));
    close();
  }

  void close() {
    std::vector<std::shared_ptr<bodyPipe>> open;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // A timer that already fired has nothing left to stop.
      if (idle) (void)idle->Stop();
      if (check) (void)check->Stop();
      if (!ready) {
        ready = true;
        err = ErrUnreachable;
        cv.notify_all();
      }
      for (auto& w : pipes) {
        if (auto p = w.lock()) open.push_back(std::move(p));
      }
    }
    for (auto& p : open) p->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
    // A full queue already holds a wake-up.
    if (nudge) (void)nudge->TrySend(true);
    pc->Close();
    if (answerGrant && d->Relay) d->Relay->Settle(answerGrant->ID, 0);
    d->removeLink(this);
  }

  void restartIdle() {
    std::lock_guard lock(mu);
    if (done) return;
    if (!idle) {
      std::weak_ptr<directConn> w = weak_from_this();
      Direct* dd = d;
      idle = base::Timer::After(d->Times.Idle, [w, dd] {
        // Refused only while the links close, when the link goes with them.
        (void)dd->tasks_.Go([w] {
          auto c = w.lock();
          if (!c) return;
          if (c->active.load() > 0) {
            c->restartIdle();
          } else {
            c->close();
          }
        });
      });
      return;
    }
    idle->Reset(d->Times.Idle);
  }

  void count(int64_t n) {
    int64_t now = carried.fetch_add(n) + n;
    // A full queue already holds a wake-up.
    if (now >= due.load() && nudge) (void)nudge->TrySend(true);
  }

  std::shared_ptr<bodyPipe> newPipe() {
    auto p = std::make_shared<bodyPipe>(d->Times.BodyStall);
    std::lock_guard lock(mu);
    std::erase_if(pipes, [](const std::weak_ptr<bodyPipe>& w) { return w.expired(); });
    pipes.push_back(p);
    if (done) p->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
    return p;
  }

  void onState(rtc::State s) {
    switch (s) {
      case rtc::State::Connected:
        fire({});
        restartIdle();
        d->log().Info("connected to a computer",
                      {{"computer", name}, {"path", pathText(pc->Selected())}});
        if (grant && !accounting.exchange(true)) {
          // Refused only while the links close, when accounting is moot.
          (void)d->tasks_.Go([self = shared_from_this()] { self->account(); });
        }
        break;
      case rtc::State::Failed:
        if (grant || answerGrant) {
          d->log().Info("the relay's routes didn't connect",
                        {{"computer", name}, {"routes", candidatesTried(pc->Candidates())}});
        }
        fail(ErrUnreachable);
        break;
      case rtc::State::Closed:
        fail(ErrUnreachable);
        break;
      default:
        break;
    }
  }

  void onChannel(std::shared_ptr<rtc::Channel> ch) {
    const std::string& label = ch->Label();
    if (label.size() >= 5 && label.starts_with("ask-")) {
      serve(std::move(ch));
    } else {
      ch->SetHandlers({});
    }
  }

  base::Result<Answer> ask(const base::Context& ctx, const std::string& request);
  void serve(std::shared_ptr<rtc::Channel> ch);
  void answer(const base::Context& ctx, std::shared_ptr<rtc::Channel> ch, std::string request,
              std::shared_ptr<base::Chan<bool>> drained, std::shared_ptr<askerReads> reads);
  void account();
};

namespace {

// The body reader an ask returns. It tells the answering side how much it has read (tell sends
// a read record on the ask's channel).
class directBody : public Body {
 public:
  directBody(std::shared_ptr<bodyPipe> pipe, std::shared_ptr<rtc::Channel> ch,
             std::function<void()> release, std::function<void(const std::string&)> tell)
      : pipe_(std::move(pipe)),
        ch_(std::move(ch)),
        release_(std::move(release)),
        tell_(std::move(tell)) {}
  ~directBody() override { Close(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = pipe_->Read(buf);
    if (n && *n > 0) {
      read_ += int64_t(*n);
      if (read_ - told_ >= int64_t(kLowWater)) {
        told_ = read_;
        tell_(json::Marshal(directRead{read_}));
      }
    }
    return n;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    pipe_->CloseRead();
    ch_->Close();
    release_();
  }

 private:
  std::shared_ptr<bodyPipe> pipe_;
  std::shared_ptr<rtc::Channel> ch_;
  std::function<void()> release_;
  std::function<void(const std::string&)> tell_;
  int64_t read_ = 0;  // body bytes read, and those the answering side was told of
  int64_t told_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<Answer> directConn::ask(const base::Context& ctx, const std::string& request) {
  active.fetch_add(1);
  restartIdle();
  int64_t n = asked.fetch_add(1) + 1;
  auto opened = pc->CreateChannel("ask-" + std::to_string(n));
  if (!opened) {
    active.fetch_sub(1);
    restartIdle();
    return base::Fail(base::Errorf("%w: %w", ErrUnreachable, opened.error()));
  }
  std::shared_ptr<rtc::Channel> ch = *opened;
  auto pipe = newPipe();
  auto replies = std::make_shared<base::Chan<std::string>>(1);
  auto replied = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<directConn> self = weak_from_this();
  auto release = [self, released] {
    if (released->exchange(true)) return;
    if (auto c = self.lock()) {
      c->active.fetch_sub(1);
      c->restartIdle();
    }
  };
  // Sends a read record; a failure shows in the body (the channel closes). Read records aren't
  // counted as carried: the relay's count takes a tenth more for what the link adds.
  auto tell = [ch](const std::string& text) { (void)ch->SendText(text); };
  // The handlers hold the channel: the stack lets them go once it has closed.
  ch->SetHandlers({[self, ch, pipe, request, tell] {
                     auto c = self.lock();
                     if (!c) return;
                     if (base::Error sent = ch->SendText(request)) {
                       pipe->CloseWrite(base::Errorf("%w: %w", ErrUnreachable, sent));
                       return;
                     }
                     c->count(int64_t(request.size()));
                     tell(json::Marshal(directRead{0}));
                   },
                   [self, ch, pipe, replies, replied](bool binary, std::string data) {
                     pipe->Touch();
                     if (auto c = self.lock()) c->count(int64_t(data.size()));
                     if (!replied->exchange(true)) {
                       // Only the first reply is awaited; the queue holds it.
                       (void)replies->TrySend(std::move(data));
                       return;
                     }
                     if (!binary) {
                       pipe->CloseWrite(endOf(data));
                       return;
                     }
                     if (!pipe->Write(std::move(data))) ch->Close();
                   },
                   [pipe, release] {
                     pipe->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
                     release();
                   },
                   nullptr});
  auto reply = recvWithin(*replies, ctx, d->Times.ReplyWait);
  if (!reply) {
    ch->Close();
    release();
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(ErrUnreachable);
  }
  return Answer{std::move(*reply), std::make_unique<directBody>(pipe, ch, release, tell)};
}

void directConn::serve(std::shared_ptr<rtc::Channel> ch) {
  active.fetch_add(1);
  restartIdle();
  auto [sctx, cancel] = base::WithCancel(d->tasks_.Context());
  auto drained = std::make_shared<base::Chan<bool>>(1);
  auto reads = std::make_shared<askerReads>();
  auto started = std::make_shared<bool>(false);  // touched by the channel's handlers only
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<directConn> self = weak_from_this();
  base::Context served = sctx;
  // The handlers hold the channel: the stack lets them go once it has closed.
  ch->SetHandlers({nullptr,
                   [self, ch, served, drained, reads, started](bool binary, std::string data) {
                     auto c = self.lock();
                     if (!c) return;
                     c->count(int64_t(data.size()));
                     if (binary) return;
                     if (*started) {
                       reads->Heard(data);
                       return;
                     }
                     *started = true;
                     // Refused only while the links close, when the reply is moot.
                     (void)c->d->tasks_.Go([c, ch, served, drained, reads, data = std::move(data)] {
                       c->answer(served, ch, data, drained, reads);
                     });
                   },
                   [self, cancel, ended] {
                     if (ended->exchange(true)) return;
                     cancel();
                     if (auto c = self.lock()) {
                       c->active.fetch_sub(1);
                       c->restartIdle();
                     }
                   },
                   // A full queue already holds a wake-up.
                   [drained] { (void)drained->TrySend(true); }});
  ch->SetBufferedAmountLowThreshold(kLowWater);
}

void directConn::answer(const base::Context& ctx, std::shared_ptr<rtc::Channel> ch,
                        std::string request, std::shared_ptr<base::Chan<bool>> drained,
                        std::shared_ptr<askerReads> reads) {
  if (!d->Serve) return;
  auto served = d->Serve(ctx, peer, request);
  if (!served) return;
  std::unique_ptr<Body> body = std::move(served->Body);
  struct closer {
    std::unique_ptr<Body>& b;
    ~closer() {
      if (b) b->Close();
    }
  } close_body{body};
  if (ch->SendText(served->Reply)) return;
  count(int64_t(served->Reply.size()));
  if (!body) {
    (void)ch->SendText(json::Marshal(directEnd{true, ""}));  // the asker sees the close otherwise
    return;
  }
  std::string buf(kChunk, '\0');
  int64_t sent = 0;
  for (;;) {
    auto n = body->Read(buf);
    if (!n) {
      (void)ch->SendText(json::Marshal(directEnd{false, n.error().Message()}));  // as above
      return;
    }
    if (*n == 0) {
      (void)ch->SendText(json::Marshal(directEnd{true, ""}));  // as above
      return;
    }
    // An asker that tells what it has read gets no more than kHighWater bytes beyond it.
    for (int64_t r = reads->read.load(); r >= 0 && sent + int64_t(*n) - r > int64_t(kHighWater);
         r = reads->read.load()) {
      if (!recvWithin(reads->more, ctx, d->Times.DrainWait)) return;
    }
    uint64_t buffered = ch->BufferedAmount();
    while (buffered > kHighWater) {
      if (!recvWithin(*drained, ctx, d->Times.DrainWait)) return;
      buffered = ch->BufferedAmount();
    }
    if (d->sending) d->sending(buffered);
    if (ch->SendBinary(std::string_view(buf.data(), *n))) return;
    sent += int64_t(*n);
    count(int64_t(*n));
  }
}

void directConn::account() {
  Relayer& relayer = *d->Relay;
  relay::Grant current = *grant;
  int64_t base_bytes = 0;
  bool relayed_seen = false;
  due.store((current.Bytes * 9 / 10) * 10 / 11);
  auto counted = [this] { return carried.load() * 11 / 10; };
  for (;;) {
    if (isDone()) break;
    if (auto pair = pc->Selected()) {
      if (pair->Local.Type == "relay" || pair->Remote.Type == "relay") {
        relayed_seen = true;
      } else {
        relayer.Settle(current.ID, 0);
        due.store(kNever);
        return;
      }
    }
    if (relayed_seen) {
      relayer.Progress(current.ID, counted() - base_bytes);
      if (counted() - base_bytes >= current.Bytes - current.Bytes / 10) {
        auto next = relayer.Grant(base::Context());
        int64_t now_counted = counted();
        relayer.Settle(current.ID, now_counted - base_bytes);
        if (!next) {
          d->log().Info("the relay's allowance ran out: the connection ends",
                        {{"computer", name}, {"err", next.error()}});
          fail(base::Errorf("%w: %w", ErrUnreachable, next.error()));
          return;
        }
        base_bytes = now_counted;
        current = std::move(*next);
        due.store((base_bytes + current.Bytes * 9 / 10) * 10 / 11);
      }
    }
    // A wake-up and the tick both mean: look again.
    (void)nudge->RecvFor(d->Times.Tick);
  }
  relayer.Settle(current.ID, relayed_seen ? counted() - base_bytes : 0);
}

}  // namespace detail

// Direct

base::Result<std::unique_ptr<Direct>> Direct::NewDirect(Node& node, relay::Serve serve) {
  auto stack = rtc::Stack::New();
  if (!stack) return base::Fail(stack.error());
  std::unique_ptr<Direct> d(new Direct(node, std::move(serve), std::move(*stack)));
  Direct* self = d.get();
  node.On("direct-offer", [self](const Peer& from, const Message& m) { self->onOffer(from, m); });
  node.On("direct-answer", [self](const Peer& from, const Message& m) { self->onAnswer(from, m); });
  return d;
}

Direct::Direct(Node& node, relay::Serve serve, std::unique_ptr<rtc::Stack> stack)
    : Serve(std::move(serve)),
      Only(detail::onlyInterfaces(std::getenv("ZORV_DIRECT_ONLY"))),
      node_(node),
      stack_(std::move(stack)) {}

Direct::~Direct() {
  Close();
  node_.On("direct-offer", nullptr);
  node_.On("direct-answer", nullptr);
  tasks_.Cancel();
  tasks_.Close();
  (void)tasks_.Wait(base::Context());  // every task ends once the links are closed
}

void Direct::Close() {
  std::vector<Conn> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, c] : links_) open.push_back(c);
  }
  for (auto& c : open) c->close();
}

void Direct::removeLink(const detail::directConn* conn) {
  std::lock_guard lock(mu_);
  auto it = links_.find(conn->peer.ID);
  if (it != links_.end() && it->second.get() == conn) links_.erase(it);
}

std::string Direct::nameOf(const std::string& id) {
  for (const Peer& p : node_.Peers()) {
    if (p.ID == id) return p.Name;
  }
  return id;
}

rtc::Settings Direct::settings(const std::optional<relay::Grant>& grant) const {
  rtc::Settings s;
  s.Servers.push_back(rtc::ICEServer{ICE.empty() ? detail::kBuiltInSTUN : ICE, "", ""});
  if (grant) {
    for (const ICEServer& server : grant->Servers) {
      rtc::ICEServer usable{{}, server.Username, server.Credential};
      for (const std::string& url : server.URLs) {
        if (url.starts_with("turn:") && url.find("transport=udp") != std::string::npos) {
          usable.URLs.push_back(url);
        }
      }
      if (!usable.URLs.empty()) s.Servers.push_back(std::move(usable));
    }
  }
  s.RelayOnly = grant.has_value();
  s.Interfaces = Only;
  s.DisconnectedAfter = 5s;
  s.FailedAfter = grant ? 24s : 12s;
  s.KeepaliveEvery = 2s;
  s.DropRemoteHost = dropRemoteHost;
  return s;
}

base::Result<Direct::Conn> Direct::newConn(const Peer& peer, bool outgoing,
                                           std::optional<relay::Grant> grant,
                                           std::optional<relay::Grant> answer_grant) {
  auto conn = std::make_shared<detail::directConn>();
  conn->d = this;
  conn->peer = peer;
  conn->name = peer.Name.empty() ? peer.ID : peer.Name;
  conn->outgoing = outgoing;
  conn->grant = grant;
  conn->answerGrant = std::move(answer_grant);
  if (grant) conn->nudge = std::make_shared<base::Chan<bool>>(1);
  std::weak_ptr<detail::directConn> w = conn;
  auto pc = stack_->NewPeer(settings(grant ? grant : conn->answerGrant),
                            {[w](rtc::State s) {
                               if (auto c = w.lock()) c->onState(s);
                             },
                             [w](std::shared_ptr<rtc::Channel> ch) {
                               if (auto c = w.lock()) c->onChannel(std::move(ch));
                             }});
  if (!pc) return base::Fail(pc.error());
  conn->pc = std::move(*pc);
  return conn;
}

base::Result<Answer> Direct::Ask(const base::Context& ctx, const std::string& id,
                                 const std::string& request) {
  auto conn = link(ctx, id);
  if (!conn) return base::Fail(conn.error());
  return (*conn)->ask(ctx, request);
}

std::string Direct::Route(const std::string& id) {
  Conn conn;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it != links_.end()) conn = it->second;
  }
  if (!conn || !conn->up()) return "";
  return detail::routeLabel(detail::pathText(conn->pc->Selected()));
}

base::Result<Direct::Conn> Direct::link(const base::Context& ctx, const std::string& id) {
  for (;;) {
    Conn conn;
    std::shared_ptr<base::Chan<bool>> gate;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ErrUnreachable);
      if (auto it = links_.find(id); it != links_.end()) conn = it->second;
      if (auto it = dialling_.find(id); it != dialling_.end()) gate = it->second;
    }
    if (conn) {
      // Up or not, the link's state is read below.
      (void)conn->waitReady(ctx, std::chrono::hours(24));
      if (ctx.Done()) return base::Fail(ctx.Err());
      if (conn->up()) return conn;
    }
    if (gate) {
      // Another ask is dialling this computer: use what it makes.
      (void)gate->Recv(ctx);
      if (ctx.Done()) return base::Fail(ctx.Err());
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (dialling_.count(id)) continue;
      gate = std::make_shared<base::Chan<bool>>(1);
      dialling_[id] = gate;
    }
    auto dialled = dial(ctx, id);
    {
      std::lock_guard lock(mu_);
      dialling_.erase(id);
    }
    gate->Close();
    return dialled;
  }
}

base::Result<Direct::Conn> Direct::dial(const base::Context& ctx, const std::string& id) {
  std::string name = nameOf(id);
  bool relay_first = false;
  {
    std::lock_guard lock(mu_);
    auto it = relay_first_.find(id);
    relay_first = Relay && it != relay_first_.end() && now() - it->second <= Times.RelayFirst;
  }
  if (relay_first) return relayed(ctx, id, name);
  Offered direct = offer(ctx, id, std::nullopt);
  if (!direct.err) return direct.link;
  if (ctx.Done()) return base::Fail(direct.err);
  if (!direct.answered) {
    log().Info("a computer didn't answer an offer to connect",
               {{"computer", name}, {"err", direct.err}});
    return base::Fail(direct.err);
  }
  if (!Relay) {
    log().Info("couldn't connect directly to a computer",
               {{"computer", name}, {"err", direct.err}});
    return base::Fail(direct.err);
  }
  {
    std::lock_guard lock(mu_);
    relay_first_[id] = now();
  }
  log().Info("couldn't connect directly to a computer: trying the relay",
             {{"computer", name}, {"err", direct.err}});
  return relayed(ctx, id, name);
}

base::Result<Direct::Conn> Direct::relayed(const base::Context& ctx, const std::string& id,
                                           const std::string& name) {
  auto [rctx, cancel] = base::WithTimeout(base::Context(), Times.RelayedDial);
  auto grant = Relay->Grant(rctx);
  if (!grant) {
    cancel();
    log().Info("couldn't connect directly to a computer, and the relay can't carry it",
               {{"computer", name}, {"err", grant.error()}});
    return base::Fail(base::Errorf("%w: %w", ErrUnreachable, grant.error()));
  }
  Offered r = offer(rctx, id, *grant);
  cancel();
  if (r.err || !r.link->grant || r.link->grant->ID != grant->ID) Relay->Settle(grant->ID, 0);
  if (r.err) {
    log().Info("couldn't connect to a computer through the relay either",
               {{"computer", name}, {"err", r.err}});
    return base::Fail(r.err);
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return r.link;
}

Direct::Offered Direct::offer(const base::Context& ctx, const std::string& id,
                              const std::optional<relay::Grant>& grant) {
  std::optional<Peer> peer;
  for (Peer& p : node_.Peers()) {
    if (p.ID == id) peer = std::move(p);
  }
  if (!peer) return {nullptr, false, ErrNotOnAccount};
  auto made = newConn(*peer, true, grant, std::nullopt);
  if (!made) return {nullptr, false, made.error()};
  Conn conn = *made;

  Conn incoming, replaced;
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it != links_.end() && !it->second->outgoing && !it->second->hasFailed()) {
      incoming = it->second;
    } else {
      if (it != links_.end()) replaced = it->second;
      links_[id] = conn;
    }
  }
  if (incoming) {
    // The other computer is setting a link up already: use that one.
    conn->close();
    if (!incoming->waitReady(ctx, std::chrono::hours(24))) return {nullptr, false, ctx.Err()};
    if (base::Error err = incoming->failure()) return {nullptr, false, err};
    return {incoming, false, {}};
  }
  if (replaced) replaced->close();

  auto hello = conn->pc->CreateChannel("hello");
  base::Error err = hello ? conn->pc->CreateOffer() : hello.error();
  if (err) {
    conn->close();
    return {nullptr, false, err};
  }
  auto sdp = conn->pc->Gathered(Times.Gathering, grant ? std::optional(1s) : std::nullopt);
  if (!sdp) {
    conn->close();
    return {nullptr, false, base::Errorf("%w: %w", ErrUnreachable, sdp.error())};
  }

  std::string offer_id = base36(uint64_t(now().UnixNano()));
  auto answers = std::make_shared<base::Chan<std::string>>(1);
  Conn current;
  {
    std::lock_guard lock(mu_);
    waiters_[offer_id] = {id, answers};
    if (auto it = links_.find(id); it != links_.end()) current = it->second;
  }
  struct unregister {
    Direct* d;
    std::string id;
    ~unregister() {
      std::lock_guard lock(d->mu_);
      d->waiters_.erase(id);
    }
  } unregister_answers{this, offer_id};

  if (current != conn || conn->isDone()) return failed(ctx, id, conn, ErrOfferingOwn, false);
  directOffer body{offer_id, *sdp, now().UnixNano() / 1'000'000, grant.has_value()};
  if (base::Error sent = node_.Send(ctx, id, "direct-offer", body)) {
    return failed(ctx, id, conn, base::Errorf("%w: %w", ErrUnreachable, sent), false);
  }
  auto raw = recvWithin(*answers, ctx, Times.AnswerWait);
  if (!raw) return failed(ctx, id, conn, ctx.Done() ? ctx.Err() : ErrUnreachable, false);
  directAnswer ans;
  (void)json::Unmarshal(*raw, &ans);  // checked when the answer was delivered
  if (ans.error == ErrOfferingOwn.Message()) return failed(ctx, id, conn, ErrOfferingOwn, false);
  if (!ans.error.empty() || ans.answer.empty()) {
    return failed(ctx, id, conn, base::Errorf("%w: %s", ErrUnreachable, ans.error), false);
  }
  if (base::Error set = conn->pc->SetRemote(false, ans.answer)) {
    return failed(ctx, id, conn, base::Errorf("%w: %w", ErrUnreachable, set), true);
  }
  if (!conn->waitReady(ctx, Times.ReadyWait)) {
    return failed(ctx, id, conn, ctx.Done() ? ctx.Err() : ErrUnreachable, true);
  }
  if (base::Error e = conn->failure()) return failed(ctx, id, conn, e, true);
  return {conn, true, {}};
}

Direct::Offered Direct::failed(const base::Context& ctx, const std::string& id, const Conn& conn,
                               base::Error err, bool answered) {
  conn->fail(err);
  auto deadline = base::MonoClock::now() + Times.ReadyWait;
  while (!ctx.Done() && base::MonoClock::now() < deadline) {
    Conn other;
    {
      std::lock_guard lock(mu_);
      if (auto it = links_.find(id); it != links_.end()) other = it->second;
    }
    if (other && !other->outgoing && other != conn) {
      // Up or not, the link's state is read below.
      (void)other->waitReady(ctx, deadline - base::MonoClock::now());
      if (other->up()) return {other, answered, {}};
      break;
    }
    if (!base::Is(err, ErrOfferingOwn)) break;
    if (!base::Sleep(ctx, 20ms)) break;
  }
  return {nullptr, answered, err};
}

void Direct::onOffer(const Peer& from, const Message& m) {
  directOffer o;
  if (json::Unmarshal(m.Body, &o) || o.id.empty() || o.offer.empty()) return;
  auto age = now() - base::Time::FromUnixNano(o.at * 1'000'000);
  if (age > Times.OfferAge) {
    // Far-apart clocks would fail every link in silence otherwise.
    log().Warn("dropped an offer to connect that came too late",
               {{"computer", from.Name}, {"age", age}});
    return;
  }
  // Refused only while the links close, when the offer is moot.
  (void)tasks_.Go([this, from, o] {
    directAnswer a{o.id, "", ""};
    auto sdp = accept(from, o.offer, o.relay);
    if (sdp) {
      a.answer = *sdp;
    } else {
      a.error = sdp.error().Message();
    }
    auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), Times.AnswerSend);
    if (base::Error err = node_.Send(ctx, from.ID, "direct-answer", a)) {
      log().Warn("couldn't answer a computer's offer", {{"err", err}});
    }
    cancel();
  });
}

void Direct::onAnswer(const Peer& from, const Message& m) {
  directAnswer a;
  if (json::Unmarshal(m.Body, &a)) return;
  std::shared_ptr<base::Chan<std::string>> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(a.id);
    // Only the computer that was offered the link answers for it.
    if (it == waiters_.end() || it->second.first != from.ID) return;
    waiter = it->second.second;
  }
  (void)waiter->TrySend(m.Body);  // a second answer to one offer is dropped
}

base::Result<std::string> Direct::accept(const Peer& from, const std::string& sdp, bool relay) {
  Conn existing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::New("not taking connections"));
    if (auto it = links_.find(from.ID); it != links_.end()) existing = it->second;
  }
  // Only the account's computers link up; a phone has no business here.
  if (from.Kind != "node") return base::Fail(base::New("not taking connections"));
  if (existing && existing->outgoing && !existing->up() && node_.Identity.ID() < from.ID) {
    return base::Fail(ErrOfferingOwn);
  }
  std::optional<relay::Grant> grant;
  if (relay && Relay) {
    auto [gctx, cancel] = base::WithTimeout(tasks_.Context(), Times.AnswerGrant);
    auto g = Relay->Grant(gctx);
    cancel();
    if (g) grant = std::move(*g);
  }
  auto made = newConn(from, false, std::nullopt, grant);
  if (!made) {
    if (grant) Relay->Settle(grant->ID, 0);
    return base::Fail(made.error());
  }
  Conn conn = *made;
  if (conn->pc->SetRemote(true, sdp)) {
    conn->close();
    return base::Fail(base::New("not a usable offer"));
  }
  if (base::Error err = conn->pc->CreateAnswer()) {
    conn->close();
    return base::Fail(err);
  }
  auto answer = conn->pc->Gathered(Times.Gathering, grant ? std::optional(1s) : std::nullopt);
  if (!answer) {
    conn->close();
    return base::Fail(base::New("couldn't find a way to connect"));
  }
  Conn replaced;
  {
    std::lock_guard lock(mu_);
    if (auto it = links_.find(from.ID); it != links_.end()) replaced = it->second;
    links_[from.ID] = conn;
  }
  if (replaced && replaced != conn) replaced->close();
  std::weak_ptr<detail::directConn> w = conn;
  auto check = base::Timer::After(Times.ReadyWait, [this, w] {
    // Refused only while the links close, when the link goes with them.
    (void)tasks_.Go([w] {
      if (auto c = w.lock(); c && !c->waitReady(base::Context(), 0s)) c->fail(ErrUnreachable);
    });
  });
  {
    std::lock_guard lock(conn->mu);
    conn->check = std::move(check);
  }
  return *answer;
}

namespace detail {

namespace {

struct ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<ip> parseIP(const std::string& text) {
  ip out;
  if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

// Whether the address lies in prefix/bits.
bool within(const ip& a, const char* prefix, int bits) {
  auto p = parseIP(prefix);
  if (!p || p->family != a.family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (p->bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool vpn(const ip& a) { return within(a, "100.64.0.0", 10) || within(a, "fd7a:115c:a1e0::", 48); }

bool privateOrLinkLocal(const ip& a) {
  return within(a, "10.0.0.0", 8) || within(a, "172.16.0.0", 12) || within(a, "192.168.0.0", 16) ||
         within(a, "fc00::", 7) || within(a, "169.254.0.0", 16) || within(a, "fe80::", 10);
}

// The usual text of an address: dotted quad or compressed IPv6.
std::string ipText(const ip& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes, text, sizeof text);
  return text;
}

std::string mapText(const std::map<std::string, int>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + std::to_string(v);
  }
  return out + "]";
}

}  // namespace

std::string pathText(const std::optional<rtc::Pair>& pair) {
  if (!pair) return "unknown";
  const std::string& lt = pair->Local.Type;
  const std::string& rt = pair->Remote.Type;
  if (lt == "relay" || rt == "relay") return "through the relay (" + lt + " to " + rt + ")";
  if (lt == "host" && rt == "host") {
    auto l = parseIP(pair->Local.Address);
    auto r = parseIP(pair->Remote.Address);
    if (!l || !r) return "unknown";
    std::string sides = ipText(*l) + " to " + ipText(*r) + ")";
    if (vpn(*l) && vpn(*r)) return "through a VPN (" + sides;
    if (privateOrLinkLocal(*l) && privateOrLinkLocal(*r)) return "local network (" + sides;
    return "over the internet (" + sides;
  }
  return "through the routers (" + lt + " to " + rt + ")";
}

std::string routeLabel(const std::string& path) {
  static const std::pair<const char*, const char*> kLabels[] = {{"through the relay", "relay"},
                                                                {"through a VPN", "vpn"},
                                                                {"local network", "local"},
                                                                {"over the internet", "internet"},
                                                                {"through the routers", "routers"}};
  for (const auto& [prefix, label] : kLabels) {
    if (path.starts_with(prefix)) return label;
  }
  return "";
}

std::string candidatesTried(const rtc::Candidates& c) {
  return "here " + mapText(c.Local) + ", there " + mapText(c.Remote) + ", checks " +
         mapText(c.Pairs);
}

base::Error endOf(const std::string& text) {
  directEnd e;
  if (json::Unmarshal(text, &e)) return base::Errorf("%w: %s", ErrUnreachable, "");
  if (!e.error.empty()) return base::Errorf("%w: %s", ErrUnreachable, e.error);
  return {};
}

std::vector<std::string> onlyInterfaces(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr || *value == '\0') return out;
  std::string_view v(value);
  for (;;) {
    size_t comma = v.find(',');
    out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace detail
}  // namespace zorv::relay
