/*
 * Starts a whole service in a temporary home and checks what a settings change, a browser contact
 * or a window request does to it. Settings changes come in through Update or as a line on the
 * browser socket, and are checked in the returned value, the saved file, the listeners and the
 * line sent back. The remaining tests cover a damaged settings file, the browser's first contact
 * and the window requests before and after a window is set.
 */
#include "service/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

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

// Gives 0 when the file can't be read by stat, which no expected mode equals, so a missing file
// fails the comparison.
mode_t PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ServiceTest, UpdateSavesNormalisesAndTellsEveryone) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(R"({"type":"subscribe","rid":1,"build":"x"})");
  // Waiting for the reply makes sure the subscription stands before the update; otherwise its
  // "config" line could be missed.
  ASSERT_FALSE(b.Next("reply", 1).IsNull());
  std::vector<int64_t> heard;
  // Update calls its listeners on the calling thread before it returns, so heard can be read right
  // after it without a lock.
  s->Settings().OnSettingsChanged([&](const config::Config& c) { heard.push_back(c.Connections); });

  auto updated = s->Settings().Update([](config::Config& c) { c.Connections = 100; });
  ASSERT_TRUE(updated.has_value());
  // Normalized brings the 100 down to 32, and the caller, the browser and the listener are all
  // given that value.
  EXPECT_EQ(updated->Connections, 32);
  auto line = b.Next("config");
  ASSERT_FALSE(line.IsNull());
  EXPECT_EQ(line.Find("config")->Find("connections")->text, "32");

  // A change that changes nothing is still saved and announced.
  std::filesystem::remove(home.Paths().Config);
  ASSERT_TRUE(s->Settings().Update([](config::Config&) {}).has_value());
  EXPECT_TRUE(std::filesystem::exists(home.Paths().Config));
  EXPECT_EQ(PermissionsOf(home.Paths().Config), 0600u);
  EXPECT_EQ(heard, (std::vector<int64_t>{32, 32}));

  // A save that fails changes and announces nothing.
  std::filesystem::remove(home.Paths().Config);
  // A directory with something in it now stands at the settings path, so the save can't put a file
  // there.
  std::filesystem::create_directories(home.Paths().Config + "/in-the-way");
  auto failed = s->Settings().Update([](config::Config& c) { c.Connections = 4; });
  EXPECT_FALSE(failed.has_value());
  // The 4 lived only in Update's copy, which was dropped when the save failed.
  EXPECT_EQ(s->Settings().Config().Connections, 32);
  EXPECT_EQ(heard.size(), 2u);
}

TEST(ServiceTest, BrowserSettingsChangeAppliesCaptions) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  Browser b(home.Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(
      R"({"type":"config","rid":3,"set":{"captions":{"how":"srt","language":"pt-BR"},"connections":4}})");
  auto reply = b.Next("reply", 3);
  ASSERT_NE(reply.Find("ok"), nullptr);
  EXPECT_TRUE(reply.Find("ok")->boolean);
  EXPECT_EQ(s->Settings().Config().Captions.How, "srt");
  EXPECT_EQ(s->Settings().Config().Captions.Language, "pt-BR");
  EXPECT_EQ(s->Settings().Config().Connections, 4);
}

TEST(ServiceTest, DamagedSettingsGiveDefaultsAndAreKeptAside) {
  TempHome home;
  LogBook log;
  // The JSON breaks off after the comma. Its 5 must not be used in part: the check below expects
  // the default of 8.
  testutil::WriteFile(home.Paths().Config, "{\"connections\": 5,");
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  EXPECT_TRUE(log.Has("couldn't read the settings; using defaults"));
  EXPECT_EQ(s->Settings().Config().Connections, 8);
  EXPECT_EQ(s->Settings().Config().DownloadDir, home.Paths().Downloads);
  bool kept = false;
  // Only the start of the name is fixed, so the directory is searched for it.
  for (const auto& e : std::filesystem::directory_iterator(home.path("config"))) {
    kept |= e.path().filename().string().starts_with("settings.json.broken-");
  }
  EXPECT_TRUE(kept);
}

TEST(ServiceTest, FirstBrowserContactIsRememberedOnce) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  int contacts = 0;
  s->Browser().OnBrowserContact([&] { contacts++; });
  EXPECT_TRUE(s->Browser().LastContact().IsZero());
  s->Browser().Contact();
  base::Time first = s->Browser().LastContact();
  s->Browser().Contact();
  // Two contacts, one call: only the first is announced.
  EXPECT_EQ(contacts, 1);
  EXPECT_FALSE(first.IsZero());
  // Not strictly greater, since two quick readings of the clock can be equal.
  EXPECT_GE(s->Browser().LastContact().UnixNano(), first.UnixNano());
  EXPECT_TRUE(s->Settings().Config().BrowserConnected);

  std::vector<std::string> builds;
  s->Browser().OnExtensionBehind([&](const std::string& b) { builds.push_back(b); });
  s->Browser().Behind("b7");
  EXPECT_EQ(s->Browser().BrowserBuild(), "b7");
  // An empty build replaces the stored one and is announced too.
  s->Browser().Behind("");
  EXPECT_EQ(s->Browser().BrowserBuild(), "");
  EXPECT_EQ(builds, (std::vector<std::string>{"b7", ""}));
}

// A window that records the pages and ids it is given, so a test can tell what was passed on to
// it.
class FakeWindow : public protocol::Window {
 public:
  base::Error OpenPage(std::string_view address) override {
    pages.emplace_back(address);
    return {};
  }
  std::function<void(const std::string&, const base::Error&)> ReadPlaylist(
      std::string_view) override {
    return [](const std::string&, const base::Error&) {};
  }
  void Show(std::string_view id) override { shown.emplace_back(id); }
  void ShowLinks(std::string_view) override {}
  std::vector<std::string> pages, shown;
};

TEST(ServiceTest, WindowRequests) {
  TempHome home;
  LogBook log;
  auto s = MustStart(OptionsIn(home, log));
  ASSERT_TRUE(s);
  s->Window().Show("abc");  // no window yet: nothing happens
  // Without a window a callable still comes back, so the caller can report its result without
  // checking for one.
  s->Window().ReadPlaylist("https://example.invalid/list")("", {});
  EXPECT_EQ(s->Window().OpenPage("https://127.0.0.1/x").Message(),
            "no window to open the page from");
  auto w = std::make_shared<FakeWindow>();
  s->Window().SetWindow(w);
  // Refused before the window is asked: pages holds just the https address afterwards.
  EXPECT_EQ(s->Window().OpenPage("file:///etc/passwd").Message(), "only web pages are opened");
  EXPECT_FALSE(s->Window().OpenPage("https://127.0.0.1/x"));
  s->Window().Show("abc");
  EXPECT_EQ(w->pages, (std::vector<std::string>{"https://127.0.0.1/x"}));
  EXPECT_EQ(w->shown, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(s->Window().Open("nope").Message(), "no such download");
}

}  // namespace
}  // namespace zorv::service
