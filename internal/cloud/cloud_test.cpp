/*
 * Runs the real client against a fake cloud service over loopback, and the session functions
 * against a secrets store in a temporary folder. The account test walks one sign-in from code to
 * logout, passing the token from step to step; the reply tests plant faults on a path and compare
 * the resulting error texts; the relay test also compares the exact bodies the service received.
 * The session tests use NoService so that records land in files the tests can read or damage.
 */
#include "cloud/cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakecloud/fakecloud.hpp"
#include "relay/identity.hpp"
#include "testutil/testutil.hpp"

namespace zorv::cloud {
namespace {

// Path and query are dropped and the port is kept. Plain ws passes for localhost and for the IPv4
// and IPv6 loopback addresses but not for another host, and http is refused even on loopback.
TEST(New, BaseAddressFromTheRelays) {
  struct Case {
    std::string relay;
    std::string want;  // "" when refused
  } cases[] = {
      {"wss://cloud.example.test:8443/relay?x=1", "https://cloud.example.test:8443"},
      {"wss://cloud.example.test/", "https://cloud.example.test"},
      {"ws://localhost:9000", "http://localhost:9000"},
      {"ws://127.0.0.1:9000/v1", "http://127.0.0.1:9000"},
      {"ws://[::1]:9000", "http://[::1]:9000"},
      {"ws://cloud.example.test", ""},
      {"http://127.0.0.1:9000", ""},
  };
  for (const Case& c : cases) {
    auto client = Client::New(c.relay);
    if (c.want.empty()) {
      ASSERT_FALSE(client) << c.relay;
      EXPECT_EQ(client.error().Message(),
                "Zorv Cloud's address must be wss:// (got \"" + c.relay + "\")");
    } else {
      ASSERT_TRUE(client) << c.relay;
      EXPECT_EQ((*client)->Base, c.want);
    }
  }
}

// The steps depend on each other: the mailed code gives the token and the account's id, and the id
// goes into the device proof.
TEST(Account, SignInRegisterListAndRemove) {
  fakecloud::Cloud fake;
  auto client = Client::New(fake.RelayURL()).value();
  base::Context ctx;
  auto code = client->Login(ctx, "me@example.test");
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, "") << "the reply carries no code";
  // Login's reply leaves the code out, so it is taken from the fake's mailbox, as a user would
  // take it from the mail.
  std::string mailed = fake.Mailbox("me@example.test");
  ASSERT_FALSE(mailed.empty());
  // The refusal's text comes from the reply body, which call passes on trimmed.
  EXPECT_EQ(client->Verify(ctx, "me@example.test", "000000x", "desk").error().Message(),
            "That code isn't right.");
  auto verified = client->Verify(ctx, "me@example.test", mailed, "desk");
  ASSERT_TRUE(verified) << verified.error().Message();
  const std::string& token = verified->Token;
  EXPECT_EQ(verified->Account.Email, "me@example.test");
  EXPECT_EQ(client->Account(ctx, token)->ID, verified->Account.ID);

  relay::Identity id = relay::NewIdentity().value();
  Registration r{id.ID(), "desk", "node", id.BoxKey(), 1765000000000, ""};
  // A proof is tied to the account it was made for: one for another account is refused, though the
  // identity and time are the same.
  r.Proof = id.DeviceProof("another account", r.At).value();
  EXPECT_EQ(client->AddDevice(ctx, token, r).Message(), "That device proof doesn't hold.");
  // The proof is made with the same r.At that is sent along in the registration.
  r.Proof = id.DeviceProof(verified->Account.ID, r.At).value();
  ASSERT_FALSE(client->AddDevice(ctx, token, r));
  auto devices = client->Devices(ctx, token);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Box, id.BoxKey());
  ASSERT_FALSE(client->RemoveDevice(ctx, token, id.ID()));
  EXPECT_TRUE(client->Devices(ctx, token)->empty());

  ASSERT_FALSE(client->Logout(ctx, token));
  // A token that has been logged out must come back as ErrSignedOut, which callers can match
  // without comparing texts.
  EXPECT_TRUE(base::Is(client->Devices(ctx, token).error(), ErrSignedOut));
}

