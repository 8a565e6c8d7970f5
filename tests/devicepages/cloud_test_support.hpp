// What the tests of the account and the node share: the fake Zorv Cloud as the relay address, the
// window application whose secrets are files in its home, signing in through the page's calls,
// and a program home carried over to a second application.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/test_shell.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "devicepages/cloud.hpp"
#include "devicepages/devicepages.hpp"
#include "devicepages/node.hpp"
#include "devicepages/test_support.hpp"
#include "fakecloud/fakecloud.hpp"
#include "secrets/secrets.hpp"

namespace zorv::devicepages::testing {

using ::zorv::app::Options;
using ::zorv::app::testing::TestApp;
using ::zorv::service::testing::WaitUntil;

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZORV_RELAY_URL", cloud_.RelayURL().c_str(), 1); }

  // An attached application with the phone setting whose account checks read the test's clock;
  // carried: a folder of a home's data folder kept by Keep, put in place before the service
  // starts; tweak and tools change the application's and the service's options last. Waits until
  // the start's account check has told the page of the node.
  std::unique_ptr<TestApp> NewApp(
      bool phone = false, const std::string& carried = "",
      const std::function<void(Options&)>& tweak = nullptr,
      const std::function<void(::zorv::service::Options&)>& tools = nullptr) {
    auto app = std::make_unique<TestApp>([&](Options& o) {
      o.Secrets = std::make_shared<FilesOnly>();
      o.Cloud.Now = [this] {
        const int64_t at = stopped_at_;
        return at == 0 ? base::Time::Now() : base::Time::FromUnixNano(at);
      };
      if (tweak) tweak(o);
    });
    auto svc = app->Attach(
        [&](::zorv::service::Options& o) {
          if (tools) tools(o);
          if (carried.empty()) return;
          std::filesystem::copy(carried, app->home().path("data"),
                                std::filesystem::copy_options::recursive);
        },
        [phone](config::Config& c) { c.Phone = phone; });
    EXPECT_TRUE(svc);
    // The start has checked the account when it tells the page about it, and then tells the
    // node's state (started or not); the relay's own callbacks can tell the node's state sooner.
    EXPECT_TRUE(WaitUntil([&] { return app->shell().SentAfter("cloud:changed", "node:changed"); }));
    return app;
  }

  // The clock of the applications' account checks stands still at at from now on; it is the
  // system's until then.
  void StopClock(base::Time at) { stopped_at_ = at.UnixNano(); }

  // Copies the cloud and relay folders of the app's data folder; the copy's folder.
  std::string Keep(TestApp& app) {
    std::string to = kept_.path("data");
    std::filesystem::create_directories(to);
    for (const char* dir : {"cloud", "relay"}) {
      if (!std::filesystem::exists(app.home().path(std::string("data/") + dir))) continue;
      std::filesystem::copy(app.home().path(std::string("data/") + dir), to + "/" + dir,
                            std::filesystem::copy_options::recursive);
    }
    return to;
  }

  // Signs in through the page with spaces around the address, as typed.
  Cloud SignIn(TestApp& app, const std::string& email) {
    EXPECT_EQ(app.Call("CloudService", "Login", base::Sprintf("[%q]", " " + email + " ")), "null");
    std::string code = cloud_.Mailbox(email);
    EXPECT_FALSE(code.empty());
    std::string got =
        app.Call("CloudService", "Verify", base::Sprintf("[%q, %q]", email + "\n", code));
    Cloud c;
    EXPECT_FALSE(base::json::Unmarshal(got, &c)) << got;
    return c;
  }

  template <class T>
  static T Last(TestApp& app, const std::string& event) {
    auto all = app.shell().Events(event);
    T out;
    if (!all.empty()) {
      EXPECT_FALSE(base::json::Unmarshal(all.back(), &out)) << all.back();
    }
    return out;
  }
  template <class T>
  static T Called(TestApp& app, const std::string& service, const std::string& method,
                  const std::string& args = "[]") {
    std::string got = app.Call(service, method, args);
    T out;
    EXPECT_FALSE(base::json::Unmarshal(got, &out)) << got;
    return out;
  }

  static std::string ID(TestApp& app) {
    auto n = app->cloudPart().nodeOrNil();
    return n ? n->identity().ID() : "";
  }

  // The log of the program's default logger, kept in a file of the test's.
  std::string LogFile() {
    std::string path = kept_.path("zorv.log");
    EXPECT_FALSE(base::Logger::ConfigureDefault(path));
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  int Count(const std::string& request) {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r == request;
    return n;
  }

  fakecloud::Cloud cloud_;
  ::zorv::service::testing::TempHome kept_;
  // Where StopClock stopped the clock, in Unix nanoseconds; 0: the system's clock.
  std::atomic<int64_t> stopped_at_{0};
};

}  // namespace zorv::devicepages::testing
