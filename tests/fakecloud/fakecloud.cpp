/*
 * Runs an in-process HTTP and WebSocket server on a loopback port that plays an account service
 * and a message relay for tests. One I/O thread accepts sockets, reads requests in ServeHttp and
 * either answers them through Rest or turns them into a WsConn, which must pass a signed challenge
 * before Frame handles its messages. Test threads use the Cloud methods, which read or set shared
 * state under mu, or post work to the I/O thread when a connection has to be written or closed.
 * Changed bumps a version counter after much of this activity, and WaitFor sleeps on it until a
 * test's condition holds.
 */
#include "fakecloud/fakecloud.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "relay/labels.hpp"
#include "relay/text.hpp"
#include "turn/turn.hpp"

namespace zorv::fakecloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = base::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One struct serves both directions and all message types of the relay. Keep type and nonce as the
// first two members, because Start builds its challenge by position as frame{"challenge", nonce_}.
struct frame {
  std::string type, nonce, sig, id, from;
  int64_t at = 0;
  std::string body, endpoint, ref, to, code, message;
  int64_t ttl = 0;

  static constexpr auto JsonFields() {
    using json::kOmitEmpty;
    return std::make_tuple(
        json::F("type", &frame::type), json::F("nonce", &frame::nonce, kOmitEmpty),
        json::F("sig", &frame::sig, kOmitEmpty), json::F("id", &frame::id, kOmitEmpty),
        json::F("from", &frame::from, kOmitEmpty), json::F("at", &frame::at, kOmitEmpty),
        json::F("body", &frame::body, kOmitEmpty),
        json::F("endpoint", &frame::endpoint, kOmitEmpty), json::F("ref", &frame::ref, kOmitEmpty),
        json::F("to", &frame::to, kOmitEmpty), json::F("code", &frame::code, kOmitEmpty),
        json::F("message", &frame::message, kOmitEmpty), json::F("ttl", &frame::ttl, kOmitEmpty));
  }
};

struct deviceRecord {
  std::string id, name, kind, box;
  int64_t added = 0;
  bool online = false;
  int64_t seen = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &deviceRecord::id), json::F("name", &deviceRecord::name),
                           json::F("kind", &deviceRecord::kind), json::F("box", &deviceRecord::box),
                           json::F("added", &deviceRecord::added),
                           json::F("online", &deviceRecord::online),
                           json::F("seen", &deviceRecord::seen));
  }
};

struct registration {
  std::string id, name, kind, box;
  int64_t at = 0;
  std::string proof;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &registration::id), json::F("name", &registration::name),
                           json::F("kind", &registration::kind), json::F("box", &registration::box),
                           json::F("at", &registration::at),
                           json::F("proof", &registration::proof));
  }
};

// Body of both sign-in calls: login reads only email, verify reads email and code.
struct signIn {
  std::string email, code, name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("email", &signIn::email), json::F("code", &signIn::code),
                           json::F("name", &signIn::name));
  }
};

struct accountRecord {
  std::string id, email;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &accountRecord::id),
                           json::F("email", &accountRecord::email));
  }
};

// What Rest hands to ServeHttp. The delay is waited out there, after Rest has released mu, so a
// slow reply doesn't block other requests or the tests' calls.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};
};

