/*
 * Runs the playlist calls against a whole service started in a temporary home, with podcast feeds
 * served by a local test server. The fixture puts a script that always fails in place of yt-dlp,
 * so a listing succeeds only through another lister. Most tests list a feed first and then use the
 * kept list's id for downloading or for asking what is already there. Results are read back from
 * the engine, the settings and the files' folder, and the last test goes through the browser's
 * socket instead of calling the service directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::LogBook;
using testing::TempHome;
using testing::WaitUntil;
namespace fs = std::filesystem;

// A podcast feed of episodes first to last, newest first as feeds list them, whose files are on
// the given server.
std::string Podcast(const testserver::Server& server, int first, int last,
                    std::string_view title = "Talk") {
  // Counting down gives the newest-first order: first 1 and last 3 yield Episode 3, Episode 2,
  // Episode 1, so entry 0 is Episode 3. The guid depends on the number alone and stays the same
  // when a longer feed is served later.
  std::string items;
  for (int n = last; n >= first; n--) {
    items += base::Sprintf(
        R"(<item><title>Episode %d</title><guid>ep-%d</guid>
        <enclosure url="%s" type="audio/mpeg" length="1"/></item>)",
        n, n, server.URL(base::Sprintf("/ep%d.mp3", n)));
  }
  return base::Sprintf(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title>)",
                       title) +
         items + "</channel></rss>";
}

class PlaylistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Paths = home_.Paths();
    o.Log = log_.logger();
    o.Tools.YtDLP = home_.path("bin/yt-dlp");
    // The script must be executable and exit with an error, so that an address no other lister
    // takes ends as a failed listing without reaching the network.
    testutil::WriteFile(o.Tools.YtDLP,
                        "#!/bin/sh\necho 'ERROR: Unsupported URL: nothing here' >&2\nexit 1\n");
    ::chmod(o.Tools.YtDLP.c_str(), 0755);
    auto s = Service::Start(o);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use s_ without
    // checking it.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    s_ = *s;
  }

  // Serves the feed and lists it; the kept list.
  playlist::Playlist ListFeed(const std::string& path, const std::string& body) {
    server_.Serve(path, testserver::Route::Body(body, "application/rss+xml"));
    auto list = s_->Playlists().ListPlaylist({}, playlist::Request{.URL = server_.URL(path)});
    // ASSERT can't be used in a function that returns a value, so a failed listing is recorded
    // here and an empty list is returned; callers that index entries check the size first.
    EXPECT_TRUE(list) << list.error().Message();
    return list ? *list : playlist::Playlist{};
  }

  std::vector<engine::Download> InQueue(const std::string& queue) {
    std::vector<engine::Download> out;
    for (auto& d : s_->Engine->List()) {
      if (d.Queue == queue) out.push_back(d);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the
  // server, log and home it uses.
  TempHome home_;
  LogBook log_;
  testserver::Server server_;
  std::shared_ptr<Service> s_;
};

// Checks the defaults of a download with no queue, folder or naming given, then that repeating it
// finds the same queue and downloads.
TEST_F(PlaylistsTest, DownloadingAFeedMakesItsQueueAndFolderOnce) {
  const playlist::Playlist list = ListFeed("/talk/feed.xml", Podcast(server_, 1, 3));
  ASSERT_EQ(list.Entries.size(), 3u);
  ASSERT_EQ(list.ID.size(), 12u);
  EXPECT_EQ(s_->Playlists().Playlist(list.ID)->Title, "Talk");

  const std::string folder = home_.path("Downloads/Talk");
  auto [added, err] = s_->Playlists().DownloadPlaylist(
      list.ID, playlist::Choice{.Entries = {0, 1, 2}, .Quality = "published"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(added.Added, 3);
  EXPECT_EQ(added.Already, 0);
  EXPECT_EQ(added.Queue.Name, "Talk");
  EXPECT_NE(added.Queue.ID, config::kMainQueue);
  // A feed taken as "published" counts as songs, so the new queue gets the songs naming from the
  // settings.
  EXPECT_EQ(added.Queue.Naming.text(), s_->Settings().Config().Naming.Songs.text());
  EXPECT_TRUE(s_->Settings().Config().Queue(added.Queue.ID).second);
  const auto downloads = InQueue(added.Queue.ID);
  ASSERT_EQ(downloads.size(), 3u);
  for (const auto& d : downloads) {
    EXPECT_EQ(d.Directory, folder);
    EXPECT_TRUE(d.Subscription.empty());
  }
  // The list's own subfolder is remembered by the folder it is in.
  EXPECT_EQ(s_->Settings().Config().RecentDirs.front(), home_.path("Downloads"));

  // Again, with the queue named in other letters: the same queue, nothing new.
  auto [again, again_err] = s_->Playlists().DownloadPlaylist(
      list.ID, playlist::Choice{.Entries = {2, 1, 0}, .Quality = "published", .QueueName = "TALK"});
  ASSERT_FALSE(again_err) << again_err.Message();
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(again.Already, 3);
  EXPECT_EQ(again.Queue.ID, added.Queue.ID);
  // Counted over all queues, so a duplicate put in another queue would show up as well.
  EXPECT_EQ(s_->Engine->List().size(), 3u);

  // With folder and template empty the defaults are used. The answer is "zorv" without any file on
  // disk, because the download list is asked before the folder's names.
  auto have = s_->Playlists().PlaylistHave(list.ID, "published", "", "");
  ASSERT_TRUE(have) << have.error().Message();
  EXPECT_EQ(*have, (std::vector<std::string>{"zorv", "zorv", "zorv"}));
}

// Each case breaks one thing and expects its own message; the checks after the loop show that none
// of them left a trace.
TEST_F(PlaylistsTest, FailuresOfAPick) {
  const playlist::Playlist list = ListFeed("/talk/feed.xml", Podcast(server_, 1, 2));
  struct c {
    std::string id;
    playlist::Choice choice;
    std::string want;
  };
  // The feed has two entries, so the valid indexes are 0 and 1, and 2 is the first one past the
  // end. The pick {0, 2} shows that one bad index fails the whole pick, including the good entry.
  for (const c& tc : {
           c{"000000000000",
             {.Entries = {0}, .Quality = "published"},
             "that playlist is gone; open it again from its page"},
           c{list.ID, {.Entries = {0}, .Quality = "1080p"}, "unknown quality \"1080p\""},
           c{list.ID, {.Quality = "published"}, "nothing chosen"},
           c{list.ID, {.Entries = {0, 2}, .Quality = "published"}, "no entry 2"},
       }) {
    auto [added, err] = s_->Playlists().DownloadPlaylist(tc.id, tc.choice);
    EXPECT_EQ(err.Message(), tc.want);
  }
  EXPECT_TRUE(s_->Engine->List().empty());
  EXPECT_EQ(s_->Settings().Config().Queues.size(), 1u);  // no queue was made for a failed pick
  // PlaylistHave answers with its fixed error, which doesn't quote the quality as the plan's
  // message does.
  EXPECT_EQ(s_->Playlists().PlaylistHave(list.ID, "1080p", "", "").error().Message(),
            "unknown quality");
}

TEST_F(PlaylistsTest, HaveFindsFilesOfTheirNamesButNotUnfinishedOnes) {
  const playlist::Playlist list = ListFeed("/talk/feed.xml", Podcast(server_, 1, 3));
  // Entries are newest first: Episode 3, 2, 1.
  const std::string folder = home_.path("elsewhere");
  // With the template "{title}" the wanted names are just the titles. Only this file may match, in
  // spite of its capitals; the .part and .ytdl files are unfinished downloads, and the last item
  // is a folder, not a file.
  testutil::WriteFile(folder + "/EPISODE 3.mp3", "x");
  testutil::WriteFile(folder + "/Episode 2.part", "x");
  testutil::WriteFile(folder + "/Episode 1.mp3.ytdl", "x");
  fs::create_directories(folder + "/Episode 1");
  // The spaces around the folder check that it is trimmed before it is read.
  auto have = s_->Playlists().PlaylistHave(list.ID, "published", " " + folder + " ", "{title}");
  ASSERT_TRUE(have) << have.error().Message();
  EXPECT_EQ(*have, (std::vector<std::string>{"file", "", ""}));
}

TEST_F(PlaylistsTest, FoldersAndNamings) {
  // These lists are never stored: the folder and naming calls take a list directly, and for the
  // folder only its title and number of entries matter.
  playlist::Playlist one{.Title = "Solo"};
  one.Entries.resize(1);
  playlist::Playlist many{.Title = "Mix"};
  many.Entries.resize(2);
  const std::string downloads = s_->Settings().Config().DownloadDir;
  EXPECT_EQ(s_->Playlists().PlaylistFolder(one), downloads);
  EXPECT_EQ(s_->Playlists().PlaylistFolder(many), downloads + "/Mix");
  EXPECT_EQ(Playlists::PlaylistSubfolder(""), "Playlist");

  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(ExpandHome("~"), home);
  // A backslash after "~" works as a slash, and a trailing slash is dropped. Another user's home,
  // as in "~bob", is left as written.
  EXPECT_EQ(ExpandHome("~\\Music"), std::string(home) + "/Music");
  EXPECT_EQ(ExpandHome("~/Music/"), std::string(home) + "/Music");
  EXPECT_EQ(ExpandHome("~/"), home);
  EXPECT_EQ(ExpandHome("~bob/Music"), "~bob/Music");

  auto queue = s_->Queues().SaveQueue(config::Queue{.Name = "Shows", .Naming = "{title} ({n})"});
  ASSERT_TRUE(queue) << queue.error().Message();
  const config::Config c = s_->Settings().Config();
  // The queue's own naming wins over the one for the kind of list; with no queue, "mp3" leads to
  // songs and "best" to videos.
  EXPECT_EQ(s_->Playlists().PlaylistNaming(many, "mp3", queue->ID).text(), "{title} ({n})");
  EXPECT_EQ(s_->Playlists().PlaylistNaming(many, "mp3", "").text(), c.Naming.Songs.text());
  EXPECT_EQ(s_->Playlists().PlaylistNaming(many, "best", "").text(), c.Naming.Videos.text());
}

TEST_F(PlaylistsTest, WithoutRoomForTheListsQueueTheDownloadsGoToMain) {
  // Twenty queues besides Main are the most SaveQueue allows, so the list's own queue is the one
  // refused.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(s_->Queues().SaveQueue(config::Queue{.Name = base::Sprintf("Q%d", i)}));
  }
  const playlist::Playlist list = ListFeed("/talk/feed.xml", Podcast(server_, 1, 2));
  auto [added, err] =
      s_->Playlists().DownloadPlaylist(list.ID, playlist::Choice{.Entries = {0}, .Quality = "mp3"});
  // Falling back to Main is a success with a note, not an error.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(added.Queue.ID, config::kMainQueue);
  EXPECT_TRUE(added.Note.starts_with("They are in Main: ")) << added.Note;
  EXPECT_EQ(InQueue(std::string(config::kMainQueue)).size(), 1u);
}

TEST_F(PlaylistsTest, TheBrowserListsThroughTheService) {
  server_.Serve("/talk/feed.xml",
                testserver::Route::Body(Podcast(server_, 1, 4), "application/rss+xml"));
  Browser b(s_->Paths().Socket);
  ASSERT_TRUE(b.ok());
  b.Send(base::Sprintf(R"({"type":"playlist","rid":1,"url":"%s","open":false})",
                       server_.URL("/talk/feed.xml")));
  base::json::Value reply = b.Next("reply", 1);
  ASSERT_FALSE(reply.IsNull());
  const base::json::Value* found = reply.Find("playlist");
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->Find("count"), nullptr);
  // The count is compared as the number's text in the JSON, hence "4" in quotes.
  EXPECT_EQ(found->Find("count")->text, "4");
  EXPECT_EQ(s_->Playlists().Playlist(found->Find("id")->text)->Entries.size(), 4u);

  // Nothing is expected to listen on port 1, and the yt-dlp script fails too, so no lister can
  // answer. The reply still has to carry the "playlist" key, with null as its value.
  b.Send(R"({"type":"playlist","rid":2,"url":"http://127.0.0.1:1/nothing","open":false})");
  reply = b.Next("reply", 2);
  ASSERT_FALSE(reply.IsNull());
  EXPECT_TRUE(reply.Find("playlist")->IsNull());
}

}  // namespace
}  // namespace zorv::service
