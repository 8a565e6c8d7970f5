/*
 * Acts as a phone on the fake cloud, talking to other devices over the relay and reading the
 * pushes sent to it. Outgoing messages are numbered per recipient, sealed with the box key the
 * cloud lists for that device, and given to the relay client. Incoming ones arrive on the client's
 * callback, which opens them, drops repeats and sorts them into responses by rid and other bodies
 * by type. Request and Next wait for those two maps to fill, under the one mutex that guards them
 * and the counters. Pushes take another path: they are read from the cloud's list and decrypted
 * anew on each call.
 */
#include "phonesim/phonesim.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "relay/push.hpp"
#include "relay/seal.hpp"
#include "relay/text.hpp"

namespace zorv::phonesim {

namespace {

using namespace std::chrono_literals;

constexpr size_t kSaltSize = 16;
// 16 bytes of salt, 4 of record size and 1 for the key id's length make 21; the key id itself
// follows.
constexpr size_t kHeaderSize = kSaltSize + 4 + 1;
constexpr char kLastRecord = 2;
constexpr base::Duration kAnswerWithin = std::chrono::minutes(1);

// Takes just the rid out of a response, to find the request it answers; the body is kept whole for
// the caller.
struct answerHead {
  std::string rid;
  static constexpr auto JsonFields() {
    return std::make_tuple(base::json::F("rid", &answerHead::rid));
  }
};

// Needs at least four bytes. 00 00 10 00 gives 4096. Going through unsigned char keeps a byte of
// 0x80 or more from being sign-extended over the higher ones.
uint32_t bigEndian(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3]));
}

// The JSON object request with "rid" put before its members.
std::string withRid(const std::string& rid, std::string_view request) {
  // With rid r1, {"a":1} becomes {"rid":"r1","a":1}, while { } becomes {"rid":"r1"}: leading
  // blanks are skipped so that an empty object is recognised and gets no comma.
  std::string_view members = request.substr(request.find('{') + 1);
  members.remove_prefix(std::min(members.find_first_not_of(" \t\r\n"), members.size()));
  std::string body = "{\"rid\":" + base::json::Marshal(rid);
  return body + (members.starts_with('}') ? "" : ",") + std::string(members);
}

}  // namespace

base::Result<std::string> DecryptPush(const base::P256Key& key, std::string_view auth,
                                      std::string_view body) {
  if (body.size() < kHeaderSize) return base::Fail(base::New("a push body without a header"));
  std::string_view salt = body.substr(0, kSaltSize);
  uint32_t record_size = bigEndian(body.substr(kSaltSize, 4));
  size_t id_size = static_cast<unsigned char>(body[kHeaderSize - 1]);
  if (body.size() < kHeaderSize + id_size) return base::Fail(base::New("a push key id cut short"));
  // The key id field carries the sender's public key for this message. With a 65-byte key the
  // encrypted record starts at byte 21 + 65 = 86.
  std::string_view server_public = body.substr(kHeaderSize, id_size);
  std::string_view record = body.substr(kHeaderSize + id_size);
  if (record.size() > record_size) return base::Fail(base::New("a push body of several records"));

  auto secret = base::P256ECDH(key, server_public);
  if (!secret) return base::Fail(secret.error());
  // The receiver's public key goes before the sender's; both are part of the derivation, so
  // swapping them would give other keys and Open would fail.
  auto keys = relay::detail::deriveKeys(*secret, auth, salt, key.public_key, server_public);
  if (!keys) return base::Fail(keys.error());
  auto cipher = base::AESGCM::New(keys->key);
  if (!cipher) return base::Fail(cipher.error());
  auto plain = cipher->Open(keys->nonce, record, "");
  if (!plain) return base::Fail(plain.error());
  // The padding: zero bytes after the delimiter of the last record.
  size_t end = plain->find_last_not_of('\0');
  // npos means the text is empty or all zeros. For "hi", a 2 and two zeros, end is 2, and the
  // resize below keeps "hi" without the delimiter.
  if (end == std::string::npos || (*plain)[end] != kLastRecord) {
    return base::Fail(base::New("a push record without the last record's delimiter"));
  }
  plain->resize(end);
  return *plain;
}

