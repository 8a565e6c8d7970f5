/*
 * Drives the account and the phone access node the way the page does, against a fake service that
 * records each request. A test makes an application, signs in or calls a service method, then
 * compares three views: the answer, the newest event told to the page, and what the fake saw.
 * Tests of a later start first run SignedInHome, arrange a failure if they need one, and hand the
 * kept folder to a second application. The node connects and disconnects in its own time, so the
 * fake's count of connections is waited for where it has to change.
 */
#include "devicepages/cloud.hpp"

#include <gtest/gtest.h>

#include "cloud_test_support.hpp"
#include "platform/hostname.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

using testing::CloudFixture;
using testing::TestApp;
using testing::WaitUntil;

class CloudTest : public CloudFixture {
 protected:
  // The stored session's file in the app's files-only store.
  static bool SessionStored(TestApp& app) {
    return std::filesystem::exists(app.home().path("data/cloud/cloud session"));
  }
  // Signs in on a first application, keeps its data and ends it; the kept folder.
  std::string SignedInHome(const std::string& email) {
    // Run it once in a test: Keep copies into the fixture's single kept folder and doesn't
    // overwrite files. The copy is taken while this application still runs; the application ends
    // as the function returns, before a second one is made.
    auto first = NewApp();
    EXPECT_TRUE(SignIn(*first, email).SignedIn);
    id_ = ID(*first);
    return Keep(*first);
  }
  // The node's identity in SignedInHome's application, to compare with the second one's; empty
  // until that has run.
  std::string id_;
};

TEST_F(CloudTest, SigningInPutsThisComputerOnTheAccountAndTurnsPhoneAccessOn) {
  auto app = NewApp();
  // Signed out at start: nothing asked, a signed-out record, the node off.
  EXPECT_TRUE(cloud_.Requests().empty());
  // NewApp has waited for both events, so Last reads what the start told the page and not a
  // default record.
  EXPECT_FALSE(Last<Cloud>(*app, "cloud:changed").SignedIn);
  EXPECT_FALSE(Last<Node>(*app, "node:changed").On);

  Cloud c = SignIn(*app, "me@example.com");
  EXPECT_TRUE(c.SignedIn);
  EXPECT_TRUE(c.Known);
  EXPECT_EQ(c.ID, cloud_.Account("me@example.com"));
  EXPECT_EQ(c.Email, "me@example.com");
  EXPECT_TRUE(SessionStored(*app));
  EXPECT_TRUE(Last<Cloud>(*app, "cloud:changed").Known);

  // The fake took the registration only with a proof that checks out.
  std::string id = ID(*app);
  // ID gives an empty text when there is no node, and the checks below would then look for a
  // device without an ID.
  ASSERT_FALSE(id.empty());
  bool listed = false;
  auto host = platform::HostName();
  for (const auto& d : cloud_.Devices("me@example.com")) {
    if (d.id != id) continue;
    listed = true;
    EXPECT_EQ(d.kind, "node");
    // The name falls back to a fixed text when the system gives no host name or an empty one.
    EXPECT_EQ(d.name, host && !host->empty() ? *host : "This computer");
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE((*app)->service().value()->Settings().Config().Phone);
  EXPECT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id) == 1; }));
  Node n = Called<Node>(*app, "NodeService", "Status");
  EXPECT_TRUE(n.On);
  ASSERT_EQ(n.Devices.size(), 1u);
  EXPECT_TRUE(n.Devices[0].This);

  // Checked a moment ago: Status asks the service nothing.
  size_t asked = cloud_.Requests().size();
  EXPECT_TRUE(Called<Cloud>(*app, "CloudService", "Status").Known);
  EXPECT_EQ(cloud_.Requests().size(), asked);

  EXPECT_EQ(app->Call("CloudService", "OpenWebApp"), "null");
  ASSERT_EQ(app->shell().Opened().size(), 1u);
  EXPECT_EQ(app->shell().Opened()[0], std::string(kWebApp));
  EXPECT_TRUE(app->shell().Opened()[0].ends_with("/app/"));

  Cloud out = Called<Cloud>(*app, "CloudService", "Logout");
  EXPECT_FALSE(out.SignedIn);
  EXPECT_FALSE(out.Known);
  EXPECT_EQ(out.Email, "");
  EXPECT_FALSE(SessionStored(*app));
  EXPECT_EQ(Count("POST /v1/account/logout"), 1);
  EXPECT_FALSE(Called<Node>(*app, "NodeService", "Status").On);
  // Logout's answer doesn't wait for the fake to notice the closed connection, hence the wait.
  EXPECT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id) == 0; }));
}

