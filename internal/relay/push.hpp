// Web Push bodies: a notification encrypted for a phone's push subscription as RFC 8291 lays it
// out, in one "aes128gcm" record (RFC 8188), so that neither the relay nor the push service can
// read it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::relay {

// A Web Push subscription as the phone's browser gives it.
struct PushSubscription {
  std::string Endpoint;  // the push service's address of this subscription
  std::string P256dh;    // its P-256 public key, 65 bytes uncompressed, in text form
  std::string Auth;      // its 16-byte authentication secret, in text form

  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("endpoint", &PushSubscription::Endpoint),
                           json::F("p256dh", &PushSubscription::P256dh),
                           json::F("auth", &PushSubscription::Auth));
  }
};

namespace detail {

// The largest payload that fits the single 4096-byte record.
inline constexpr size_t kMaxPushPayload = 3993;

// The push body of payload for the subscription, under a fresh P-256 key pair and 16 fresh salt
// bytes; n + 103 bytes for a payload of n.
base::Result<std::string> encryptPush(const PushSubscription& subscription,
                                      std::string_view payload);

// The push body of payload under the given key pair and salt: the same inputs always give the
// same bytes. Keys that aren't a subscription's give "not a push subscription's keys" (checked
// before the length); a payload over 3,993 bytes gives "too long for a notification".
base::Result<std::string> encryptPushWith(const base::P256Key& key, std::string_view salt,
                                          std::string_view payload,
                                          const PushSubscription& subscription);

}  // namespace detail

}  // namespace zorv::relay
