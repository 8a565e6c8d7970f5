#include "relay/direct_conn.hpp"

#include <condition_variable>
#include <deque>
#include <functional>

#include "base/json.hpp"
#include "relay/route.hpp"

namespace zorv::relay::detail {

namespace json = base::json;

namespace {

constexpr size_t kChunk = 16384;
constexpr uint64_t kHighWater = 1 << 20;
constexpr uint64_t kLowWater = 256 * 1024;
// How long an answer gathers the chunks its body gives before it sends them.
constexpr base::Duration kBatchFor = std::chrono::milliseconds(10);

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

}  // namespace

// The body bytes between the stack's message handler and the asker's reader. A write never
// waits: what the pipe holds is bounded by the answering side, which keeps no more than kHighWater
// bytes beyond what the reader told it has read (a side that tells nothing is bounded by the
// channel's queue alone, as it would be if the handler waited). So the handler of a small answer
// hands the reply, the body and the end record over at once, with no wait for the reader between
// them.
class bodyPipe {
 public:
  explicit bodyPipe(base::Duration stall) : stall_(stall) {}

  // False when the reading side is closed.
  bool Write(std::string data) {
    std::lock_guard lock(mu_);
    last_ = base::MonoClock::now();
    if (read_closed_ || write_closed_) return !read_closed_;
    if (!data.empty()) {
      queue_.push_back(std::move(data));
      cv_.notify_all();
    }
    return true;
  }

  // Ends the data (err empty) or breaks it off with err; later calls change nothing.
  void CloseWrite(base::Error err) {
    std::function<void()> closed;
    {
      std::lock_guard lock(mu_);
      if (write_closed_) return;
      write_closed_ = true;
      err_ = std::move(err);
      cv_.notify_all();
      closed = std::move(on_closed_);
    }
    if (closed) closed();
  }

  // Runs fn once the data is ended or broken off (at once when it already is).
  void OnWriteClosed(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!write_closed_) {
        on_closed_ = std::move(fn);
        return;
      }
    }
    fn();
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
      if (!queue_.empty()) {
        const std::string& front = queue_.front();
        size_t n = std::min(out.size(), front.size() - off_);
        std::copy_n(front.data() + off_, n, out.data());
        off_ += n;
        if (off_ >= front.size()) {
          queue_.pop_front();
          off_ = 0;
        }
        return n;
      }
      if (write_closed_) {
        if (err_) return base::Fail(err_);
        return size_t(0);
      }
      // Nothing for a long time: the answering side stopped without an end record.
      if (cv_.wait_until(lock, last_ + stall_) == std::cv_status::timeout &&
          base::MonoClock::now() >= last_ + stall_ && queue_.empty() && !write_closed_) {
        write_closed_ = true;
        err_ = ErrUnreachable;
      }
    }
  }

  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    queue_.clear();
    cv_.notify_all();
  }

 private:
  const base::Duration stall_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> queue_;  // written, not yet read; off_ bytes of the first are read
  size_t off_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
  base::Error err_;
  std::function<void()> on_closed_;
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

bool directConn::waitReady(const base::Context& ctx, base::Duration limit) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, [&] { return ready || ctx.Done(); }) && ready;
}

void directConn::close() {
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
    streamFreed.notify_all();
    for (auto& w : pipes) {
      if (auto p = w.lock()) open.push_back(std::move(p));
    }
  }
  for (auto& p : open) p->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
  // A full queue already holds a wake-up.
  if (nudge) (void)nudge->TrySend(true);
  pc->Close();
  if (answerGrant && d->relay_) d->relay_->Settle(answerGrant->ID, 0);
  d->removeLink(this);
}

bool directConn::takeStream(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu);
    streamFreed.notify_all();
  });
  std::unique_lock lock(mu);
  if (!streamFreed.wait_for(lock, d->times_.ReplyWait,
                            [&] { return streamsTaken < kStreams || done || ctx.Done(); }) ||
      done || ctx.Done()) {
    return false;
  }
  ++streamsTaken;
  return true;
}

void directConn::giveStream() {
  std::lock_guard lock(mu);
  --streamsTaken;
  streamFreed.notify_one();
}