TEST_F(CloudTest, AWrongCodeLeavesTheAccountSignedOut) {
  auto app = NewApp();
  EXPECT_EQ(app->Call("CloudService", "Login", R"(["me@example.com"])"), "null");
  std::string got = app->Call("CloudService", "Verify", R"(["me@example.com", "000000x"])");
  EXPECT_TRUE(got.starts_with("error: ")) << got;
  EXPECT_FALSE(Called<Cloud>(*app, "CloudService", "Status").SignedIn);
  EXPECT_FALSE(SessionStored(*app));
  EXPECT_FALSE(Called<Node>(*app, "NodeService", "Status").On);
}

TEST_F(CloudTest, APhoneSettingThatCantBeSavedIsLoggedAndTheNodeStartsAllTheSame) {
  auto app = NewApp();
  std::string log = LogFile();
  // A file where the settings' folder was: no save can succeed.
  std::filesystem::remove_all(app->home().path("config"));
  // A path below a plain file can't be created even by root, whom a read-only folder wouldn't
  // stop. It is done after NewApp, whose start needs the settings.
  testutil::WriteFile(app->home().path("config"), "");
  ASSERT_TRUE(SignIn(*app, "me@example.com").SignedIn);
  EXPECT_FALSE((*app)->service().value()->Settings().Config().Phone);
  EXPECT_TRUE(Called<Node>(*app, "NodeService", "Status").On);
  std::string text = Read(log);
  size_t at = text.find("couldn't turn phone access on in the settings");
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the whole log line around the match: with line breaks at 10 and 50 it takes 40
  // characters from 11, the closing break included. On the first line rfind gives npos, so the
  // start wraps to 0 and the length to 51.
  std::string line =
      text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at));
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
}

TEST(CloudServiceTest, AnswersStillStartingBeforeTheAccountIsMade) {
  // Attach is never called here, so the calls meet an application that has no service yet.
  testing::TestApp app;
  for (const char* method : {"Status", "Logout"}) {
    EXPECT_EQ(app.Call("CloudService", method), "error: zorv is still starting") << method;
  }
  EXPECT_EQ(app.Call("CloudService", "Login", R"(["me@example.com"])"),
            "error: zorv is still starting");
  EXPECT_EQ(app.Call("NodeService", "Status"), "error: zorv is still starting");
  EXPECT_EQ(app.Call("NodeService", "Set", "[true]"), "error: zorv is still starting");
}

TEST_F(CloudTest, StartingAgainJoinsTheAccountAndStartsTheNode) {
  std::string kept = SignedInHome("me@example.com");
  EXPECT_EQ(Count("POST /v1/account/devices"), 1);
  // Keep carries the cloud and relay folders but not the settings, so the phone setting that
  // signing in turned on is passed again as true.
  auto app = NewApp(true, kept);
  EXPECT_EQ(ID(*app), id_);
  // Registered again with a fresh proof, the devices fetched, the node on.
  EXPECT_EQ(Count("POST /v1/account/devices"), 2);
  // The node is told off at the start and on once it runs, a moment later.
  EXPECT_TRUE(WaitUntil([&] { return Last<Node>(*app, "node:changed").On; }));
  Cloud c = Last<Cloud>(*app, "cloud:changed");
  EXPECT_TRUE(c.SignedIn);
  EXPECT_TRUE(c.Known);
  EXPECT_TRUE(cloud_.WaitFor([&] { return cloud_.Connections(id_) == 1; }));
}

