// The fixed texts that every signature, sealed message and derived key of the device protocols
// starts from. Each names its protocol, the protocol's version and its one purpose, and no two are
// alike and none holds a line feed: a text signed or derived for one purpose can never be read as
// one for another (a relay's sign-in nonce can't make a device proof). Every device of an account,
// the relay and the cloud service use exactly these bytes, so they never change within a version.
#pragma once

#include <string_view>

namespace zorv::relay {

// Signing in to the relay: the first line of what authSignature signs.
inline constexpr std::string_view kSignInLabel = "zorv-relay/1 sign-in";
// Proving a device to the cloud account: the first line of what DeviceProof signs.
inline constexpr std::string_view kDeviceLabel = "zorv-cloud/1 device proof";
// Sealing a message between two devices: the first line of the authenticated data.
inline constexpr std::string_view kSealLabel = "zorv-relay/1 sealed message";
// Deriving a pair of devices' message key from their X25519 secret.
inline constexpr std::string_view kKeyLabel = "zorv-relay/1 message key";

}  // namespace zorv::relay
