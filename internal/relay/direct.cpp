/*
 * Keeps one registered link for each computer and carries asks over it, dialling when none is up.
 * An ask passes through link, where one caller dials and the others wait, to dial, which makes a
 * direct offer and may follow it with a relayed one. The offering side leaves a queue in waiters_
 * that the answer handler fills; the answering side runs accept in a task and registers its link
 * itself. Both sides meet in links_, so two computers dialling each other at once must settle on
 * one link. The maps are guarded by mu_, which is released before waiting on, closing or sending
 * to a peer.
 */
#include "relay/direct.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "relay/direct_conn.hpp"
#include "relay/route.hpp"

namespace zorv::relay {

namespace json = base::json;
using namespace std::chrono_literals;
using detail::recvWithin;

namespace {

struct directOffer {
  std::string id;
  std::string offer;
  // Milliseconds since 1970 by the sender's clock; the receiver judges the offer's age from it.
  int64_t at = 0;
  bool relay = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &directOffer::id), json::F("offer", &directOffer::offer),
                           json::F("at", &directOffer::at),
                           json::F("relay", &directOffer::relay, json::kOmitEmpty));
  }
};

// The answering side fills in either the answer or the error, and an empty one is left out. The
// error travels as plain text, so the offering side can recognise a particular one only by its
// message.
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

// Takes digits from the low end and puts each in front: 71 gives 'z' (35), then '1', so "1z". The
// loop body runs once even for zero, which gives "0".
std::string base36(uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Direct>> Direct::NewDirect(Node& node, relay::Serve serve,
                                                        DirectOptions options) {
  std::unique_ptr<Direct> d(new Direct(node, std::move(serve), std::move(options)));
  // From here on offers are answered: the Direct is complete and its settings are fixed.
  Direct* self = d.get();
  // The handlers hold a plain pointer, so the destructor has to clear them, and the node has to
  // outlive the Direct.
  node.On("direct-offer", [self](const Peer& from, const Message& m) { self->onOffer(from, m); });
  node.On("direct-answer", [self](const Peer& from, const Message& m) { self->onAnswer(from, m); });
  return d;
}

Direct::Direct(Node& node, relay::Serve serve, DirectOptions options)
    : node_(node),
      serve_(std::move(serve)),
      ice_(std::move(options.ICE)),
      relay_(std::move(options.Relay)),
      only_(options.Only.empty() ? detail::onlyInterfaces(std::getenv("ZORV_DIRECT_ONLY"))
                                 : std::move(options.Only)),
      times_(options.Times),
      now_(options.Now ? std::move(options.Now) : [] { return base::Time::Now(); }),
      stack_(std::move(options.Stack)) {}

// Tasks and handlers use this object, so the members may go only after both have stopped. The
// links close first because a task may be waiting on one; the handlers are cleared before the
// tasks are closed so that offers stop starting new ones.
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
    // The links are copied under the lock and closed after it, since removeLink takes the same
    // mutex and changes the map being walked.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, c] : links_) open.push_back(c);
  }
  for (auto& c : open) c->close();
}

