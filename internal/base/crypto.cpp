/*
 * Wraps OpenSSL in functions that take and return raw byte strings: random bytes, hashes, Ed25519
 * signatures, X25519 and P-256 key agreement, HKDF, AES-GCM and PEM for Ed25519 keys. Keys travel
 * as plain bytes and become OpenSSL objects only inside a call, owned by unique_ptrs so that early
 * returns free them. Both key agreements end in derive, and the three HKDF functions in hkdf. A
 * Hasher is the object that keeps state between calls: New, then Update as often as needed, then
 * Finish once.
 */
#include "base/crypto.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>

#include "base/format.hpp"

namespace zorv::base {

// For callers that have no way to report a failure; ReadRandom fills a string the same way but
// returns the error.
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
  // The byte is unsigned so that the shift gives 0 to 15 and not a negative index: 0xAF becomes
  // digits[10] and digits[15], "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The destructor also runs when New fails before a context exists; EVP_MD_CTX_free does nothing
// with null.
struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// Names match exactly and in lower case, so "SHA256" and "sha-256" are both unknown. A name that
// matches nothing leaves md null.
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

// Defaulted here, where Impl is a complete type, because destroying the pointer to it needs its
// destructor. A moved-from Hasher has no Impl left, so Update and Finish must not be called on it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) { Update(data.data(), data.size()); }

void Hasher::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

// The buffer fits the largest digest OpenSSL has, and len says how much was written: 16 bytes for
// md5, 32 for sha256. Finalising ends the context, so no Update or second Finish may follow.
std::string Hasher::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Returns the 32 raw bytes, zeros among them possible; SHA256Hex gives the same digest as 64
// characters.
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

// Changes only the pointer type. The size has to be passed beside it, since a view need not end in
// a zero byte.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters pair each OpenSSL type with its own free function; mixing them up would corrupt
// memory, as the types are not interchangeable.
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct kdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct paramBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct paramFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Wipes the number's memory before freeing it, because the bignums here hold private scalars.
struct bnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using pkey = std::unique_ptr<EVP_PKEY, keyFree>;
using mdctx = std::unique_ptr<EVP_MD_CTX, mdFree>;
using pkeyctx = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;
using cipherctx = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree>;
using kdfctx = std::unique_ptr<EVP_KDF_CTX, kdfCtxFree>;
using parambld = std::unique_ptr<OSSL_PARAM_BLD, paramBldFree>;
using params = std::unique_ptr<OSSL_PARAM, paramFree>;
using bignum = std::unique_ptr<BIGNUM, bnClearFree>;

// The string must already have its full size: OpenSSL writes into its buffer and can't make it
// grow.
unsigned char* writable(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// what, with the reason OpenSSL gave last; the thread's error queue is emptied.
Error sslFailure(std::string_view what) {
  // Reads the newest entry without removing it. The reason text is a static string of OpenSSL's,
  // so it outlives the clearing below. With no entry queued, the message is just what.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  if (!reason) return base::New(std::string(what));
  return Errorf("%s: %s", what, reason);
}

// The secret agreed between own and peer.
Result<std::string> derive(EVP_PKEY* own, EVP_PKEY* peer, std::string_view what) {
  // Derives in two calls: the first, with a null output, only reports how much room is needed; the
  // second writes the secret and sets len to its real length, to which the string is then cut.
  pkeyctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return Fail(sslFailure(what));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), writable(secret), &len) != 1) return Fail(sslFailure(what));
  secret.resize(len);
  return secret;
}

}  // namespace

// Ed25519 takes any 32 bytes as a seed, so random bytes serve as they are. The seed is the whole
// private key: the public half is computed from it when needed.
Result<std::string> Ed25519NewSeed() { return ReadRandom(kEd25519SeedSize); }

Result<std::string> Ed25519Public(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Fail(base::New("not an Ed25519 private key"));
  pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return Fail(base::New("not an Ed25519 private key"));
  std::string out(kEd25519PublicSize, '\0');
  // Goes in as the room in out and comes back as the bytes written, which must be exactly the
  // public key's size.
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
  // No digest is named because Ed25519 hashes the message itself. It also needs the message in one
  // piece, hence the single EVP_DigestSign instead of updates. The same seed and message give the
  // same signature each time.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return Fail(base::New("Ed25519 signing failed"));
  }
  return sig;
}