std::vector<relay::Peer> AccountPeers(const fakecloud::Cloud& cloud, const std::string& email) {
  std::vector<relay::Peer> peers;
  for (const fakecloud::Device& d : cloud.Devices(email)) {
    relay::Peer p;
    p.ID = d.id;
    p.Box = d.box;
    p.Name = d.name;
    p.Kind = d.kind;
    // The factor turns milliseconds into nanoseconds: 1'500 becomes 1'500'000'000.
    p.Added = base::Time::FromUnixNano(d.added * 1'000'000);
    peers.push_back(std::move(p));
  }
  return peers;
}

// Members are initialised in the order the class declares them, so identity_, push_key_ and auth_
// must stay declared before subscription_ and client_, which are built from them.
Phone::Phone(fakecloud::Cloud& cloud, std::string email, std::string name)
    : cloud_(cloud),
      email_(std::move(email)),
      identity_(relay::NewIdentity().value()),
      push_key_(base::P256NewKey().value()),
      auth_(base::RandomBytes(16)),
      subscription_{cloud.PushEndpoint(identity_.ID()), relay::detail::encode(push_key_.public_key),
                    relay::detail::encode(auth_)},
      // The phone's link comings and goings are not the test's subject.
      client_(cloud.RelayURL(), identity_, base::Logger::ToFunction([](const base::Record&) {}),
              {.Sleep = [](const base::Context& ctx, base::Duration) {
                // Whatever wait the client asks for becomes 20 ms, so a test doesn't sit through
                // its full delays.
                return base::Sleep(ctx, 20ms);
              }}) {
  cloud_.AddDevice(email_, {identity_.ID(), std::move(name), "phone", identity_.BoxKey()});
  // Set before Start runs the client, so no message can come in without a handler.
  client_.Received = [this](const std::string& from, base::Time, const std::string& bytes) {
    return received(from, bytes);
  };
}

Phone::~Phone() {
  // The link's task uses client_ and, through the callback, the maps and the mutex, so it must
  // have ended before the members are destroyed.
  tasks_.Cancel();
  (void)tasks_.Wait(base::Context());  // without a deadline: true once the link has ended
}

bool Phone::Start() {
  if (!tasks_.Go([this] { client_.Run(tasks_.Context()); })) return false;
  // 3000 rounds of 10 ms make the 30 seconds. The return asks once more, so a link that comes up
  // in the last round still counts.
  for (int i = 0; i < 3000 && !client_.Online(); i++) std::this_thread::sleep_for(10ms);
  return client_.Online();
}

// Asks the cloud's list on every call, so a device added or removed during a test counts from the
// next message on.
base::Result<std::string> Phone::boxOf(const std::string& id) const {
  for (const fakecloud::Device& d : cloud_.Devices(email_)) {
    if (d.id == id) return relay::detail::decode(d.box);
  }
  return base::Fail(relay::ErrNotOnAccount);
}

base::Error Phone::Send(const base::Context& ctx, const std::string& to, const std::string& type,
                        const std::string& body) {
  auto box = boxOf(to);
  if (!box) return box.error();
  relay::Message m{0, type, body};
  {
    std::lock_guard lock(mu_);
    // Numbers start at 1 for each recipient. One is used up even when sealing or sending then
    // fails, which leaves a gap but never a repeat. The lock is let go before the send, so
    // received isn't held up by it.
    m.N = ++sent_[to];
  }
  auto sealed =
      relay::detail::seal(identity_.box(), *box, ID(), to, relay::detail::encodeMessage(m));
  if (!sealed) return sealed.error();
  return client_.Send(ctx, to, *sealed);
}

base::Error Phone::Notify(const base::Context& ctx, const std::string& to,
                          relay::NotifyEvents events) {
  return Send(ctx, to, "notify", base::json::Marshal(relay::Notify{subscription_, events}));
}