void Direct::removeLink(const detail::directConn* conn) {
  std::lock_guard lock(mu_);
  auto it = links_.find(conn->peer.ID);
  // Compares the link itself, not just the computer's ID: a newer link may already have taken the
  // entry, and it must stay when the old one goes.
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
  s.Servers.push_back(rtc::ICEServer{ice_.empty() ? detail::kBuiltInSTUN : ice_, "", ""});
  if (grant) {
    for (const ICEServer& server : grant->Servers) {
      rtc::ICEServer usable{{}, server.Username, server.Credential};
      for (const std::string& url : server.URLs) {
        // Keeps only TURN addresses that name UDP outright: "turn:host?transport=udp" passes,
        // while "turn:host", "turns:" addresses and TCP ones are dropped. A server left without
        // addresses is not added.
        if (url.starts_with("turn:") && url.find("transport=udp") != std::string::npos) {
          usable.URLs.push_back(url);
        }
      }
      if (!usable.URLs.empty()) s.Servers.push_back(std::move(usable));
    }
  }
  s.RelayOnly = grant.has_value();
  s.Interfaces = only_;
  s.DisconnectedAfter = 5s;
  s.FailedAfter = grant ? 24s : 12s;
  s.KeepaliveEvery = 2s;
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
  // The link owns the peer connection, which holds these callbacks. A shared pointer in them would
  // close a circle and keep the link alive for good.
  std::weak_ptr<detail::directConn> w = conn;
  auto stack = stack_.Get();
  if (!stack) return base::Fail(stack.error());
  // Either side's grant makes the settings relay-only; offer passes the first kind and accept the
  // second, never both.
  auto pc = (*stack)->NewPeer(settings(grant ? grant : conn->answerGrant),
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

// Each round looks at the computer's link and at any dial under way. A link that is up is
// returned, a running dial is waited for and the round starts again, and otherwise this caller
// becomes the one that dials. When a dial fails, one of the asks that waited for it dials anew.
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
      // The lock was released after the first look, so another ask may have begun dialling
      // meanwhile; going round again waits for that one.
      if (dialling_.count(id)) continue;
      gate = std::make_shared<base::Chan<bool>>(1);
      dialling_[id] = gate;
    }
    auto dialled = dial(ctx, id);
    {
      std::lock_guard lock(mu_);
      // The entry goes before the gate closes. In the other order a woken ask could find the
      // finished dial still listed and wait on a closed gate. Nothing is sent on the gate here:
      // closing it is the signal.
      dialling_.erase(id);
    }
    gate->Close();
    return dialled;
  }
}

// The relay is tried only after the other computer has answered and the link still failed, which
// points to the path. Without an answer the relay would have nobody to connect to, so the error is
// returned.
base::Result<Direct::Conn> Direct::dial(const base::Context& ctx, const std::string& id) {
  std::string name = nameOf(id);
  bool relay_first = false;
  {
    std::lock_guard lock(mu_);
    auto it = relay_first_.find(id);
    // With the default 15 minutes, a direct failure at 10:00 sends dials up to 10:15 straight to
    // the relay, and one at 10:16 tries the direct way again.
    relay_first = relay_ && it != relay_first_.end() && now_() - it->second <= times_.RelayFirst;
  }
  if (relay_first) return relayed(ctx, id, name);
  Offered direct = offer(ctx, id, std::nullopt);
  if (!direct.err) return direct.link;
  // The caller giving up says nothing about the path, so it must neither start a relayed attempt
  // nor be remembered as a direct failure.
  if (ctx.Done()) return base::Fail(direct.err);
  if (!direct.answered) {
    log().Info("a computer didn't answer an offer to connect",
               {{"computer", name}, {"err", direct.err}});
    return base::Fail(direct.err);
  }
  if (!relay_) {
    log().Info("couldn't connect directly to a computer",
               {{"computer", name}, {"err", direct.err}});
    return base::Fail(direct.err);
  }
  {
    std::lock_guard lock(mu_);
    relay_first_[id] = now_();
  }
  log().Info("couldn't connect directly to a computer: trying the relay",
             {{"computer", name}, {"err", direct.err}});
  return relayed(ctx, id, name);
}

base::Result<Direct::Conn> Direct::relayed(const base::Context& ctx, const std::string& id,
                                           const std::string& name) {
  // The attempt has a time limit of its own instead of the caller's context. If the caller gives
  // up meanwhile, it gets its own error at the end, but the link stays registered for the next
  // ask.
  auto [rctx, cancel] = base::WithTimeout(base::Context(), times_.RelayedDial);
  auto grant = relay_->Grant(rctx);
  if (!grant) {
    cancel();
    log().Info("couldn't connect directly to a computer, and the relay can't carry it",
               {{"computer", name}, {"err", grant.error()}});
    return base::Fail(base::Errorf("%w: %w", ErrUnreachable, grant.error()));
  }
  Offered r = offer(rctx, id, *grant);
  cancel();
  // The offer may hand back a link the other computer set up, which doesn't use this grant. The
  // grant is then settled at zero, as it is after a failure. The error is tested first because
  // there is no link to look at in that case.
  if (r.err || !r.link->grant || r.link->grant->ID != grant->ID) relay_->Settle(grant->ID, 0);
  if (r.err) {
    log().Info("couldn't connect to a computer through the relay either",
               {{"computer", name}, {"err", r.err}});
    return base::Fail(r.err);
  }
  if (ctx.Done()) return base::Fail(ctx.Err());
  return r.link;
}