// False covers a wrong size, a failed setup and a signature that doesn't match, with no way to
// tell them apart.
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
  // Compared with 1 because OpenSSL returns 0 for a mismatch but may return a negative number for
  // other errors, which would count as true.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

// Any 32 bytes will do: X25519 fixes the bits it needs fixed when the key is used, so the stored
// key keeps its random bits.
Result<std::string> X25519NewKey() { return ReadRandom(kX25519KeySize); }

Result<std::string> X25519Public(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize) return Fail(base::New("not an X25519 private key"));
  pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(private_key),
                                        private_key.size()));
  if (!key) return Fail(sslFailure("not an X25519 private key"));
  std::string out(kX25519KeySize, '\0');
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), writable(out), &len) != 1 || len != kX25519KeySize) {
    return Fail(sslFailure("couldn't derive the X25519 public key"));
  }
  return out;
}

// X25519 accepts any 32 bytes as a public key, so the peer's is checked for size only, with no
// curve check like the one in p256Peer.
Result<std::string> X25519(std::string_view private_key, std::string_view peer_public) {
  if (private_key.size() != kX25519KeySize) return Fail(base::New("not an X25519 private key"));
  if (peer_public.size() != kX25519KeySize) return Fail(base::New("not an X25519 public key"));
  pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(private_key),
                                        private_key.size()));
  pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peer_public),
                                        peer_public.size()));
  if (!own || !peer) return Fail(sslFailure("not an X25519 key"));
  return derive(own.get(), peer.get(), "X25519 key agreement failed");
}

namespace {

// A P-256 key from its uncompressed public point and, when given, its private scalar. OpenSSL
// refuses a point that is not on the curve.
pkey p256Key(std::string_view private_key, std::string_view public_key) {
  parambld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // Declared outside the if because the builder keeps a pointer to the number until
  // OSSL_PARAM_BLD_to_param copies it; freed at the end of the block, it would dangle. The bytes
  // of public_key must live as long for the same reason.
  bignum scalar;
  if (!private_key.empty()) {
    scalar.reset(BN_bin2bn(bytes(private_key), static_cast<int>(private_key.size()), nullptr));
    if (!scalar || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
      return nullptr;
    }
  }
  // OpenSSL's own name for P-256 is prime256v1. The length 0 has it measure the string itself.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key.data(),
                                       public_key.size()) != 1) {
    return nullptr;
  }
  params list(OSSL_PARAM_BLD_to_param(bld.get()));
  pkeyctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!list || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key,
                        private_key.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR,
                        list.get()) != 1) {
    return nullptr;
  }
  return pkey(key);
}

// The uncompressed form is a 0x04 byte and two 32-byte coordinates. The size is compared first, so
// an empty view is never indexed. This refuses the compressed form (0x02 or 0x03 and one
// coordinate), which OpenSSL itself would read.
bool uncompressedPoint(std::string_view public_key) {
  return public_key.size() == kP256PublicSize && public_key[0] == 0x04;
}

// The peer's point, checked to lie on the curve.
pkey p256Peer(std::string_view public_key) {
  // Each refusal is a null key: P256ECDH turns it into an error, P256ValidPublic into false.
  if (!uncompressedPoint(public_key)) return nullptr;
  pkey key = p256Key({}, public_key);
  if (!key) return nullptr;
  pkeyctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

}  // namespace

Result<P256Key> P256NewKey() {
  pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(sslFailure("making a P-256 key failed"));
  // Starts null so that OpenSSL allocates the number; scalar takes it over below and wipes it on
  // return.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return Fail(sslFailure("making a P-256 key failed"));
  }
  bignum scalar(raw);
  P256Key out{std::string(kP256PrivateSize, '\0'), std::string(kP256PublicSize, '\0')};
  // The length of the point as OpenSSL wrote it. Only that many bytes are checked, so a 33-byte
  // compressed point fails on its size and the zeros behind it are not taken for a coordinate.
  size_t len = 0;
  // Padded to the full size: about one scalar in 256 starts with a zero byte and would otherwise
  // come out short, and P256ECDH refuses a private key of another length.
  if (BN_bn2binpad(scalar.get(), writable(out.private_key), kP256PrivateSize) !=
          static_cast<int>(kP256PrivateSize) ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, writable(out.public_key),
                                      out.public_key.size(), &len) != 1 ||
      !uncompressedPoint(std::string_view(out.public_key).substr(0, len))) {
    return Fail(sslFailure("making a P-256 key failed"));
  }
  return out;
}

