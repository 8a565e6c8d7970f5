// Direct links between computers: WebRTC peer connections and their data channels, with just
// what the relay's direct links use. The stack behind it (libwebrtc, as Debian's libtgowt
// builds it) stays inside this package, so it can be swapped without touching its users.
//
// Threads: a Stack owns one thread that makes every call into the WebRTC implementation, and a
// bounded task group on which every handler of ours runs; handlers never run on the stack's own
// threads, and no handler is called while a lock of the stack is held. A peer's state handler
// and each channel's handlers are called one after another, in the order of the events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.hpp"
#include "base/blocking.hpp"

namespace zorv::rtc {

// A STUN or TURN server: its "stun:"/"turn:" addresses, and the TURN user name and password.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// Settings of one peer connection.
struct Settings {
  // STUN and TURN servers, one ICE server entry each, with every address of an entry; a "turn:"
  // address takes its entry's user name and password.
  std::vector<ICEServer> Servers;
  // Gather and use relay candidates only.
  bool RelayOnly = false;
  // When not empty: gather candidates only on the addresses of the network interfaces with these
  // names (exact, case-sensitive). A list that matches no address fails making the peer.
  std::vector<std::string> Interfaces;
  // ICE time limits; each one left unset is the stack's own. A link counts as disconnected after
  // DisconnectedAfter and as failed after FailedAfter without traffic; the checks that keep it
  // alive go out every KeepaliveEvery.
  std::optional<base::Duration> DisconnectedAfter;
  std::optional<base::Duration> FailedAfter;
  std::optional<base::Duration> KeepaliveEvery;
};

// The ICE transport's state.
enum class State { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
std::string_view StateName(State s);

// One end of a candidate pair.
struct Candidate {
  std::string Type;  // "host", "srflx", "prflx", "relay"
  std::string Address;
  int Port = 0;
};

struct Pair {
  Candidate Local;
  Candidate Remote;
};

// Candidates by type on each side and the candidate pairs by state, as the stack's statistics
// report them.
struct Candidates {
  std::map<std::string, int> Local;
  std::map<std::string, int> Remote;
  std::map<std::string, int> Pairs;
};

// A message on a data channel: binary, or text.
struct Message {
  bool Binary = false;
  std::string Data;
};

// A data channel (ordered, reliable). Messages sent while it isn't open fail. An open channel
// lives until it closes, whether or not its user keeps it; its handlers are let go after OnClose
// (or when the peer closes), so they may hold the channel itself.
class Channel {
 public:
  struct Handlers {
    std::function<void()> OnOpen;
    // binary: a binary message; otherwise text.
    std::function<void(bool binary, std::string data)> OnMessage;
    std::function<void()> OnClose;
    // The queue to send fell to the threshold or below after it was seen above it (by the stack,
    // or by a BufferedAmount that returned more).
    std::function<void()> OnBufferedAmountLow;
  };

  virtual ~Channel() = default;
  virtual const std::string& Label() const = 0;
  // Sets the handlers; events that came before are delivered to them then, in order.
  virtual void SetHandlers(Handlers handlers) = 0;
  virtual base::Error SendText(std::string_view text) = 0;
  virtual base::Error SendBinary(std::string_view bytes) = 0;
  // Sends the messages in order with one call into the stack, which costs less than one call
  // each; stops at the first that fails and returns its failure.
  virtual base::Error SendAll(const std::vector<Message>& messages) = 0;
  // Bytes queued to send.
  virtual uint64_t BufferedAmount() = 0;
  virtual void SetBufferedAmountLowThreshold(uint64_t bytes) = 0;
  // Closes the channel without waiting for the stack; OnClose follows. Messages not yet handed to
  // OnMessage are dropped.
  virtual void Close() = 0;
};

// A peer connection.
class Peer {
 public:
  struct Handlers {
    std::function<void(State)> OnState;
    // A channel the other side opened.
    std::function<void(std::shared_ptr<Channel>)> OnChannel;
  };

  virtual ~Peer() = default;
  // Opens a channel. The messages of `first` are sent by the stack itself the moment it opens,
  // before OnOpen is told, so that a request that waits for nothing else costs its caller no
  // further call into the stack; a channel that can't send them closes.
  virtual base::Result<std::shared_ptr<Channel>> CreateChannel(const std::string& label,
                                                               std::vector<Message> first = {}) = 0;
  // Makes an offer (or an answer, after SetRemote) and sets it as the local description; then
  // gathering starts.
  virtual base::Error CreateOffer() = 0;
  virtual base::Error CreateAnswer() = 0;
  // Waits for candidate gathering to complete, or, when relay_early is set, until that long
  // after the first relay candidate; at most `limit`. Returns the local description with every
  // candidate gathered. Gathering that ends with no candidate fails.
  virtual base::Result<std::string> Gathered(base::Duration limit,
                                             std::optional<base::Duration> relay_early) = 0;
  // Sets the other side's description (an offer or an answer).
  virtual base::Error SetRemote(bool offer, const std::string& sdp) = 0;
  // The ICE transport's selected pair, when there is one.
  virtual std::optional<Pair> Selected() = 0;
  virtual rtc::Candidates Candidates() = 0;
  // Closes the connection; the state handler hears Closed. Safe to call more than once.
  virtual void Close() = 0;
};

class Stack {
 public:
  // The candidate addresses that Settings::Interfaces stands for, or nothing when it matches none.
  static std::vector<std::string> InterfaceAddresses(const std::vector<std::string>& names);

  // Starts the stack's thread. Fails when the WebRTC implementation can't be loaded.
  static base::Result<std::unique_ptr<Stack>> New();
  virtual ~Stack() = default;
  virtual base::Result<std::shared_ptr<Peer>> NewPeer(const Settings& settings,
                                                      Peer::Handlers handlers) = 0;
};

// A stack started when it is first asked for (starting one takes its threads, tens of
// milliseconds and libsrtp's self-tests, which a program that makes no link never needs), or the
// one given. Safe to ask from any thread.
class LazyStack {
 public:
  explicit LazyStack(std::unique_ptr<Stack> given = nullptr) : stack_(std::move(given)) {}
  base::Result<Stack*> Get();

 private:
  base::Mutex mu_;  // guards stack_
  std::unique_ptr<Stack> stack_;
};

}  // namespace zorv::rtc
