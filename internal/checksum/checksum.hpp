// Checksums: the five known algorithms, reading a checksum from a pasted or stated text, finding
// one file's line in a published checksum list, taking a digest from an HTTP server's response
// headers, and hashing a file on disk with progress. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace zorv::checksum {

// A checksum algorithm named by its text: "md5", "sha1", "sha256", "sha384" or "sha512". Any other
// text is an unknown algorithm (strength 0, not weak, no hash).
class Algo {
 public:
  Algo() = default;
  Algo(std::string value) : value_(std::move(value)) {}
  Algo(std::string_view value) : value_(value) {}
  Algo(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  bool empty() const { return value_.empty(); }

  // The name shown to people ("SHA-256"); an unknown value in upper case.
  std::string Name() const;
  // True for md5 and sha1.
  bool Weak() const;
  // 1 (md5) to 5 (sha512); 0 for an unknown value.
  int strength() const;
  // A fresh hash for the algorithm; nullopt for an unknown value.
  std::optional<base::Hasher> New() const;

  friend bool operator==(const Algo&, const Algo&) = default;

 private:
  std::string value_;
};

inline const Algo kMD5{"md5"};
inline const Algo kSHA1{"sha1"};
inline const Algo kSHA256{"sha256"};
inline const Algo kSHA384{"sha384"};
inline const Algo kSHA512{"sha512"};

// One checksum: an algorithm and its digest as lower-case hex. An empty Hex is the zero sum.
struct Sum {
  checksum::Algo Algo;
  std::string Hex;

  bool IsZero() const { return Hex.empty(); }
  // This sum has a digest and either other has none or this one's algorithm is strictly stronger.
  bool Better(const Sum& other) const;

  friend bool operator==(const Sum&, const Sum&) = default;
};

// Fails File for an algorithm that has no hash.
inline const base::Error ErrUnknownAlgo = base::New("unknown kind of checksum");

// A checksum from a pasted or stated text: "SHA-256: <hex>", "sha512sum = <hex>", a BSD list line
// "MD5 (name) = <hex>", or bare hex digits (with an optional file name after them), whose count
// tells the algorithm. Nullopt when the text is none of these or the digits don't fit.
std::optional<Sum> Parse(std::string_view text);

// The strongest sum that a checksum list (BSD or plain lines) gives for the file named by the last
// element of name, without regard to case; a list of exactly one unnamed line gives that line's
// sum for any name.
std::optional<Sum> Find(std::string_view contents, std::string_view name);

// HTTP response headers in the order received: (name, value) pairs, names in any case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The strongest digest of the response's Repr-Digest, Digest, X-Goog-Hash or Content-MD5 headers;
// nothing when the body is content-encoded (the digests would describe the encoded bytes).
std::optional<Sum> FromHeaders(const Headers& headers);

// Hashes the file at path with algo, calling progress (when given) with the running byte count
// after every 1 MiB read. Returns the lower-case hex digest; ErrUnknownAlgo, the file's open or
// read error, or the context's error otherwise.
base::Result<std::string> File(const base::Context& ctx, const std::string& path, const Algo& algo,
                               const std::function<void(int64_t)>& progress = nullptr);

namespace detail {
// The algorithm a name means: "SHA-256", " sha256 ", "Sha-256" all give sha256.
std::optional<Algo> byName(std::string_view name);
// A sum from hex digits; their count decides the algorithm, which must equal expected if given.
std::optional<Sum> fromHex(std::string_view digits, std::string_view expected);
// A sum from base64 (optionally between colons, as structured header fields write bytes).
std::optional<Sum> fromBase64(std::string_view text, std::string_view expected);
}  // namespace detail

}  // namespace zorv::checksum

namespace zorv::base::json {
template <>
struct Codec<checksum::Algo> {
  static void Write(Writer& w, const checksum::Algo& v) { w.String(v.String()); }
  static void Read(Source& s, checksum::Algo* out, Reader& r) {
    std::string text = out->String();
    Codec<std::string>::Read(s, &text, r);
    *out = checksum::Algo(std::move(text));
  }
  static bool IsEmpty(const checksum::Algo& v) { return v.empty(); }
};
template <>
struct TsType<checksum::Algo> {
  static std::string Of(TypeScript&) { return "string"; }
};
}  // namespace zorv::base::json