Reply jsonReply(std::string body) { return Reply{200, "application/json", std::move(body), {}}; }
Reply textReply(int status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// Runs write against a memory BIO and returns what it wrote. BIO_get_mem_data gives a pointer into
// the BIO's own buffer, so the bytes have to be copied into out before BIO_free.
std::string pemOf(const std::function<void(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// One admitted relay connection; lives on the I/O thread.
struct RelayConn;

// State shared by the I/O thread and the tests' threads. There are two mutexes, mu for the data
// and change_mu for the version counter, and neither is taken while the other is held: Changed is
// called after the block that locks mu has ended. Methods ending in Locked expect the caller to
// hold mu already, which isn't recursive.
struct Cloud::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::filesystem::path cert_dir;
  std::string cert_file;
  std::thread thread;

  mutable std::mutex mu;  // guards the state below
  std::function<int64_t()> now_ms;
  std::map<std::string, std::string> mailbox;          // email to code
  std::map<std::string, std::string> accounts;         // email to account id
  std::map<std::string, std::string> tokens;           // token to email
  std::map<std::string, std::vector<Device>> devices;  // email to devices
  std::vector<std::string> requests;
  std::map<std::string, std::vector<std::string>> bodies;
  // Path to fault and the number of times left. A positive count runs down to 0, where the path
  // works again; a negative count never runs down.
  std::map<std::string, std::pair<Fault, int>> faults;
  std::vector<std::string> settlements;
  bool refuse_upgrades = false;
  // nullopt leaves pings unanswered.
  std::optional<std::string> ping_answer = "pong";
  std::chrono::milliseconds answer_delay{0};
  // A non-empty refuse_code makes every send fail with it.
  std::string refuse_code, refuse_message;
  std::set<std::string> gone;
  std::map<std::string, std::vector<std::string>> pushes;
  // Messages in the order they were sent, kept until the receiving device acknowledges them.
  std::deque<Stored> stored;
  uint64_t next_message = 0;
  // Shared by account and grant ids, so numbers don't restart per kind: a first account acct-1 may
  // be followed by grant-2.
  uint64_t next_serial = 0;
  std::string turn_url = "turn:127.0.0.1:3478?transport=udp";
  std::string turn_secret;  // empty: the placeholder user and password
  std::vector<std::string> frames;
  int acks = 0;
  int dials = 0;
  // The list changes only on the I/O thread, but still under mu, because Connections reads it from
  // a test's thread. An entry also keeps its connection object alive until Ended removes it.
  std::vector<std::shared_ptr<RelayConn>> conns;  // admitted, touched on the I/O thread only

  mutable std::mutex change_mu;
  mutable std::condition_variable changed;
  uint64_t version = 0;

  // Call this after changing state and after releasing mu. The counter lets WaitFor notice a
  // change that came before it began to wait, which a bare notify would lose.
  void Changed() {
    std::lock_guard lock(change_mu);
    version++;
    changed.notify_all();
  }

  // Milliseconds since the epoch, or whatever the test's clock returns. It is called with mu held,
  // so a clock function must not call Cloud methods that lock mu, or it would deadlock.
  int64_t Now() const { return now_ms ? now_ms() : base::Time::Now().UnixNano() / 1'000'000; }

  // Returns the email's account id and creates the account on first use. The map inserts an empty
  // id for a new email, which is the sign to assign the next serial.
  std::string accountLocked(const std::string& email) {
    auto& id = accounts[email];
    if (id.empty()) id = "acct-" + std::to_string(++next_serial);
    return id;
  }

  // The email a bearer token belongs to, or "" for a missing prefix or an unknown token. "Bearer "
  // has 7 characters, hence substr(7).
  std::string emailOfLocked(const std::string& auth) {
    if (!auth.starts_with("Bearer ")) return "";
    auto it = tokens.find(auth.substr(7));
    return it == tokens.end() ? "" : it->second;
  }

  // The account's email of a listed device; "" when it is on none.
  std::string ownerLocked(const std::string& id) const {
    for (const auto& [email, list] : devices) {
      for (const Device& d : list) {
        if (d.id == id) return email;
      }
    }
    return "";
  }

  Reply Rest(const std::string& method, const std::string& path, const std::string& query,
             const std::string& auth, const std::string& body);
  void Accept();
  template <class Stream>
  void ServeHttp(std::shared_ptr<Stream> stream);
  template <class Stream>
  void Upgrade(std::shared_ptr<Stream> stream, http::request<http::string_body> req);
  void Admitted(const std::shared_ptr<RelayConn>& conn);
  void Frame(const std::shared_ptr<RelayConn>& conn, const std::string& text);
  std::string MsgLocked(const Stored& s) const;
  std::vector<std::shared_ptr<RelayConn>> ConnsLocked(const std::string& device) const;
  void Deliver(const std::string& device, const std::string& id = "");
  void Answer(const std::shared_ptr<RelayConn>& conn, frame f);
  void MakeCertificate();
};

// The relay side of one device's connection, plain or TLS.
struct RelayConn : std::enable_shared_from_this<RelayConn> {
  virtual ~RelayConn() = default;
  virtual void Start() = 0;
  // Write and CloseWith belong on the I/O thread, since the output queue behind them has no lock.
  // Code on other threads has to post, as SendFrame and Close do.
  virtual void Write(std::string text) = 0;
  virtual void CloseWith(int code) = 0;
  std::string device;
  // Decides in Read whether the next message goes to Admit or to Cloud::Impl::Frame.
  bool admitted = false;
  std::atomic<bool> closed{false};  // read by Cloud::Connections from the tests' threads
};

namespace {

// A WebSocket connection over a plain or a TLS stream. Nobody owns it outright before admission:
// each pending handler captures shared(), and the object goes away when the last handler and any
// entry in conns are gone.
template <class Next>
class WsConn final : public RelayConn {
 public:
  WsConn(Cloud::Impl& cloud, Next next, std::string dev) : cloud_(cloud), ws_(std::move(next)) {
    device = std::move(dev);
  }

  void Accept(http::request<http::string_body> req) {
    // Turns off the handshake and idle timeouts and the keep-alive pings, so the server side
    // doesn't drop a quiet client by itself or send control pings that a test didn't ask for.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.async_accept(req, [self = shared()](error_code ec) {
      if (ec) return;
      self->Start();
    });
  }

  // Sends a fresh nonce of 16 random bytes and starts the read loop. nonce_ keeps the encoded
  // form, which is the form the client has to sign.
  void Start() override {
    nonce_ = base::RandomBytes(16);
    nonce_ = relay::detail::encode(nonce_);
    frame challenge{"challenge", nonce_};
    Write(json::Marshal(challenge));
    Read();
  }

  // Queues a text frame; Beast allows one async_write at a time on a stream. Only the call that
  // finds the queue empty starts Flush. With two quick writes, the first makes the size 1 and
  // flushes, the second makes it 2 and waits for the first one's handler to send it.
  void Write(std::string text) override {
    if (closed) return;
    out_.push_back(std::move(text));
    if (out_.size() == 1) Flush();
  }

  void CloseWith(int code) override {
    if (closed) return;
    // Set before the close starts, so that later writes are dropped, a finishing write doesn't
    // start the next one, and a second CloseWith does nothing. An admitted connection stays in
    // conns until its pending read fails and Ended runs.
    closed = true;
    ws_.async_close(websocket::close_reason(static_cast<uint16_t>(code)),
                    [self = shared()](error_code) {});
  }

 private:
  std::shared_ptr<WsConn> shared() { return std::static_pointer_cast<WsConn>(shared_from_this()); }

  void Flush() {
    ws_.text(true);
    // The frame stays at the front until its write ends, because asio::buffer only points at the
    // string. Appending to a deque doesn't move its elements, so Write may add more in the
    // meantime. The queue must not be empty here.
    ws_.async_write(asio::buffer(out_.front()), [self = shared()](error_code ec, size_t) {
      self->out_.pop_front();
      if (ec) {
        self->out_.clear();
        return;
      }
      if (!self->out_.empty() && !self->closed) self->Flush();
    });
  }

  // Reads one message, handles it and then reads the next, so messages are handled in the order of
  // arrival. A failed Admit returns without another read, which ends the loop.
  void Read() {
    buffer_.clear();
    ws_.async_read(buffer_, [self = shared()](error_code ec, size_t) {
      if (ec) return self->Ended();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      if (!self->admitted) {
        if (!self->Admit(text)) return;
      } else {
        self->cloud_.Frame(self, text);
      }
      self->Read();
    });
  }

  // Checks the answer to the challenge. The device id is itself the encoded public key, and the
  // signature must cover the sign-in label, the device id and the nonce, joined by newlines. The
  // nonce is new for each connection, so an answer recorded on one doesn't fit another. The text
  // is added to frames even when it is refused.
  bool Admit(const std::string& text) {
    frame auth;
    std::string id = device;
    auto key = relay::detail::decode(id);
    auto sig = relay::detail::decode(json::Unmarshal(text, &auth) ? "" : auth.sig);
    std::string signed_text = std::string(relay::kSignInLabel) + "\n" + device + "\n" + nonce_;
    bool registered;
    {
      std::lock_guard lock(cloud_.mu);
      cloud_.frames.push_back(text);
      registered = !cloud_.ownerLocked(device).empty();
    }
    // key and sig are tested first because the verification dereferences both. The lookup above
    // needs mu, while the signature is checked after its release.
    if (auth.type != "auth" || !key || !sig || !registered ||
        !base::Ed25519Verify(*key, signed_text, *sig)) {
      CloseWith(4403);
      return false;
    }
    admitted = true;
    // "ready" has to be queued before Admitted runs, since Admitted writes the stored messages and
    // the client would otherwise see those first.
    Write(json::Marshal(frame{"ready"}));
    cloud_.Admitted(shared());
    return true;
  }

  // Runs when a read fails, whichever side ended the connection. Erasing the entry can't destroy
  // this object in mid-call, because the read handler still holds a reference.
  void Ended() {
    closed = true;
    if (admitted) {
      std::lock_guard lock(cloud_.mu);
      std::erase(cloud_.conns, shared_from_this());
    }
    cloud_.Changed();
  }

  Cloud::Impl& cloud_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> out_;
  std::string nonce_;
};

}  // namespace

