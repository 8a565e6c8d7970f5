// The relay link: the one WebSocket connection this computer keeps to the cloud's relay. It
// proves the device by a signed challenge, keeps the connection alive with "ping", hands every
// delivered message to Received and acknowledges it only after Received took it, sends "send" and
// "push" requests and waits for their answers, and connects again after every loss with a wait
// that doubles up to a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/blocking.hpp"
#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "relay/identity.hpp"

namespace zorv::net {
class WebSocket;
}

namespace zorv::relay {

inline const base::Error ErrNotConnected = base::New("not connected to the relay");
inline const base::Error ErrRefused = base::New("Zorv Cloud refused this device");

// The error kind of a request the relay answered with "error"; its text is
// "the relay said <code>: <message>".
struct refused {
  std::string Code;
  std::string Message;
};

namespace detail {

// Every JSON frame of the relay protocol; all keys but type are left out when empty.
struct frame {
  std::string Type, Nonce, Sig, ID, From;
  int64_t At = 0;
  std::string Body, Endpoint, Ref, To, Code, Message;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using json::kOmitEmpty;
    return std::make_tuple(
        json::F("type", &frame::Type), json::F("nonce", &frame::Nonce, kOmitEmpty),
        json::F("sig", &frame::Sig, kOmitEmpty), json::F("id", &frame::ID, kOmitEmpty),
        json::F("from", &frame::From, kOmitEmpty), json::F("at", &frame::At, kOmitEmpty),
        json::F("body", &frame::Body, kOmitEmpty),
        json::F("endpoint", &frame::Endpoint, kOmitEmpty), json::F("ref", &frame::Ref, kOmitEmpty),
        json::F("to", &frame::To, kOmitEmpty), json::F("code", &frame::Code, kOmitEmpty),
        json::F("message", &frame::Message, kOmitEmpty));
  }
};

// The "push" request: exactly these five keys.
struct pushFrame {
  std::string Type, Ref, Endpoint, Body;
  int64_t TTL = 0;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("type", &pushFrame::Type), json::F("ref", &pushFrame::Ref),
                           json::F("endpoint", &pushFrame::Endpoint),
                           json::F("body", &pushFrame::Body), json::F("ttl", &pushFrame::TTL));
  }
};

// The connection address of a relay base address for a device: "/v1/connect" with the query
// id=<device>; wss, or ws to localhost or a loopback address only.
base::Result<std::string> connectURL(std::string_view base, std::string_view id);

// The largest message the relay may hand this computer.
inline constexpr uint64_t kReadLimit = 256 * 1024;

}  // namespace detail

// What a relay link is given besides its address, identity and logger: its timings, the
// certificate authorities it trusts, and the clock and the wait between connections, each the
// real one unless replaced.
struct ClientOptions {
  // How often the connection is tested with "ping", and how long its answer may take.
  base::Duration PingEvery = std::chrono::seconds(30);
  base::Duration PongWithin = std::chrono::seconds(15);
  // The limit on the admission and on each request's answer.
  base::Duration AnswerWithin = std::chrono::seconds(15);
  // Certificate authorities to trust instead of the system's; empty: the system's.
  std::string CAFile;
  // The clock that times each connection.
  std::function<base::MonoClock::time_point()> Now = [] { return base::MonoClock::now(); };
  // The wait before the next connection; true when the full time passed, false when the context
  // ended first.
  std::function<bool(const base::Context&, base::Duration)> Sleep = base::Sleep;
};

class Client {
 public:
  using ReceivedFunc =
      std::function<base::Error(const std::string& from, base::Time at, const std::string& body)>;

  Client(std::string url, relay::Identity identity, std::optional<base::Logger> log = {},
         ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set these before Run.
  std::string URL;
  relay::Identity Identity;
  std::optional<base::Logger> Log;  // none: the program's logger
  ReceivedFunc Received;
  std::function<void(bool online)> OnOnline;
  std::function<void(int status)> OnRefused;

  // Keeps the connection up, one after another, until ctx ends.
  void Run(const base::Context& ctx);
  bool Online();
  // Hands sealed bytes for the device to the relay and waits for "sent".
  // queued, when set, is called once the request has its place in the connection's order of
  // writes, before the wait for the answer (not at all when it fails before that).
  base::Error Send(const base::Context& ctx, std::string_view to, std::string_view bytes,
                   const std::function<void()>& queued = nullptr);
  // Hands an encrypted push body for the endpoint to the relay and waits for "pushed".
  base::Error Push(const base::Context& ctx, std::string_view endpoint, std::string_view bytes,
                   base::Duration ttl);

 private:
  using Waiter = std::shared_ptr<base::Chan<detail::frame>>;
  const base::Logger& log() const;
  base::Error session(const base::Context& ctx);
  // A read failure that is the relay's close 4403 told to OnRefused as 403 and wrapped in
  // ErrRefused; any other error unchanged.
  base::Error refusal(const base::Error& err);
  base::Result<std::shared_ptr<net::WebSocket>> handshake(const base::Context& ctx,
                                                          const std::string& url);
  void keepalive(const base::Context& ctx, net::WebSocket& conn, base::Chan<int>& heard);
  void handle(const base::Context& run_ctx, const base::Context& ctx, net::WebSocket& conn,
              base::Chan<detail::frame>& queue);
  void receive(const base::Context& ctx, net::WebSocket& conn, const detail::frame& f);
  void drop(const std::shared_ptr<net::WebSocket>& conn);
  void answer(const detail::frame& f);
  base::Error ask(const base::Context& ctx, const std::string& ref, const std::string& text,
                  const std::function<void()>& queued);
  std::string nextRef();

  const ClientOptions o_;
  base::Tasks tasks_{2};  // the keepalive and handle tasks of the current connection
  base::Mutex mu_;        // guards the three below
  std::shared_ptr<net::WebSocket> conn_;
  uint64_t refs_ = 0;
  std::map<std::string, Waiter> waiting_;
};

}  // namespace zorv::relay
