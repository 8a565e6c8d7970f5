// This computer's lasting device identity: an Ed25519 signing key, whose public half (the device
// ID) names the computer to the relay, the cloud account and the other devices, and an X25519 box
// key, whose public half the other devices seal messages with. Made on first use and kept in the
// secrets store as "relay identity".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "secrets/secrets.hpp"

namespace zorv::relay {

class Identity;

namespace detail {
// The identity of a 32-byte Ed25519 seed and a 32-byte X25519 private key.
base::Result<Identity> identityOf(std::string_view seed, std::string_view box);
}  // namespace detail

// A device identity. Copies share the same keys, which never change; every method may be called
// from any thread.
class Identity {
 public:
  // The Ed25519 private key: the 32-byte seed followed by the 32-byte public key.
  const std::string& sign() const { return keys_->sign; }
  // The X25519 private key (32 bytes).
  const std::string& box() const { return keys_->box; }

  // The device ID: the text form of the Ed25519 public key (43 characters).
  const std::string& ID() const { return keys_->id; }
  // The text form of the X25519 public key (43 characters), which the account hands to the other
  // devices.
  const std::string& BoxKey() const { return keys_->box_key; }

  // The text form of the signature, for the cloud account, of the device label, the account's id,
  // the device ID and at (Unix milliseconds, in decimal), one per line with no final line feed.
  // The box key is not covered: the account checks exactly this text.
  base::Result<std::string> DeviceProof(std::string_view account, int64_t at) const;

  // The text form of the signature of the sign-in label, the device ID and the relay's nonce
  // exactly as it came (never decoded), joined by line feeds: the relay's sign-in answer.
  base::Result<std::string> authSignature(std::string_view nonce) const;

 private:
  struct Keys {
    std::string sign, box, id, box_key;
  };
  explicit Identity(std::shared_ptr<const Keys> keys) : keys_(std::move(keys)) {}
  friend base::Result<Identity> detail::identityOf(std::string_view seed, std::string_view box);

  std::shared_ptr<const Keys> keys_;
};

// The name of the identity's record in the secrets store.
inline constexpr std::string_view kIdentityRecord = "relay identity";

// A new identity from the secure random source; the source's failure is returned unchanged.
base::Result<Identity> NewIdentity();

// The stored identity, or a new one that is stored first when none is. The store's error comes
// back unchanged, and a damaged record is reported and left as it is, never replaced. When the
// system's credential store is there but failed (a keyring still locked, a call that timed out),
// a missing record proves nothing: no identity is made and the load fails, so that the relay
// stays off until the next try instead of coming up under a second device ID.
base::Result<Identity> LoadIdentity(secrets::Store& store);

namespace detail {
// Writes the identity's record, {"sign":<seed>,"box":<private key>}, under "relay identity".
base::Error saveIdentity(secrets::Store& store, const Identity& identity);
}  // namespace detail

}  // namespace zorv::relay
