// Hashes and random bytes through OpenSSL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::base {

// n bytes from the system's secure random source.
std::string RandomBytes(size_t n);

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);

// A streaming hash: "md5", "sha1", "sha256", "sha384", "sha512".
class Hasher {
 public:
  static Result<Hasher> New(std::string_view algorithm);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();
  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The digest as raw bytes; the hasher is finished afterwards.
  std::string Finish();

 private:
  Hasher() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string SHA256(std::string_view data);     // raw digest
std::string SHA256Hex(std::string_view data);  // lower-case hex

// n bytes from the system's secure random source, or the source's failure (for callers that
// report it rather than stop).
Result<std::string> ReadRandom(size_t n);

// Ed25519 (RFC 8032). Keys and signatures are raw bytes: a 32-byte seed (the private key), a
// 32-byte public key, a 64-byte signature.
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// A fresh seed from the secure random source.
Result<std::string> Ed25519NewSeed();
// The public key of a seed; fails for a seed that isn't 32 bytes.
Result<std::string> Ed25519Public(std::string_view seed);
// The signature of message by the seed's key.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// Whether signature is the public key's valid signature of message (false for keys or
// signatures of the wrong size).
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// The seed as an unencrypted PKCS#8 private key in PEM ("-----BEGIN PRIVATE KEY-----"), the form
// OpenSSL and most signing tools read.
Result<std::string> Ed25519SeedToPKCS8(std::string_view seed);
// The seed of a PKCS#8 PEM private key; fails for anything but an unencrypted Ed25519 key.
Result<std::string> Ed25519SeedFromPKCS8(std::string_view pem);

}  // namespace zorv::base
