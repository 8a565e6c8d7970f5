/*
 * Tests the playlist service through its bound methods, with JSON in and out as the page would see
 * it, against a real back end and a local server. A test first serves a feed and has the service
 * read it, which yields the id that Get, Have and Download need. The outcome is then checked on
 * both sides: in the JSON answer, and in the sheet, the window or the subscriptions that the call
 * should have changed.
 */
#include "app/playlists.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_shell.hpp"
#include "testserver/testserver.hpp"

namespace zorv::app {
namespace {

using testing::Podcast;
using testing::TestApp;

// Attaches a fresh back end for each test. If that fails, the ASSERT in SetUp keeps the test's
// body from running with a null service.
class PlaylistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = app_.Attach();
    ASSERT_TRUE(svc_);
  }
  // Serves the feed and reads it; the kept list's id.
  std::string Read(const std::string& path, const std::string& body) {
    server_.Serve(path, testserver::Route::Body(body, "application/rss+xml"));
    auto list = svc_->Playlists().ListPlaylist({}, playlist::Request{.URL = server_.URL(path)});
    // The message is evaluated only when the check fails, so error() isn't called on a list that
    // was read.
    EXPECT_TRUE(list) << list.error().Message();
    return list ? list->ID : "";
  }
  PlaylistView Get(const std::string& id) {
    PlaylistView v;
    // %q puts the id in quotes, which makes the argument list valid JSON.
    std::string got = app_.Call("PlaylistsService", "Get", base::Sprintf("[%q]", id));
    // Unmarshal returns an error, which is false when there is none. An answer that starts with
    // "error: " isn't JSON and so fails here too, with its text printed.
    EXPECT_FALSE(base::json::Unmarshal(got, &v)) << got;
    return v;
  }
  static std::vector<std::string> IDs(const std::vector<playlist::Quality>& qualities) {
    std::vector<std::string> ids;
    for (const auto& q : qualities) ids.push_back(q.ID);
    return ids;
  }

  TestApp app_;
  testserver::Server server_;
  std::shared_ptr<::zorv::service::Service> svc_;
};

TEST_F(PlaylistsTest, APodcastsView) {
  std::string id = Read("/talk.rss", Podcast(1, 3));
  // Looks at the text itself, since a decoded view would show neither the order of the keys nor
  // whether an empty one was sent.
  std::string raw = app_.Call("PlaylistsService", "Get", base::Sprintf("[%q]", id));
  // The list's own keys stand at the top level.
  EXPECT_TRUE(raw.starts_with(base::Sprintf(R"({"id":%q,"title":"Talk")", id))) << raw;
  // Without a subscription the key is sent as null, not left out.
  EXPECT_NE(raw.find(R"("following":null)"), std::string::npos) << raw;
  PlaylistView v = Get(id);
  EXPECT_EQ(v.List.Entries.size(), 3u);
  EXPECT_EQ(IDs(v.Qualities), (std::vector<std::string>{"published", "mp3"}));
  EXPECT_EQ(v.Quality, "published");
  EXPECT_EQ(v.Kind, "songs");
  EXPECT_TRUE(v.CanFollow);
  // Nobody follows this list, so the value comes from the settings.
  EXPECT_EQ(v.Captions, "file");
  // Three entries get a folder named after the list; the next test has the case of a single one.
  EXPECT_EQ(v.Folder,
            (std::filesystem::path(svc_->Settings().Config().DownloadDir) / "Talk").string());
  // The kind "songs" selects the songs template from the settings.
  EXPECT_EQ(v.Naming, svc_->Settings().Config().Naming.Songs);
  EXPECT_FALSE(v.Fields.Songs.empty());

  EXPECT_EQ(app_.Call("PlaylistsService", "Get", R"(["nope"])"),
            "error: that playlist is gone; open it again from its page");
  EXPECT_EQ(app_.Call("PlaylistsService", "Have", base::Sprintf("[%q, \"bogus\", \"\", \"\"]", id)),
            "error: unknown quality");
}

TEST_F(PlaylistsTest, AListOfOneEntryGoesToTheDownloadFolderItself) {
  EXPECT_EQ(Get(Read("/one.rss", Podcast(1, 1, "Solo"))).Folder,
            svc_->Settings().Config().DownloadDir);
}

TEST_F(PlaylistsTest, FollowingClosesTheSheetAndShowsTheWindow) {
  struct Case {
    int every;
    int want;
  } cases[] = {{0, 1}, {200, 168}};
  // 0 passes the clamp and is raised to 1 by following; 200 is cut to 168. Each case has its own
  // path, because subscriptions are looked up by address and the second must not find the first's.
  for (const auto& c : cases) {
    std::string path = base::Sprintf("/every%d.rss", c.every);
    std::string id = Read(path, Podcast(1, 2, base::Sprintf("Every %d", c.every)));
    app_->sheet().ShowPlaylist(id);
    ASSERT_EQ(app_->sheet().currentSheet().ID, id);
    auto window = app_->windows().mainWindow();
    ASSERT_TRUE(window);
    // Hidden first, so that its being visible afterwards can only come from the download.
    window->Hide();

    std::string pick = base::Sprintf(
        R"([%q, {"entries":[0],"quality":"published","captions":"srt","follow":true,"everyHours":%d}])",
        id, c.every);
    std::string added = app_.Call("PlaylistsService", "Download", pick);
    EXPECT_NE(added.find(R"("following":true)"), std::string::npos) << added;
    // An empty kind means that no sheet is open.
    EXPECT_EQ(app_->sheet().currentSheet().Kind, "");
    EXPECT_TRUE(window->Visible());
    auto [sub, ok] = svc_->Subscriptions().Following(server_.URL(path));
    ASSERT_TRUE(ok);
    EXPECT_EQ(sub.EveryHours, c.want);

    // The list read again shows who follows it, with its caption handling.
    PlaylistView v = Get(Read(path, Podcast(1, 2)));
    ASSERT_TRUE(v.Following);
    EXPECT_EQ(v.Following->ID, sub.ID);
    EXPECT_FALSE(v.Following->Checking);
    // Taken from the subscription made above, ahead of the settings' own choice.
    EXPECT_EQ(v.Captions, "srt");
  }
}

TEST_F(PlaylistsTest, DownloadsThatWentToMainKeepTheSheetOpen) {
  // With these twenty queues saved beforehand, the downloads end up in Main and the answer carries
  // a note saying so.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(svc_->Queues().SaveQueue(config::Queue{.Name = base::Sprintf("Q%d", i)}));
  }
  std::string id = Read("/talk.rss", Podcast(1, 2));
  app_->sheet().ShowPlaylist(id);
  std::string added = app_.Call("PlaylistsService", "Download",
                                base::Sprintf(R"([%q, {"entries":[0],"quality":"mp3"}])", id));
  EXPECT_NE(added.find(R"("note":"They are in Main: )"), std::string::npos) << added;
  // The note isn't empty, so Download returns without closing the sheet.
  EXPECT_EQ(app_->sheet().currentSheet().ID, id);
}

}  // namespace
}  // namespace zorv::app
