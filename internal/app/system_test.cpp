/*
 * Calls the system and set-up services as the page would, so the JSON answers and the error texts
 * are tested along with the work behind them. Some tests attach a back end and others leave it
 * out, which shows what works without one. A client on the service's socket plays the browser.
 */
#include "app/system.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/test_shell.hpp"
#include "credits/credits.hpp"
#include "service/test_support.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

TEST(SystemTest, NoticesZoomAndVersion) {
  TestApp app;
  credits::Notices n;
  ASSERT_FALSE(base::json::Unmarshal(app.Call("SystemService", "Notices"), &n));
  ASSERT_FALSE(n.Groups.empty());
  for (const auto& g : n.Groups) {
    for (const auto& p : g.Parts) {
      // Text is an index into Texts: with three texts, 2 is the highest allowed.
      EXPECT_LT(p.Text, static_cast<int64_t>(n.Texts.size())) << p.Name;
    }
  }
  // Asked before a back end is attached, so this is the zoom that applies without settings.
  EXPECT_EQ(app.Call("SystemService", "Zoom"), "1");
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.Access.LargeText = true; }));
  EXPECT_EQ(app.Call("SystemService", "Zoom"), "1.12");
}

TEST(SystemTest, CopyTextSaysWhenTheClipboardRefuses) {
  TestApp app;
  EXPECT_EQ(app.Call("SystemService", "CopyText", R"(["some text"])"), "null");
  EXPECT_EQ(app.shell().ClipboardText(), "some text");
  app.shell().RefuseClipboard(true);
  EXPECT_EQ(app.Call("SystemService", "CopyText", R"(["other text"])"), "error: couldn't copy it");
  // A refused copy must leave the earlier text in place.
  EXPECT_EQ(app.shell().ClipboardText(), "some text");
}

TEST(SetupTest, ConnectedOnlyOnceABrowserAsksSinceStart) {
  TestApp app;
  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  // Stands for contact in an earlier run: the setting alone makes ConnectedBefore true, while
  // Connected waits for a request in this run.
  ASSERT_TRUE(svc->Settings().Update([](config::Config& c) { c.BrowserConnected = true; }));
  app::Setup s;
  ASSERT_FALSE(base::json::Unmarshal(app.Call("SetupService", "Status"), &s));
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(s.ConnectedBefore);
  EXPECT_FALSE(s.ReloadNeeded);
  EXPECT_EQ(s.ExtensionDir, svc->ExtensionDir());

  ::zorv::service::testing::Browser browser(svc->Paths().Socket);
  ASSERT_TRUE(browser.ok());
  browser.Send(R"({"type":"subscribe","rid":1})");
  // The request is handled in the service's own time, so Status is polled until it shows the
  // contact.
  EXPECT_TRUE(::zorv::service::testing::WaitUntil([&] {
    return base::json::Unmarshal(app.Call("SetupService", "Status"), &s).Message().empty() &&
           s.Connected;
  }));
}

TEST(SetupTest, RegisteringWithoutTheHelperBesideWritesNothing) {
  ::zorv::service::testing::TempHome home;
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv; old is later used only to tell
  // whether HOME was set.
  std::string kept = old ? old : "";
  ::setenv("HOME", home.dir().c_str(), 1);
  // Gives registration a browser profile folder it could write to, so that finding no files means
  // something.
  fs::create_directories(home.path(".config/google-chrome"));
  TestApp app;
  std::string got = app.Call("SetupService", "RegisterBrowsers");
  if (old) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_TRUE(got.starts_with("error: the browser helper isn't next to Zorv: ")) << got;
  size_t files = 0;
  // Only regular files count, as the folder made above is expected. TestApp has a separate home,
  // so its files are not included.
  for (const auto& e : fs::recursive_directory_iterator(home.dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace zorv::app