void Cloud::Impl::Admitted(const std::shared_ptr<RelayConn>& conn) {
  {
    std::lock_guard lock(mu);
    // The connection must be in the list before Deliver looks for targets, or it would miss its
    // own backlog. Other open connections of the same device get that backlog again.
    conns.push_back(conn);
  }
  Deliver(conn->device);
  Changed();
}

std::string Cloud::Impl::MsgLocked(const Stored& s) const {
  frame f{"msg"};
  f.id = s.id;
  f.from = s.from;
  // The time of this delivery, not of the send; a redelivered message carries a new one.
  f.at = Now();
  f.body = s.body;
  return json::Marshal(f);
}

// An empty device selects all admitted connections. The result holds its own references, so
// callers can release mu before writing and a connection that ends meanwhile stays valid.
std::vector<std::shared_ptr<RelayConn>> Cloud::Impl::ConnsLocked(const std::string& device) const {
  std::vector<std::shared_ptr<RelayConn>> targets;
  for (const auto& c : conns) {
    if (device.empty() || c->device == device) targets.push_back(c);
  }
  return targets;
}

// The device's unacknowledged messages (only the one of id when given) to its connections. All of
// them go again on a new connection or when a test asks; a send delivers only its own message,
// so that a run of sends stays linear.
void Cloud::Impl::Deliver(const std::string& device, const std::string& id) {
  std::vector<std::string> texts;
  std::vector<std::shared_ptr<RelayConn>> targets;
  {
    std::lock_guard lock(mu);
    for (const Stored& s : stored) {
      if (s.to == device && (id.empty() || s.id == id)) texts.push_back(MsgLocked(s));
    }
    targets = ConnsLocked(device);
  }
  for (auto& c : targets) {
    for (const std::string& t : texts) c->Write(t);
  }
}

