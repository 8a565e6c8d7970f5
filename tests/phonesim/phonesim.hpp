// A phone of the account, as the tests of the device relay and the desktop program use it: a
// device of kind "phone" listed on the fake cloud with an identity of its own, its own relay link,
// messages numbered and sealed as a computer's node does, and a real Web Push subscription (a
// P-256 key pair and a 16-byte secret) at the fake's push sink, whose notifications it decrypts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "fakecloud/fakecloud.hpp"
#include "relay/client.hpp"
#include "relay/event.hpp"
#include "relay/identity.hpp"
#include "relay/node.hpp"

namespace zorv::phonesim {

// The plain payload of a Web Push body for the subscription of key and auth: the receiving side
// of RFC 8291, one "aes128gcm" record of RFC 8188.
base::Result<std::string> DecryptPush(const base::P256Key& key, std::string_view auth,
                                      std::string_view body);

// The account's devices as the fake lists them, in the form a node's SetPeers takes.
std::vector<relay::Peer> AccountPeers(const fakecloud::Cloud& cloud, const std::string& email);

class Phone {
 public:
  // A new phone listed on the account of email under name; offline until Start.
  Phone(fakecloud::Cloud& cloud, std::string email, std::string name);
  // Ends the relay link.
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const relay::Identity& Identity() const { return identity_; }
  const std::string& ID() const { return identity_.ID(); }
  const relay::PushSubscription& Subscription() const { return subscription_; }

  // Connects to the relay; true once the link is up (within 30 seconds).
  bool Start();

  // Sends a message of the type with a raw JSON body ("" for none) to the device, numbered and
  // sealed for it.
  base::Error Send(const base::Context& ctx, const std::string& to, const std::string& type,
                   const std::string& body = "");
  // Tells the computer this phone's subscription and choices in a "notify".
  base::Error Notify(const base::Context& ctx, const std::string& to, relay::NotifyEvents events);
  // Sends the request (a JSON object) with a fresh "rid" put first and returns the body of the
  // "response" that carries the same rid; waits a minute at most.
  base::Result<std::string> Request(const base::Context& ctx, const std::string& to,
                                    std::string_view request);

  // The body of the first message of the type received and not taken yet (other than
  // "response"), taken; waits until ctx ends or a minute at most.
  base::Result<std::string> Next(const base::Context& ctx, const std::string& type);

  // Every notification pushed to this phone so far, decrypted, in order.
  base::Result<std::vector<relay::Notification>> Notifications() const;
  // The same, each as "title | body | tag"; one that can't be read as "unreadable: " and why.
  std::vector<std::string> Told() const;
  // Waits until at least n notifications were pushed (at most timeout); true when they were.
  bool WaitNotifications(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  base::Error received(const std::string& from, const std::string& bytes);
  base::Result<std::string> boxOf(const std::string& id) const;

  fakecloud::Cloud& cloud_;
  const std::string email_;
  relay::Identity identity_;
  base::P256Key push_key_;
  std::string auth_;
  relay::PushSubscription subscription_;
  relay::Client client_;

  std::mutex mu_;  // guards the counters and answers below
  std::condition_variable answered_;
  std::map<std::string, uint64_t> sent_, got_;
  std::map<std::string, std::string> responses_;         // rid to the response's body
  std::map<std::string, std::deque<std::string>> told_;  // other messages' bodies by type
  uint64_t rids_ = 0;

  base::Tasks tasks_{1};  // the relay link's run
};

}  // namespace zorv::phonesim
