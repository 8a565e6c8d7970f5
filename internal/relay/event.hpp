// What happens on this computer that the account's devices hear about, what a phone asks to hear
// (its push subscription with its choices), and what it is then told.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.hpp"
#include "relay/push.hpp"

namespace zorv::relay {

enum class EventKind : int {
  kDownloadFinished = 0,
  kDownloadFailed = 1,
  kListNews = 2,
  kDeviceJoined = 3,
  kDeviceRemoved = 4,
  kDiskFull = 5,
};

struct Event {
  EventKind Kind = EventKind::kDownloadFinished;
  std::string Name;   // the download's name, the followed list's title or the device's name
  int64_t New = 0;    // new entries of a followed list
  std::string From;   // a device ID; empty when none
  uint64_t Free = 0;  // bytes left on the download folder's disk
};

// The push payload before encryption: a title, and a body and a tag that are left out when
// empty. The tag is "zorv" for downloads and news, "zorv-security" for devices joining or
// leaving, "zorv-disk" for disk space.
struct Notification {
  std::string Title;
  std::string Body;  // left out when empty
  std::string Tag;   // left out when empty

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("title", &Notification::Title),
                           json::F("body", &Notification::Body, json::kOmitEmpty),
                           json::F("tag", &Notification::Tag, json::kOmitEmpty));
  }
};

// Which notifications a phone wants.
struct NotifyEvents {
  bool Sent = false;    // downloads that this device sent
  bool News = false;    // new entries of followed lists
  bool Failed = false;  // every failed download

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("sent", &NotifyEvents::Sent),
                           json::F("news", &NotifyEvents::News),
                           json::F("failed", &NotifyEvents::Failed));
  }
};

// A phone's push subscription and choices: the body of a "notify" message and what a Peer keeps.
struct Notify {
  PushSubscription Subscription;
  NotifyEvents Events;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::tuple_cat(json::Embed(&Notify::Subscription),
                          std::make_tuple(json::F("events", &Notify::Events)));
  }
};

}  // namespace zorv::relay
