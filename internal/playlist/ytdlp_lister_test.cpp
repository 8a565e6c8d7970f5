/*
 * Drives YtDLP through ytdlp::List and a shell script that stands in for yt-dlp. A test writes the
 * script's output with Answer or its error text with Fail, then calls List and checks the playlist
 * or the error. The fixture also keeps the requests that reach the prober, so a test can see what
 * was passed on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "playlist/playlist.hpp"
#include "testutil/testutil.hpp"
#include "ytdlp/info.hpp"

namespace zorv::playlist {
namespace {

namespace fs = std::filesystem;

// A yt-dlp stand-in that prints the listing the test wrote beside it, or fails as told.
class FakeYtDlp : public ::testing::Test {
 protected:
  // The script answers "--help" first, with an option line and no listing. Otherwise an "error"
  // file beside it wins over the listing: its text goes to stderr and the script exits with 1.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zorv-playlist-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    dir_ = ::mkdtemp(tmpl.data());
    program_ = dir_ + "/yt-dlp";
    testutil::WriteFile(
        program_,
        "#!/bin/sh\n"
        "for a in \"$@\"; do [ \"$a\" = --help ] && { echo '  --no-colors  x'; exit 0; }; done\n"
        "d=\"$(dirname \"$0\")\"\n"
        "[ -f \"$d/error\" ] && { cat \"$d/error\" >&2; exit 1; }\n"
        "cat \"$d/listing.json\"\n");
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Answer(const std::string& json) { testutil::WriteFile(dir_ + "/listing.json", json); }
  // The file stays until TearDown, so after a Fail each later run in the same test fails too,
  // whatever Answer wrote.
  void Fail(const std::string& text) { testutil::WriteFile(dir_ + "/error", text); }

  std::string dir_, program_;
  std::vector<probe::Request> asked_;
  // program_ is still empty when this member is made. The lambda reads it through `this` at call
  // time, after SetUp has filled it in.
  YtDLP lister_{[this](const base::Context& ctx, const probe::Request& r) {
    asked_.push_back(r);
    ytdlp::InfoOptions options;
    options.URL = r.URL;
    options.Max = r.Max;
    options.Headers = r.Headers;
    return ytdlp::List(ctx, program_, options);
  }};
};

// The ID has the 24 characters of a channel. The second entry has no address and is to be skipped,
// the third has a blank title and no length, and the fourth has no length either but does have a
// title.
constexpr char kChannel[] = R"({"_type":"playlist","id":"UC0123456789abcdefghijkl","title":" Chan ",
  "extractor_key":"YoutubeTab","entries":[
  {"url":"https://www.youtube.com/watch?v=a","id":"a","title":" A ","duration":61.5},
  {"id":"x","title":"no address"},
  {"url":"https://www.youtube.com/watch?v=b","id":"b","title":" ","duration":0},
  {"url":"https://www.youtube.com/watch?v=c","id":"c","title":"Premiere","live_status":"is_upcoming"}]})";

TEST_F(FakeYtDlp, ChannelListsNewestFirstWithItsFeed) {
  Answer(kChannel);
  Request request{.URL = "https://www.youtube.com/@chan",
                  .Headers = {{"Referer", "https://r.example/"}},
                  .Fresh = true,
                  .Max = 50};
  auto list = lister_.List({}, request);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(asked_[0].Fresh);
  EXPECT_EQ(asked_[0].Max, 50);
  EXPECT_EQ(asked_[0].Headers, request.Headers);

  EXPECT_EQ(list->Title, "Chan");
  EXPECT_EQ(list->Site, "YoutubeTab");
  EXPECT_EQ(list->Page, request.URL);
  EXPECT_TRUE(list->NewestFirst);
  EXPECT_EQ(list->Feed,
            "https://www.youtube.com/feeds/videos.xml?channel_id=UC0123456789abcdefghijkl");
  // The channel's own address is not among its entries, so no entry is current.
  EXPECT_EQ(list->Current, -1);
  ASSERT_EQ(list->Entries.size(), 3u);
  EXPECT_EQ(list->Entries[0].Title, "A");
  EXPECT_EQ(list->Entries[0].Duration, 61.5);
  EXPECT_EQ(list->Entries[0].Meta.Defaults, (meta::Tags{.Album = "Chan", .Track = 1}));
  // The title " " is trimmed to nothing and the duration is 0, which together mean unavailable.
  EXPECT_TRUE(list->Entries[1].Unavailable);
  // Tracks number the entries kept: this is the third in the listing but the second with an
  // address.
  EXPECT_EQ(list->Entries[1].Meta.Defaults.Track, 2);
  EXPECT_TRUE(list->Entries[2].Waiting);
  EXPECT_FALSE(list->Entries[2].Unavailable);

  // Unavailable entries are never planned.
  auto planned = Plan(*list, Choice{.Entries = {0, 1, 2}, .Quality = "best", .Naming = "{title}"});
  ASSERT_TRUE(planned);
  // Of the three entries chosen the unavailable one drops out; the premiere, which is merely
  // waiting, stays.
  EXPECT_EQ(planned->size(), 2u);
}

TEST_F(FakeYtDlp, PlaylistWithThePageAsCurrent) {
  std::string json = kChannel;
  // Swaps the whole 24-character channel ID for a playlist's, which changes the feed's parameter
  // and the order flag.
  json.replace(json.find("UC0123456789abcdefghijkl"), 24, "PLfoo");
  Answer(json);
  auto list = lister_.List({}, Request{.URL = "https://www.youtube.com/watch?v=c&list=PLfoo"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->NewestFirst);
  EXPECT_EQ(list->Feed, "https://www.youtube.com/feeds/videos.xml?playlist_id=PLfoo");
  // The page's address has "&list=PLfoo" added, yet it matches the entry for "c". That is entry 3
  // of the listing and 2 once the one without an address is gone.
  EXPECT_EQ(list->Current, 2);

  // The ID still starts with "PL", but the feed and the unavailable mark depend on the site being
  // YoutubeTab.
  json.replace(json.find("YoutubeTab"), 10, "Bandcamp");
  Answer(json);
  list = lister_.List({}, Request{.URL = "https://x.bandcamp.com/album/y"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Feed, "");
  EXPECT_FALSE(list->Entries[1].Unavailable);
}

TEST_F(FakeYtDlp, WhatIsNotAList) {
  Answer(R"({"_type":"video","id":"v","title":"One video"})");
  auto list = lister_.List({}, Request{.URL = "https://video.example/v"});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // Two entries are listed but one has no address, and the single one left does not make a list.
  Answer(R"({"_type":"playlist","entries":[{"url":"https://a.example/1"},{"id":"2"}]})");
  list = lister_.List({}, Request{.URL = "https://video.example/list"});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // yt-dlp's "Unsupported URL" becomes ErrNotPlaylist, unlike the failure further down.
  Fail("ERROR: Unsupported URL: https://nothing.example/\n");
  list = lister_.List({}, Request{.URL = "https://nothing.example/"});
  ASSERT_FALSE(list);
  EXPECT_TRUE(base::Is(list.error(), ErrNotPlaylist));

  // yt-dlp's own failures stop the chain.
  Fail("ERROR: [youtube:tab] PLx: This playlist is private\n");
  list = lister_.List({}, Request{.URL = "https://www.youtube.com/playlist?list=PLx"});
  ASSERT_FALSE(list);
  // The message reaches the user without yt-dlp's "ERROR:" mark, extractor name and ID.
  EXPECT_EQ(list.error().Message(), "This playlist is private");
}

}  // namespace
}  // namespace zorv::playlist
