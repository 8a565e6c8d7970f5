/*
 * Checks the folder rules directly through detail, then the page methods through a TestApp with an
 * attached service. The PlacesTest cases build real folders in a temporary home, because the code
 * under test looks at the disk. The SettingsTest cases send JSON through Call and compare the
 * answer with what svc_ has stored, with the settings file itself, or with what the test dialogs
 * recorded.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/test_shell.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "testutil/testutil.hpp"
#include "ui/test_dialogs.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Each case sets the download, recent and hidden folders and expects an exact list, so order
// matters as much as content.
TEST(PlacesTest, TheDownloadFolderFirstThenExistingUnhiddenFolders) {
  ::zorv::service::testing::TempHome tmp;
  auto dir = [&](const std::string& name) {
    fs::create_directories(tmp.path(name));
    return tmp.path(name);
  };
  const std::string home = tmp.path("home");
  // Movies is left out on purpose: no expected list contains it, which shows that missing home
  // folders are skipped.
  const std::string videos = dir("home/Videos"), music = dir("home/Music");  // no Movies
  std::vector<std::string> recent;
  // Eight is more than can fit: in the last case Videos and Music take two of the six places, so
  // only r0 to r3 appear.
  for (int i = 0; i < 8; i++) recent.push_back(dir(base::Sprintf("r%d", i)));
  // Never created. It may appear in a result only as the download folder, and is dropped when it
  // is merely a recent one.
  const std::string gone = tmp.path("gone");

  struct Case {
    std::string name;
    std::string download;
    std::vector<std::string> recent;
    std::vector<std::string> hidden;
    std::vector<std::string> want;
  } cases[] = {
      {"download folder also recent",
       recent[0],
       {recent[1], recent[0]},
       {},
       {recent[0], videos, music, recent[1]}},
      {"hidden and missing download folder",
       gone,
       {recent[1]},
       {gone},
       {gone, videos, music, recent[1]}},
      {"hidden or missing recent folders",
       recent[0],
       {gone, recent[1], recent[2]},
       {recent[1]},
       {recent[0], videos, music, recent[2]}},
      {"hidden home folder", "", {recent[0]}, {videos}, {music, recent[0]}},
      {"eight recent folders",
       "",
       recent,
       {},
       {videos, music, recent[0], recent[1], recent[2], recent[3]}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.DownloadDir = c.download;
    cfg.RecentDirs = c.recent;
    cfg.HiddenDirs = c.hidden;
    EXPECT_EQ(detail::places(home, cfg), c.want) << c.name;
  }
}

// Covers the ways the climb can end: at an existing ancestor, at the folder holding a file, at "."
// for a relative path, at the root, and with an empty result for an empty path.
TEST(PlacesTest, TheNearestExistingFolder) {
  ::zorv::service::testing::TempHome tmp;
  fs::create_directories(tmp.path("a"));
  testutil::WriteFile(tmp.path("a/file.txt"), "x");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.path("a/b/c"), tmp.path("a")},      {tmp.path("a"), tmp.path("a")},
      {tmp.path("a/file.txt"), tmp.path("a")}, {"", ""},
      {"no-such-folder/deeper", "."},          {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::existingDir(c.path), c.want) << c.path;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = app_.Attach();
    ASSERT_TRUE(svc_);
  }
  std::string Call(const std::string& method, std::string_view args = "[]") {
    return app_.Call("SettingsService", method, args);
  }

  TestApp app_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

// Looks at both sides of ForgetPlace: an empty name must leave the settings file untouched, and a
// real one must be hidden while the other recent folder stays on offer.
TEST_F(SettingsTest, ForgettingAPlace) {
  const std::string kept = app_.home().path("kept"), dropped = app_.home().path("dropped");
  fs::create_directories(kept);
  fs::create_directories(dropped);
  // Both folders exist on disk and are stored as recent, so Places can offer them until one is
  // hidden.
  ASSERT_TRUE(svc_->Settings().Update([&](config::Config& c) {
    c.AddRecentDir(kept);
    c.AddRecentDir(dropped);
  }));
  const std::string file = svc_->Paths().Config;
  // Content alone wouldn't show a rewrite with the same bytes, so the file's stat data is kept as
  // well.
  auto before = base::ReadFile(file);
  ASSERT_TRUE(before);
  struct stat st_before {};
  ASSERT_EQ(::stat(file.c_str(), &st_before), 0);

  std::string places = Call("Places");
  EXPECT_EQ(Call("ForgetPlace", R"([""])"), places);
  struct stat st_after {};
  ASSERT_EQ(::stat(file.c_str(), &st_after), 0);
  // The two checks catch different kinds of writing: a write in place changes the modification
  // time, while replacing the file with a new one normally changes the inode.
  EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not written again
  EXPECT_EQ(base::ReadFile(file).value_or(""), *before);

  std::vector<std::string> now;
  // Unmarshal returns an error, so ASSERT_FALSE means that the answer was a valid JSON list and
  // not an "error: ..." text.
  ASSERT_FALSE(base::json::Unmarshal(Call("ForgetPlace", base::Sprintf("[%q]", dropped)), &now));
  EXPECT_EQ(std::find(now.begin(), now.end(), dropped), now.end());
  EXPECT_NE(std::find(now.begin(), now.end(), kept), now.end());
  // The folder is remembered as hidden, which is what keeps it out of later answers while it still
  // exists on disk.
  EXPECT_EQ(svc_->Settings().Config().HiddenDirs.back(), dropped);
}

TEST_F(SettingsTest, ACopyWithoutAnAutostartEntryCantStartAtLogin) {
  EXPECT_EQ(Call("StartAtLogin"), R"({"on":false,"available":false,"desktop":"","command":""})");
  EXPECT_EQ(Call("SetStartAtLogin", "[true]"),
            "error: this copy of Zorv can't start at login (a development build, or ZORV_HOME is "
            "set)");
  // The refused call must leave no trace in the settings.
  EXPECT_FALSE(svc_->Settings().Config().StartAtLoginSet);
}

TEST_F(SettingsTest, TheFolderDialogOpensInTheDeepestExistingFolder) {
  const std::string from = app_.home().path("Downloads");
  fs::create_directories(from);
  // The answer is set before the call, since ChooseFolder returns only once the dialog has been
  // answered.
  app_.dialogs().AnswerNext("/chosen");
  // Neither "not" nor "there" exists below Downloads, so the dialog should open in Downloads
  // itself.
  EXPECT_EQ(Call("ChooseFolder", base::Sprintf("[%q]", from + "/not/there")), "\"/chosen\"");
  app_.dialogs().AnswerNext("/chosen");
  EXPECT_EQ(Call("ChooseFolder", R"([""])"), "\"/chosen\"");
  using Asked = ui::TestDialogs::Asked;
  // Seen lists the dialogs in the order they were opened. The first has the existing ancestor as
  // its start folder, the second an empty one, because an empty path has nothing to climb from.
  EXPECT_EQ(app_.dialogs().Seen(), (std::vector<Asked>{{"Choose a folder", {}, from, true},
                                                       {"Choose a folder", {}, "", true}}));
}

// Sends a full record with two changed fields and expects three views to agree: the answer of Set,
// the service's configuration, and a later Get.
TEST_F(SettingsTest, SetStoresTheWholeRecordAsNormalised) {
  config::Config c = svc_->Settings().Config();
  c.Theme = "dark";
  c.RecentDirs = {"/a", "/b"};
  std::string stored = Call("Set", "[" + base::json::Marshal(c) + "]");
  config::Config back;
  ASSERT_FALSE(base::json::Unmarshal(stored, &back)) << stored;
  EXPECT_EQ(back.Theme, "dark");
  // Compared with the answer and not with c, because the stored record may differ from the one
  // sent once it has been normalised.
  EXPECT_EQ(svc_->Settings().Config(), back);
  EXPECT_EQ(Call("Get"), stored);
}

}  // namespace
}  // namespace zorv::app
