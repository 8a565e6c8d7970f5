/*
 * Starts a real service in a temporary home and checks that the first Use turns login start on and
 * that a later one respects the user's choice. The fixture redirects XDG_CONFIG_HOME before the
 * service starts and puts it back afterwards.
 */
#include "service/autostart.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::CountingPower;
using testing::LogBook;
using testing::MustStart;
using testing::OptionsIn;
using testing::TempHome;
using testing::WaitUntil;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv may invalidate what getenv returned.
    old_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    had_ = std::getenv("XDG_CONFIG_HOME") != nullptr;
    ::setenv("XDG_CONFIG_HOME", home_.path("xdg").c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and an empty one both leave old_ empty; had_ tells them apart.
    if (had_) {
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::string entryFile() const { return home_.path("xdg/autostart/zorv.desktop"); }
  TempHome home_;
  LogBook log_;
  std::string old_;
  bool had_ = false;
};

TEST_F(AutostartTest, FirstRunTurnsItOnOnceAndLaterRunsLeaveItAlone) {
  auto s = MustStart(OptionsIn(home_, log_));
  ASSERT_TRUE(s);
  // With no entry handed over, State gives no error, while Set does.
  auto [on0, available0, err0] = s->StartAtLogin().State();
  EXPECT_FALSE(on0);
  EXPECT_FALSE(available0);
  EXPECT_FALSE(err0);
  EXPECT_EQ(s->StartAtLogin().Set(true).Message(),
            "this copy of Zorv can't start at login (a development build, or ZORV_HOME is set)");

  platform::Autostart entry{"/opt/zorv/zorv"};
  s->StartAtLogin().Use(entry);
  EXPECT_TRUE(std::filesystem::exists(entryFile()));
  EXPECT_TRUE(log_.Has("Zorv starts at login from now on"));
  EXPECT_TRUE(s->Settings().Config().StartAtLoginSet);
  EXPECT_NE(testutil::ReadFile(home_.Paths().Config).find("\"startAtLoginSet\": true"),
            std::string::npos);

  // The user turns it off; the program never turns it on by itself again.
  ASSERT_FALSE(s->StartAtLogin().Set(false));
  // StartAtLoginSet is already true, so this call returns before touching the entry, and the log
  // count below stays at 1.
  s->StartAtLogin().Use(entry);
  auto [on, available, err] = s->StartAtLogin().State();
  EXPECT_FALSE(on);
  EXPECT_TRUE(available);
  EXPECT_FALSE(err);
  EXPECT_EQ(log_.Count("Zorv starts at login from now on"), 1);
}

}  // namespace
}  // namespace zorv::service
