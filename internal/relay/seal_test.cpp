/*
 * Tests sealing between freshly made devices, so keys differ on each run and the checks rest on
 * round trips, sizes and errors rather than fixed bytes. One good message is opened, then altered
 * or opened under wrong identities, and each such attempt must give ErrCantOpen itself. The other
 * tests cover fresh nonces, the empty message, and the key agreement with its errors.
 */
#include "relay/seal.hpp"

#include <gtest/gtest.h>

#include "relay/identity.hpp"

namespace zorv::relay::detail {
namespace {

// A device as both sides see it: its own identity with the private box key, and the public key
// peers use.
struct Device {
  Identity identity;
  std::string box_public;  // what the others know of it
};

Device newDevice() {
  auto identity = NewIdentity();
  EXPECT_TRUE(identity.has_value());
  return {*identity, base::X25519Public(identity->box()).value()};
}

TEST(Seal, OpensOnlyForTheReceiverFromTheSender) {
  Device a = newDevice(), b = newDevice(), c = newDevice();
  const std::string plain = R"({"type":"hello","n":1})";
  auto sealed = seal(a.identity.box(), b.box_public, a.identity.ID(), b.identity.ID(), plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  // The 29 bytes are the version, a 12-byte nonce and a 16-byte tag.
  EXPECT_EQ(sealed->size(), plain.size() + 29);
  EXPECT_EQ((*sealed)[0], 1);
  auto opened = open(b.identity.box(), a.box_public, a.identity.ID(), b.identity.ID(), *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  struct Case {
    std::string name;
    // References to the devices above, which outlive the cases; the strings are copies, so each
    // case can alter its own.
    const Device& receiver;
    const Device& sender;  // whose box key the receiver agrees with
    std::string from, to, sealed;
  };
  // Swapping the IDs leaves the agreed key right, as it is the same from either side, so that case
  // fails on the authenticated data alone. In the cut messages, 13 bytes leave no ciphertext at
  // all and 28 leave 15 bytes, one short of a tag.
  std::vector<Case> cases = {
      {"IDs swapped", b, a, b.identity.ID(), a.identity.ID(), *sealed},
      {"another sender's ID", b, a, c.identity.ID(), b.identity.ID(), *sealed},
      {"a third device", c, a, a.identity.ID(), c.identity.ID(), *sealed},
      {"the wrong sender's key", b, c, a.identity.ID(), b.identity.ID(), *sealed},
      {"version 2", b, a, a.identity.ID(), b.identity.ID(), "\x02" + sealed->substr(1)},
      {"version and nonce only", b, a, a.identity.ID(), b.identity.ID(), sealed->substr(0, 13)},
      {"no room for the tag", b, a, a.identity.ID(), b.identity.ID(), sealed->substr(0, 28)},
      {"nothing", b, a, a.identity.ID(), b.identity.ID(), ""},
  };
  // Starts at 1 because the version byte has its own case. The 22-byte text seals to 51 bytes, so
  // this adds 50 cases that reach the nonce, the ciphertext and the tag.
  for (size_t i = 1; i < sealed->size(); i++) {
    std::string flipped = *sealed;
    flipped[i] ^= 0x20;
    cases.push_back({"byte " + std::to_string(i) + " changed", b, a, a.identity.ID(),
                     b.identity.ID(), flipped});
  }
  for (const auto& tc : cases) {
    auto got = open(tc.receiver.identity.box(), tc.sender.box_public, tc.from, tc.to, tc.sealed);
    ASSERT_FALSE(got.has_value()) << tc.name;
    // Compares identity, not text: a different error with a similar message would fail here.
    EXPECT_TRUE(got.error().SameAs(ErrCantOpen)) << tc.name << ": " << got.error().Message();
  }
}

TEST(Seal, FreshNoncesAndTheEmptyMessage) {
  Device a = newDevice(), b = newDevice();
  auto one = seal(a.identity.box(), b.box_public, a.identity.ID(), b.identity.ID(), "same");
  auto two = seal(a.identity.box(), b.box_public, a.identity.ID(), b.identity.ID(), "same");
  ASSERT_TRUE(one.has_value() && two.has_value());
  // The pair's key, the IDs and the text are the same both times, so the difference comes from the
  // nonce.
  EXPECT_NE(*one, *two);
  for (const auto& sealed : {*one, *two}) {
    EXPECT_EQ(
        open(b.identity.box(), a.box_public, a.identity.ID(), b.identity.ID(), sealed).value(),
        "same");
  }
  auto empty = seal(a.identity.box(), b.box_public, a.identity.ID(), b.identity.ID(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_EQ(open(b.identity.box(), a.box_public, a.identity.ID(), b.identity.ID(), *empty).value(),
            "");
}

TEST(Seal, BothSidesAgreeOnTheKeyAndBadPeerKeysFail) {
  Device a = newDevice(), b = newDevice();
  auto ab = sharedKey(a.identity.box(), b.box_public);
  auto ba = sharedKey(b.identity.box(), a.box_public);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, base::X25519(a.identity.box(), b.box_public).value());  // derived, not raw

  // One byte short, so the size check refuses it before any agreement.
  auto short_key = seal(a.identity.box(), b.box_public.substr(1), "a", "b", "x");
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Message(), "not an X25519 key");
  auto low_order = seal(a.identity.box(), std::string(32, '\0'), "a", "b", "x");
  ASSERT_FALSE(low_order.has_value());
  // seal passes the agreement's own error on unchanged, so the text is compared with that of a
  // direct call.
  EXPECT_EQ(low_order.error().Message(),
            base::X25519(a.identity.box(), std::string(32, '\0')).error().Message());
  auto sealed = seal(a.identity.box(), b.box_public, "a", "b", "x").value();
  // The same two bad keys that give seal distinct errors must both give ErrCantOpen from open,
  // even though the message itself is sound.
  for (const std::string& peer : {std::string(32, '\0'), b.box_public.substr(1)}) {
    auto got = open(b.identity.box(), peer, "a", "b", sealed);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrCantOpen));
  }
}

}  // namespace
}  // namespace zorv::relay::detail
