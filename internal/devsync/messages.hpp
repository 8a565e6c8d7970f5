// The messages folder sync tells other computers, and their bodies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::devsync {

// The body of "sync-link", "sync-linked", "sync-unlink" and "sync-changed".
struct linkMessage {
  std::string id;
  // Checked with Valid on "sync-link"; the other types don't read it.
  std::string mode;
  std::string name;
  // The sender's own folder, named from the receiver's side, which keeps it as the link's
  // TheirDir.
  std::string theirDir;
  // The folder the sender picked on the receiving computer; when empty, the receiver makes one in
  // its inbox.
  std::string dir;

  // Empty fields are left out, so a message that sets just the id carries nothing else.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using M = linkMessage;
    return std::make_tuple(json::F("id", &M::id), json::F("mode", &M::mode, json::kOmitEmpty),
                           json::F("name", &M::name, json::kOmitEmpty),
                           json::F("theirDir", &M::theirDir, json::kOmitEmpty),
                           json::F("dir", &M::dir, json::kOmitEmpty));
  }
};

// The body of "sync-file" and "sync-got-file".
struct fileMessage {
  // Along with the sender, all that "sync-got-file" is matched by; an offer with an empty id is
  // dropped.
  std::string id;
  std::string name;
  // A negative size drops the offer. Zero is left out of the text and reads back as this default.
  int64_t size = 0;
  int64_t mod = 0;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using M = fileMessage;
    return std::make_tuple(json::F("id", &M::id), json::F("name", &M::name, json::kOmitEmpty),
                           json::F("size", &M::size, json::kOmitEmpty),
                           json::F("mod", &M::mod, json::kOmitEmpty));
  }
};

// The body of "sync-keep".
struct keepMessage {
  std::string id;
  // Paths the receiver takes out of the link's agreed base; those it doesn't have there are
  // skipped.
  std::vector<std::string> paths;

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("id", &keepMessage::id), json::F("paths", &keepMessage::paths));
  }
};

// The eight message types folder sync tells.
inline const std::vector<std::string> Messages = {"sync-link",     "sync-linked", "sync-unlink",
                                                  "sync-changed",  "sync-hello",  "sync-file",
                                                  "sync-got-file", "sync-keep"};

inline const base::Error ErrWaitsForYes = base::New("it waits for a yes on the other computer");

inline const base::Error ErrNotSent = base::New("it isn't sent anymore");

}  // namespace zorv::devsync
