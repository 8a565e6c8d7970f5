// The relay node: this computer's side of the conversation with the account's other devices. It
// keeps the devices (peers) with the two message counters of each pair and each phone's push
// subscription in the devices file, numbers and seals every message it sends through the relay
// link, and opens, checks and dispatches every message that arrives to the one handler of its
// type. A message from a device is taken only when its number is above every number taken from
// that device before; numbers may skip.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "relay/client.hpp"
#include "relay/event.hpp"
#include "relay/identity.hpp"
#include "secrets/secrets.hpp"

namespace zorv::relay {

inline const base::Error ErrNotOnAccount = base::New("not a device on this account");

// One device of the account as this computer knows it; also a record of the devices file.
struct Peer {
  std::string ID;
  std::string Box;  // the device's X25519 public key in text form
  std::string Name;
  std::string Kind;
  base::Time Added;
  uint64_t Got = 0;   // highest message number taken from this device
  uint64_t Sent = 0;  // number of the last message sent to this device
  std::optional<relay::Notify> Notify;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("id", &Peer::ID), json::F("box", &Peer::Box), json::F("name", &Peer::Name),
        json::F("kind", &Peer::Kind), json::F("added", &Peer::Added), json::F("got", &Peer::Got),
        json::F("sent", &Peer::Sent), json::F("notify", &Peer::Notify, json::kOmitEmpty));
  }
};

// A JSON text used as it is.
struct RawJSON {
  std::string Text;
};

// What devices exchange, sealed.
struct Message {
  uint64_t N = 0;
  std::string Type;
  std::string Body;  // raw JSON; left out when empty
};

namespace detail {
// At most 60 code points of the printable words of name joined by single blanks; "A device" when
// nothing is left.
std::string cleanName(std::string_view name);
// A message's plain JSON; its body is written raw.
std::string encodeMessage(const Message& m);
base::Result<Message> decodeMessage(std::string_view text);
}  // namespace detail

// What a node is given besides its address, identity, devices file and logger: its relay link's
// options and the steps it takes, each the real one unless replaced.
struct NodeOptions {
  ClientOptions Link;
  // The clock of the account questions about unknown senders.
  std::function<base::MonoClock::time_point()> Now = [] { return base::MonoClock::now(); };
  // Saves the devices file, readable by the owner alone.
  std::function<base::Error(const std::string& path, std::string_view data)> Write =
      secrets::WritePrivate;
};

class Node {
 public:
  using Handler = std::function<void(const Peer& from, const Message& m)>;
  using Listener = std::function<void(const Event& e)>;

  // Reads the devices file and builds the relay link for the address.
  static base::Result<std::unique_ptr<Node>> NewNode(std::string url, relay::Identity identity,
                                                     std::string path,
                                                     std::optional<base::Logger> log = {},
                                                     NodeOptions options = {});
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  relay::Identity Identity;
  relay::Client Client;
  // Asks the account for its devices and hands them to SetPeers; optional.
  std::function<base::Error(const base::Context&)> Refresh;

  void Run(const base::Context& ctx);
  void On(const std::string& type, Handler handler);
  void OnEvent(Listener listener);
  void Tell(const Event& e);
  std::vector<Peer> Peers();
  base::Error SetPeers(std::vector<Peer> devices);
  // body: nothing (std::nullopt or no argument), a RawJSON used unchanged, or any value encoded
  // as JSON.
  template <class T>
  base::Error Send(const base::Context& ctx, const std::string& id, const std::string& type,
                   const T& body) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      return sendRaw(ctx, id, type, body.Text);
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return sendRaw(ctx, id, type, "");
    } else {
      return sendRaw(ctx, id, type, base::json::Marshal(body));
    }
  }
  base::Error Send(const base::Context& ctx, const std::string& id, const std::string& type) {
    return sendRaw(ctx, id, type, "");
  }
  base::Error Forget(const std::string& id);

  // The node's logger, for the parts that work beside it.
  const base::Logger& Log() const { return log(); }

  // The relay link's callback: takes one delivered message.
  base::Error received(const std::string& from, base::Time at, const std::string& bytes);
  // Encrypts the notification for the device's push subscription and hands it to the relay to
  // live a day; ErrNotOnAccount when the device is gone or has no subscription. A relay that
  // says the subscription is gone ("push-gone") has it removed and saved.
  base::Error push(const base::Context& ctx, const std::string& id, const Notification& n);
  // The logger given to NewNode, or the program's.
  const base::Logger& log() const { return log_ ? *log_ : base::Logger::Default(); }

  // Messages whose frame would pass the receiver's read limit are refused before numbering.
  static constexpr size_t kMaxBody = 190 * 1024;

 private:
  Node(std::string url, relay::Identity identity, std::string path, std::optional<base::Logger> log,
       NodeOptions options);
  base::Error sendRaw(const base::Context& ctx, const std::string& id, const std::string& type,
                      std::string body);
  std::optional<Peer> peer(const base::Context& ctx, const std::string& id);
  // Takes a phone's "notify": its subscription, tested first, and its choices.
  base::Error setNotify(const Peer& from, const std::string& body);
  // Entered with lock held (which it releases): writes the peers as they were under it.
  base::Error save(std::unique_lock<base::Mutex>& lock);
  Peer* findLocked(const std::string& id);
  std::shared_ptr<std::mutex> orderOf(const std::string& id);

  const std::string path_;
  const std::optional<base::Logger> log_;
  const std::function<base::MonoClock::time_point()> now_;
  const std::function<base::Error(const std::string& path, std::string_view data)> write_;
  base::Mutex mu_;  // guards everything below
  std::vector<Listener> listeners_;
  std::map<std::string, Handler> handlers_;
  std::vector<Peer> peers_;
  std::map<std::string, base::MonoClock::time_point> asked_;
  // Per peer: held while a message is numbered and put in the link's order of writes, so that
  // numbers reach the wire in the order they were given.
  std::map<std::string, std::shared_ptr<std::mutex>> order_;
  uint64_t version_ = 0;  // changes to peers_ made

  // Saves run one at a time, and a copy older than one already written is dropped (the newer
  // copy holds its change), so that the file never goes back to an older list.
  std::mutex save_mu_;
  uint64_t saved_version_ = 0;  // the newest copy written, under save_mu_
};

}  // namespace zorv::relay