// Sends an answer at once or after the delay set at this moment. Each answer has its own timer, so
// after a change from 100 ms to 0 a later answer can overtake an earlier one.
void Cloud::Impl::Answer(const std::shared_ptr<RelayConn>& conn, frame f) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu);
    delay = answer_delay;
  }
  if (delay.count() == 0) return conn->Write(json::Marshal(f));
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  // The handler captures the timer to keep it alive; destroying it earlier would cancel the wait.
  timer->async_wait([timer, conn, f](error_code) { conn->Write(json::Marshal(f)); });
}

// Handles one message of an admitted connection. The raw text is recorded before anything is
// parsed, so Frames also shows pings and text that isn't valid JSON. Only send and push get an
// answer frame; an ack, an unreadable text or another type gets none.
void Cloud::Impl::Frame(const std::shared_ptr<RelayConn>& conn, const std::string& text) {
  std::optional<std::string> ping_answer_now;
  {
    std::lock_guard lock(mu);
    frames.push_back(text);
    ping_answer_now = ping_answer;
  }
  Changed();
  // A ping is the bare word rather than JSON, so it has to be caught before the parse.
  if (text == "ping") {
    if (ping_answer_now) conn->Write(*ping_answer_now);
    return;
  }
  frame f;
  if (json::Unmarshal(text, &f)) return;
  if (f.type == "ack") {
    {
      std::lock_guard lock(mu);
      // Counts acks as they arrive, even if the id matches nothing or is repeated. A message is
      // dropped only when it was addressed to the device that acknowledges it.
      acks++;
      std::erase_if(stored, [&](const Stored& s) { return s.id == f.id && s.to == conn->device; });
    }
    Changed();
    return;
  }
  frame answer;
  // Echoes the client's ref so that it can match the answer to its request.
  answer.ref = f.ref;
  if (f.type == "send") {
    bool listed;
    std::string code, message;
    std::string kept;
    {
      std::lock_guard lock(mu);
      std::string owner = ownerLocked(f.to);
      // Both devices must be on the same account. The test for an empty owner matters: two
      // unlisted devices would otherwise compare equal, "" with "".
      listed = !owner.empty() && owner == ownerLocked(conn->device);
      code = refuse_code;
      message = refuse_message;
      // A refused send takes no message id and isn't stored. The refusal set by a test also wins
      // over unknown-device below.
      if (listed && code.empty()) {
        kept = std::to_string(++next_message);
        stored.push_back({kept, conn->device, f.to, f.body});
      }
    }
    if (!code.empty()) {
      answer.type = "error";
      answer.code = code;
      answer.message = message;
    } else if (!listed) {
      answer.type = "error";
      answer.code = "unknown-device";
      answer.message = "no such device on this account";
    } else {
      answer.type = "sent";
      // kept is never empty here, which limits the delivery to this message. It is queued before
      // the "sent" answer, so a device that sends to itself sees the message first.
      Deliver(f.to, kept);
    }
    Changed();
    return Answer(conn, answer);
  }
  if (f.type == "push") {
    bool is_gone;
    {
      std::lock_guard lock(mu);
      is_gone = gone.contains(f.endpoint);
      // A push to an endpoint marked gone is answered with an error and not recorded in pushes.
      if (!is_gone) pushes[f.endpoint].push_back(f.body);
    }
    Changed();
    if (is_gone) {
      answer.type = "error";
      answer.code = "push-gone";
      answer.message = "the subscription is gone";
    } else {
      answer.type = "pushed";
    }
    return Answer(conn, answer);
  }
}