// Covers the branches of call that turn a failing status into an error, and the cut of an overlong
// body.
TEST(Replies, FailingStatusesGiveTheirTexts) {
  fakecloud::Cloud fake;
  auto client = Client::New(fake.RelayURL()).value();
  std::string token = fake.Token("me@example.test");
  base::Context ctx;
  const std::string html = "text/html; charset=utf-8";
  const std::string json = "application/json";
  // The same 429 body reads differently by path: on the devices path it is passed on as raw text,
  // on the relay path it becomes a sentence. The last row is a success of more than 70000 bytes:
  // the cut at 65536 keeps the opening 12 characters and 65524 spaces, losing the closing
  // brackets, so the parser reports an early end.
  struct Case {
    std::string path;
    fakecloud::Fault fault;
    std::string want;
  } cases[] = {
      {"/v1/account/verify", {401, json, "{}"}, "signed out of Zorv Cloud"},
      {"/v1/account/devices", {429, json, R"({"error":"everyone"})"}, R"({"error":"everyone"})"},
      {"/v1/relay/turn",
       {429, json, R"({"error":"everyone"})"},
       "Zorv Cloud's relay is used up for this month"},
      {"/v1/relay/turn",
       {429, json, R"({"error":"account","usage":{"used":5}})"},
       "this account's relay allowance is used up for this month"},
      {"/v1/relay/turn", {429, json, R"({"usage":{"used":5}})"}, "429 Too Many Requests"},
      {"/v1/relay/turn", {429, "text/plain", "slow down"}, "429 Too Many Requests"},
      {"/v1/account/devices",
       {502, html, "<html><body>Bad gateway</body></html>"},
       "502 Bad Gateway"},
      {"/v1/account/devices", {503, "text/plain", "  \n "}, "503 Service Unavailable"},
      {"/v1/account/devices",
       {409, "text/plain", "  Too many devices on this account.\n"},
       "Too many devices on this account."},
      {"/v1/account/devices",
       {200, json, "{\"devices\":[" + std::string(70000, ' ') + "]}"},
       "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    fake.FailPath(c.path, c.fault, 1);
    base::Error err;
    // The path picks the method that requests it, since a planted fault shows only when its own
    // path is called. Verify sends no token, so its row also shows that a 401 means signed out
    // without one.
    if (c.path == "/v1/account/verify") {
      err = client->Verify(ctx, "me@example.test", "1", "desk").error();
    } else if (c.path == "/v1/relay/turn") {
      err = client->Relay(ctx, token, {}, true).error();
    } else {
      err = client->Devices(ctx, token).error();
    }
    EXPECT_EQ(err.Message(), c.want) << c.path << " " << c.fault.status;
    if (c.fault.status == 401) {
      EXPECT_TRUE(base::Is(err, ErrSignedOut));
    }
  }
  // The texts above can't show that the usage survives, so the refusal is planted again and its
  // RelayLimit taken out of the error.
  fake.FailPath("/v1/relay/turn", {429, json, R"({"error":"account","usage":{"used":5}})"}, 1);
  auto refused = client->Relay(ctx, token, {}, true);
  ASSERT_NE(base::As<RelayLimit>(refused.error()), nullptr);
  EXPECT_EQ(base::As<RelayLimit>(refused.error())->Usage.Used, 5);
}

TEST(Relay, SettlementsAndWant) {
  fakecloud::Cloud fake;
  auto client = Client::New(fake.RelayURL()).value();
  std::string token = fake.Token("me@example.test");
  base::Context ctx;
  auto granted = client->Relay(ctx, token, {}, true);
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_FALSE(granted->Grant.ID.empty());
  EXPECT_FALSE(granted->Grant.Servers.empty());
  // Without want the reply's grant is ignored, so the result has an empty one while the settlement
  // is still sent.
  auto reported = client->Relay(ctx, token, {{"g1", 1234}}, false);
  ASSERT_TRUE(reported);
  EXPECT_TRUE(reported->Grant.ID.empty());
  // An empty settlement list goes out as null, and "want" appears only when it is false.
  EXPECT_EQ(fake.Bodies("/v1/relay/turn"),
            (std::vector<std::string>{R"({"settle":null})",
                                      R"({"settle":[{"id":"g1","used":1234}],"want":false})"}));
  // A success without a grant must fail, yet still hand the usage of 9 out through the pointer.
  fake.FailPath("/v1/relay/turn",
                {200, "application/json", R"({"grant":null,"iceServers":[],"usage":{"used":9}})"},
                1);
  RelayUsage usage;
  auto none = client->Relay(ctx, token, {}, true, &usage);
  EXPECT_EQ(none.error().Message(), "no relay came back from Zorv Cloud");
  EXPECT_EQ(usage.Used, 9);
}

// Nothing is expected to listen on port 1, so the connection fails before a response head and the
// error gets the prefix for an unreachable service.
TEST(Reach, AnUnreachableCloudIsSaid) {
  auto client = Client::New("ws://127.0.0.1:1").value();
  auto got = client->Account(base::Context(), "t");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("couldn't reach Zorv Cloud: "));
}

// A machine without a credential store: the secrets store keeps the session in its files.
class NoService : public secrets::Backend {
 public:
  // Reading fails with ErrNoService rather than giving an empty optional, which would mean that a
  // working service holds no such record.
  base::Result<std::optional<std::string>> Read(const std::string&) override {
    return base::Fail(secrets::ErrNoService);
  }
  base::Error Write(const std::string&, std::string_view) override { return secrets::ErrNoService; }
  base::Error Delete(const std::string&) override { return secrets::ErrNoService; }
};

secrets::Store fileStore(const std::string& dir) {
  return secrets::Store(dir, std::make_shared<NoService>(), base::Logger());
}

TEST(Session, SavedLoadedAndDeleted) {
  testutil::TempDir dir;
  secrets::Store store = fileStore(dir / "secrets");
  // The file is named after kSessionRecord, space included.
  const std::string file = dir / "secrets/cloud session";
  auto none = LoadSession(store);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Token, "");

  // The quote inside the token checks that it is escaped on the way out and restored on the way
  // in.
  ASSERT_FALSE((Session{"tok\"en", "me@example.test"}.Save(store)));
  EXPECT_EQ(testutil::ReadFile(file), R"({"token":"tok\"en","email":"me@example.test"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, as it holds the session token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadSession(store);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Token, "tok\"en");
  EXPECT_EQ(loaded->Email, "me@example.test");

  // The email is still set here: the empty token alone decides that the record is deleted.
  ASSERT_FALSE((Session{"", "me@example.test"}.Save(store)));
  EXPECT_EQ(::stat(file.c_str(), &st), -1) << "signing out leaves no session behind";
  auto after = LoadSession(store);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Token, "");
}

// Neither case may pass for being signed out: broken JSON fails in the parser, and a plain file in
// the folder's place fails in the store.
TEST(Session, ADamagedOrUnreadableStoreIsAnError) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "damaged/cloud session", R"({"token":"abc)");
  secrets::Store damaged = fileStore(dir / "damaged");
  EXPECT_FALSE(LoadSession(damaged));
  testutil::WriteFile(dir / "plain", "a file where the store's folder should be");
  secrets::Store unreadable = fileStore(dir / "plain");
  EXPECT_FALSE(LoadSession(unreadable));
}

}  // namespace
}  // namespace zorv::cloud
