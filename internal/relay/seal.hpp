// Messages sealed end to end between two devices of the account: a key agreed from the devices'
// X25519 box keys, AES-256-GCM with a fresh nonce, and the sender's and receiver's device IDs bound
// in as authenticated data. The relay carries the sealed bytes without being able to read them.
//
// A sealed message is the version byte 1, the 12-byte nonce, the ciphertext and the 16-byte tag:
// 29 bytes longer than the plain message. Nothing is cached, and every function may run on any
// thread at once.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace zorv::relay {

// Every failure to open a message, whatever its cause, compared by identity.
inline const base::Error ErrCantOpen =
    base::New("can't open the message: not sealed for this device by that one");

namespace detail {

inline constexpr char kSealVersion = 1;
inline constexpr size_t kSealOverhead = 1 + base::AESGCM::kNonceSize + base::AESGCM::kTagSize;

// The 32-byte key of a pair of devices, the same from either side: HKDF-SHA256 without salt over
// the X25519 secret of own (this device's private box key) and peer (the other's public box key),
// with the key label as info. A peer key of another size gives "not an X25519 key"; one of low
// order gives the agreement's own error.
base::Result<std::string> sharedKey(std::string_view own, std::string_view peer);

// AES-256-GCM with a 32-byte key.
base::Result<base::AESGCM> aead(std::string_view key);

// The authenticated data of a message from one device ID to another: the sealing label, the
// sender's ID and the receiver's ID, joined by line feeds.
std::string additional(std::string_view from, std::string_view to);

// The message plain sealed by this device (from, private box key own) for the device to (public
// box key peer).
base::Result<std::string> seal(std::string_view own, std::string_view peer, std::string_view from,
                               std::string_view to, std::string_view plain);

// The plain message of sealed, sent by from (public box key peer) to this device to (private box
// key own); ErrCantOpen when it isn't one.
base::Result<std::string> open(std::string_view own, std::string_view peer, std::string_view from,
                               std::string_view to, std::string_view sealed);

}  // namespace detail

}  // namespace zorv::relay