// Registers a new link, gathers candidates, sends the offer and waits for the answer and then for
// the link. The answered flag in the result is what lets dial choose the relay, so it is set only
// once a usable answer has arrived.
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
    // An incoming link that hasn't failed wins over ours; an outgoing or failed one is replaced.
    // Looking and replacing happen under one lock so that accept can't register a link in between.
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

  // The channel is made before the offer because a WebRTC offer describes what exists at that
  // moment; without a channel there would be nothing to negotiate.
  auto hello = conn->pc->CreateChannel("hello");
  base::Error err = hello ? conn->pc->CreateOffer() : hello.error();
  if (err) {
    conn->close();
    return {nullptr, false, err};
  }
  auto sdp = conn->pc->Gathered(times_.Gathering, grant ? std::optional(1s) : std::nullopt);
  if (!sdp) {
    conn->close();
    return {nullptr, false, base::Errorf("%w: %w", ErrUnreachable, sdp.error())};
  }

  std::string offer_id = base36(uint64_t(now_().UnixNano()));
  auto answers = std::make_shared<base::Chan<std::string>>(1);
  Conn current;
  {
    std::lock_guard lock(mu_);
    // Registered before the offer is sent: an answer that came back sooner would find no waiter
    // and be dropped.
    waiters_[offer_id] = {id, answers};
    if (auto it = links_.find(id); it != links_.end()) current = it->second;
  }
  // Takes the waiter out on every return below. Its destructor locks mu_, so none of those returns
  // may hold that mutex.
  struct unregister {
    Direct* d;
    std::string id;
    ~unregister() {
      std::lock_guard lock(d->mu_);
      d->waiters_.erase(id);
    }
  } unregister_answers{this, offer_id};

  // Gathering takes time, and accept may have put the other computer's link in our place
  // meanwhile. The offer is then not sent, and failed waits for that link instead.
  if (current != conn || conn->isDone()) return failed(ctx, id, conn, ErrOfferingOwn, false);
  // The clock's nanoseconds are cut to milliseconds: 1765800000123456789 is sent as 1765800000123.
  directOffer body{offer_id, *sdp, now_().UnixNano() / 1'000'000, grant.has_value()};
  if (base::Error sent = node_.Send(ctx, id, "direct-offer", body)) {
    return failed(ctx, id, conn, base::Errorf("%w: %w", ErrUnreachable, sent), false);
  }
  auto raw = recvWithin(*answers, ctx, times_.AnswerWait);
  if (!raw) return failed(ctx, id, conn, ctx.Done() ? ctx.Err() : ErrUnreachable, false);
  directAnswer ans;
  (void)json::Unmarshal(*raw, &ans);  // checked when the answer was delivered
  if (ans.error == ErrOfferingOwn.Message()) return failed(ctx, id, conn, ErrOfferingOwn, false);
  // A refusal or an empty answer counts as unanswered, so dial doesn't go on to the relay for it.
  if (!ans.error.empty() || ans.answer.empty()) {
    return failed(ctx, id, conn, base::Errorf("%w: %s", ErrUnreachable, ans.error), false);
  }
  if (base::Error set = conn->pc->SetRemote(false, ans.answer)) {
    return failed(ctx, id, conn, base::Errorf("%w: %w", ErrUnreachable, set), true);
  }
  if (!conn->waitReady(ctx, times_.ReadyWait)) {
    return failed(ctx, id, conn, ctx.Done() ? ctx.Err() : ErrUnreachable, true);
  }
  if (base::Error e = conn->failure()) return failed(ctx, id, conn, e, true);
  return {conn, true, {}};
}

