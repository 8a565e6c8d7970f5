/*
 * Keeps the account's devices in memory and in a file, and moves sealed messages between them and
 * the program. A message going out is numbered, the number is saved, and only then is the message
 * sealed and given to the link. One coming in is matched to a known device, opened, checked
 * against the highest number taken, saved, and then handed to its handler. The lock on the device
 * list is let go before file writes, network calls, handlers and listeners, so code that continues
 * afterwards must look its device up again. Where several locks are needed, a peer's send order
 * comes first, then the list, and the list is released before the save lock is taken.
 */
#include "relay/node.hpp"

#include <algorithm>
#include <utility>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "relay/push.hpp"
#include "relay/seal.hpp"
#include "relay/text.hpp"
#include "secrets/secrets.hpp"

namespace zorv::relay {

namespace {

// The shortest time between two questions to the account about the same unknown ID; other IDs have
// their own clocks.
constexpr base::Duration kAskEvery = std::chrono::seconds(30);
// The time limit given to the account question while a delivered message waits for its sender to
// be found.
constexpr base::Duration kFindSender = std::chrono::seconds(15);
// Counted in code points, not bytes, with the blanks between words included.
constexpr size_t kNameLength = 60;
// How long the push service keeps a notification for a phone that is offline.
constexpr base::Duration kPushLives = std::chrono::hours(24);

// Reads only the number and type; decodeMessage fetches the body separately, as text, because its
// shape depends on the type.
struct messageHead {
  uint64_t N = 0;
  std::string Type;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("n", &messageHead::N), json::F("type", &messageHead::Type));
  }
};

}  // namespace

namespace detail {

// White space is only remembered, and one blank is written when the next printable character
// comes, so space at the start or end of the input adds nothing: "  Ann's \t phone " becomes
// "Ann's phone". Other unprintable characters are dropped without a blank.
std::string cleanName(std::string_view name) {
  std::string out;
  size_t count = 0;
  bool blank = false;
  for (size_t i = 0; i < name.size() && count < kNameLength;) {
    char32_t r;
    size_t n = base::DecodeRune(name, i, &r);
    std::string_view bytes = name.substr(i, n);
    i += n;
    if (base::IsSpace(r)) {
      blank = !out.empty();
      continue;
    }
    if (!base::IsPrint(r)) continue;
    if (blank) {
      out += ' ';
      count++;
      blank = false;
      if (count == kNameLength) break;
    }
    // An error rune one byte long means a malformed byte, which is written as the encoded
    // replacement character so that the name stays valid UTF-8. A replacement character that was
    // really in the name is copied like any other.
    out += r == base::kRuneError && n == 1 ? base::EncodeRune(r) : std::string(bytes);
    count++;
  }
  return out.empty() ? "A device" : out;
}

std::string encodeMessage(const Message& m) {
  base::json::Writer w(false);
  w.BeginObject();
  w.Key("n");
  w.Uint(m.N);
  w.Key("type");
  w.String(m.Type);
  if (!m.Body.empty()) {
    // The body goes in unchecked, so it must already be one valid JSON value, or the whole message
    // can't be decoded.
    w.Key("body");
    w.Raw(m.Body);
  }
  w.EndObject();
  return w.Take();
}

// Reads the text twice: first into the head, then key by key to cut out the body exactly as it was
// written. A message without a body gets an empty one.
base::Result<Message> decodeMessage(std::string_view text) {
  messageHead head;
  if (base::Error err = base::json::Unmarshal(text, &head)) return base::Fail(err);
  Message m{head.N, head.Type, ""};
  base::json::Source s(text);
  if (s.Peek() != base::json::Value::Type::kObject) return base::Fail(base::New("not an object"));
  s.BeginObject();
  std::string key;
  while (s.NextKey(&key)) {
    // Key case doesn't matter here, and if the body is repeated the last one wins. Each value must
    // be consumed, by Raw or Skip, before the next key can be read.
    if (base::json::EqualFold(key, "body")) {
      m.Body = std::string(s.Raw());
    } else {
      s.Skip();
    }
  }
  return m;
}

}  // namespace detail