void directConn::restartIdle() {
  std::lock_guard lock(mu);
  if (done) return;
  if (!idle) {
    std::weak_ptr<directConn> w = weak_from_this();
    Direct* dd = d;
    idle = base::Timer::After(d->times_.Idle, [w, dd] {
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
  idle->Reset(d->times_.Idle);
}

std::shared_ptr<bodyPipe> directConn::newPipe() {
  auto p = std::make_shared<bodyPipe>(d->times_.BodyStall);
  std::lock_guard lock(mu);
  std::erase_if(pipes, [](const std::weak_ptr<bodyPipe>& w) { return w.expired(); });
  pipes.push_back(p);
  if (done) p->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
  return p;
}

void directConn::onState(rtc::State s) {
  switch (s) {
    case rtc::State::Connected:
      // A link closed before its connected state came (its wait for it over) stays closed.
      if (isDone()) break;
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

void directConn::onChannel(std::shared_ptr<rtc::Channel> ch) {
  const std::string& label = ch->Label();
  if (label.size() >= 5 && label.starts_with("ask-")) {
    serve(std::move(ch));
  } else {
    ch->SetHandlers({});
  }
}

base::Result<Answer> directConn::ask(const base::Context& ctx, const std::string& request) {
  active.fetch_add(1);
  restartIdle();
  int64_t n = asked.fetch_add(1) + 1;
  if (!takeStream(ctx)) {
    active.fetch_sub(1);
    restartIdle();
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Errorf("%w: no channel came free", ErrUnreachable));
  }
  // The request and the first read record go as the channel opens, sent by the stack itself.
  auto opened = pc->CreateChannel("ask-" + std::to_string(n),
                                  {{false, request}, {false, json::Marshal(directRead{0})}});
  if (!opened) {
    giveStream();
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
  count(int64_t(request.size()));
  // The handlers hold the channel: the stack lets them go once it has closed.
  ch->SetHandlers({nullptr,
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
                   [self, pipe, release] {
                     pipe->CloseWrite(base::Errorf("%w: the connection closed", ErrUnreachable));
                     release();
                     // Closed on both sides: its stream id is free again.
                     if (auto c = self.lock()) c->giveStream();
                   },
                   nullptr});
  // A link that closes before the reply came (the other computer gone, the connection given up)
  // ends the wait at once, not at the reply's time limit.
  pipe->OnWriteClosed([replies] { replies->Close(); });
  auto reply = recvWithin(*replies, ctx, d->times_.ReplyWait);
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
                     // Answered here, on the channel's own handler: a small answer needs no
                     // other thread (answer hands a body that must wait over to a task).
                     c->answer(served, ch, std::move(data), drained, reads);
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
  if (!d->serve_ || ctx.Done()) return;
  auto served = d->serve_(ctx, peer, request);
  if (!served) return;
  std::shared_ptr<Body> body = std::move(served->Body);
  const int64_t reply_size = int64_t(served->Reply.size());
  // The asker sees the close without an end record otherwise: every answer ends with one.
  if (!body) {
    if (!ch->SendAll({{false, served->Reply}, {false, json::Marshal(directEnd{true, ""})}})) {
      count(reply_size);
    }
    return;
  }
  // The reply goes before the body is read, so that the asker has it however slow the body.
  if (ch->SendText(served->Reply)) {
    body->Close();
    return;
  }
  count(reply_size);
  // Then the body in batches, each one call into the stack: the chunks read within kBatchFor,
  // while all that the channel took stays within kHighWater (neither its queue nor the asker's
  // count can hold that back), and the end record when the body ends there. A small body is one
  // batch.
  std::vector<rtc::Message> batch;
  int64_t sent = 0, batched = 0;
  std::string buf(kChunk, '\0');
  size_t held = 0;  // bytes of buf read beyond kHighWater: the rest waits on a task
  bool ended = false;
  auto began = base::MonoClock::now();
  for (;;) {
    auto n = body->Read(buf);
    if (!n || *n == 0) {
      batch.push_back({false, json::Marshal(directEnd{bool(n), n ? "" : n.error().Message()})});
      ended = true;
      break;
    }
    if (reply_size + sent + batched + int64_t(*n) > int64_t(kHighWater)) {
      held = *n;
      break;
    }
    batch.push_back({true, buf.substr(0, *n)});
    batched += int64_t(*n);
    if (base::MonoClock::now() - began >= kBatchFor) {
      if (ch->SendAll(batch)) {
        body->Close();
        return;
      }
      count(batched);
      sent += batched;
      batched = 0;
      batch.clear();
      began = base::MonoClock::now();
    }
  }
  if (ended) body->Close();
  if (!batch.empty() && ch->SendAll(batch)) {
    if (!ended) body->Close();
    return;
  }
  count(batched);
  sent += batched;
  if (ended) return;
  // The rest waits for the asker's reads and the channel's queue, which this channel's handlers
  // tell: it goes on a task, leaving them free. Refused only while the links close, when the
  // answer is moot.
  if (!d->tasks_.Go([c = shared_from_this(), ctx, ch, body, buf = std::move(buf), held, sent,
                     reply_size, drained, reads]() mutable {
        c->answerRest(ctx, *ch, *body, buf, held, reply_size, sent, *drained, *reads);
      })) {
    body->Close();
  }
}

void directConn::answerRest(const base::Context& ctx, rtc::Channel& ch, Body& body,
                            std::string& buf, size_t held, int64_t reply_size, int64_t sent,
                            base::Chan<bool>& drained, askerReads& reads) {
  struct closer {
    Body& b;
    ~closer() { b.Close(); }
  } close_body{body};
  for (size_t n = held;;) {
    if (reply_size + sent + int64_t(n) > int64_t(kHighWater)) {
      // An asker that tells what it has read gets no more than kHighWater bytes beyond it.
      for (int64_t r = reads.read.load(); r >= 0 && sent + int64_t(n) - r > int64_t(kHighWater);
           r = reads.read.load()) {
        if (!recvWithin(reads.more, ctx, d->times_.DrainWait)) return;
      }
      uint64_t buffered = ch.BufferedAmount();
      while (buffered > kHighWater) {
        if (!recvWithin(drained, ctx, d->times_.DrainWait)) return;
        buffered = ch.BufferedAmount();
      }
    }
    if (ch.SendBinary(std::string_view(buf.data(), n))) return;
    sent += int64_t(n);
    count(int64_t(n));
    auto got = body.Read(buf);
    if (!got) {
      (void)ch.SendText(json::Marshal(directEnd{false, got.error().Message()}));  // as above
      return;
    }
    if (*got == 0) {
      (void)ch.SendText(json::Marshal(directEnd{true, ""}));  // as above
      return;
    }
    n = *got;
  }
}

void directConn::account() {
  Relayer& relayer = *d->relay_;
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
    (void)nudge->RecvFor(d->times_.Tick);
  }
  relayer.Settle(current.ID, relayed_seen ? counted() - base_bytes : 0);
}

base::Error endOf(const std::string& text) {
  directEnd e;
  if (json::Unmarshal(text, &e)) return base::Errorf("%w: %s", ErrUnreachable, "");
  if (!e.error.empty()) return base::Errorf("%w: %s", ErrUnreachable, e.error);
  return {};
}

}  // namespace zorv::relay::detail
