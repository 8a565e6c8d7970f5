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

}  // namespace zorv::base