// Answers one REST call with mu held throughout. The call is logged before the fault check, so
// failed calls show up in Requests and Bodies too. Login and verify work without a token;
// everything after them needs one, so an unknown path gives 401 when signed out and 404 when
// signed in.
Reply Cloud::Impl::Rest(const std::string& method, const std::string& path,
                        const std::string& query, const std::string& auth,
                        const std::string& body) {
  std::lock_guard lock(mu);
  requests.push_back(method + " " + path);
  bodies[path].push_back(body);
  if (auto it = faults.find(path); it != faults.end() && it->second.second != 0) {
    // With a count of 2, two calls get the fault and the third reaches the real handling. A count
    // of -1 is left alone and keeps failing.
    if (it->second.second > 0) it->second.second--;
    const Fault& f = it->second.first;
    return Reply{f.status, f.content_type, f.body, f.delay};
  }
  if (method == "POST" && path == "/v1/account/login") {
    signIn in;
    if (json::Unmarshal(body, &in) || in.email.empty()) return textReply(400, "no address");
    uint32_t n;
    std::string random = base::RandomBytes(sizeof n);
    std::memcpy(&n, random.data(), sizeof n);
    // The remainder lies in 0 to 899999, so the code always has six digits, from 100000 to 999999.
    // For example, n = 900005 gives 100005. A new login replaces the email's earlier code.
    std::string code = std::to_string(100000 + n % 900000);
    mailbox[in.email] = code;
    return jsonReply("{}");
  }
  if (method == "POST" && path == "/v1/account/verify") {
    signIn in;
    if (json::Unmarshal(body, &in)) return textReply(400, "not JSON");
    auto it = mailbox.find(in.email);
    if (it == mailbox.end() || it->second != in.code || in.code.empty()) {
      return textReply(400, "That code isn't right.");
    }
    // A code works once. A wrong attempt returned above and left it in place.
    mailbox.erase(it);
    std::string token = relay::detail::encode(base::RandomBytes(24));
    tokens[token] = in.email;
    accountRecord account{accountLocked(in.email), in.email};
    return jsonReply("{\"token\":\"" + token + "\",\"account\":" + json::Marshal(account) + "}");
  }
  std::string email = emailOfLocked(auth);
  if (email.empty()) return textReply(401, "sign in first");
  if (method == "GET" && path == "/v1/account") {
    return jsonReply(json::Marshal(accountRecord{accountLocked(email), email}));
  }
  if (method == "POST" && path == "/v1/account/logout") {
    // Ends only this session; other tokens of the same email stay valid.
    tokens.erase(auth.substr(7));
    return jsonReply("{}");
  }
  if (method == "GET" && path == "/v1/account/devices") {
    std::vector<deviceRecord> list;
    for (const Device& d : devices[email]) {
      bool online = false;
      for (auto& c : conns) online = online || c->device == d.id;
      // online comes from the admitted connections, while seen just repeats the time the device
      // was added.
      list.push_back({d.id, d.name, d.kind, d.box, d.added, online, d.added});
    }
    return jsonReply("{\"devices\":" + json::Marshal(list) + "}");
  }
  if (method == "POST" && path == "/v1/account/devices") {
    registration r;
    if (json::Unmarshal(body, &r)) return textReply(400, "not JSON");
    // The device signs the label, the account id, its own id and its timestamp, one per line.
    // Because the account id is part of the text, a proof made for one account fails on another.
    std::string text = std::string(relay::kDeviceLabel) + "\n" + accountLocked(email) + "\n" +
                       r.id + "\n" + std::to_string(r.at);
    auto key = relay::detail::decode(r.id);
    auto proof = relay::detail::decode(r.proof);
    if (!key || !proof || !base::Ed25519Verify(*key, text, *proof)) {
      return textReply(403, "That device proof doesn't hold.");
    }
    auto& list = devices[email];
    // Registering an id again replaces the account's old entry and moves it to the end with a new
    // added time.
    std::erase_if(list, [&](const Device& d) { return d.id == r.id; });
    list.push_back({r.id, r.name, r.kind, r.box, Now()});
    return jsonReply("{}");
  }
  if (method == "DELETE" && path == "/v1/account/devices") {
    // Everything after "id=" is taken as it stands, without percent-decoding. An id that isn't
    // listed still gets a 200.
    std::string id = query.starts_with("id=") ? query.substr(3) : "";
    std::erase_if(devices[email], [&](const Device& d) { return d.id == id; });
    return jsonReply("{}");
  }
  if (method == "POST" && path == "/v1/relay/turn") {
    json::Value request;
    if (auto parsed = json::Parse(body)) request = *parsed;
    // Recorded before want is looked at, so a client can settle an old grant without asking for a
    // new one.
    if (const json::Value* settle = request.Find("settle")) {
      settlements.push_back(json::Marshal(*settle));
    }
    const json::Value* want = request.Find("want");
    std::string usage = "{\"used\":0,\"held\":0,\"limit\":1073741824}";
    // Only an explicit false declines the grant; a missing want or one of another type still gets
    // one.
    if (want && want->type == json::Value::Type::kBool && !want->boolean) {
      return jsonReply("{\"grant\":null,\"iceServers\":null,\"usage\":" + usage + "}");
    }
    std::string grant_id = "grant-" + std::to_string(++next_serial);
    // Expires one hour after Now(), in milliseconds: a test clock at 1000 gives 3601000.
    std::string grant = "{\"id\":\"" + grant_id +
                        "\",\"bytes\":104857600,\"expires\":" + std::to_string(Now() + 3600000) +
                        "}";
    testturn::Credential cred{"fake", "fake"};
    if (!turn_secret.empty()) cred = testturn::MakeCredential(turn_secret, grant_id);
    std::string servers = "[{\"urls\":[" + json::Marshal(turn_url) +
                          "],\"username\":" + json::Marshal(cred.Username) +
                          ",\"credential\":" + json::Marshal(cred.Password) + "}]";
    return jsonReply("{\"grant\":" + grant + ",\"iceServers\":" + servers + ",\"usage\":" + usage +
                     "}");
  }
  return textReply(404, "no such call");
}