// Gives up our link but takes the other computer's if there is one. After ErrOfferingOwn its offer
// may still be on the way, so the map is read every 20 ms until ReadyWait has passed; after other
// errors it is read once. Both waits share one deadline: with 30 seconds, a link that appears
// after 12 has 18 left to come up.
Direct::Offered Direct::failed(const base::Context& ctx, const std::string& id, const Conn& conn,
                               base::Error err, bool answered) {
  conn->fail(err);
  auto deadline = base::MonoClock::now() + times_.ReadyWait;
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
  auto age = now_() - base::Time::FromUnixNano(o.at * 1'000'000);
  if (age > times_.OfferAge) {
    // Far-apart clocks would fail every link in silence otherwise.
    log().Warn("dropped an offer to connect that came too late",
               {{"computer", from.Name}, {"age", age}});
    return;
  }
  // Refused only while the links close, when the offer is moot.
  (void)tasks_.Go([this, from, o] {
    // An answer goes back even when accept fails, so the offering computer learns the reason
    // instead of waiting out its AnswerWait.
    directAnswer a{o.id, "", ""};
    auto sdp = accept(from, o.offer, o.relay);
    if (sdp) {
      a.answer = *sdp;
    } else {
      a.error = sdp.error().Message();
    }
    // Derived from the tasks' context, so the destructor's Cancel also ends a send in progress.
    auto [ctx, cancel] = base::WithTimeout(tasks_.Context(), times_.AnswerSend);
    if (base::Error err = node_.Send(ctx, from.ID, "direct-answer", a)) {
      log().Warn("couldn't answer a computer's offer", {{"err", err}});
    }
    cancel();
  });
}

void Direct::onAnswer(const Peer& from, const Message& m) {
  directAnswer a;
  // Parsed here only to find the waiter; the raw body is passed on, and offer parses it again.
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
  // Settles two computers offering to each other at once: the one with the smaller ID keeps its
  // offer and refuses. Between "a1" and "b2", a1 refuses b2's offer, while b2 goes on here and
  // replaces its own link with a1's.
  if (existing && existing->outgoing && !existing->up() && node_.Identity.ID() < from.ID) {
    return base::Fail(ErrOfferingOwn);
  }
  std::optional<relay::Grant> grant;
  // The answering side needs a grant of its own to relay its end. If none can be had, it still
  // answers, with the settings of a direct link.
  if (relay && relay_) {
    auto [gctx, cancel] = base::WithTimeout(tasks_.Context(), times_.AnswerGrant);
    auto g = relay_->Grant(gctx);
    cancel();
    if (g) grant = std::move(*g);
  }
  auto made = newConn(from, false, std::nullopt, grant);
  if (!made) {
    // No link holds the grant yet, so it is settled here; after this point the link has it, and
    // the failures below close the link.
    if (grant) relay_->Settle(grant->ID, 0);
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
  auto answer = conn->pc->Gathered(times_.Gathering, grant ? std::optional(1s) : std::nullopt);
  if (!answer) {
    conn->close();
    return base::Fail(base::New("couldn't find a way to connect"));
  }
  Conn replaced;
  {
    std::lock_guard lock(mu_);
    // The new link takes the entry only once its answer is ready, so an attempt that fails earlier
    // leaves the existing link as it was.
    if (auto it = links_.find(from.ID); it != links_.end()) replaced = it->second;
    links_[from.ID] = conn;
  }
  if (replaced && replaced != conn) replaced->close();
  std::weak_ptr<detail::directConn> w = conn;
  // Nobody on the answering side waits for this link, so a timer fails it if it isn't ready after
  // ReadyWait. The weak pointer keeps the timer from holding a link that has gone, and the zero
  // wait only reads the state.
  auto check = base::Timer::After(times_.ReadyWait, [this, w] {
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

std::vector<std::string> onlyInterfaces(const char* value) {
  std::vector<std::string> out;
  if (value == nullptr || *value == '\0') return out;
  std::string_view v(value);
  for (;;) {
    size_t comma = v.find(',');
    // Without a comma left, the length is npos and the whole rest is taken. "eth0,wlan0" gives two
    // items, and "eth0," gives "eth0" and an empty one.
    out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace detail
}  // namespace zorv::relay
