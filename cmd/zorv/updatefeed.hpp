// Where this build learns of its updates: the feed's address and the Ed25519 public key that
// proves it, both set by the build (see CMakeLists.txt).
#pragma once

#include <string>

namespace zorv::cmd {

// The feed's https address; empty in a build that never fetches it.
const std::string& FeedURL();

// The feed's public key: 32 bytes in 44 characters of standard base64.
const std::string& FeedKey();

}  // namespace zorv::cmd