TEST_F(CloudTest, ASessionTheServiceEndedIsForgottenAtStart) {
  std::string kept = SignedInHome("me@example.com");
  // Set after the first sign-in, so that it is the second start's account check that gets the 401.
  cloud_.FailPath("/v1/account", {.status = 401, .body = "signed out"});
  auto app = NewApp(true, kept);
  EXPECT_FALSE(SessionStored(*app));
  EXPECT_FALSE(Last<Cloud>(*app, "cloud:changed").SignedIn);
  EXPECT_FALSE(Last<Node>(*app, "node:changed").On);
  EXPECT_EQ(cloud_.Connections(id_), 0);
}

TEST_F(CloudTest, AServiceOutOfReachKeepsTheSessionAndStartsTheNode) {
  std::string kept = SignedInHome("me@example.com");
  std::string log = LogFile();
  std::string gone;
  {
    // Borrows the address of a second fake that ends with this block. SetUp points the variable
    // back at a running fake for the next test of the fixture.
    fakecloud::Cloud elsewhere;
    gone = elsewhere.RelayURL();
  }
  ::setenv("ZORV_RELAY_URL", gone.c_str(), 1);
  auto app = NewApp(true, kept);
  EXPECT_TRUE(SessionStored(*app));
  EXPECT_TRUE(WaitUntil([&] { return Last<Node>(*app, "node:changed").On; }));
  Cloud c = Last<Cloud>(*app, "cloud:changed");
  EXPECT_TRUE(c.SignedIn);
  EXPECT_FALSE(c.Known);
  // The service gave no answer, so the address comes from the kept session.
  EXPECT_EQ(c.Email, "me@example.com");
  EXPECT_NE(Read(log).find("couldn't check the Zorv Cloud account"), std::string::npos);
}

TEST_F(CloudTest, ARefusalChecksTheAccountOnlyAfterAMinute) {
  auto app = NewApp();
  ASSERT_TRUE(SignIn(*app, "me@example.com").SignedIn);
  auto n = (*app)->cloudPart().nodeOrNil();
  auto a = (*app)->cloudPart().accountOrNil();
  ASSERT_TRUE(n && a);

  // Signing in counts as a check, so a refusal right after it must add no request.
  size_t asked = cloud_.Requests().size();
  (*app)->cloudPart().refused(n, 403);
  EXPECT_EQ(cloud_.Requests().size(), asked);

  // A minute later a 403 registers this computer again and fetches the devices.
  base::Time later = base::Time::Now() + std::chrono::seconds(61);
  StopClock(later);
  (*app)->cloudPart().refused(n, 403);
  // Signing in registers and fetches the devices once each but doesn't ask for the account, which
  // makes 1, 2 and 2 here. The counts are read at once, so refused has to finish its requests
  // before it returns.
  EXPECT_EQ(Count("GET /v1/account"), 1);
  EXPECT_EQ(Count("POST /v1/account/devices"), 2);
  EXPECT_EQ(Count("GET /v1/account/devices"), 2);
  EXPECT_TRUE(n->on());

  // Found signed out: the node ends.
  StopClock(later + std::chrono::seconds(61));
  // The clock was moved 61 seconds past the last check; standing still, it would keep this refusal
  // from asking the service and meeting the 401.
  cloud_.FailPath("/v1/account", {.status = 401, .body = "signed out"});
  (*app)->cloudPart().refused(n, 403);
  EXPECT_FALSE(n->on());
  EXPECT_FALSE(Last<Cloud>(*app, "cloud:changed").SignedIn);
  EXPECT_FALSE(Last<Node>(*app, "node:changed").On);
}

}  // namespace
}  // namespace zorv::devicepages
