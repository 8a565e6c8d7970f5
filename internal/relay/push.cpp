/*
 * Builds the encrypted body of a Web Push message. encryptPush draws a fresh key pair and salt,
 * then hands them to encryptPushWith, which draws nothing random itself: it checks the
 * subscription's keys, agrees an ECDH secret, has deriveKeys turn that into a record key and
 * nonce, seals one record and puts the header before it. The first step to fail ends the call with
 * its error.
 */
#include "relay/push.hpp"

#include "relay/text.hpp"

namespace zorv::relay::detail {

namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kAuthSize = 16;
constexpr uint32_t kRecordSize = 4096;
constexpr char kLastRecord = 2;  // the delimiter of the final record

// Most significant byte first, as the header needs on any machine: 4096 gives 00 00 10 00.
std::string bigEndian(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

}  // namespace

base::Result<recordKeys> deriveKeys(std::string_view ecdh_secret, std::string_view auth,
                                    std::string_view salt, std::string_view ua_public,
                                    std::string_view as_public) {
  std::string key_info = std::string("WebPush: info", 14);  // the text and a zero byte
  // The phone's key goes before the message's; the other order would derive different keys than
  // the phone does.
  key_info += ua_public;
  key_info += as_public;
  auto prk_key = base::HKDFExtract(auth, ecdh_secret);
  if (!prk_key) return base::Fail(prk_key.error());
  auto ikm = base::HKDFExpand(*prk_key, key_info, 32);
  if (!ikm) return base::Fail(ikm.error());
  auto prk = base::HKDFExtract(salt, *ikm);
  if (!prk) return base::Fail(prk.error());
  // The length 28 is the 27 characters and the literal's closing zero, which a plain std::string
  // conversion would drop; likewise 24 below.
  auto key = base::HKDFExpand(*prk, std::string("Content-Encoding: aes128gcm", 28), 16);
  if (!key) return base::Fail(key.error());
  auto nonce = base::HKDFExpand(*prk, std::string("Content-Encoding: nonce", 24), 12);
  if (!nonce) return base::Fail(nonce.error());
  return recordKeys{std::move(*key), std::move(*nonce)};
}

base::Result<std::string> encryptPush(const PushSubscription& subscription,
                                      std::string_view payload) {
  // A new pair and salt for each message give it its own record key and nonce, so no nonce repeats
  // under one key.
  auto key = base::P256NewKey();
  if (!key) return base::Fail(key.error());
  auto salt = base::ReadRandom(kSaltSize);
  if (!salt) return base::Fail(salt.error());
  return encryptPushWith(*key, *salt, payload, subscription);
}

base::Result<std::string> encryptPushWith(const base::P256Key& key, std::string_view salt,
                                          std::string_view payload,
                                          const PushSubscription& subscription) {
  auto ua_public = decode(subscription.P256dh);
  auto auth = decode(subscription.Auth);
  if (!ua_public || !auth || auth->size() != kAuthSize || !base::P256ValidPublic(*ua_public)) {
    return base::Fail(base::New("not a push subscription's keys"));
  }
  // At the limit the 86-byte header, 3993 bytes, the delimiter and the 16-byte tag make exactly
  // 4096.
  if (payload.size() > kMaxPushPayload) {
    return base::Fail(base::New("too long for a notification"));
  }
  if (salt.size() != kSaltSize) return base::Fail(base::New("a push salt is 16 bytes"));
  auto secret = base::P256ECDH(key, *ua_public);
  if (!secret) return base::Fail(secret.error());
  auto keys = deriveKeys(*secret, *auth, salt, *ua_public, key.public_key);
  if (!keys) return base::Fail(keys.error());
  auto cipher = base::AESGCM::New(keys->key);
  if (!cipher) return base::Fail(cipher.error());
  std::string record(payload);
  record += kLastRecord;
  auto sealed = cipher->Seal(keys->nonce, record, "");
  if (!sealed) return base::Fail(sealed.error());

  std::string body(salt);
  body += bigEndian(kRecordSize);
  // One byte holds the length: 65 becomes 0x41.
  body += static_cast<char>(key.public_key.size());
  body += key.public_key;
  body += *sealed;
  return body;
}

}  // namespace zorv::relay::detail