Node::Node(std::string url, relay::Identity identity, std::string path,
           std::optional<base::Logger> log, NodeOptions options)
    : Identity(identity),
      Client(std::move(url), identity, log, std::move(options.Link)),
      path_(std::move(path)),
      log_(std::move(log)),
      now_(std::move(options.Now)),
      write_(std::move(options.Write)) {
  // The callback holds a bare pointer to this node, which stays right because a node can't be
  // copied and is handed out by pointer.
  Client.Received = [this](const std::string& from, base::Time at, const std::string& bytes) {
    return received(from, at, bytes);
  };
}

base::Result<std::unique_ptr<Node>> Node::NewNode(std::string url, relay::Identity identity,
                                                  std::string path, std::optional<base::Logger> log,
                                                  NodeOptions options) {
  std::unique_ptr<Node> node(
      new Node(std::move(url), std::move(identity), path, std::move(log), std::move(options)));
  auto data = base::ReadFileIfExists(path);
  if (!data) return base::Fail(data.error());
  // No file means a first run with no devices. A file that can't be read or parsed fails instead,
  // since starting with an empty list would lose the message counters.
  if (!*data) return node;
  std::vector<Peer> peers;
  if (base::Error err = base::json::Unmarshal(**data, &peers)) {
    return base::Fail(base::Errorf("couldn't read the account's devices: %w", err));
  }
  node->peers_ = std::move(peers);
  return node;
}

void Node::Run(const base::Context& ctx) { Client.Run(ctx); }

void Node::On(const std::string& type, Handler handler) {
  std::lock_guard lock(mu_);
  // A second handler for a type replaces the first. One set for "notify" is never called, because
  // received deals with that type itself.
  handlers_[type] = std::move(handler);
}

void Node::OnEvent(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Node::Tell(const Event& e) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    // Listeners run from a copy with the lock released, so a listener may call the node's own
    // methods.
    listeners = listeners_;
  }
  for (const Listener& listener : listeners) listener(e);
}

std::vector<Peer> Node::Peers() {
  std::lock_guard lock(mu_);
  return peers_;
}

