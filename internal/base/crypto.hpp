// Hashes, random bytes, signatures, key agreement, key derivation and authenticated encryption
// through OpenSSL's EVP interface. Keys, secrets and signatures are raw bytes in std::string.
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

// X25519 (RFC 7748). Private and public keys and the agreed secret are 32 bytes each.
inline constexpr size_t kX25519KeySize = 32;

// A fresh private key from the secure random source.
Result<std::string> X25519NewKey();
// The public key of a private key; fails for a key that isn't 32 bytes.
Result<std::string> X25519Public(std::string_view private_key);
// The secret agreed between a private key and a peer's public key. A peer key of low order, which
// gives an all-zero secret, fails with the agreement's own error.
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public);

// P-256 (NIST prime256v1) key pairs for ECDH: a 32-byte private scalar and its public point,
// 65 bytes uncompressed (0x04, x, y).
inline constexpr size_t kP256PrivateSize = 32;
inline constexpr size_t kP256PublicSize = 65;
struct P256Key {
  std::string private_key;
  std::string public_key;
};

// A fresh key pair.
Result<P256Key> P256NewKey();
// Whether public_key is an uncompressed point that lies on the curve.
bool P256ValidPublic(std::string_view public_key);
// The 32-byte secret (the x coordinate of the shared point) agreed between own key pair and a
// peer's uncompressed public point; a point off the curve is refused.
Result<std::string> P256ECDH(const P256Key& own, std::string_view peer_public);

// HKDF over SHA-256 (RFC 5869). An empty salt is the standard's default (32 zero bytes).
Result<std::string> HKDFExtract(std::string_view salt, std::string_view ikm);
Result<std::string> HKDFExpand(std::string_view prk, std::string_view info, size_t length);
Result<std::string> HKDF(std::string_view ikm, std::string_view salt, std::string_view info,
                         size_t length);

// AES in GCM mode with the standard 12-byte nonce and 16-byte tag; AES-128 or AES-256 by the
// size of the key. A value holds only its key, so one may be used from any thread at once.
class AESGCM {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Fails for a key that is neither 16 nor 32 bytes.
  static Result<AESGCM> New(std::string_view key);
  // The ciphertext of plain with its tag appended, authenticating additional as well.
  Result<std::string> Seal(std::string_view nonce, std::string_view plain,
                           std::string_view additional) const;
  // The plain text of sealed (ciphertext then tag); ErrMessageAuthentication when the tag doesn't
  // match the key, nonce, additional data and bytes, or there is no room for one.
  Result<std::string> Open(std::string_view nonce, std::string_view sealed,
                           std::string_view additional) const;

 private:
  explicit AESGCM(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

inline const Error ErrMessageAuthentication = New("message authentication failed");

// The seed as an unencrypted PKCS#8 private key in PEM ("-----BEGIN PRIVATE KEY-----"), the form
// OpenSSL and most signing tools read.
Result<std::string> Ed25519SeedToPKCS8(std::string_view seed);
// The seed of a PKCS#8 PEM private key; fails for anything but an unencrypted Ed25519 key.
Result<std::string> Ed25519SeedFromPKCS8(std::string_view pem);

}  // namespace zorv::base
