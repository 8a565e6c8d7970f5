#include "flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Flags, FormsValuesAndEnds) {
  struct Case {
    std::vector<std::string_view> args;
    Flags want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--background"}, {.Background = true}},
      {{"-background"}, {.Background = true}},
      {{"--at-login=true"}, {.AtLogin = true}},
      {{"-at-login=1", "--at-login=false"}, {}},
      {{"--register-browsers", "--unregister-browsers"},
       {.RegisterBrowsers = true, .UnregisterBrowsers = true}},
      {{"--background=F", "-unregister-browsers=T"}, {.UnregisterBrowsers = true}},
      // Flags end at the first argument that isn't one, and after "--".
      {{"--background", "file.txt", "--at-login"}, {.Background = true}},
      {{"--", "--background"}, {}},
      {{"-", "--background"}, {}},
  };
  for (const Case& c : cases) {
    Parsed p = parseFlags(c.args);
    std::string what = ::testing::PrintToString(c.args);
    ASSERT_FALSE(p.stop) << what << p.err;
    EXPECT_EQ(p.flags.Background, c.want.Background) << what;
    EXPECT_EQ(p.flags.AtLogin, c.want.AtLogin) << what;
    EXPECT_EQ(p.flags.RegisterBrowsers, c.want.RegisterBrowsers) << what;
    EXPECT_EQ(p.flags.UnregisterBrowsers, c.want.UnregisterBrowsers) << what;
  }
}

TEST(Flags, MalformedEndsWithTwoAndUsageOnStandardError) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--background", "-x=1"}, "flag provided but not defined: -x"},
      {{"--background=maybe"}, "invalid boolean value \"maybe\" for -background: parse error"},
      {{"---background"}, "bad flag syntax: ---background"},
      {{"-=true"}, "bad flag syntax: -=true"},
  };
  for (const Case& c : cases) {
    Parsed p = parseFlags(c.args);
    EXPECT_TRUE(p.stop);
    EXPECT_EQ(p.exit, 2);
    EXPECT_THAT(p.err, StartsWith(c.message + "\nUsage of zorv:\n"));
    EXPECT_EQ(p.out, "");
  }
}

TEST(Flags, HelpPrintsEveryFlagWithItsText) {
  for (std::string_view arg : {"-h", "--h", "-help", "--help"}) {
    Parsed p = parseFlags({"--background", arg});
    EXPECT_TRUE(p.stop) << arg;
    EXPECT_EQ(p.exit, 0) << arg;
    EXPECT_EQ(p.out, usage());
  }
  std::string text = usage();
  for (const char* line : {
           "  -at-login\n    \tstart in the tray, as the user logs in\n",
           "  -background\n    \tstart in the tray, without the window\n",
           "  -register-browsers\n    \tmake the browser extension use this copy of Zorv, then "
           "exit\n",
           "  -unregister-browsers\n    \tundo --register-browsers and starting at login "
           "(uninstallers), then exit\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace zorv::cmd
