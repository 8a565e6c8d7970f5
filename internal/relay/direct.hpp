// Direct links between the account's computers: WebRTC links set up through sealed relay
// messages ("direct-offer", "direct-answer"), asks over data channels of those links, and, when
// no direct path is found although the other computer answered, links through TURN servers
// granted for a number of bytes, counted and settled through a Relayer. A link is made on demand
// and closed after two minutes without asks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base.hpp"
#include "base/blocking.hpp"
#include "base/tasks.hpp"
#include "relay/node.hpp"
#include "rtc/rtc.hpp"

namespace zorv::relay {

inline const base::Error ErrUnreachable = base::New("couldn't reach it directly");
inline const base::Error ErrOfferingOwn =
    base::Errorf("%w: offering a connection of its own", ErrUnreachable);

// A STUN or TURN server with the user name and password the cloud issued for it.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// A relay allowance: the bytes the relay may carry for one link, and its TURN servers.
struct Grant {
  std::string ID;
  int64_t Bytes = 0;
  std::vector<ICEServer> Servers;
};

// The source of relay allowances (the relay allowance ledger).
class Relayer {
 public:
  virtual ~Relayer() = default;
  // A new grant, or an error when no relay can be had.
  virtual base::Result<relay::Grant> Grant(const base::Context& ctx) = 0;
  // How many bytes a grant has carried so far (the whole amount).
  virtual void Progress(const std::string& id, int64_t used) = 0;
  // A grant's final count; every grant obtained is settled once.
  virtual void Settle(const std::string& id, int64_t used) = 0;
};

// The bytes of an answer's body, read in order. Read returns 0 at the end of the data.
class Body {
 public:
  virtual ~Body() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

// What a served ask returns: the reply as JSON and, when the request calls for it, a body that
// the answering side reads to its end and closes.
struct Served {
  std::string Reply;
  std::unique_ptr<relay::Body> Body;
};

// Answers an ask from another computer: the asking computer and the request as raw JSON.
using Serve = std::function<base::Result<Served>(const base::Context& ctx, const Peer& from,
                                                 const std::string& request)>;

// The reply to an ask and its body (never null on success); the caller reads the body to its end
// or closes it.
struct Answer {
  std::string Reply;
  std::unique_ptr<relay::Body> Body;
};

// The time limits of direct links; tests shorten them.
struct DirectTimes {
  base::Duration Gathering = std::chrono::seconds(30);    // waiting for candidates
  base::Duration AnswerWait = std::chrono::seconds(30);   // waiting for the other's answer
  base::Duration ReadyWait = std::chrono::seconds(30);    // waiting for a link to come up
  base::Duration AnswerSend = std::chrono::seconds(15);   // sending an answer
  base::Duration OfferAge = std::chrono::seconds(60);     // older offers are dropped
  base::Duration RelayFirst = std::chrono::minutes(15);   // dials go straight to the relay
  base::Duration RelayedDial = std::chrono::seconds(60);  // the relayed attempt's own limit
  base::Duration AnswerGrant = std::chrono::seconds(10);  // a grant for answering
  base::Duration Idle = std::chrono::seconds(120);        // a link without asks closes
  base::Duration ReplyWait = std::chrono::seconds(30);    // an ask's reply
  base::Duration DrainWait = std::chrono::seconds(30);    // the sending side's queue draining
  base::Duration BodyStall = std::chrono::seconds(60);    // a body without a message fails
  base::Duration Tick = std::chrono::seconds(3);          // relay accounting
};

namespace detail {
// The STUN servers used when none are set.
inline const std::vector<std::string> kBuiltInSTUN = {"stun:stun.l.google.com:19302",
                                                      "stun:stun.cloudflare.com:3478"};
struct directConn;  // direct_conn.hpp
// The items of ZORV_DIRECT_ONLY: comma-separated, nothing trimmed; none when empty.
std::vector<std::string> onlyInterfaces(const char* value);
}  // namespace detail

// How a Direct is set up. It answers offers from the moment it is made, so everything it answers
// them with is given here, never changed afterwards.
struct DirectOptions {
  // STUN servers ("stun:" addresses); empty: the built-in list.
  std::vector<std::string> ICE;
  // The relay fallback; none: no fallback.
  std::shared_ptr<Relayer> Relay;
  // The network interfaces links are made on; empty: those of ZORV_DIRECT_ONLY, read when the
  // Direct is made (every interface when that is empty too).
  std::vector<std::string> Only;
  DirectTimes Times;
  // The clock of offer times and the relay-first memory; none: the system clock.
  std::function<base::Time()> Now;
  // The WebRTC stack; none: rtc::Stack::New(), made when the first link is.
  std::unique_ptr<rtc::Stack> Stack;
};

class Direct {
 public:
  // Builds a Direct on the node and registers its "direct-offer" and "direct-answer" handlers;
  // serve answers the other computers' asks.
  static base::Result<std::unique_ptr<Direct>> NewDirect(Node& node, relay::Serve serve,
                                                         DirectOptions options = {});
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Asks the computer the request (JSON) over a link to it, made when there is none.
  base::Result<Answer> Ask(const base::Context& ctx, const std::string& id,
                           const std::string& request);
  // The route label of the link to the computer ("" when there is no link up).
  std::string Route(const std::string& id);
  // Refuses new links and closes every link.
  void Close();

 private:
  friend struct detail::directConn;
  using Conn = std::shared_ptr<detail::directConn>;
  struct Offered {
    Conn link;
    bool answered = false;
    base::Error err;
  };

  Direct(Node& node, relay::Serve serve, DirectOptions options);
  const base::Logger& log() const { return node_.Log(); }
  rtc::Settings settings(const std::optional<relay::Grant>& grant) const;
  base::Result<Conn> newConn(const Peer& peer, bool outgoing, std::optional<relay::Grant> grant,
                             std::optional<relay::Grant> answer_grant);
  base::Result<Conn> link(const base::Context& ctx, const std::string& id);
  base::Result<Conn> dial(const base::Context& ctx, const std::string& id);
  base::Result<Conn> relayed(const base::Context& ctx, const std::string& id,
                             const std::string& name);
  Offered offer(const base::Context& ctx, const std::string& id,
                const std::optional<relay::Grant>& grant);
  Offered failed(const base::Context& ctx, const std::string& id, const Conn& conn, base::Error err,
                 bool answered);
  void onOffer(const Peer& from, const Message& m);
  void onAnswer(const Peer& from, const Message& m);
  base::Result<std::string> accept(const Peer& from, const std::string& sdp, bool relay);
  std::string nameOf(const std::string& id);
  void removeLink(const detail::directConn* conn);

  Node& node_;
  const relay::Serve serve_;
  const std::vector<std::string> ice_;
  const std::shared_ptr<Relayer> relay_;
  const std::vector<std::string> only_;
  const DirectTimes times_;
  const std::function<base::Time()> now_;
  rtc::LazyStack stack_;  // started with the first link
  base::Tasks tasks_{64};

  base::Mutex mu_;  // guards everything below
  std::map<std::string, Conn> links_;
  // Offer id to the computer offered the link and the queue of its answer.
  std::map<std::string, std::pair<std::string, std::shared_ptr<base::Chan<std::string>>>> waiters_;
  std::map<std::string, base::Time> relay_first_;
  // Computers being dialled: later asks wait for the dial to end.
  std::map<std::string, std::shared_ptr<base::Chan<bool>>> dialling_;
  bool closed_ = false;
};

}  // namespace zorv::relay
