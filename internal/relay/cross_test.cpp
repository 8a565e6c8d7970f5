// The device protocols against an implementation of their own: a node script on node:crypto reads
// what this code seals, signs and encrypts, and makes the same for this code to read, with the same
// labels. A phone's web app does the same with its own library, so a byte out of place shows here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/process.hpp"
#include "relay/relay.hpp"
#include "relay/text.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using detail::decode;
using detail::encode;

// Records a test failure naming the key when it is absent, then returns an empty text instead of
// reading through a null pointer, so the caller's comparison still runs and fails in its turn.
std::string member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.Find(key);
  EXPECT_TRUE(found) << key;
  return found ? found->text : "";
}

// Goes both ways in one run of the script: everything made here is written to a JSON file first,
// the script's output is parsed, and only then are its readings and its own products compared with
// the values kept here.
TEST(CrossCheck, NodeCryptoReadsOursAndWeReadItsWithTheSameLabels) {
  auto computer = NewIdentity(), phone = NewIdentity();
  auto subscriber = base::P256NewKey();  // the phone browser's push key pair
  ASSERT_TRUE(computer && phone && subscriber);
  // The last two bytes are one UTF-8 character, so text outside ASCII has to survive the JSON
  // output as well as the sealing.
  const std::string plain = "a message from the computer, caf\xc3\xa9";
  const std::string reply = "a reply from the phone";
  const std::string nonce = "the relay's nonce\nwith a line feed";
  const std::string account = "acc-42";
  // Needs 41 bits, so a cut to 32 bits would show, yet a JavaScript number still holds it exactly.
  const int64_t at = 1765800000123;
  const std::string payload = R"({"title":"Done","body":"song.mp3","tag":"zorv"})";
  PushSubscription subscription{"https://push.invalid/x", encode(subscriber->public_key),
                                encode(base::ReadRandom(16).value())};

  auto sealed = detail::seal(computer->box(), decode(phone->BoxKey()).value(), computer->ID(),
                             phone->ID(), plain);
  auto auth = computer->authSignature(nonce);
  auto proof = computer->DeviceProof(account, at);
  auto body = detail::encryptPush(subscription, payload);
  ASSERT_TRUE(sealed && auth && proof && body);

  json::Writer w(false);
  w.BeginObject();
  w.Key("labels");
  w.BeginObject();
  for (auto [key, label] : {std::pair{"signIn", kSignInLabel}, std::pair{"device", kDeviceLabel},
                            std::pair{"seal", kSealLabel}, std::pair{"key", kKeyLabel}}) {
    w.Key(key);
    w.String(label);
  }
  w.EndObject();
  w.Key("computer");
  w.BeginObject();
  w.Key("seed");
  w.String(encode(computer->sign().substr(0, 32)));
  w.Key("id");
  w.String(computer->ID());
  w.Key("boxKey");
  w.String(computer->BoxKey());
  w.EndObject();
  w.Key("phone");
  w.BeginObject();
  w.Key("box");
  w.String(encode(phone->box()));
  w.Key("id");
  w.String(phone->ID());
  w.EndObject();
  // Every value is a std::string so that the braces deduce one pair type; the number "at" is
  // therefore written separately below.
  for (auto [key, value] :
       {std::pair{"sealed", encode(*sealed)}, std::pair{"nonce", nonce}, std::pair{"auth", *auth},
        std::pair{"account", account}, std::pair{"proof", *proof}, std::pair{"reply", reply}}) {
    w.Key(key);
    w.String(value);
  }
  w.Key("at");
  w.Int(at);
  w.Key("push");
  w.BeginObject();
  for (auto [key, value] :
       {std::pair{"p256dh", subscription.P256dh}, std::pair{"auth", subscription.Auth},
        std::pair{"privateKey", encode(subscriber->private_key)},
        std::pair{"body", encode(*body)}}) {
    w.Key(key);
    w.String(value);
  }
  w.EndObject();
  w.EndObject();

  // mkdtemp writes the real name over the six X's in place, which is why the path is kept in a
  // string that can be changed.
  std::string dir = (fs::temp_directory_path() / "zorv-relay-cross-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(dir.data()));
  std::string input = dir + "/input.json";
  testutil::WriteFile(input, w.Take());
  std::string said = testutil::RunTool(
      ZORV_NODE,
      {std::string(ZORV_SOURCE_DIR) + "/internal/relay/testdata/cross_check.mjs", input});
  // Removed before the checks, because a failing ASSERT returns from the test at once and would
  // leave the directory behind.
  fs::remove_all(dir);
  auto out = json::Parse(said);
  ASSERT_TRUE(out.has_value()) << said;

  // Ours, as node:crypto reads it.
  EXPECT_EQ(member(*out, "opened"), plain);
  ASSERT_TRUE(out->Find("authValid") && out->Find("proofValid"));
  EXPECT_TRUE(out->Find("authValid")->boolean);
  EXPECT_TRUE(out->Find("proofValid")->boolean);
  EXPECT_EQ(member(*out, "pushPlain"), payload);

  // node:crypto's, as we read it.
  EXPECT_EQ(member(*out, "boxKey"), phone->BoxKey());
  // The IDs swap places compared with the seal call above: the phone is now the sender and the
  // computer the receiver.
  auto opened = detail::open(computer->box(), decode(phone->BoxKey()).value(), phone->ID(),
                             computer->ID(), decode(member(*out, "sealed")).value());
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(*opened, reply);
  // Comparing whole signatures works only while signing has no random part: the same seed and
  // message must give the same bytes.
  EXPECT_EQ(member(*out, "auth"), *auth);
  EXPECT_EQ(member(*out, "proof"), *proof);
  const json::Value* push = out->Find("push");
  ASSERT_TRUE(push);
  // The script picks the key pair and the salt and passes them back. With both fixed, the
  // encrypted body can be compared byte for byte instead of merely being decrypted.
  base::P256Key key{decode(member(*push, "privateKey")).value(),
                    decode(member(*push, "publicKey")).value()};
  auto ours =
      detail::encryptPushWith(key, decode(member(*push, "salt")).value(), reply, subscription);
  ASSERT_TRUE(ours.has_value()) << ours.error().Message();
  EXPECT_EQ(encode(*ours), member(*push, "body"));
}

}  // namespace
}  // namespace zorv::relay