// The pointer is good only while mu_ is held and the list isn't changed; save releases mu_, so
// nothing found before it may be used after it.
Peer* Node::findLocked(const std::string& id) {
  for (Peer& p : peers_) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

base::Error Node::save(std::unique_lock<base::Mutex>& lock) {
  // The number and the text are taken under the same lock, so a higher version holds every change
  // of the lower ones. If version 6 is written before 5 gets its turn, 5 is skipped and still
  // counts as saved.
  const uint64_t version = ++version_;
  std::string data = base::json::MarshalIndent(peers_);
  lock.unlock();
  std::lock_guard saving(save_mu_);
  // A newer copy on disk holds this change too; an older one is written over.
  if (version < saved_version_) return {};
  base::Error err = write_(path_, data);
  // A failed write doesn't raise the saved version, so an older copy still waiting can be written.
  // Undoing the change in memory is left to the caller.
  if (!err) saved_version_ = version;
  return err;
}

base::Error Node::SetPeers(std::vector<Peer> devices) {
  std::vector<Event> told;
  base::Error err;
  {
    std::unique_lock lock(mu_);
    std::vector<Peer> next;
    std::vector<Event> gone;
    for (Peer& given : devices) {
      if (given.ID == Identity.ID()) continue;
      given.Name = detail::cleanName(given.Name);
      // Counters and subscription are this computer's own knowledge, so whatever the caller filled
      // in is cleared and taken only from the known entry.
      given.Got = given.Sent = 0;
      given.Notify.reset();
      if (const Peer* known = findLocked(given.ID)) {
        // With another box key the device starts again at zero and without a subscription. It
        // isn't reported as joined, since its ID was already known.
        if (known->Box == given.Box) {
          given.Got = known->Got;
          given.Sent = known->Sent;
          given.Notify = known->Notify;
        }
      } else {
        told.push_back({EventKind::kDeviceJoined, given.Name, 0, given.ID, 0});
      }
      next.push_back(std::move(given));
    }
    for (const Peer& known : peers_) {
      bool kept = false;
      for (const Peer& p : next) kept = kept || p.ID == known.ID;
      if (!kept) gone.push_back({EventKind::kDeviceRemoved, known.Name, 0, known.ID, 0});
    }
    told.insert(told.end(), gone.begin(), gone.end());
    // The old list is replaced only now, because the loops above still compare with it.
    peers_ = std::move(next);
    err = save(lock);
  }
  // Told after the lock is released, joined devices before removed ones, and even when the save
  // failed, because the list in memory has changed already.
  for (const Event& e : told) Tell(e);
  return err;
}

std::shared_ptr<std::mutex> Node::orderOf(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& order = order_[id];
  if (!order) order = std::make_shared<std::mutex>();
  // The caller shares ownership of the mutex, so it can wait on it after mu_ is released.
  return order;
}

base::Error Node::sendRaw(const base::Context& ctx, const std::string& id, const std::string& type,
                          std::string body) {
  // The sealed message travels in base64url inside the relay's "msg" frame, beside the relay's
  // own fields: one that would pass the receiver's read limit would end its connection at every
  // delivery, so it is refused before it takes a number.
  if (body.size() + type.size() > kMaxBody) {
    return base::Errorf("the message is too large for the relay (%d bytes)", body.size());
  }
  std::shared_ptr<std::mutex> order = orderOf(id);
  std::unique_lock in_order(*order);
  Message m{0, type, std::move(body)};
  std::string box;
  {
    std::unique_lock lock(mu_);
    Peer* p = findLocked(id);
    if (!p) return ErrNotOnAccount;
    // The number is saved before the message leaves, so a restart can't use it twice and have the
    // receiver drop the second message as a repeat. If sending 8 fails later, the next message is
    // 9, which the receiver takes, as gaps are allowed.
    m.N = ++p->Sent;
    box = p->Box;
    if (base::Error err = save(lock)) {
      // The number is given back unused; this peer's sends are in order, so none came after it.
      std::lock_guard again(mu_);
      // The lock was released during the save, so the device may be gone or have had its counters
      // reset; the number is taken back only if it is still the last one.
      if (Peer* q = findLocked(id); q && q->Sent == m.N) q->Sent--;
      return err;
    }
  }
  auto peer_box = detail::decode(box);
  if (!peer_box) return peer_box.error();
  auto sealed =
      detail::seal(Identity.box(), *peer_box, Identity.ID(), id, detail::encodeMessage(m));
  if (!sealed) return sealed.error();
  // The link calls back once the message has its place in the order of writes, so the next send to
  // this peer needn't wait for this one to finish. If Send returns without that call, the line
  // below releases the order.
  base::Error err = Client.Send(ctx, id, *sealed, [&] { in_order.unlock(); });
  if (in_order.owns_lock()) in_order.unlock();
  return err;
}

base::Error Node::Forget(const std::string& id) {
  Event e{EventKind::kDeviceRemoved, "", 0, id, 0};
  {
    std::unique_lock lock(mu_);
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.ID == id; });
    // Forgetting an unknown ID succeeds and tells nobody.
    if (it == peers_.end()) return {};
    e.Name = it->Name;
    peers_.erase(it);
    if (base::Error err = save(lock)) return err;
  }
  Tell(e);
  return {};
}

