// Notifications to devices: phones of the account hear about what happens on this computer by Web
// Push. The notifier listens to the node's events, picks the devices that want each one, pushes
// device and disk events at once and gathers download and news events per device for a few
// seconds into one notification, encrypted for the device's subscription and handed to the relay.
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
#include <vector>

#include "base/blocking.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/time.hpp"
#include "relay/event.hpp"
#include "relay/node.hpp"

namespace zorv::relay {

// Whether events of the kind are pushed at once and never gathered: devices joining and leaving,
// and the disk nearly full.
bool alone(EventKind kind);

namespace detail {
// Whether the peer is to be told about the event: only a peer with a subscription, and then by
// its choices and whether the event is about the peer itself.
bool wanted(const Peer& peer, const Event& e);
// A name of more than 80 code points cut to its first 79 and "…".
std::string shortName(std::string_view name);
// "1 <singular>", or the count and the plural phrase.
std::string plural(int64_t count, std::string_view singular, std::string_view many);
// The free bytes in gigabytes (2^30 bytes) with one decimal: "1.5 GB".
std::string gigabytes(uint64_t free);
}  // namespace detail

// The notification of one or more events: the one event's own text, or a count of everything
// gathered with the first three names.
Notification notification(const std::vector<Event>& events);

// How a notifier gathers events: the length of a device's window and the wait of its timer, the
// real one unless replaced.
struct NotifierOptions {
  // How long events of one device are gathered.
  base::Duration Wait = std::chrono::seconds(5);
  // The batching timer's wait: true when the time passed, false when the notifier ended first.
  std::function<bool(const base::Context&, base::Duration)> Sleep = base::Sleep;
};

// Pushes the node's events to the devices that want them. Its lock is taken before the node's.
// Close it (or destroy it) before the node goes; after Close, Tell does nothing.
class notifier {
 public:
  explicit notifier(relay::Node& node, NotifierOptions options = {});
  ~notifier();
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  relay::Node& Node;

  // Pushes the event to every device that wants it: at once when it stands alone, else gathered
  // in the device's window that its first event opened.
  void Tell(const Event& e);
  // Ends the timers and the pushes in flight and waits for them; what was gathered is dropped.
  void Close();

  // Pushes what was gathered for the device as one notification.
  void flush(const std::string& id);
  // Pushes one notification to the device within 30 seconds; a failure is logged.
  void push(const std::string& id, const Notification& n);

 private:
  const NotifierOptions o_;
  base::Mutex mu_;  // guards pending_; taken before the node's lock
  std::map<std::string, std::vector<Event>> pending_;
  // The batching timers and the pushes of events that stand alone.
  base::Tasks tasks_{16};
};

std::unique_ptr<notifier> NewNotifier(relay::Node& node, NotifierOptions options = {});

}  // namespace zorv::relay
