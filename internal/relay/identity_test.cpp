/*
 * These tests run the device identity against real secrets stores, on files and on a keyring, and
 * against published signature vectors. The file-backed tests share a fixture whose store sits in a
 * temporary folder, so they can read, replace or block the stored record and then load again. A
 * second store on the same place stands for the next run of the program. The signing tests need no
 * store: they rebuild the signed text by hand and check the signature against the base functions.
 * The keyring test starts its own bus and keyring, and depends on the order in which it pauses,
 * resumes and resets them.
 */
#include "relay/identity.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "keyring/keyring.hpp"
#include "relay/labels.hpp"
#include "relay/text.hpp"
#include "testutil/testutil.hpp"

namespace zorv::relay {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// Turns two hex digits at a time into one byte, so "9d61" gives the bytes 0x9d and 0x61. An odd
// digit at the end is ignored, and a pair that doesn't start with a hex digit makes stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A secrets store on files in a folder of its own: no session bus, so no credential store.
class IdentityStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a string it may change, and
    // dir_ is copied only afterwards.
    std::string pattern = (fs::temp_directory_path() / "zorv-relay-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Built only after the environment is changed, so that the backend can't find the desktop
    // session of whoever runs the tests.
    store_ = std::make_unique<secrets::Store>(folder(), secrets::SystemBackend(), base::Logger());
  }
  void TearDown() override {
    // With an error code remove_all doesn't throw, so a failed cleanup can't end the test run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // SetUp names this folder but doesn't make it, which lets a test put a plain file or a link in
  // its place.
  std::string folder() const { return dir_ + "/relay"; }
  std::string record() const { return folder() + "/relay identity"; }

  std::string dir_;
  std::unique_ptr<secrets::Store> store_;
};

TEST_F(IdentityStore, FirstLoadStoresTheKeysAndLaterLoadsReturnThem) {
  auto first = LoadIdentity(*store_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::string stored = ReadFile(record());
  // Only the first 32 of the private key's 64 bytes are stored: the other half is the public key,
  // which can be worked out from the seed again.
  EXPECT_EQ(stored, R"({"sign":")" + detail::encode(first->sign().substr(0, 32)) + R"(","box":")" +
                        detail::encode(first->box()) + R"("})");

  EXPECT_EQ(first->sign().size(), 64u);
  EXPECT_EQ(first->ID(), detail::encode(first->sign().substr(32)));
  // 32 bytes are 256 bits, and at 6 bits a character without padding that takes 43 characters.
  EXPECT_EQ(first->ID().size(), 43u);
  EXPECT_EQ(first->BoxKey(), detail::encode(base::X25519Public(first->box()).value()));
  EXPECT_EQ(first->BoxKey().size(), 43u);

  // A new store on the same folder has nothing in memory from the first, so equal keys here must
  // have come from the file.
  secrets::Store next_run(folder(), secrets::SystemBackend(), base::Logger());
  auto second = LoadIdentity(next_run);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID(), first->ID());
  EXPECT_EQ(second->BoxKey(), first->BoxKey());
  EXPECT_EQ(ReadFile(record()), stored);
}

TEST_F(IdentityStore, ADamagedRecordIsReportedAndLeftAsItWas) {
  std::string seed = detail::encode(std::string(32, 's'));
  std::string box = detail::encode(std::string(32, 'b'));
  // The first two records fail in the JSON reader. The others are good JSON with bad keys: a
  // 64-byte seed, padding after the seed, padding after the box key, no seed at all, and a box key
  // one byte short.
  const struct {
    std::string record, error;
  } cases[] = {
      {"not json", "couldn't read the relay keys: "},
      {R"({"sign":1,"box":")" + box + R"("})", "couldn't read the relay keys: "},
      {R"({"sign":")" + detail::encode(std::string(64, 's')) + R"(","box":")" + box + R"("})",
       "the relay keys are damaged"},
      {R"({"sign":")" + seed + R"(=","box":")" + box + R"("})", "the relay keys are damaged"},
      {R"({"sign":")" + seed + R"(","box":")" + box + R"(="})", "the relay keys are damaged"},
      {R"({"box":")" + box + R"("})", "the relay keys are damaged"},
      {R"({"sign":")" + seed + R"(","box":")" + detail::encode(std::string(31, 'b')) + R"("})",
       "the relay keys are damaged: not an X25519 private key"},
  };
  for (const auto& c : cases) {
    WriteFile(record(), c.record);
    auto got = LoadIdentity(*store_);
    ASSERT_FALSE(got.has_value()) << c.record;
    std::string message = got.error().Message();
    if (c.error.ends_with(": ")) {  // the JSON reader's own words follow
      EXPECT_TRUE(message.starts_with(c.error) && message.size() > c.error.size()) << message;
    } else {
      EXPECT_EQ(message, c.error) << c.record;
    }
    // Compared byte for byte after the failed load, since writing new keys over the record would
    // give the computer another device ID.
    EXPECT_EQ(ReadFile(record()), c.record);
  }
}

TEST_F(IdentityStore, AStoreThatCantReadOrKeepTheKeysFailsTheLoad) {
  // The store's own failure to read comes back as it is.
  WriteFile(folder(), "a file where the store's folder belongs");
  // The folder's path now leads to a plain file, so looking for a record below it is an error and
  // not merely a missing record.
  auto unreadable = LoadIdentity(*store_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), store_->Get("relay identity").error().Message());
  EXPECT_EQ(ReadFile(folder()), "a file where the store's folder belongs");

  // Nothing stored, and the new identity can't be kept: no identity is used.
  fs::remove(folder());
  // The link leads nowhere, so reading the record finds no file, which counts as nothing stored,
  // while creating one in the folder fails. This reaches the save step with a read that went well.
  fs::create_symlink(dir_ + "/nowhere", folder());
  auto unkept = LoadIdentity(*store_);
  ASSERT_FALSE(unkept.has_value());
  EXPECT_TRUE(unkept.error().Message().starts_with("open " + folder() + "/relay identity."))
      << unkept.error().Message();  // the file write's error, with its temporary name
}