// Reads one request, answers it and calls itself for the next while the connection is kept alive.
// The buffer and the request are shared pointers held by the handler, because the asynchronous
// read uses them after this function has returned.
template <class Stream>
void Cloud::Impl::ServeHttp(std::shared_ptr<Stream> stream) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  auto req = std::make_shared<http::request<http::string_body>>();
  http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](error_code ec, size_t) {
    if (ec) return;
    std::string target(req->target());
    std::string path = target.substr(0, target.find('?'));
    std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    if (websocket::is_upgrade(*req) && path == "/v1/connect") {
      return Upgrade(stream, std::move(*req));
    }
    Reply reply = Rest(std::string(req->method_string()), path, query,
                       std::string((*req)[http::field::authorization]), req->body());
    // Wakes waiters before the response is written, so a test may see a request in Requests before
    // its client has the reply.
    Changed();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), req->version());
    res->set(http::field::content_type, reply.content_type);
    res->keep_alive(req->keep_alive());
    res->body() = reply.body;
    res->prepare_payload();
    // Captures the stream and the response by value, so both outlive this handler when a delay
    // postpones the write.
    auto send = [this, stream, res]() {
      http::async_write(*stream, *res, [this, stream, res](error_code e, size_t) {
        if (e || !res->keep_alive()) {
          error_code ignored;
          // get_lowest_layer reaches the TCP socket under a plain stream and a TLS stream alike.
          beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
          return;
        }
        ServeHttp(stream);
      });
    };
    if (reply.delay.count() == 0) return send();
    auto timer = std::make_shared<asio::steady_timer>(io, reply.delay);
    timer->async_wait([timer, send](error_code) { send(); });
  });
}

