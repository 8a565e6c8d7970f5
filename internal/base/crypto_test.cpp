#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, StandardVectorsSignAndVerify) {
  for (const auto& v : kVectors) {
    std::string seed = unhex(v.seed), message = unhex(v.message);
    auto pub = Ed25519Public(seed);
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(HexEncode(*pub), v.public_key);
    auto sig = Ed25519Sign(seed, message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(HexEncode(*sig), v.signature);
    EXPECT_TRUE(Ed25519Verify(*pub, message, *sig));
  }
}

TEST(Ed25519, AlteredInputsFailVerification) {
  auto seed = Ed25519NewSeed();
  ASSERT_TRUE(seed.has_value());
  auto pub = Ed25519Public(*seed);
  auto sig = Ed25519Sign(*seed, "feed");
  ASSERT_TRUE(pub.has_value() && sig.has_value());
  std::string flipped = *sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(*pub, "feed", flipped));
  EXPECT_FALSE(Ed25519Verify(*pub, "feeD", *sig));
  EXPECT_FALSE(Ed25519Verify(pub->substr(1), "feed", *sig));
  EXPECT_FALSE(Ed25519Verify(*pub, "feed", sig->substr(1)));
  EXPECT_FALSE(Ed25519Public("short").has_value());
}

// RFC 7748, section 6.1: Alice's and Bob's keys and their shared secret.
TEST(X25519, StandardVectorAgreesBothWays) {
  struct Side {
    const char* private_key;
    const char* public_key;
  };
  const Side alice = {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"};
  const Side bob = {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"};
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  for (const auto& [own, peer] : {std::pair{alice, bob}, std::pair{bob, alice}}) {
    auto pub = X25519Public(unhex(own.private_key));
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(HexEncode(*pub), own.public_key);
    auto secret = X25519(unhex(own.private_key), unhex(peer.public_key));
    ASSERT_TRUE(secret.has_value()) << secret.error().Message();
    EXPECT_EQ(HexEncode(*secret), shared);
  }
}

TEST(X25519, RefusesWrongSizesAndALowOrderPeer) {
  auto own = X25519NewKey();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(X25519Public(own->substr(1)).error().Message(), "not an X25519 private key");
  EXPECT_EQ(X25519(*own, std::string(31, '\x09')).error().Message(), "not an X25519 public key");
  // The all-zero point (and others of low order) agree on an all-zero secret.
  auto zero = X25519(*own, std::string(32, '\0'));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "X25519 key agreement failed: failed during derivation");
}

// RFC 5869, appendix A.1 to A.3 (A.3 without salt and info).
TEST(HKDF, StandardVectors) {
  auto range = [](int from, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += static_cast<char>(from + i);
    return out;
  };
  struct Case {
    std::string ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), range(0, 13), range(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 80), range(0x60, 80), range(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "9"
       "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = HKDFExtract(c.salt, c.ikm);
    ASSERT_TRUE(prk.has_value()) << prk.error().Message();
    EXPECT_EQ(HexEncode(*prk), c.prk);
    auto okm = HKDFExpand(*prk, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Message();
    EXPECT_EQ(HexEncode(*okm), c.okm);
    EXPECT_EQ(HexEncode(HKDF(c.ikm, c.salt, c.info, c.length).value()), c.okm);
  }
}

// The published GCM test cases 1, 2, 13 and 14: zero key and nonce, no additional data.
TEST(AESGCM, StandardVectorsAndRoundTrip) {
  struct Case {
    size_t key_size, plain_size;
    const char* sealed;
  };
  const Case cases[] = {
      {16, 0, "58e2fccefa7e3061367f1d57a4e7455a"},
      {16, 16, "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {32, 0, "530f8afbc74536b9a963b4f1c4cb738b"},
      {32, 16, "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  const std::string nonce(12, '\0');
  for (const auto& c : cases) {
    auto gcm = AESGCM::New(std::string(c.key_size, '\0'));
    ASSERT_TRUE(gcm.has_value());
    auto sealed = gcm->Seal(nonce, std::string(c.plain_size, '\0'), "");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(HexEncode(*sealed), c.sealed);
    EXPECT_EQ(gcm->Open(nonce, unhex(c.sealed), "").value(), std::string(c.plain_size, '\0'));
  }
}

TEST(AESGCM, AnyChangeFailsAuthentication) {
  auto gcm = AESGCM::New(std::string(32, 'k'));
  ASSERT_TRUE(gcm.has_value());
  const std::string nonce = "twelve bytes", plain = "the plain text", ad = "from\nto";
  auto sealed = gcm->Seal(nonce, plain, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), plain.size() + AESGCM::kTagSize);
  EXPECT_EQ(gcm->Open(nonce, *sealed, ad).value(), plain);

  auto other = AESGCM::New(std::string(32, 'K')).value();
  std::string flipped = *sealed;
  flipped.back() ^= 1;
  const struct {
    const AESGCM& gcm;
    std::string nonce, sealed, ad;
  } changed[] = {
      {other, nonce, *sealed, ad},          {*gcm, "twelve bytez", *sealed, ad},
      {*gcm, nonce, flipped, ad},           {*gcm, nonce, *sealed, "from\nthem"},
      {*gcm, nonce, sealed->substr(1), ad}, {*gcm, nonce, sealed->substr(0, 15), ad},
  };
  for (const auto& c : changed) {
    auto opened = c.gcm.Open(c.nonce, c.sealed, c.ad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), ErrMessageAuthentication)) << opened.error().Message();
  }
  EXPECT_FALSE(AESGCM::New(std::string(24, 'k')).has_value());
  EXPECT_FALSE(gcm->Seal("short", plain, ad).has_value());
}

TEST(P256, BothSidesAgreeAndBadPointsAreRefused) {
  auto a = P256NewKey(), b = P256NewKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->public_key.size(), kP256PublicSize);
  EXPECT_EQ(a->public_key[0], '\x04');
  EXPECT_TRUE(P256ValidPublic(a->public_key));
  auto ab = P256ECDH(*a, b->public_key), ba = P256ECDH(*b, a->public_key);
  ASSERT_TRUE(ab.has_value() && ba.has_value()) << ab.error().Message();
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);

  std::string off_curve = b->public_key;
  off_curve.back() ^= 1;
  std::string compressed =
      std::string(1, 2 + (b->public_key.back() & 1)) + b->public_key.substr(1, 32);
  for (const std::string& bad :
       {off_curve, compressed, b->public_key.substr(0, 64), std::string(65, '\0'),
        std::string(1, '\x04') + std::string(64, '\0')}) {
    EXPECT_FALSE(P256ValidPublic(bad));
    EXPECT_FALSE(P256ECDH(*a, bad).has_value());
  }
}

// RFC 8410, section 10.3: the standard form of a private key, read, and a seed written back to
// the same text.
TEST(Ed25519, PKCS8KeysInTheStandardForm) {
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
      "-----END PRIVATE KEY-----\n";
  const std::string seed =
      unhex("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
  auto read = Ed25519SeedFromPKCS8(pem);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, seed);
  auto written = Ed25519SeedToPKCS8(seed);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, pem);

  for (const char* bad : {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                          // a P-256 key in the same wrapping
                          "-----BEGIN PRIVATE KEY-----\n"
                          "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgghUrsuG9s+d1Pkzm\n"
                          "hQWNGrS3OtVHKK/SaYHf5v4EvYqhRANCAARo+phs9VL2J09+MsEszFJqzQc558uh\n"
                          "TNjoYS6cCgY/335ql0Qv7DvR6GnGkVpTZsQrMZRiffJ4jRTT9f3YVp5p\n"
                          "-----END PRIVATE KEY-----\n"}) {
    EXPECT_FALSE(Ed25519SeedFromPKCS8(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::base