// RFC 8032, section 7.1, tests 1 and 2, signed through an identity made from the seed: the
// signatures cover exactly the bytes given, whatever the message holds.
TEST(Identity, SignsAsTheStandardSays) {
  const struct {
    const char* seed;
    const char* public_key;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& v : vectors) {
    // Signing doesn't use the box key, so any 32 bytes will do for it.
    auto identity = detail::identityOf(unhex(v.seed), std::string(32, 'x'));
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->sign(), unhex(v.seed) + unhex(v.public_key));
    EXPECT_EQ(identity->ID(), detail::encode(unhex(v.public_key)));

    // The line feeds, one of them at the very end, would show up a nonce that was trimmed, split
    // or escaped before signing.
    std::string nonce = "a nonce\nwith line feeds\n";
    std::string text = std::string(kSignInLabel) + "\n" + identity->ID() + "\n" + nonce;
    auto auth = identity->authSignature(nonce);
    ASSERT_TRUE(auth.has_value());
    // A signature has 64 bytes, or 512 bits, which take 86 characters at 6 bits each.
    EXPECT_EQ(auth->size(), 86u);
    // Ed25519 signatures are deterministic, so signing the same text directly with the seed must
    // give the same bytes.
    EXPECT_EQ(detail::decode(*auth).value(), base::Ed25519Sign(unhex(v.seed), text).value());

    // The time is negative to show that it is written as plain signed decimal.
    text = std::string(kDeviceLabel) + "\nacc-7\n" + identity->ID() + "\n-1700000000123";
    auto proof = identity->DeviceProof("acc-7", -1700000000123);
    ASSERT_TRUE(proof.has_value());
    EXPECT_TRUE(base::Ed25519Verify(unhex(v.public_key), text, detail::decode(*proof).value()));
    EXPECT_EQ(identity->DeviceProof("acc-7", -1700000000123).value(), *proof);
  }
}

TEST(Identity, NoNonceMakesTheSignInAnswerADeviceProof) {
  auto identity = NewIdentity();
  ASSERT_TRUE(identity.has_value());
  // A relay that knows the proof's text can still only put it after the sign-in label.
  std::string proof_text =
      std::string(kDeviceLabel) + "\nacc\n" + identity->ID() + "\n1700000000000";
  auto proof = identity->DeviceProof("acc", 1700000000000);
  // The nonce is the whole text of a device proof. The signed text still begins with the sign-in
  // label, so the two signatures differ.
  auto auth = identity->authSignature(proof_text);
  ASSERT_TRUE(proof.has_value() && auth.has_value());
  EXPECT_NE(*auth, *proof);
  // Without a line feed in it, a label is the whole first line of a signed text, and what follows
  // can't extend or shorten it.
  for (std::string_view label : {kSignInLabel, kDeviceLabel, kSealLabel, kKeyLabel}) {
    EXPECT_EQ(label.find('\n'), std::string_view::npos);
    EXPECT_NE(label.find("/1 "), std::string_view::npos) << label;
  }
  EXPECT_NE(kSignInLabel, kDeviceLabel);
  EXPECT_NE(kSealLabel, kKeyLabel);
}

// A Secret Service that is there but doesn't answer (a keyring waiting to be unlocked) must not
// make a second identity: the load fails, nothing is written to files, and the next load with the
// service answering finds the first identity.
TEST(IdentityKeyring, ALockedKeyringMakesNoSecondIdentity) {
  std::string pattern = (fs::temp_directory_path() / "zorv-relay-keyring-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  std::string dir = pattern;
  auto bus = testkeyring::PrivateBus::Start(dir);
  ASSERT_TRUE(bus.has_value()) << bus.error().Message();
  auto keyring = testkeyring::Keyring::Start(**bus, dir);
  ASSERT_TRUE(keyring.has_value()) << keyring.error().Message();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  std::string folder = dir + "/relay";
  auto wide = std::chrono::seconds(30);  // a slow machine's answer is not a time-out

  secrets::Store store(folder, secrets::SystemBackend(wide), base::Logger());
  auto first = LoadIdentity(store);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(store.ServiceFailure());
  // No file may appear while the keyring works, or the checks for a missing file further down
  // would prove nothing.
  EXPECT_FALSE(fs::exists(folder + "/relay identity"));  // kept in the keyring

  (*keyring)->Pause();
  // A store of its own with a short limit: the paused keyring never answers, so the load gives up
  // after about 300 ms instead of 30 seconds.
  secrets::Store locked(folder, secrets::SystemBackend(std::chrono::milliseconds(300)),
                        base::Logger());
  auto failed = LoadIdentity(locked);
  (*keyring)->Resume();
  ASSERT_FALSE(failed.has_value());
  // The error must be the very failure this store recorded for the service, not a report that the
  // record is missing.
  EXPECT_TRUE(base::Is(failed.error(), locked.ServiceFailure())) << failed.error().Message();
  EXPECT_FALSE(fs::exists(folder + "/relay identity"));

  // Opened after Resume with the long limit again, so it reads the record that the first store
  // left in the keyring.
  secrets::Store later(folder, secrets::SystemBackend(wide), base::Logger());
  auto again = LoadIdentity(later);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->ID(), first->ID());
  EXPECT_EQ(again->BoxKey(), first->BoxKey());

  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The keyring was started on the bus, so it goes first, and the folder both were given goes
  // last.
  keyring->reset();
  bus->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zorv::relay