bool P256ValidPublic(std::string_view public_key) {
  bool valid = p256Peer(public_key) != nullptr;
  // A refused key can leave errors queued on this thread. Left there, they could turn up as the
  // reason in a later, unrelated sslFailure.
  ERR_clear_error();
  return valid;
}

Result<std::string> P256ECDH(const P256Key& own, std::string_view peer_public) {
  pkey peer = p256Peer(peer_public);
  if (!peer) return Fail(sslFailure("not a P-256 public key"));
  // The size check also keeps out an empty private key, which p256Key would take as a request for
  // a public-only key.
  if (own.private_key.size() != kP256PrivateSize || !uncompressedPoint(own.public_key)) {
    return Fail(base::New("not a P-256 key pair"));
  }
  pkey key = p256Key(own.private_key, own.public_key);
  if (!key) return Fail(sslFailure("not a P-256 key pair"));
  return derive(key.get(), peer.get(), "P-256 key agreement failed");
}

namespace {

// The common body of the three functions below; mode chooses extract, expand or both. The
// parameter list holds pointers to mode, digest and the views, not copies, so they must all live
// until EVP_KDF_derive returns.
Result<std::string> hkdf(int mode, std::string_view key, std::string_view salt,
                         std::string_view info, size_t length) {
  // Fetched once: a fetch looks the algorithm up among the providers, which costs as much as a
  // short derivation. The fetched algorithm is shared, read-only, by every thread.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  // A failed fetch leaves kdf null for the rest of the program, and each call then ends in the
  // error below.
  kdfctx ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  if (!ctx) return Fail(sslFailure("HKDF is not available"));
  char digest[] = "SHA256";
  // Six slots fit the longest list: digest, mode, key, salt, info and the end mark. Another
  // parameter needs a larger array.
  OSSL_PARAM list[6];
  OSSL_PARAM* p = list;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                           key.size());
  // Salt and info are optional in HKDF, and leaving one out means the same as an empty one.
  // HKDFExpand relies on this for the salt and HKDFExtract for the info.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                             salt.size());
  }
  if (!info.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                             info.size());
  }
  *p = OSSL_PARAM_construct_end();
  // HKDF gives at most 255 blocks of 32 bytes with SHA-256, 8160 in all; for a greater length the
  // derivation fails.
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), writable(out), out.size(), list) != 1) {
    return Fail(sslFailure("HKDF failed"));
  }
  return out;
}

// Extracting gives exactly one digest, so this has to change together with the digest named in
// hkdf.
constexpr size_t kSHA256Size = 32;

}  // namespace

// The salt comes first here, while hkdf and HKDF take the key material first. The types are the
// same, so the compiler won't notice a swap.
Result<std::string> HKDFExtract(std::string_view salt, std::string_view ikm) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, kSHA256Size);
}

// Takes the output of HKDFExtract as prk: extracting and then expanding gives what HKDF gives in
// one call. One prk can be expanded several times, with a different info for each key wanted.
Result<std::string> HKDFExpand(std::string_view prk, std::string_view info, size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

Result<std::string> HKDF(std::string_view ikm, std::string_view salt, std::string_view info,
                         size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, length);
}

Result<AESGCM> AESGCM::New(std::string_view key) {
  // AES also has 24-byte keys, but they are refused here because gcmCipher tells only two sizes
  // apart.
  if (key.size() != 16 && key.size() != 32) {
    return Fail(Errorf("AES-GCM needs a key of 16 or 32 bytes, not %d", key.size()));
  }
  return AESGCM(std::string(key));
}

