/*
 * Keeps one WebSocket connection to the relay alive and carries messages both ways over it. Run
 * repeats session, which dials, proves the device's identity, and then reads frames until the
 * connection ends. Incoming messages go through a queue to a handler task, while a second task
 * pings; answers are matched by Ref to callers blocked in ask. mu_ guards the current connection,
 * the waiting callers and the Ref counter, which other threads reach through Send and Push.
 */
#include "relay/client.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "net/websocket.hpp"
#include "relay/text.hpp"

namespace zorv::relay {

namespace {

constexpr base::Duration kFirstWait = std::chrono::seconds(1);
constexpr base::Duration kLongestWait = std::chrono::seconds(60);
constexpr base::Duration kLongConnection = std::chrono::seconds(60);
// Messages read but not yet handled; when this many are waiting, the reader waits too.
constexpr size_t kQueued = 64;

base::Result<detail::frame> parseFrame(std::string_view text) {
  detail::frame f;
  if (base::Error err = base::json::Unmarshal(text, &f)) return base::Fail(err);
  return f;
}

// The frame read next, for the admission.
base::Result<detail::frame> readFrame(const base::Context& ctx, net::WebSocket& conn) {
  auto msg = conn.Read(ctx);
  if (!msg) return base::Fail(msg.error());
  return parseFrame(msg->data);
}

}  // namespace

namespace detail {

base::Result<std::string> connectURL(std::string_view base, std::string_view id) {
  std::string address(base);
  if (address.ends_with('/')) address.pop_back();
  address += "/v1/connect";
  auto refuse = [&] {
    return base::Fail(base::Errorf("the relay's address must start wss:// (got %q)", base));
  };
  auto parts = net::SplitAddress(address);
  if (!parts) return base::Fail(parts.error());
  // Unencrypted ws is accepted only for a loopback host.
  bool allowed =
      parts->scheme == "wss" || (parts->scheme == "ws" && net::IsLoopbackHost(parts->host));
  if (!allowed || parts->host.empty()) return refuse();
  return parts->scheme + "://" + parts->authority + parts->path + "?id=" + std::string(id);
}

}  // namespace detail

Client::Client(std::string url, relay::Identity identity, std::optional<base::Logger> log,
               ClientOptions options)
    : URL(std::move(url)),
      Identity(std::move(identity)),
      Log(std::move(log)),
      o_(std::move(options)) {}

Client::~Client() {
  // The tasks use this object's members, so they must have ended before those are destroyed.
  tasks_.Cancel();
  (void)tasks_.Wait(base::Context());  // without a deadline: every task ends once cancelled
}

const base::Logger& Client::log() const { return Log ? *Log : base::Logger::Default(); }

bool Client::Online() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

std::string Client::nextRef() {
  // The counter goes on across connections, so a late answer can't match a newer request of this
  // client.
  std::lock_guard lock(mu_);
  return std::to_string(++refs_);
}

// Waits 1, 2, 4, 8, 16, 32 and then 60 seconds between attempts. A refusal is retried like any
// other error; only the end of ctx stops the loop.
void Client::Run(const base::Context& ctx) {
  base::Duration wait = kFirstWait;
  while (!ctx.Done()) {
    auto start = o_.Now();
    base::Error err = session(ctx);
    if (ctx.Done()) return;
    // A session that lasted over a minute counts as a success, so the next wait starts again from
    // one second.
    if (o_.Now() - start > kLongConnection) wait = kFirstWait;
    log().Info("relay connection dropped", {{"err", err}, {"retry in", wait}});
    if (!o_.Sleep(ctx, wait)) return;
    wait = std::min(wait * 2, kLongestWait);
  }
}

// Dials, then expects "challenge", answers it with a signed "auth" and expects "ready". Dialling
// and admission each get their own AnswerWithin, so the whole may take twice that. The connection
// isn't yet in conn_, so no caller can send on it before it is admitted.
base::Result<std::shared_ptr<net::WebSocket>> Client::handshake(const base::Context& ctx,
                                                                const std::string& url) {
  auto [hctx, cancel] = base::WithTimeout(ctx, o_.AnswerWithin);
  net::WebSocketOptions options{o_.CAFile, detail::kReadLimit};
  auto dialled = net::WebSocket::Dial(hctx, url, options);
  cancel();
  if (!dialled) {
    // A relay can refuse during the HTTP upgrade, with status 403, or after it, with close code
    // 4403; refusal handles the second.
    if (auto* up = base::As<net::UpgradeRefused>(dialled.error()); up && up->status == 403) {
      if (OnRefused) OnRefused(403);
      std::string reason = up->reason.empty() ? "Forbidden" : up->reason;
      return base::Fail(base::Errorf("%w (%s)", ErrRefused, base::Sprintf("403 %s", reason)));
    }
    return base::Fail(dialled.error());
  }
  std::shared_ptr<net::WebSocket> conn = std::move(*dialled);
  auto [actx, cancel_admission] = base::WithTimeout(ctx, o_.AnswerWithin);
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<net::WebSocket>> {
    conn->Close();
    return base::Fail(std::move(err));
  };
  auto challenge = readFrame(actx, *conn);
  if (!challenge) return fail(refusal(challenge.error()));
  if (challenge->Type != "challenge") {
    return fail(base::Errorf("the relay sent %q instead of a challenge", challenge->Type));
  }
  auto sig = Identity.authSignature(challenge->Nonce);
  if (!sig) return fail(sig.error());
  detail::frame auth;
  auth.Type = "auth";
  auth.Sig = *sig;
  if (base::Error err = conn->WriteText(actx, base::json::Marshal(auth))) return fail(err);
  // A relay that doesn't admit this device (taken off the account) closes with 4403 right
  // after "auth": that is a refusal like the one on an admitted connection.
  auto ready = readFrame(actx, *conn);
  if (!ready) return fail(refusal(ready.error()));
  if (ready->Type != "ready") {
    return fail(base::Errorf("the relay sent %q instead of ready", ready->Type));
  }
  return conn;
}

// Turns close code 4403 into ErrRefused, keeping the first error wrapped, and tells OnRefused.
// Other errors come back unchanged.
base::Error Client::refusal(const base::Error& err) {
  auto* closed = base::As<net::ClosedByPeer>(err);
  if (!closed || closed->code != 4403) return err;
  if (OnRefused) OnRefused(403);
  return base::Errorf("%w: %w", ErrRefused, err);
}

base::Error Client::session(const base::Context& ctx) {
  auto url = detail::connectURL(URL, Identity.ID());
  if (!url) return url.error();
  auto dialled = handshake(ctx, *url);
  if (!dialled) return dialled.error();
  std::shared_ptr<net::WebSocket> conn = *dialled;
  {
    // From here on Send and Push can use the connection.
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  log().Info("connected to the relay");
  if (OnOnline) OnOnline(true);

  auto [sctx, stop] = base::WithCancel(ctx);
  // One slot is enough: keepalive needs to know only that something arrived, not how much.
  base::Chan<int> heard(1);
  base::Chan<detail::frame> queue(kQueued);
  bool started = tasks_.Go([&, c = sctx] { keepalive(c, *conn, heard); });
  // The call comes before "&& started" so that it is made even if the first task didn't start. If
  // either failed, the loop is skipped and the steps below end the other.
  started = tasks_.Go([&, c = sctx] { handle(ctx, c, *conn, queue); }) && started;

  base::Error err;
  while (started) {
    auto msg = conn->Read(ctx);
    if (!msg) {
      err = msg.error();
      break;
    }
    (void)heard.TrySend(1);  // a full slot already says the relay was heard
    if (msg->data == "pong") continue;
    auto f = parseFrame(msg->data);
    if (!f) {
      log().Warn("the relay sent something that isn't a frame");
      continue;
    }
    if (f->Type == "msg") {
      // Handing messages to a task keeps a slow Received from holding up the answers and pongs
      // read here, as long as the queue has room.
      if (!queue.Send(ctx, *f)) {
        err = ctx.Err();
        break;
      }
    } else if (f->Type == "sent" || f->Type == "pushed" || f->Type == "error") {
      // An answer with a Ref belongs to a caller in ask; one without has nobody waiting, so it is
      // only logged.
      if (!f->Ref.empty()) {
        answer(*f);
      } else {
        log().Warn("the relay refused something", {{"code", f->Code}, {"message", f->Message}});
      }
    }
  }
  if (!started) err = ctx.Err() ? ctx.Err() : base::New("the relay link is closing");
  err = refusal(err);

  // The order matters. Both tasks hold references to this function's locals, so they must end
  // before it returns, and the connection is closed only afterwards so that the handler can still
  // acknowledge the message in hand.
  stop();
  queue.Close();
  (void)tasks_.Wait(base::Context());  // both tasks end once stopped; the handler finishes first
  if (OnOnline) OnOnline(false);
  // Wakes the callers still waiting for an answer; none can come on this connection any more.
  drop(conn);
  conn->Close();
  return err;
}

// Anything received after the ping counts as an answer, not just "pong". On silence it closes the
// connection, which ends the read in session and leads Run to connect again.
void Client::keepalive(const base::Context& ctx, net::WebSocket& conn, base::Chan<int>& heard) {
  while (!ctx.WaitFor(o_.PingEvery)) {
    (void)heard.TryRecv();  // empties the slot: only what comes after this ping counts
    if (conn.WriteText(ctx, "ping")) {
      conn.Close();
      return;
    }
    auto [pctx, cancel] = base::WithTimeout(ctx, o_.PongWithin);
    if (heard.Recv(pctx)) continue;
    // The wait also ends when the session stops, which is not a missing pong.
    if (ctx.Done()) return;
    log().Info("the relay didn't answer the keepalive; connecting again");
    conn.Close();
    return;
  }
}

// ctx ends with the connection and stops the loop; run_ctx lives on, so a message already being
// handled can be finished and acknowledged.
void Client::handle(const base::Context& run_ctx, const base::Context& ctx, net::WebSocket& conn,
                    base::Chan<detail::frame>& queue) {
  // Once the connection ends, only the message being handled is finished: the ones still queued
  // are not acknowledged and come again.
  while (!ctx.Done()) {
    auto f = queue.Recv(ctx);
    if (!f || ctx.Done()) return;
    receive(run_ctx, conn, *f);
  }
}

void Client::receive(const base::Context& ctx, net::WebSocket& conn, const detail::frame& f) {
  base::Error err;
  auto bytes = detail::decode(f.Body);
  if (!bytes) {
    err = bytes.error();
  } else if (Received) {
    // At is in milliseconds, so 1700000000123 becomes 1700000000123000000 ns.
    err = Received(f.From, base::Time::FromUnixNano(f.At * 1'000'000), *bytes);
  }
  if (err) {
    log().Warn("couldn't take a message from the relay; it comes again", {{"err", err}});
    // Leaving out the acknowledgement is what makes the relay send the message again, so Received
    // may see the same one more than once.
    return;
  }
  detail::frame ack;
  ack.Type = "ack";
  ack.ID = f.ID;
  if (base::Error werr = conn.WriteText(ctx, base::json::Marshal(ack))) {
    log().Debug("couldn't acknowledge a message", {{"err", werr}});
  }
}

// Clearing conn_ and taking the waiters happen under one lock. As ask checks and registers under
// the same lock, a caller is either taken here or finds no connection.
void Client::drop(const std::shared_ptr<net::WebSocket>& conn) {
  std::map<std::string, Waiter> waiting;
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
    waiting.swap(waiting_);
  }
  for (auto& [ref, slot] : waiting) slot->Close();
}

void Client::answer(const detail::frame& f) {
  Waiter slot;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(f.Ref);
    // The caller may have given up already; its late answer is dropped.
    if (it == waiting_.end()) return;
    slot = std::move(it->second);
    waiting_.erase(it);
  }
  (void)slot->TrySend(f);  // a one-slot queue that nothing else fills
}

