/*
 * Checks the wording of the notices about received files and linked folders, and which folders the
 * page suggests for syncing. The functions under test are called directly with handmade values, so
 * no node or account is needed. The notice checks work on strings alone, while the suggestions
 * check makes real folders in a temporary home, because being a folder on disk is one of the
 * conditions it covers.
 */
#include "devicepages/devices.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devicepages {
namespace {

namespace fs = std::filesystem;

TEST(DevicesNoticeTest, TextsSayWhoAndWhere) {
  // The name after the last slash goes into both the ID and the body, with & and < left as they
  // are.
  ui::Notice got = detail::receivedNotice("Desk", "/home/me/Downloads/Tom & Jerry <3.txt");
  EXPECT_EQ(got.ID, "zorv-received-Tom & Jerry <3.txt");
  EXPECT_EQ(got.Title, "From Desk");
  // The body stays plain text: the desktop notifier escapes it for servers that read markup.
  EXPECT_EQ(got.Body, "Tom & Jerry <3.txt, in /home/me/Downloads");
  EXPECT_TRUE(got.Data.empty());

  struct Case {
    std::string mode;
    bool asked;
    std::string title, body;
  } cases[] = {
      {"mirror", false, "Desk keeps Photos alike with this computer",
       "In /d/Photos. Change where in Devices."},
      {"send", false, "Desk keeps Photos alike with this computer",
       "In /d/Photos. Change where in Devices."},
      {"receive", false, "Desk sends Photos to this computer",
       "In /d/Photos. Change where in Devices."},
      {"receive", true, "Desk asks to sync a folder here",
       "Into /d/Photos. Nothing syncs until you allow it in Devices."},
      {"mirror", true, "Desk asks to sync a folder here",
       "Into /d/Photos. Nothing syncs until you allow it in Devices. Once you allow it, the files "
       "in it go to Desk too."},
      {"send", true, "Desk asks to sync a folder here",
       "Into /d/Photos. Nothing syncs until you allow it in Devices. Once you allow it, the files "
       "in it go to Desk too."},
  };
  // An asked link in mirror or send mode adds the sentence about files going to Desk; receive
  // leaves it out, since there files only come here. Unasked links name the direction in the title
  // instead.
  for (const auto& c : cases) {
    devsync::Link link;
    link.ID = "l1";
    link.Dir = "/d/Photos";
    link.Mode = c.mode;
    link.Asked = c.asked;
    ui::Notice n = detail::linkedNotice("Desk", link);
    EXPECT_EQ(n.ID, "zorv-linked-l1");
    EXPECT_EQ(n.Title, c.title) << c.mode << c.asked;
    EXPECT_EQ(n.Body, c.body) << c.mode << c.asked;
    // Only a notice that waits for an answer carries data, the view to open.
    EXPECT_EQ(n.Data.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(n.Data.at("view"), "devices");
    }
  }
}

TEST(DevicesSuggestionsTest, EachFolderOnceAndOnlyFoldersOnDisk) {
  ::zorv::service::testing::TempHome dir;
  for (const char* d : {"Downloads", "Music", "Shows"}) fs::create_directories(dir.path(d));
  testutil::WriteFile(dir.path("file"), "");
  // Eight candidates, the download folder included, leave three. "Music" and "Music/" count as one
  // folder and the first label, "Radio", stays; "Downloads" likewise keeps its own label over
  // "Daily". The empty path, the missing folder and the plain file drop out.
  auto got = detail::suggestions(dir.path("Downloads") + "/", {
                                                                  {dir.path("Music"), "Radio"},
                                                                  {dir.path("Music/"), "Jazz"},
                                                                  {dir.path("Downloads"), "Daily"},
                                                                  {"", "Unset"},
                                                                  {dir.path("gone"), "Gone"},
                                                                  {dir.path("file"), "File"},
                                                                  {dir.path("Shows"), "Shows"},
                                                              });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, dir.path("Downloads"));
  EXPECT_EQ(got[0].Name, "Downloads");
  EXPECT_EQ(got[0].About, "Downloads");
  EXPECT_EQ(got[1].Path, dir.path("Music"));
  EXPECT_EQ(got[1].About, "Radio");
  EXPECT_EQ(got[2].About, "Shows");
}

}  // namespace
}  // namespace zorv::devicepages
