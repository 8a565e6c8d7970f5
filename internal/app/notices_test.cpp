/*
 * Checks the finished and expired notices as plain values, then drives the tags notice through a
 * headless application whose notifier records what it is sent. The value tests need no
 * application: they build a download and compare the notice made from it. The tags test walks
 * through states in a fixed order, from no back end to a window in front, an empty tally and the
 * setting switched off, before the one state that sends a notice. It then hands that notice's data
 * to respond, as a click would.
 */
#include "app/notices.hpp"

#include <gtest/gtest.h>

#include "app/pages_test_support.hpp"
#include "toolspages/tags.hpp"

namespace zorv::app {
namespace {

// No name is set, so the notices take their title from the end of the URL, file.iso. An empty algo
// and want stand for a download without a checksum.
engine::Download Finished(int64_t size, std::string algo, std::string want, std::string from) {
  engine::Download d;
  d.ID = "0123456789ab";
  d.URL = "http://127.0.0.1:9/file.iso";
  d.Status = std::string(engine::kStatusDone);
  d.Size = size;
  d.Check.Algo = std::move(algo);
  d.Check.Want = std::move(want);
  d.Check.From = std::move(from);
  return d;
}

TEST(NoticesTest, FinishedNotices) {
  struct Case {
    engine::Download d;
    std::string body;
    std::string category;
  } cases[] = {
      {Finished(0, "", "", ""), "Download complete", "zorv-download-done"},
      {Finished(10 * 1024 * 1024, "", "", ""), "Download complete · 10 MB", "zorv-download-done"},
      {Finished(0, "sha256", "ab", "github"), "Download complete\nSHA-256 found on GitHub",
       "zorv-download-done-check"},
      {Finished(0, "sha256", "ab", "file"), "Download complete\nSHA-256 found in a checksum file",
       "zorv-download-done-check"},
      {Finished(0, "md5", "ab", "page"), "Download complete\nMD5 found on the page",
       "zorv-download-done-check"},
      {Finished(0, "sha1", "ab", "server"), "Download complete\nSHA-1 found from its server",
       "zorv-download-done-check"},
      {Finished(0, "sha256", "ab", "you"), "Download complete\nSHA-256 found",
       "zorv-download-done-check"},
      {Finished(0, "blake3", "ab", ""), "Download complete\nBLAKE3 found",
       "zorv-download-done-check"},
  };
  // Size 0 leaves the size out of the body, and 10 * 1024 * 1024 bytes read as 10 MB. A source of
  // "you" or an empty one gives the bare "found" without a place.
  for (const auto& c : cases) {
    ui::Notice n = finishedNotice(c.d);
    EXPECT_EQ(n.ID, "zorv-0123456789ab");
    EXPECT_EQ(n.Title, "file.iso");
    EXPECT_EQ(n.Body, c.body);
    // The body is printed on failure because the cases have no names of their own.
    EXPECT_EQ(n.CategoryID, c.category) << c.body;
    EXPECT_EQ(n.Data, (std::map<std::string, std::string>{{"id", "0123456789ab"}}));
  }
}

TEST(NoticesTest, ExpiredNoticesOfferARefreshOnlyWithAPage) {
  engine::Download d = Finished(0, "", "", "");
  d.Status = std::string(engine::kStatusError);
  d.Expired = true;
  ui::Notice none = expiredNotice(d);
  EXPECT_EQ(none.Body,
            "Its link expired. Give it a new one, and the download carries on from where it "
            "stopped.");
  // An empty category means a notice without action buttons, since there is no page to refresh the
  // link from.
  EXPECT_EQ(none.CategoryID, "");

  // The referer header is what makes the download's page known; the key is written in lower case.
  d.Headers["referer"] = "https://127.0.0.1/page";
  ui::Notice page = expiredNotice(d);
  EXPECT_EQ(page.Body,
            "Its link expired. Refresh it, and the download carries on from where it stopped.");
  EXPECT_EQ(page.CategoryID, "zorv-link-expired");
  EXPECT_EQ(page.Data.at("id"), d.ID);

  // The categories carry the buttons these notices name.
  auto categories = noticeCategories();
  // An ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[1].ID, "zorv-download-done-check");
  EXPECT_EQ(categories[1].Buttons.back().Action, "check");
  EXPECT_EQ(categories[2].Buttons[0].Label, "Refresh link");
}

// The notice at a job's end, and the tool its click asks for.
TEST(TagsNoticeTest, ShownOnlyWhenTheWindowIsNotInFront) {
  testing::PageApp app;
  // As many sure matches as files, with songs set, gives the wording "Found all 3 songs."
  const toolspages::tagTally tally{.sure = 3, .files = 3, .songs = true};
  // Before the back end runs: no notice, and the asked tool still answers.
  app->notices().tagsLookedUp(tally);
  EXPECT_TRUE(app.Notices().empty());
  // The raw string holds two quote marks, which is the JSON of an empty string: no tool was asked
  // for.
  EXPECT_EQ(app.Call("SystemService", "AskedTool"), R"("")");
  EXPECT_EQ(app.Call("ToolsService", "MatchTags", R"([{"paths":[]}])"),
            "error: zorv is still starting");

  auto svc = app.Attach();
  ASSERT_TRUE(svc);
  // A failed ASSERT leaves only this lambda, so the test itself goes on after it.
  const auto notify = [&](bool on) {
    ASSERT_TRUE(svc->Settings().Update([&](config::Config& c) { c.Notify = on; }));
  };
  notify(true);
  app->windows().show();
  // SetState belongs to the headless window and not to ui::Window, hence the cast.
  auto window = std::dynamic_pointer_cast<testing::PageWindow>(app->windows().mainWindow());
  ASSERT_TRUE(window);
  window->SetState(false, true);
  app->notices().tagsLookedUp(tally);
  EXPECT_TRUE(app.Notices().empty());  // in front
  window->SetState(true, false);
  // The window is minimised and notices are on here, so the empty tally alone must hold the notice
  // back.
  app->notices().tagsLookedUp(toolspages::tagTally{});  // no files
  notify(false);
  app->notices().tagsLookedUp(tally);
  // Covers both calls above: the empty tally and the full one with the setting off.
  EXPECT_TRUE(app.Notices().empty());
  notify(true);
  app->notices().tagsLookedUp(tally);
  ASSERT_EQ(app.Notices().size(), 1u);
  const ui::Notice n = app.Notices()[0];
  EXPECT_EQ(n.ID, "zorv-tags");
  EXPECT_EQ(n.Title, "Tags & covers is done");
  EXPECT_EQ(n.Body, "Found all 3 songs.");
  EXPECT_EQ(n.CategoryID, "");
  EXPECT_EQ(n.Data, (std::map<std::string, std::string>{{"tool", "tags"}}));

  // The click opens the tool; the page that starts later asks once.
  app->notices().respond("default", n.Data);
  EXPECT_EQ(app.shell().Events("tool:show"), (std::vector<std::string>{R"("tags")"}));
  // The first call hands over the tool and forgets it, so the second answers with an empty string.
  EXPECT_EQ(app.Call("SystemService", "AskedTool"), R"("tags")");
  EXPECT_EQ(app.Call("SystemService", "AskedTool"), R"("")");
}

}  // namespace
}  // namespace zorv::app