namespace {

// Fetched once, as the HKDF is.
const EVP_CIPHER* gcmCipher(size_t key_size) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Relies on AESGCM::New letting through only 16 and 32: a size other than 16 is taken for 32.
  return key_size == 16 ? aes128 : aes256;
}

// The nonce must be exact because OpenSSL isn't told its length and reads its default of 12 bytes.
// The upper limits exist because OpenSSL takes lengths as int; half of INT_MAX for the data also
// leaves room for the tag.
Error checkSizes(std::string_view nonce, std::string_view data, std::string_view additional) {
  if (nonce.size() != AESGCM::kNonceSize) return base::New("AES-GCM needs a 12-byte nonce");
  if (data.size() > INT_MAX / 2 || additional.size() > INT_MAX) {
    return base::New("too long for AES-GCM");
  }
  return {};
}

}  // namespace

// Returns the ciphertext, as long as plain, with the tag behind it. The nonce is not part of the
// result, so the caller must keep it for Open, and it must not be used twice with the same key.
Result<std::string> AESGCM::Seal(std::string_view nonce, std::string_view plain,
                                 std::string_view additional) const {
  if (Error err = checkSizes(nonce, plain, additional)) return Fail(err);
  cipherctx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0, last = 0;
  // The order is fixed: key and nonce, additional data (an update with a null output), plain text,
  // final, and only then the tag, which doesn't exist before. GCM needs no padding, so the final
  // call adds no bytes and the tag goes right behind the ciphertext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), gcmCipher(key_.size()), nullptr, bytes(key_), bytes(nonce)) !=
          1 ||
      (!additional.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(additional),
                                                static_cast<int>(additional.size())) != 1) ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), writable(out), &len, bytes(plain),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), writable(out) + plain.size(), &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          writable(out) + plain.size()) != 1) {
    return Fail(sslFailure("AES-GCM encryption failed"));
  }
  return out;
}

Result<std::string> AESGCM::Open(std::string_view nonce, std::string_view sealed,
                                 std::string_view additional) const {
  if (Error err = checkSizes(nonce, sealed, additional)) return Fail(err);
  // Too short to hold a tag, so it is reported like a message that fails its check. It also keeps
  // the subtraction below from wrapping around.
  if (sealed.size() < kTagSize) return Fail(ErrMessageAuthentication);
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because EVP_CIPHER_CTX_ctrl wants a pointer it may write through.
  std::string tag(sealed.substr(ciphertext.size()));
  cipherctx ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size() + kTagSize, '\0');  // room for what Final might write
  int len = 0, last = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), gcmCipher(key_.size()), nullptr, bytes(key_), bytes(nonce)) !=
          1 ||
      (!additional.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(additional),
                                                static_cast<int>(additional.size())) != 1) ||
      (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), writable(out), &len, bytes(ciphertext),
                                                static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return Fail(sslFailure("AES-GCM decryption failed"));
  }
  // The tag is compared here, so until this succeeds out holds unverified text and must not be
  // returned. A wrong key, nonce or additional data, or changed bytes, give
  // ErrMessageAuthentication, which callers can tell from the setup failures above.
  if (EVP_DecryptFinal_ex(ctx.get(), writable(out) + ciphertext.size(), &last) != 1) {
    ERR_clear_error();
    return Fail(ErrMessageAuthentication);
  }
  out.resize(ciphertext.size());
  return out;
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
  // The null cipher and password mean the PEM text is written unencrypted.
  if (PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Fail(base::New("couldn't write the Ed25519 private key"));
  }
  char* data = nullptr;
  // data points into the buffer that out owns, so the bytes are copied into the returned string
  // before out is freed.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Reverses Ed25519SeedToPKCS8. Whatever goes wrong, the caller gets the same error.
Result<std::string> Ed25519SeedFromPKCS8(std::string_view pem) {
  const Error not_key = base::New("not an unencrypted PKCS#8 Ed25519 private key");
  // Reads pem in place without copying it, so the view must stay valid until the key is parsed.
  bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return Fail(not_key);
  // No password callback: an encrypted key fails instead of asking on the terminal.
  auto no_password = [](char*, int, int, void*) { return 0; };
  pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_password, nullptr));
  // The PEM reader accepts private keys of other kinds too: an RSA key parses well and is refused
  // only by this type check.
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
