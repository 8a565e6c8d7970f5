// The cloud side of the desktop program put together (attachCloud): the relay node with its
// handlers, a follower that turns download changes into device events, and a disk-space monitor,
// made when the application is attached; and the node value that switches the relay link on and
// off, answers a phone's "request" messages through the remote control, and reports its state to
// the page (NodeService, "node:changed").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/tasks.hpp"
#include "relay/node.hpp"
#include "relay/notify.hpp"
#include "relay/streamer.hpp"
#include "remote/remote.hpp"
#include "secrets/secrets.hpp"
#include "service/service.hpp"
#include "ui/ui.hpp"

namespace zorv::devicepages {

class cloudSide;
class devices;

// The built-in addresses of Zorv Cloud (build settings): the relay, and the web application.
extern const std::string_view kRelay;
extern const std::string_view kWebApp;

// One device of the account as the page shows it.
struct NodeDevice {
  std::string ID;
  std::string Name;
  std::string Kind;
  int64_t Added = 0;  // Unix milliseconds
  bool Online = false;
  int64_t Seen = 0;  // Unix milliseconds
  bool This = false;
  bool Notify = false;  // the device has a push subscription here

  static constexpr auto JsonFields() {
    using base::json::F;
    using D = NodeDevice;
    return std::make_tuple(F("id", &D::ID), F("name", &D::Name), F("kind", &D::Kind),
                           F("added", &D::Added), F("online", &D::Online), F("seen", &D::Seen),
                           F("this", &D::This), F("notify", &D::Notify));
  }
};

// The page's record of phone access ("node:changed" and the node service's answers).
struct Node {
  bool On = false;
  bool Online = false;
  std::string ID;
  std::string Name;
  std::vector<NodeDevice> Devices;

  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("on", &Node::On), F("online", &Node::Online), F("id", &Node::ID),
                           F("name", &Node::Name), F("devices", &Node::Devices));
  }
};

// The body of a "request" message and of its "response".
struct deviceRequest {
  std::string RID;
  remote::Request Request;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::tuple_cat(std::make_tuple(json::F("rid", &deviceRequest::RID)),
                          json::Embed(&deviceRequest::Request));
  }
};
struct deviceResponse {
  std::string RID;
  remote::Response Response;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::tuple_cat(std::make_tuple(json::F("rid", &deviceResponse::RID)),
                          json::Embed(&deviceResponse::Response));
  }
};

// The relay side of the program: made once by attachCloud, off until started, alive until the
// application ends.
class node : public std::enable_shared_from_this<node> {
 public:
  // Builds the node on the stored identity (made when missing) and the devices file in the data
  // folder, wires its handlers and listeners, and starts the follower and the disk monitor on
  // tasks (those end with the application).
  static base::Result<std::shared_ptr<node>> newNode(
      cloudSide& side, const std::shared_ptr<::zorv::service::Service>& svc, secrets::Store& store);
  ~node();

  relay::Node& relay() { return *node_; }
  const relay::Identity& identity() const { return node_->Identity; }
  // The push notifier of the node's events.
  relay::notifier& notifier() { return *notifier_; }

  // Switch the relay link on and off; doing either twice does nothing.
  void start();
  void end();
  bool on();
  // Ends the node for good: no start from now on, and the relay link's run is waited for.
  void close();

  // Turns the engine's events into device events until ctx ends or the engine closes its queue.
  void follow(const std::shared_ptr<::zorv::service::Service>& svc, const base::Context& ctx);
  // The handler of "request": the remote control's answer goes back as "response".
  void request(const relay::Peer& from, const relay::Message& m);

  Node status();
  // Sends "node:changed" with status.
  void emit();

  // The device that added the download through a request; empty when none.
  std::string sentBy(const std::string& id);

  // Makes folder sync on this node: the direct links, the relay allowance ledger and the Syncer,
  // wired to the node's "sync-" messages. On failure the node runs without folder sync.
  base::Error attachSync(const std::shared_ptr<::zorv::service::Service>& svc);
  // The folder-sync pieces; none when they couldn't be made.
  std::shared_ptr<devices> syncPieces();
  // This computer's name on the account, else its host name, else "This computer".
  std::string thisName();

 private:
  explicit node(cloudSide& side) : side_(side) {}

  cloudSide& side_;
  std::unique_ptr<relay::Node> node_;
  // Made right after node_ and gone before it: the node's listeners reach it.
  std::unique_ptr<relay::notifier> notifier_;
  // Streams downloads to phones; gone before node_, whose handlers reach it.
  std::unique_ptr<relay::Streamer> streamer_;
  // Set once by attachSync, before the node runs; gone before node_.
  std::shared_ptr<devices> devices_;
  // The sender of a download whose end the follower tells; awaits the adds under way.
  std::string senderOf(const std::string& id);

  base::Mutex mu_;  // guards stop_, closed_, sentBy_ and adding_
  base::CancelFunc stop_;
  bool closed_ = false;
  std::map<std::string, std::string> sentBy_;
  // Adds from devices under way: a download can end before its add returns and records its
  // sender. added_ tells of each add's end.
  int adding_ = 0;
  base::CondVar added_;
  // The relay link's run and the Syncer's loop while on.
  base::Tasks runs_{2};
};

// The page service of phone access.
class NodeService {
 public:
  explicit NodeService(cloudSide& side) : side_(side) {}
  std::map<std::string, ui::Method> Methods();

  // Each answers the node's record as well as its error.
  [[nodiscard]] std::pair<Node, base::Error> Status();
  [[nodiscard]] std::pair<Node, base::Error> Set(bool on);
  [[nodiscard]] std::pair<Node, base::Error> Remove(const std::string& id);

 private:
  cloudSide& side_;
};

// The downloads a phone streams: opened through the watch server's reader, finished or growing.
class nodeSource final : public relay::Source {
 public:
  explicit nodeSource(cloudSide& side) : side_(side) {}
  base::Result<relay::Opened> Open(const base::Context& ctx, const std::string& id) override;

 private:
  cloudSide& side_;
};

namespace detail {
// ZORV_RELAY_URL when set and not empty, else the built-in relay address.
std::string relayURL();
// Moves the file at path into the store under name and deletes it; any failure leaves things as
// they are.
void moveIntoStore(secrets::Store& store, const std::string& name, const std::string& path);
}  // namespace detail

}  // namespace zorv::devicepages