template <class Stream>
void Cloud::Impl::Upgrade(std::shared_ptr<Stream> stream, http::request<http::string_body> req) {
  std::string target(req.target());
  // Without a "?", find returns npos and npos + 1 wraps to 0, so query becomes the whole target.
  // That doesn't start with "id=", and device ends up empty.
  std::string query = target.substr(target.find('?') + 1);
  std::string device = query.starts_with("id=") ? query.substr(3) : "";
  bool refuse;
  {
    std::lock_guard lock(mu);
    // Counts refused dials as well as accepted ones.
    dials++;
    refuse = refuse_upgrades;
  }
  Changed();
  if (refuse) {
    auto res =
        std::make_shared<http::response<http::string_body>>(http::status::forbidden, req.version());
    res->body() = "not this device";
    res->prepare_payload();
    http::async_write(*stream, *res, [stream, res](error_code, size_t) {
      error_code ignored;
      beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
    return;
  }
  // Moves the stream out of the shared pointer, so nothing may use *stream after this. That is why
  // the refusal above is written first.
  auto conn = std::make_shared<WsConn<Stream>>(*this, std::move(*stream), device);
  conn->Accept(std::move(req));
}

void Cloud::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec) return;
    if (ssl) {
      // The handshake runs asynchronously, so a slow TLS client doesn't hold up the next accept
      // below.
      auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(
          beast::tcp_stream(std::move(socket)), *ssl);
      stream->async_handshake(asio::ssl::stream_base::server, [this, stream](error_code e) {
        if (!e) ServeHttp(stream);
      });
    } else {
      ServeHttp(std::make_shared<beast::tcp_stream>(std::move(socket)));
    }
    Accept();
  });
}

// Makes a self-signed certificate for this run and loads it into the TLS context. Only the
// certificate goes to disk, for clients to trust; the private key stays in memory.
void Cloud::Impl::MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
  // Starting an hour in the past tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zorv fake cloud"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  std::string san;
  std::vector<std::string> names = options.names;
  if (names.empty()) names = {"localhost", "IP:127.0.0.1"};
  for (const std::string& name : names) {
    san += (san.empty() ? "" : ",") + (name.starts_with("IP:") ? name : "DNS:" + name);
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE lets a client use this one certificate as its trust root.
  for (auto [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension still has to be freed here.
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so it has to come after the last change to
  // them.
  X509_sign(cert, key, EVP_sha256());
  std::string cert_pem = pemOf([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem = pemOf(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ssl->use_certificate_chain(asio::buffer(cert_pem));
  ssl->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  cert_dir =
      std::filesystem::temp_directory_path() / ("zorv-fakecloud-" + std::to_string(::getpid()) +
                                                "-" + relay::detail::encode(base::RandomBytes(6)));
  std::filesystem::create_directories(cert_dir);
  cert_file = (cert_dir / "cert.pem").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // constructor returns.
  std::ofstream(cert_file) << cert_pem;
}

Cloud::Cloud() : Cloud(Options{}) {}

// Once this returns, the server is listening and clients can connect. The certificate is made
// before the thread starts, so the I/O thread can read ssl without a lock.
Cloud::Cloud(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) impl_->MakeCertificate();
  // Port 0 lets the system pick a free port, which Port() then reports, so several servers can run
  // side by side.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Must come before the thread starts: io.run() returns at once when there is no pending work.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() leaves pending handlers unrun, and the join makes sure none is still using impl_ when it
// is destroyed. cert_dir is set only with TLS.
Cloud::~Cloud() {
  impl_->io.stop();
  impl_->thread.join();
  if (!impl_->cert_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->cert_dir, ignored);
  }
}

uint16_t Cloud::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string Cloud::RelayURL() const {
  return std::string(impl_->ssl ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(Port());
}

std::string Cloud::BaseURL() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::string Cloud::CertificateFile() const { return impl_->cert_file; }

void Cloud::SetTurn(std::string url, std::string secret) {
  std::lock_guard lock(impl_->mu);
  impl_->turn_url = std::move(url);
  impl_->turn_secret = std::move(secret);
}

// An empty function goes back to the system clock.
void Cloud::SetClock(std::function<int64_t()> now_ms) {
  std::lock_guard lock(impl_->mu);
  impl_->now_ms = std::move(now_ms);
}

std::string Cloud::Mailbox(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mailbox.find(email);
  return it == impl_->mailbox.end() ? "" : it->second;
}

std::string Cloud::Account(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  return impl_->accountLocked(email);
}

// Signs the email in without the mailed code, creating the account if needed. Earlier tokens
// remain valid.
std::string Cloud::Token(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  impl_->accountLocked(email);
  std::string token = relay::detail::encode(base::RandomBytes(24));
  impl_->tokens[token] = email;
  return token;
}

// Lists a device without the signed proof that the REST call demands. An added time of 0 is
// replaced by the current time.
void Cloud::AddDevice(const std::string& email, const Device& device) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->accountLocked(email);
    Device d = device;
    if (d.added == 0) d.added = impl_->Now();
    impl_->devices[email].push_back(d);
  }
  impl_->Changed();
}

// Open connections of the device stay open, but it now belongs to no account: sends to or from it
// fail, and a new connection isn't admitted.
void Cloud::RemoveDevice(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  for (auto& [email, list] : impl_->devices) {
    std::erase_if(list, [&](const Device& d) { return d.id == id; });
  }
}

std::vector<Device> Cloud::Devices(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(email);
  return it == impl_->devices.end() ? std::vector<Device>{} : it->second;
}

std::vector<std::string> Cloud::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<std::string> Cloud::Bodies(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->bodies.find(path);
  return it == impl_->bodies.end() ? std::vector<std::string>{} : it->second;
}

// Matches the path without its query and for any method, and replaces an earlier fault on that
// path. times of 0 switches the fault off.
void Cloud::FailPath(const std::string& path, Fault fault, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[path] = {std::move(fault), times};
}

std::vector<std::string> Cloud::Settlements() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settlements;
}

// Affects later dials only; connections already open go on.
void Cloud::RefuseUpgrades(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_upgrades = refuse;
}

void Cloud::AnswerPings(std::optional<std::string> with) {
  std::lock_guard lock(impl_->mu);
  impl_->ping_answer = std::move(with);
}

void Cloud::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->answer_delay = delay;
}

// An empty code lets sends through again.
void Cloud::RefuseSends(const std::string& code, const std::string& message) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_code = code;
  impl_->refuse_message = message;
}

