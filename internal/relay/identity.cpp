/*
 * Creates, stores and reloads the device's Ed25519 and X25519 keys, and signs with the former. New
 * and stored keys both pass through identityOf, which derives the public halves, so the record
 * needs only the private ones. LoadIdentity makes a new identity only when the store returns no
 * record and reports no failure.
 */
#include "relay/identity.hpp"

#include <string>

#include "base/crypto.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "relay/labels.hpp"
#include "relay/text.hpp"

namespace zorv::relay {

namespace {

namespace json = base::json;

// The stored record: the text forms of the Ed25519 seed and the X25519 private key.
struct identityFile {
  std::string sign;
  std::string box;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("sign", &identityFile::sign),
                           json::F("box", &identityFile::box));
  }
};

const base::Error kDamaged = base::New("the relay keys are damaged");

// Identity keeps the seed followed by the public key, while signing takes the seed alone, hence
// the cut.
base::Result<std::string> signedText(const Identity& identity, const std::string& text) {
  auto signature = base::Ed25519Sign(identity.sign().substr(0, base::kEd25519SeedSize), text);
  if (!signature) return base::Fail(signature.error());
  return detail::encode(*signature);
}

base::Result<Identity> fromRecord(std::string_view record) {
  identityFile file;
  if (base::Error err = json::Unmarshal(record, &file)) {
    return base::Fail(base::Errorf("couldn't read the relay keys: %w", err));
  }
  auto seed = detail::decode(file.sign);
  auto box = detail::decode(file.box);
  if (!seed || !box || seed->size() != base::kEd25519SeedSize) return base::Fail(kDamaged);
  // The derived key is dropped here; the call only rejects an unusable box key with the "damaged"
  // message before identityOf derives it again.
  if (auto valid = base::X25519Public(*box); !valid) {
    return base::Fail(base::Errorf("the relay keys are damaged: %w", valid.error()));
  }
  return detail::identityOf(*seed, *box);
}

}  // namespace

namespace detail {

base::Result<Identity> identityOf(std::string_view seed, std::string_view box) {
  auto sign_public = base::Ed25519Public(seed);
  if (!sign_public) return base::Fail(sign_public.error());
  auto box_public = base::X25519Public(box);
  if (!box_public) return base::Fail(box_public.error());
  auto keys = std::make_shared<Identity::Keys>();
  // The seed must come first: 32 bytes of seed, then 32 of public key, and signedText and
  // saveIdentity cut off the front part.
  keys->sign = std::string(seed) + *sign_public;
  keys->box = std::string(box);
  // The ID follows from the seed alone, so a reloaded identity keeps its ID.
  keys->id = encode(*sign_public);
  keys->box_key = encode(*box_public);
  return Identity(std::move(keys));
}

base::Error saveIdentity(secrets::Store& store, const Identity& identity) {
  identityFile file{encode(identity.sign().substr(0, base::kEd25519SeedSize)),
                    encode(identity.box())};
  return store.Set(std::string(kIdentityRecord), json::Marshal(file));
}

}  // namespace detail

// Signs four lines joined by newlines, with none at the end: for account "a" and at 5 they are the
// label, "a", the ID and "5". A verifier has to rebuild the same bytes.
base::Result<std::string> Identity::DeviceProof(std::string_view account, int64_t at) const {
  std::string text = std::string(kDeviceLabel) + "\n" + std::string(account) + "\n" + ID() + "\n" +
                     std::to_string(at);
  return signedText(*this, text);
}

base::Result<std::string> Identity::authSignature(std::string_view nonce) const {
  return signedText(*this, std::string(kSignInLabel) + "\n" + ID() + "\n" + std::string(nonce));
}

base::Result<Identity> NewIdentity() {
  auto seed = base::Ed25519NewSeed();
  if (!seed) return base::Fail(seed.error());
  auto box = base::X25519NewKey();
  if (!box) return base::Fail(box.error());
  return detail::identityOf(*seed, *box);
}

base::Result<Identity> LoadIdentity(secrets::Store& store) {
  auto record = store.Get(std::string(kIdentityRecord));
  if (!record) return base::Fail(record.error());
  // The outer Result carries failure, the inner value absence. A damaged record returns an error
  // and isn't replaced, since new keys would mean a new ID.
  if (*record) return fromRecord(**record);
  // "Nothing stored" from a credential store that failed is only what the files hold: the
  // identity may well be in the store, which the next start (or sign-in) will find again.
  if (base::Error failed = store.ServiceFailure()) {
    return base::Fail(base::Errorf(
        "the credential store didn't give the relay keys, so Zorv Cloud stays off until the next "
        "start or sign-in: %w",
        failed));
  }
  auto identity = NewIdentity();
  if (!identity) return identity;
  // If saving fails, the new keys are discarded, so no caller uses an ID that wasn't stored.
  if (base::Error err = detail::saveIdentity(store, *identity)) return base::Fail(err);
  return identity;
}

}  // namespace zorv::relay
