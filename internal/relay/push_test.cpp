/*
 * Tests the push encryption from three sides: fixed keys and salt against a published example, the
 * layout and size limit of bodies made with random keys, and the refusal of malformed subscription
 * keys. The first test calls encryptPushWith, since only fixed inputs give comparable bytes; the
 * others go through encryptPush.
 */
#include "relay/push.hpp"

#include <gtest/gtest.h>

#include "relay/text.hpp"

namespace zorv::relay::detail {
namespace {

std::string bytes(std::string_view text) { return decode(text).value(); }

// The worked example of RFC 8291, section 5.
const base::P256Key kServerKey = {
    bytes("yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw"),
    bytes(
        "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8")};
const PushSubscription kSubscription = {
    "https://push.example.net/push/JzLQ3raZJfFBR0aqvOMsLrt54w4rJUsV",
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4",
    "BTBZMqHH6r4Tts7J_aSIgg"};
const std::string kSalt = bytes("DGv6ra1nlYgDCS1FRnbzlw");

TEST(Push, GivesTheStandardsExampleByteForByte) {
  auto body = encryptPushWith(kServerKey, kSalt, "When I grow up, I want to be a watermelon",
                              kSubscription);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(
      encode(*body),
      "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInm"
      "YWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQe"
      "xSgSxsj_Qulcy4a-fN");
}

TEST(Push, BodyLayoutAndSizes) {
  auto body = encryptPush(kSubscription, "{}");
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // The 2 payload bytes and 103 more: 86 of header, the delimiter and the 16-byte tag.
  ASSERT_EQ(body->size(), 105u);
  // After the 16 salt bytes come the record size 4096, the key length 0x41 (65) and 0x04, which
  // opens an uncompressed point.
  EXPECT_EQ(body->substr(16, 6), std::string("\0\0\x10\0\x41\x04", 6));
  EXPECT_NE(encryptPush(kSubscription, "{}").value(), *body);  // new key and salt each time

  EXPECT_EQ(encryptPush(kSubscription, std::string(3993, 'n')).value().size(), 4096u);
  auto over = encryptPush(kSubscription, std::string(3994, 'n'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "too long for a notification");
}

TEST(Push, RefusesKeysThatArentASubscriptions) {
  std::string point = bytes(kSubscription.P256dh);
  // The same point in its 33-byte form: 2 or 3 for an even or odd y, then x alone.
  std::string compressed = std::string(1, 2 + (point.back() & 1)) + point.substr(1, 32);
  std::string off_curve = point;
  // Changes the last bit of y while x stays, so the point no longer satisfies the curve's
  // equation.
  off_curve.back() ^= 1;
  const struct {
    std::string p256dh, auth;
  } cases[] = {
      {kSubscription.P256dh, encode(std::string(15, 'a'))},
      {kSubscription.P256dh, encode(std::string(17, 'a'))},
      {encode(compressed), kSubscription.Auth},
      {encode(off_curve), kSubscription.Auth},
      {kSubscription.P256dh + "=", kSubscription.Auth},
      {kSubscription.P256dh, kSubscription.Auth + "=="},
      {"", kSubscription.Auth},
  };
  for (const auto& c : cases) {
    PushSubscription subscription{kSubscription.Endpoint, c.p256dh, c.auth};
    // 5000 bytes is over the payload limit too, so getting the key error shows that the keys are
    // checked first.
    for (size_t size : {size_t{2}, size_t{5000}}) {
      auto got = encryptPush(subscription, std::string(size, 'n'));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "not a push subscription's keys")
          << c.p256dh << " " << c.auth;
    }
  }
}

}  // namespace
}  // namespace zorv::relay::detail
