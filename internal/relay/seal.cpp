/*
 * Seals and opens messages between two devices. Both directions derive the pair's key anew with
 * sharedKey, build the cipher with aead and bind the two device IDs through additional, so open
 * succeeds only with the same key, IDs and order that seal used. No state is kept between calls.
 */
#include "relay/seal.hpp"

#include "relay/labels.hpp"

namespace zorv::relay::detail {

base::Result<std::string> sharedKey(std::string_view own, std::string_view peer) {
  if (peer.size() != base::kX25519KeySize) return base::Fail(base::New("not an X25519 key"));
  auto secret = base::X25519(own, peer);
  if (!secret) return base::Fail(secret.error());
  // The raw agreement result isn't used as a key itself; HKDF with the label turns it into 32
  // bytes meant for this use.
  return base::HKDF(*secret, "", kKeyLabel, 32);
}

base::Result<base::AESGCM> aead(std::string_view key) { return base::AESGCM::New(key); }

std::string additional(std::string_view from, std::string_view to) {
  std::string out(kSealLabel);
  out += '\n';
  out += from;
  out += '\n';
  out += to;
  return out;
}

base::Result<std::string> seal(std::string_view own, std::string_view peer, std::string_view from,
                               std::string_view to, std::string_view plain) {
  auto key = sharedKey(own, peer);
  if (!key) return base::Fail(key.error());
  auto cipher = aead(*key);
  if (!cipher) return base::Fail(cipher.error());
  auto nonce = base::ReadRandom(base::AESGCM::kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  auto body = cipher->Seal(*nonce, plain, additional(from, to));
  if (!body) return base::Fail(body.error());
  std::string out;
  out.reserve(1 + nonce->size() + body->size());
  // open reads these parts by position: version at 0, nonce at 1 to 12, ciphertext and tag from
  // 13.
  out += kSealVersion;
  out += *nonce;
  out += *body;
  return out;
}

base::Result<std::string> open(std::string_view own, std::string_view peer, std::string_view from,
                               std::string_view to, std::string_view sealed) {
  constexpr size_t kHeader = 1 + base::AESGCM::kNonceSize;
  // The length is tested first, so that an empty message is never indexed and both substr calls
  // below stay in range. Exactly 13 bytes pass here and leave Open an empty text without a tag.
  if (sealed.size() < kHeader || sealed[0] != kSealVersion) return base::Fail(ErrCantOpen);
  auto key = sharedKey(own, peer);
  if (!key) return base::Fail(ErrCantOpen);
  auto cipher = aead(*key);
  if (!cipher) return base::Fail(cipher.error());
  // from and to keep the sender-to-receiver order here as well, although own now belongs to the
  // receiver.
  auto plain = cipher->Open(sealed.substr(1, base::AESGCM::kNonceSize), sealed.substr(kHeader),
                            additional(from, to));
  if (!plain) return base::Fail(ErrCantOpen);
  return plain;
}

}  // namespace zorv::relay::detail