std::optional<Peer> Node::peer(const base::Context& ctx, const std::string& id) {
  std::function<base::Error(const base::Context&)> refresh;
  {
    std::lock_guard lock(mu_);
    if (const Peer* p = findLocked(id)) return *p;
    auto clock = now_();
    auto asked = asked_.find(id);
    // Asked again 10 seconds after the last question, this gives up at once; from 30 seconds on it
    // asks the account.
    if (!Refresh || (asked != asked_.end() && clock - asked->second < kAskEvery)) {
      return std::nullopt;
    }
    // Noted before the question is put, so a failed one counts too, and a second message arriving
    // meanwhile doesn't ask again.
    asked_[id] = clock;
    refresh = Refresh;
  }
  // Called without the lock, because Refresh hands its devices to SetPeers, which takes it; the
  // list is then searched once more.
  if (base::Error err = refresh(ctx)) {
    log().Warn("couldn't ask the account for its devices", {{"err", err}});
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (const Peer* p = findLocked(id)) return *p;
  return std::nullopt;
}

// A message that can't be used is dropped with success; an error is returned only when a change
// couldn't be saved.
base::Error Node::received(const std::string& from, base::Time, const std::string& bytes) {
  if (bytes.empty()) return {};
  std::optional<Peer> sender;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kFindSender);
    sender = peer(ctx, from);
  }
  if (!sender) {
    log().Warn("dropped a message from a device not on the account", {{"from", from}});
    return {};
  }
  auto box = detail::decode(sender->Box);
  if (!box) return {};
  // The IDs go in as sender, then receiver, the same order sendRaw seals with.
  auto plain = detail::open(Identity.box(), *box, from, Identity.ID(), bytes);
  if (!plain) {
    log().Warn("dropped a message that didn't open", {{"from", from}, {"err", plain.error()}});
    return {};
  }
  auto m = detail::decodeMessage(*plain);
  if (!m) {
    log().Warn("dropped a message that isn't one", {{"from", from}});
    return {};
  }
  Handler handler;
  {
    std::unique_lock lock(mu_);
    Peer* p = findLocked(from);
    // Checked under the lock, since the list may have changed while the message was being opened.
    // With 7 taken last, 9 is accepted, and 8 arriving after it is dropped.
    if (!p || m->N <= p->Got) {
      log().Warn("dropped a message played again", {{"from", from}, {"n", m->N}});
      return {};
    }
    uint64_t old = p->Got;
    p->Got = m->N;
    // Takes the entry as it is now, so the handler sees the current counters and not those from
    // before the message was opened.
    sender = *p;
    if (m->Type != "notify") {
      auto it = handlers_.find(m->Type);
      if (it != handlers_.end()) handler = it->second;
    }
    if (base::Error err = save(lock)) {
      // Not kept, so not taken: the number goes back unless a later one came meanwhile.
      std::lock_guard again(mu_);
      if (Peer* q = findLocked(from); q && q->Got == m->N) q->Got = old;
      return err;
    }
  }
  if (m->Type == "notify") return setNotify(*sender, m->Body);
  // The number is already saved, so a message whose handler is cut short isn't taken a second
  // time. The lock is free, so the handler may send. A type without a handler uses up its number
  // and does nothing.
  if (handler) handler(*sender, *m);
  return {};
}

base::Error Node::setNotify(const Peer& from, const std::string& body) {
  relay::Notify n;
  if (base::json::Unmarshal(body, &n)) {
    log().Warn("dropped a notify message that isn't one", {{"from", from.ID}});
    return {};
  }
  std::optional<relay::Notify> next;
  if (!n.Subscription.Endpoint.empty()) {
    // The keys are tried as a notification would use them before they are kept.
    if (auto tried = detail::encryptPush(n.Subscription, "{}"); !tried) {
      log().Warn("dropped a push subscription that can't be used",
                 {{"from", from.ID}, {"err", tried.error()}});
      return {};
    }
    next = std::move(n);
  }
  std::unique_lock lock(mu_);
  Peer* p = findLocked(from.ID);
  if (!p) return {};
  // An empty endpoint left next empty, so such a message removes the stored subscription together
  // with its choices.
  p->Notify = std::move(next);
  return save(lock);
}

base::Error Node::push(const base::Context& ctx, const std::string& id, const Notification& n) {
  PushSubscription subscription;
  {
    std::lock_guard lock(mu_);
    const Peer* p = findLocked(id);
    if (!p || !p->Notify || p->Notify->Subscription.Endpoint.empty()) return ErrNotOnAccount;
    // Copied so that encrypting and sending run without the lock; the endpoint also serves below
    // to tell whether the phone has changed its subscription since.
    subscription = p->Notify->Subscription;
  }
  auto body = detail::encryptPush(subscription, base::json::Marshal(n));
  if (!body) return body.error();
  base::Error err = Client.Push(ctx, subscription.Endpoint, *body, kPushLives);
  const refused* why = base::As<refused>(err);
  if (why && why->Code == "push-gone") {
    std::unique_lock lock(mu_);
    Peer* p = findLocked(id);
    // Only the subscription that is gone goes: one the phone sent meanwhile stays.
    if (p && p->Notify && p->Notify->Subscription.Endpoint == subscription.Endpoint) {
      p->Notify.reset();
      // The subscription is gone in memory either way; the file catches up at its next save.
      (void)save(lock);
    }
  }
  // The relay's refusal is returned even when the dead subscription was removed, so the caller
  // knows that nothing was delivered.
  return err;
}

}  // namespace zorv::relay
