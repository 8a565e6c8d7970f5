// The feed's signing program:
//
//   zorv-feed keygen PRIVATE-KEY-FILE      makes a key pair, writes the private key (PKCS#8 PEM,
//                                          owner-only, never over an existing file) and prints
//                                          the public key as 44 base64 characters
//   zorv-feed sign PRIVATE-KEY-FILE FEED   prints the envelope of the feed document, refusing a
//                                          document that Zorv would refuse
//   zorv-feed verify PUBLIC-KEY ENVELOPE   proves an envelope as Zorv does and prints what it says
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "feed/feed.hpp"

namespace zorv::feedtool {

// Writes a new private key to path and returns the public key in base64.
base::Result<std::string> Keygen(const std::string& path);

// The envelope of document, signed with the private key in the file at key_path.
base::Result<std::string> Sign(const std::string& key_path, std::string_view document);

// The feed that envelope holds, proven with the base64 public key.
base::Result<feed::Feed> Verify(std::string_view public_key, std::string_view envelope);

// The program: args without the program name; writes to out and err; returns the exit code (0
// done, 1 failed, 2 a malformed command line).
int Main(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace zorv::feedtool