base::Result<std::string> Phone::Request(const base::Context& ctx, const std::string& to,
                                         std::string_view request) {
  std::string rid;
  {
    std::lock_guard lock(mu_);
    rid = "r" + std::to_string(++rids_);
  }
  // The minute covers the send and the wait for the answer together.
  auto [wait, cancel] = base::WithTimeout(ctx, kAnswerWithin);
  if (base::Error err = Send(wait, to, "request", withRid(rid, request))) return base::Fail(err);
  std::unique_lock lock(mu_);
  // An answer that came before the lock was taken is already in the map, so it isn't missed. The
  // short waits are there because the context's end doesn't signal the condition variable.
  while (!responses_.contains(rid)) {
    if (wait.Done()) return base::Fail(wait.Err());
    answered_.wait_for(lock, 20ms);
  }
  std::string answer = std::move(responses_[rid]);
  responses_.erase(rid);
  return answer;
}

// Messages that can't be attributed, opened or decoded are dropped without an error, so a sender's
// mistake shows up in a test as a wait that times out.
base::Error Phone::received(const std::string& from, const std::string& bytes) {
  auto box = boxOf(from);
  if (!box) return {};
  auto plain = relay::detail::open(identity_.box(), *box, from, ID(), bytes);
  if (!plain) return {};
  auto m = relay::detail::decodeMessage(*plain);
  if (!m) return {};
  std::lock_guard lock(mu_);
  // Numbers must rise but may skip: after 3, another 3 or a 2 is dropped and 5 is taken, after
  // which 4 comes too late. An unknown sender starts at 0, so number 0 is never taken.
  if (m->N <= got_[from]) return {};
  got_[from] = m->N;
  answerHead head;
  // Unmarshal gives an error on failure, hence the negation. A response that can't be parsed is
  // kept nowhere, though its number has been counted.
  if (m->Type == "response" && !base::json::Unmarshal(m->Body, &head)) {
    responses_[head.rid] = m->Body;
  } else if (m->Type != "response") {
    told_[m->Type].push_back(m->Body);
  }
  // Request and Next share this condition variable, so all waiters are woken and each looks for
  // its own message.
  answered_.notify_all();
  return {};
}

base::Result<std::string> Phone::Next(const base::Context& ctx, const std::string& type) {
  auto [wait, cancel] = base::WithTimeout(ctx, kAnswerWithin);
  std::unique_lock lock(mu_);
  // Indexing makes an empty queue for a type not seen yet, so the front is read only after a
  // message has arrived.
  while (told_[type].empty()) {
    if (wait.Done()) return base::Fail(wait.Err());
    answered_.wait_for(lock, 20ms);
  }
  std::string body = std::move(told_[type].front());
  told_[type].pop_front();
  return body;
}

base::Result<std::vector<relay::Notification>> Phone::Notifications() const {
  std::vector<relay::Notification> out;
  for (const std::string& text : cloud_.Pushes(subscription_.Endpoint)) {
    auto body = relay::detail::decode(text);
    if (!body) return base::Fail(body.error());
    auto plain = DecryptPush(push_key_, auth_, *body);
    // One push that can't be read fails the whole call, including those decrypted before it.
    if (!plain) return base::Fail(plain.error());
    relay::Notification n;
    if (base::Error err = base::json::Unmarshal(*plain, &n)) return base::Fail(err);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> Phone::Told() const {
  auto got = Notifications();
  // This line is then the whole list, so a comparison with the expected notifications fails and
  // shows the reason.
  if (!got) return {"unreadable: " + got.error().Message()};
  std::vector<std::string> out;
  for (const relay::Notification& n : *got) out.push_back(n.Title + " | " + n.Body + " | " + n.Tag);
  return out;
}

bool Phone::WaitNotifications(size_t n, std::chrono::milliseconds timeout) {
  // Counts pushes as they lie on the cloud, without decrypting them, so an unreadable one counts
  // too.
  return cloud_.WaitFor([&] { return cloud_.Pushes(subscription_.Endpoint).size() >= n; }, timeout);
}

}  // namespace zorv::phonesim
