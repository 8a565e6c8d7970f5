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

// The content encryption key and nonce of RFC 8291 section 3.4 and RFC 8188 section 2.2.
struct recordKeys {
  std::string key;    // 16 bytes
  std::string nonce;  // 12 bytes
};

// The record keys of a push from the ECDH secret of the two P-256 keys, the subscription's auth
// secret, the salt and the two public keys (the phone's and the message's), the same on both
// ends.
base::Result<recordKeys> deriveKeys(std::string_view ecdh_secret, std::string_view auth,
                                    std::string_view salt, std::string_view ua_public,
                                    std::string_view as_public);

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
