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