// Returns before the frame is written, as the I/O thread does that later. The text goes out
// unchanged, so a test can send malformed frames; an empty device means all connections.
void Cloud::SendFrame(const std::string& device, const std::string& text) {
  asio::post(impl_->io, [this, device, text] {
    std::vector<std::shared_ptr<RelayConn>> targets;
    {
      std::lock_guard lock(impl_->mu);
      targets = impl_->ConnsLocked(device);
    }
    for (auto& c : targets) c->Write(text);
  });
}

void Cloud::Close(const std::string& device, int code) {
  asio::post(impl_->io, [this, device, code] {
    std::vector<std::shared_ptr<RelayConn>> targets;
    {
      std::lock_guard lock(impl_->mu);
      targets = impl_->ConnsLocked(device);
    }
    for (auto& c : targets) c->CloseWith(code);
  });
}

void Cloud::Redeliver(const std::string& device) {
  // Without an id, Deliver sends all of the device's unacknowledged messages again.
  asio::post(impl_->io, [this, device] { impl_->Deliver(device); });
}

void Cloud::MarkGone(const std::string& endpoint) {
  std::lock_guard lock(impl_->mu);
  impl_->gone.insert(endpoint);
}

int Cloud::Connections(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  // A connection closed by the server stays in conns until its read ends, so closed ones are left
  // out. Unlike in ConnsLocked, an empty device is not a wildcard here.
  for (auto& c : impl_->conns) n += c->device == device && !c->closed;
  return n;
}

int Cloud::Dials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dials;
}

std::vector<Stored> Cloud::Pending(const std::string& device) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Stored> out;
  for (const Stored& s : impl_->stored) {
    if (s.to == device) out.push_back(s);
  }
  return out;
}

std::vector<std::string> Cloud::Pushes(const std::string& endpoint) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pushes.find(endpoint);
  return it == impl_->pushes.end() ? std::vector<std::string>{} : it->second;
}

// The address serves as a key: pushes arrive as "push" frames naming this endpoint, not as HTTP
// requests to it.
std::string Cloud::PushEndpoint(const std::string& name) const {
  return BaseURL() + "/push/" + name;
}

std::vector<std::string> Cloud::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

int Cloud::Acks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acks;
}

// The version is read before cond runs. If it is 5 and a change makes it 6 while cond is returning
// false, the wait ends at once and cond is tried again. cond runs with no lock held, so it may
// call the other Cloud methods, and it gets a last try at the deadline.
bool Cloud::WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(impl_->change_mu);
      seen = impl_->version;
    }
    if (cond()) return true;
    std::unique_lock lock(impl_->change_mu);
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      return cond();
    }
  }
}

}  // namespace zorv::fakecloud
