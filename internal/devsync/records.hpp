// What sync.json holds: the synced folder pairs (links), the single files this computer offered
// to another one, and those another computer offers to this one.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {

// One synced folder pair as this computer sees it.
struct Link {
  std::string ID;  // the same on both computers
  std::string Device;
  std::string DeviceName;
  std::string Dir;  // this computer's folder
  devsync::Mode Mode;
  std::string TheirDir;
  bool Paused = false;
  bool Asked = false;  // the other computer asked to sync into a folder picked here
  base::Time Added;
  base::Time LastSync;
  base::Time LastChange;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using L = Link;
    return std::make_tuple(
        json::F("id", &L::ID), json::F("device", &L::Device), json::F("deviceName", &L::DeviceName),
        json::F("dir", &L::Dir), json::F("mode", &L::Mode),
        json::F("theirDir", &L::TheirDir, json::kOmitEmpty),
        json::F("paused", &L::Paused, json::kOmitEmpty),
        json::F("asked", &L::Asked, json::kOmitEmpty), json::F("added", &L::Added),
        json::F("lastSync", &L::LastSync, json::kOmitEmpty),
        json::F("lastChange", &L::LastChange, json::kOmitEmpty));
  }
};

// A file this computer offered to another one.
struct Outgoing {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Path;  // the full path here
  int64_t Size = 0;
  int64_t Mod = 0;
  base::Time Sent;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using O = Outgoing;
    return std::make_tuple(json::F("id", &O::ID), json::F("device", &O::Device),
                           json::F("deviceName", &O::DeviceName), json::F("path", &O::Path),
                           json::F("size", &O::Size), json::F("mod", &O::Mod),
                           json::F("sent", &O::Sent));
  }
};

// A file another computer offers to this one.
struct Incoming {
  std::string ID;
  std::string Device;
  std::string DeviceName;
  std::string Name;  // made safe when the offer arrived
  int64_t Size = 0;
  int64_t Mod = 0;
  base::Time Got;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using I = Incoming;
    return std::make_tuple(json::F("id", &I::ID), json::F("device", &I::Device),
                           json::F("deviceName", &I::DeviceName), json::F("name", &I::Name),
                           json::F("size", &I::Size), json::F("mod", &I::Mod),
                           json::F("got", &I::Got));
  }
};

// The whole of sync.json.
struct saved {
  std::vector<Link> links;
  std::vector<Outgoing> outgoing;
  std::vector<Incoming> incoming;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("links", &saved::links), json::F("outgoing", &saved::outgoing),
                           json::F("incoming", &saved::incoming));
  }
};

}  // namespace zorv::devsync
