#include "base/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

Result<std::string> ReadRandom(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(base::New("the system's random source failed"));
  }
  return out;
}

namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using pkey = std::unique_ptr<EVP_PKEY, keyFree>;
using mdctx = std::unique_ptr<EVP_MD_CTX, mdFree>;

}  // namespace

Result<std::string> Ed25519NewSeed() { return ReadRandom(kEd25519SeedSize); }

Result<std::string> Ed25519Public(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(base::New("not an Ed25519 private key"));
  pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return Fail(base::New("not an Ed25519 private key"));
  std::string out(kEd25519PublicSize, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != kEd25519PublicSize) {
    return Fail(base::New("couldn't derive the Ed25519 public key"));
  }
  return out;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519SeedSize) return Fail(base::New("not an Ed25519 private key"));
  pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  mdctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return Fail(base::New("not an Ed25519 private key"));
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(base::New("Ed25519 signing failed"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  mdctx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

namespace {
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bio = std::unique_ptr<BIO, bioFree>;
}  // namespace

Result<std::string> Ed25519SeedToPKCS8(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(base::New("not an Ed25519 private key"));
  pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  bio out(BIO_new(BIO_s_mem()));
  if (!key || !out) return Fail(base::New("not an Ed25519 private key"));
  if (PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Fail(base::New("couldn't write the Ed25519 private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> Ed25519SeedFromPKCS8(std::string_view pem) {
  const Error not_key = base::New("not an unencrypted PKCS#8 Ed25519 private key");
  bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return Fail(not_key);
  // No password callback: an encrypted key fails instead of asking on the terminal.
  auto no_password = [](char*, int, int, void*) { return 0; };
  pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail(not_key);
  std::string seed(kEd25519SeedSize, '\0');
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()),
                                   &len) != 1 ||
      len != kEd25519SeedSize) {
    return Fail(not_key);
  }
  return seed;
}

}  // namespace zorv::base
