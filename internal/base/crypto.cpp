#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/format.hpp"

namespace zorv::base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no secure randomness: nothing safe can go on
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Result<Hasher> Hasher::New(std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "md5") md = EVP_md5();
  if (algorithm == "sha1") md = EVP_sha1();
  if (algorithm == "sha256") md = EVP_sha256();
  if (algorithm == "sha384") md = EVP_sha384();
  if (algorithm == "sha512") md = EVP_sha512();
  if (!md) return Fail(Errorf("unknown hash %q", algorithm));
  Hasher h;
  h.impl_ = std::make_unique<Impl>();
  h.impl_->ctx = EVP_MD_CTX_new();
  if (!h.impl_->ctx || EVP_DigestInit_ex(h.impl_->ctx, md, nullptr) != 1) {
    return Fail(base::New("starting a hash failed"));
  }
  return h;
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Hasher::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string SHA256(std::string_view data) {
  auto h = Hasher::New("sha256");
  h->Update(data);
  return h->Finish();
}

std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

}  // namespace zorv::base