// Sends one frame and blocks until its answer, a lost connection, or the end of AnswerWithin or
// ctx.
base::Error Client::ask(const base::Context& ctx, const std::string& ref, const std::string& text,
                        const std::function<void()>& queued) {
  auto slot = std::make_shared<base::Chan<detail::frame>>(1);
  std::shared_ptr<net::WebSocket> conn;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrNotConnected;
    conn = conn_;
    // Registered before the write, because the answer can be read by the session before WriteText
    // returns.
    waiting_[ref] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    // drop or answer may have removed the entry already, so only this call's own slot is erased.
    if (auto it = waiting_.find(ref); it != waiting_.end() && it->second == slot) {
      waiting_.erase(it);
    }
  };
  auto [actx, cancel] = base::WithTimeout(ctx, o_.AnswerWithin);
  if (conn->WriteText(actx, text, queued)) {
    forget();
    return ErrNotConnected;
  }
  auto got = slot->Recv(actx);
  if (!got) {
    // A closed slot means drop ran and emptied the map; otherwise the time ran out and the entry
    // is still to be removed.
    if (slot->Closed()) return ErrNotConnected;
    forget();
    return base::Errorf("the relay didn't answer: %w", actx.Err());
  }
  // "sent" and "pushed" both count as success; an error keeps the relay's code and message for the
  // caller.
  if (got->Type == "error") {
    return base::MakeKind(refused{got->Code, got->Message},
                          base::Sprintf("the relay said %s: %s", got->Code, got->Message));
  }
  return {};
}

base::Error Client::Send(const base::Context& ctx, std::string_view to, std::string_view bytes,
                         const std::function<void()>& queued) {
  detail::frame f;
  f.Type = "send";
  f.Ref = nextRef();
  f.To = std::string(to);
  f.Body = detail::encode(bytes);
  return ask(ctx, f.Ref, base::json::Marshal(f), queued);
}

base::Error Client::Push(const base::Context& ctx, std::string_view endpoint,
                         std::string_view bytes, base::Duration ttl) {
  // The time to live is sent in whole seconds, cut down: 1500 ms becomes 1.
  detail::pushFrame f{"push", nextRef(), std::string(endpoint), detail::encode(bytes),
                      std::chrono::duration_cast<std::chrono::seconds>(ttl).count()};
  return ask(ctx, f.Ref, base::json::Marshal(f), nullptr);
}

}  // namespace zorv::relay
