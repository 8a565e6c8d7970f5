/*
 * Drives the downloads and links services the way a page does: a service and method name, a JSON
 * array of arguments, and an answer that is compared as text or decoded into the service's types.
 * The service tests build a TestApp, attach a back end to it and serve files from a local test
 * server; calls made before Attach meet no back end. Downloads run in the background, so states
 * that come later are polled for. The compare helpers are also called directly on hand-made
 * records and media files. The closing part makes calls from script in a real window, with the app
 * on the UI thread and a fixed shutdown order.
 */
#include "app/downloads.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/test_shell.hpp"
#include "base/json.hpp"
#include "desktop/desktop.hpp"
#include "engine/download_actions.hpp"
#include "engine/engine.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "ui/test_dialogs.hpp"

namespace zorv::app {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

// Gives text as a JSON string literal, which serves both as an expected answer and as an argument
// pasted into page script.
std::string Quoted(std::string_view text) {
  std::string out;
  base::json::AppendQuoted(out, text);
  return out;
}

// The JSON array of the arguments.
template <class... A>
std::string Args(const A&... a) {
  // The opening bracket makes the size 1, so a size above 1 means an argument is already written
  // and a comma is due. Two arguments "a" and 1 give ["a",1], and no arguments give [].
  std::string out = "[";
  ((out += (out.size() > 1 ? "," : "") + base::json::Marshal(a)), ...);
  return out + "]";
}

template <class T>
T Decode(const std::string& json) {
  // Starts from a default value, so text that doesn't parse still returns something. The failed
  // expectation doesn't stop the test, which is why callers assert on an id or a size before
  // building on the result.
  T out{};
  EXPECT_FALSE(base::json::Unmarshal(json, &out)) << json;
  return out;
}

// Waits for a download's condition, with a margin wide enough for a loaded machine.
bool PollUntil(const std::function<bool()>& done) {
  return ::zorv::service::testing::WaitUntil(done, std::chrono::seconds(60));
}

// The download's page record through the service.
Download Get(TestApp& h, const std::string& id) {
  // An error answer isn't JSON, so asking for an id the service can't find records a test failure
  // through Decode. Tests that wait for a download to disappear ask the engine instead.
  return Decode<Download>(h.Call("DownloadsService", "Get", Args(id)));
}

// Compares one exact status at each poll, so a status that lasts only briefly can be missed. Wait
// for one the download stays in, such as "done" or "there".
bool Reaches(TestApp& h, const std::string& id, std::string_view status) {
  return PollUntil([&] { return Get(h, id).Status == status; });
}

TEST(DownloadsServiceTest, EveryMethodWaitsForTheService) {
  TestApp h;
  for (const char* service : {"DownloadsService", "LinksService"}) {
    // The names come from the shell rather than from a list here, so a newly bound method is
    // covered without touching the test. Methods that need arguments get an empty array too and
    // must still give the starting error.
    auto methods = h.shell().Methods(service);
    // Without this an empty list would pass, as the loop would check nothing.
    ASSERT_FALSE(methods.empty()) << service;
    for (const auto& m : methods) {
      if (m == "ImportLinks") continue;
      EXPECT_EQ(h.Call(service, m, "[]"), "error: zorv is still starting") << service << "." << m;
    }
  }
  // The import asks for its file first and meets the back end only with text to hand on.
  h.dialogs().AnswerNext("");
  EXPECT_EQ(h.Call("DownloadsService", "ImportLinks", "[]"), "\"\"");
  const std::string file = h.home().path("links.txt");
  testutil::WriteFile(file, "https://example.test/a.zip\n");
  h.dialogs().AnswerNext(file);
  EXPECT_EQ(h.Call("DownloadsService", "ImportLinks", "[]"), "error: zorv is still starting");
  // Neither import above may leave a sheet open, since no set of links was kept for it to show.
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});
}

TEST(DownloadsServiceTest, WhatIsNoLinkFailsWithoutARequest) {
  testserver::Server server;
  server.Serve("/f", testserver::Route::Generated(1000));
  TestApp h;
  ASSERT_TRUE(h.Attach());
  const std::string want =
      "error: that doesn't look like a link (it should start with http:// or https://)";
  // The entry with a space before the server's own address would work if links were trimmed. It
  // has to be refused as it stands, and the empty request log below shows that the refusal came
  // before any network access.
  for (const std::string& link :
       {std::string("ftp://x/y"), std::string("http://"), std::string(" https://x/f"),
        " " + server.URL("/f"), std::string("file:///etc/passwd"), std::string("")}) {
    EXPECT_EQ(h.Call("DownloadsService", "Add", Args(link)), want) << link;
    EXPECT_EQ(h.Call("DownloadsService", "Look", Args(link)), want) << link;
    EXPECT_EQ(h.Call("DownloadsService", "AddLooked", Args(link, LookChoice{})), want) << link;
  }
  EXPECT_TRUE(server.Requests().empty());
  // The list of no downloads is null rather than [], so this also shows that none of the refused
  // links left a record.
  EXPECT_EQ(h.Call("DownloadsService", "List", "[]"), "null");
}

TEST(DownloadsServiceTest, AddingAFileAndAddingItAgain) {
  testserver::Server server;
  // Length 400 << 10 (409600 bytes) and seed 7 must match the PatternBytes call below, which
  // rebuilds the expected content. The throttle makes it likely that the first download is still
  // running when the link is added again.
  auto slow = testserver::Route::Generated(400 << 10, 7);
  slow.throttle = 200 << 10;
  server.Serve("/files/data.bin", slow);
  TestApp h;
  ASSERT_TRUE(h.Attach());
  const std::string link = server.URL("/files/data.bin");
  auto first = Decode<Added>(h.Call("DownloadsService", "Add", Args(link)));
  ASSERT_FALSE(first.Download.ID.empty());
  EXPECT_FALSE(first.Duplicate);
  EXPECT_EQ(first.Download.Kind, "http");
  auto again = Decode<Added>(h.Call("DownloadsService", "Add", Args(link)));
  // Adding the link a second time is no error: it answers with the existing record, marked as a
  // duplicate. The list of one further down confirms that no second record was made.
  EXPECT_TRUE(again.Duplicate);
  EXPECT_EQ(again.Download.ID, first.Download.ID);
  ASSERT_TRUE(Reaches(h, first.Download.ID, "done")) << Get(h, first.Download.ID).Status;
  Download done = Get(h, first.Download.ID);
  EXPECT_EQ(testutil::ReadFile(done.Path), testserver::PatternBytes(7, 0, 400 << 10));
  auto list = Decode<std::vector<Download>>(h.Call("DownloadsService", "List", "[]"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, first.Download.ID);
  EXPECT_EQ(h.Call("DownloadsService", "Activity", Args(std::string("nothere"))),
            "error: no such download");
}

// A short HLS stream made by ffmpeg, served on loopback.
class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the whole suite, as running ffmpeg for each test would be slow. The process id
    // in the name keeps test processes running side by side out of each other's folder.
    media_ = new std::string(fs::temp_directory_path() / ("zorv-hls-" + std::to_string(getpid())));
    fs::create_directories(*media_);
    testing::MakeStream(*media_);
  }
  static void TearDownTestSuite() {
    // The folder goes first, because its path is read from the string deleted next.
    fs::remove_all(*media_);
    delete media_;
  }
  static std::string* media_;
};
std::string* StreamTest::media_ = nullptr;

TEST_F(StreamTest, LookingAtAStreamAndAddingAQuality) {
  testserver::Server server;
  server.ServeDir("/hls/", *media_);
  TestApp h;
  // The real yt-dlp looks at the stream.
  auto svc = h.Attach([](::zorv::service::Options& o) { o.Tools.YtDLP = "yt-dlp"; });
  ASSERT_TRUE(svc);
  const std::string link = server.URL("/hls/show.m3u8");
  auto look = Decode<Look>(h.Call("DownloadsService", "Look", Args(link)));
  EXPECT_EQ(look.Kind, "stream");
  probe::Request req;
  req.URL = link;
  // Probing the same link directly supplies the expected labels and formats, so the test doesn't
  // depend on how yt-dlp words them.
  probe::Result probed = svc->Prober->Probe(base::Context::Background(), req);
  ASSERT_TRUE(probed.Supported) << probed.Reason;
  ASSERT_TRUE(look.Qualities);
  ASSERT_EQ(look.Qualities->size(), probed.Choices.size());
  // With no choices the loop below would pass without checking anything, and Choices[0] further
  // down would be out of range.
  ASSERT_FALSE(probed.Choices.empty());
  for (size_t i = 0; i < probed.Choices.size(); i++) {
    EXPECT_EQ((*look.Qualities)[i].Label, probed.Choices[i].Label);
  }

  // Valid qualities run from 0 to count - 1, so count is the first one past the end: with three
  // choices, 2 is valid and 3 is refused. This and -1 cover both edges, and the null list after
  // them shows that a refused choice adds nothing.
  const auto count = static_cast<int64_t>(probed.Choices.size());
  EXPECT_EQ(h.Call("DownloadsService", "AddLooked", Args(link, LookChoice{.Quality = count})),
            "error: that quality isn't on offer any more: look at the link again");
  EXPECT_EQ(h.Call("DownloadsService", "AddLooked", Args(link, LookChoice{.Quality = -1})),
            "error: that quality isn't on offer any more: look at the link again");
  EXPECT_EQ(h.Call("DownloadsService", "List", "[]"), "null");

  // Added paused, so the status can be checked at once without racing against a running download.
  auto added = Decode<Added>(h.Call("DownloadsService", "AddLooked",
                                    Args(link, LookChoice{.Quality = 0, .Paused = true})));
  ASSERT_FALSE(added.Download.ID.empty());
  EXPECT_EQ(added.Download.Kind, "stream");
  EXPECT_EQ(added.Download.Label, probed.Choices[0].Label);
  EXPECT_EQ(added.Download.Status, "paused");
  // The engine's own record is read here to show that index 0 was turned into that choice's format
  // and that the link was kept as the page.
  auto d = svc->Engine->Get(added.Download.ID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Page, link);
  EXPECT_EQ(d->Choice.Format, probed.Choices[0].Format);

  // Straight from the link: a stream with the default sort.
  ASSERT_FALSE(svc->Engine->Actions().Remove(added.Download.ID, false));
  // The removal has to be complete before the same link is added again; while the old record
  // exists, Add could answer with it as a duplicate instead of making a new one.
  ASSERT_TRUE(PollUntil([&] { return !svc->Engine->Get(added.Download.ID); }));
  auto straight = Decode<Added>(h.Call("DownloadsService", "Add", Args(link)));
  auto s = svc->Engine->Get(straight.Download.ID);
  ASSERT_TRUE(s) << straight.Download.ID;
  EXPECT_EQ(s->Kind, "stream");
  EXPECT_EQ(s->Choice.Sort, "vcodec:h264,acodec:aac,ext:mp4:m4a");
}

// The test serves neither of the two media addresses, so this covers recognising a feed and
// opening its sheet, not fetching its items.
constexpr char kFeed[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>Loop Show</title>
<item><title>One</title><guid>one</guid><enclosure url="/media/one.mp3" type="audio/mpeg"/></item>
<item><title>Two</title><guid>two</guid><enclosure url="/media/two.mp3" type="audio/mpeg"/></item>
</channel></rss>)";

TEST(DownloadsServiceTest, PagesFilesAndFeeds) {
  testserver::Server server;
  server.Serve("/page", testserver::Route::Body("<!doctype html><title>x</title>", "text/html"));
  server.Serve("/dl/report.pdf", testserver::Route::Generated(12345));
  // The address ends in "get", with no usable file name, so the expected title given.zip can only
  // come from the Content-Disposition header.
  auto named = testserver::Route::Generated(777);
  named.headers = {{"Content-Disposition", "attachment; filename=\"given.zip\""}};
  server.Serve("/get", named);
  server.Serve("/show/feed.xml", testserver::Route::Body(kFeed, "application/rss+xml"));
  server.Serve("/old/rss", testserver::Route::Body("not a feed at all", "text/plain"));
  TestApp h;
  // Sends Apple Music page requests to the local server. It has no route for the album asked for
  // below, which is what leads to the "nothing on Apple Music" error.
  ASSERT_TRUE(h.Attach([&](::zorv::service::Options& o) { o.AppleHosts.Page = server.URL(""); }));

  // Qualities are held as raw JSON because null (a page or a list) and [] (a file) are different
  // answers, and the test has to tell them apart.
  struct Case {
    std::string link;
    std::string kind;
    std::string title;
    int64_t size;
    std::string qualities;  // the JSON of the key
  } cases[] = {
      {server.URL("/page"), "page", "", 0, "null"},
      {server.URL("/dl/report.pdf"), "file", "report.pdf", 12345, "[]"},
      {server.URL("/get"), "file", "given.zip", 777, "[]"},
      {server.URL("/show/feed.xml"), "list", "", 0, "null"},
      {"https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M", "list", "", 0, "null"},
  };
  for (const auto& c : cases) {
    std::string json = h.Call("DownloadsService", "Look", Args(c.link));
    auto look = Decode<Look>(json);
    EXPECT_EQ(look.Kind, c.kind) << c.link << " " << json;
    EXPECT_EQ(look.Title, c.title) << c.link;
    EXPECT_EQ(look.Size, c.size) << c.link;
    EXPECT_EQ(look.Site, hostOf(c.link)) << c.link;
    EXPECT_NE(json.find("\"qualities\":" + c.qualities), std::string::npos) << json;
  }

  // A feed opens the playlist sheet instead of adding a download.
  std::string json = h.Call("DownloadsService", "Add", Args(server.URL("/show/feed.xml")));
  auto listed = Decode<Added>(json);
  ASSERT_FALSE(listed.Playlist.empty()) << json;
  EXPECT_TRUE(listed.Download.ID.empty());
  // The sheet must carry the same id that Add returned, since that id is how the answer and the
  // open sheet refer to one list.
  EXPECT_EQ(h.app().sheet().currentSheet(), (Sheet{"playlist", listed.Playlist, "", ""}));
  EXPECT_EQ(h.Call("DownloadsService", "List", "[]"), "null");
  // A download's record names no playlist.
  auto plain = h.Call("DownloadsService", "Add", Args(server.URL("/get")));
  // Searches the raw text, because a decoded record would show an empty Playlist whether the key
  // was absent or present but empty.
  EXPECT_EQ(plain.find("\"playlist\""), std::string::npos) << plain;
  // A music service's list that can't be read fails with the listing's error, adding nothing.
  h.app().sheet().closeSheet(listed.Playlist);
  const std::string album = "https://music.apple.com/us/album/loop/1440857781";
  std::string failed = h.Call("DownloadsService", "Add", Args(album));
  EXPECT_EQ(failed, "error: there's nothing on Apple Music at that address");
  // A logged request proves that the lookup went to the local server and not to the public site.
  EXPECT_FALSE(server.Requests("/us/album/loop/1440857781").empty());
  // This says something only because the feed's sheet was closed before the failing call.
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});
  // A feed-looking address that isn't a feed becomes a download.
  auto not_feed = Decode<Added>(h.Call("DownloadsService", "Add", Args(server.URL("/old/rss"))));
  EXPECT_FALSE(not_feed.Download.ID.empty());
  EXPECT_TRUE(not_feed.Playlist.empty());
}

TEST(DownloadsServiceTest, TheSaveDialogsAnswer) {
  testserver::Server server;
  // One megabyte behind a throttle, so the transfer is unlikely to finish while the test is still
  // working with its record.
  auto slow = testserver::Route::Generated(1 << 20);
  slow.throttle = 64 << 10;
  server.Serve("/a.bin", slow);
  server.Serve("/b.bin", slow);
  TestApp h;
  // With Ask on, a new download stays "pending" until Confirm gives it a place; the rest of the
  // test depends on that state.
  auto svc = h.Attach(nullptr, [](config::Config& c) { c.Ask = true; });
  ASSERT_TRUE(svc);
  auto pending = Decode<Added>(h.Call("DownloadsService", "Add", Args(server.URL("/a.bin"))));
  const std::string id = pending.Download.ID;
  ASSERT_EQ(pending.Download.Status, "pending");

  EXPECT_EQ(h.Call("DownloadsService", "Choose", Args(id)), "null");
  // The follower also shows a save window when a pending download is added, so together with
  // Choose there must still be one window for this id, not two.
  EXPECT_EQ(h.shell().Open(), std::vector<std::string>{"save-" + id});

  const std::string picked = h.home().path("picked");
  // The trailing "/./" is a roundabout spelling of the folder, so the checks below compare the
  // settings with the engine's record instead of with this text. Start = false gives the "paused"
  // status, and Remember = true makes the folder the default and turns Ask off.
  SaveAnswer answer{.Directory = picked + "/./", .Filename = "", .Start = false, .Remember = true};
  ASSERT_EQ(h.Call("DownloadsService", "Confirm", Args(id, answer)), "null");
  auto d = svc->Engine->Get(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "paused");
  config::Config c = svc->Settings().Config();
  EXPECT_EQ(c.DownloadDir, d->Directory);
  EXPECT_TRUE(fs::path(c.DownloadDir).is_absolute());
  EXPECT_FALSE(c.Ask);
  ASSERT_FALSE(c.RecentDirs.empty());
  EXPECT_EQ(c.RecentDirs.front(), d->Directory);
  // One entry, although the folder is both the one just used and the new default.
  EXPECT_EQ(std::count(c.RecentDirs.begin(), c.RecentDirs.end(), d->Directory), 1);

  // Not pending any more: the engine's error, the settings file as it was, and no save window.
  const std::string settings = testutil::ReadFile(h.home().Paths().Config);
  std::string again = h.Call("DownloadsService", "Confirm", Args(id, answer));
  EXPECT_TRUE(again.starts_with("error: ")) << again;
  EXPECT_EQ(testutil::ReadFile(h.home().Paths().Config), settings);
  EXPECT_EQ(h.Call("DownloadsService", "Choose", Args(id)), "error: it already has a place to go");
  EXPECT_EQ(h.Call("DownloadsService", "OpenMove", Args(id)), "null");
  // The refused Choose adds no second save window; only the move window joins the list.
  EXPECT_EQ(h.shell().Open(), (std::vector<std::string>{"save-" + id, "move-" + id}));
  EXPECT_EQ(h.Call("DownloadsService", "Choose", Args(std::string("nothere"))),
            "error: no such download");

  // Moving names the folder as given at the front of the recent folders.
  const std::string moved = h.home().path("moved");
  ASSERT_EQ(h.Call("DownloadsService", "Move", Args(id, MoveAnswer{moved, "renamed.bin", false})),
            "null");
  EXPECT_EQ(svc->Settings().Config().RecentDirs.front(), moved);
}

TEST(DownloadsServiceTest, ChecksumsAndTheClipboard) {
  // 300 << 10 is 307200 bytes. Seeds 3 and 4 give the two files different contents, and the same
  // seed and size go into the expected digests below, so they have to change together.
  constexpr int64_t kSize = 300 << 10;
  testserver::Server server;
  server.Serve("/sum.bin", testserver::Route::Generated(kSize, 3));
  server.Serve("/md5.bin", testserver::Route::Generated(kSize, 4));
  // Has to be unfinished when CopyChecksum is refused for it further down, so it is both larger
  // and slower than the other two.
  auto slow = testserver::Route::Generated(4 << 20, 5);
  slow.throttle = 32 << 10;
  server.Serve("/slow.bin", slow);
  TestApp h;
  auto svc = h.Attach();
  ASSERT_TRUE(svc);
  auto add = [&](const std::string& path) {
    return Decode<Added>(h.Call("DownloadsService", "Add", Args(server.URL(path)))).Download.ID;
  };
  const std::string sha_id = add("/sum.bin");
  const std::string md5_id = add("/md5.bin");
  const std::string running = add("/slow.bin");
  ASSERT_TRUE(Reaches(h, sha_id, "done"));
  ASSERT_TRUE(Reaches(h, md5_id, "done"));

  const std::string sha = testserver::PatternSHA256Hex(3, kSize);
  // The spaces, tab and line breaks around the digest stand for a careless paste and must not
  // spoil the match.
  ASSERT_EQ(h.Call("DownloadsService", "Check", Args(sha_id, "\n  " + sha + " \t\n")), "null");
  // Check answers before the file has been compared, so the result is polled from the engine's
  // record.
  ASSERT_TRUE(PollUntil([&] {
    auto d = svc->Engine->Get(sha_id);
    return d && d->Check.Result == engine::kCheckMatch;
  }));
  // The check's digest is copied as it stands, without reading the file again.
  testutil::WriteFile(Get(h, sha_id).Path, "changed since");
  EXPECT_EQ(h.Call("DownloadsService", "CopyChecksum", Args(sha_id)), Quoted(sha));
  EXPECT_EQ(h.shell().ClipboardText(), sha);

  // md5sum prints the 32 hex digits, then spaces and the file name; only the digits are wanted.
  const std::string md5 = testutil::RunTool("md5sum", {Get(h, md5_id).Path}).substr(0, 32);
  ASSERT_EQ(h.Call("DownloadsService", "Check", Args(md5_id, md5)), "null");
  ASSERT_TRUE(PollUntil([&] {
    auto d = svc->Engine->Get(md5_id);
    return d && d->Check.Result == engine::kCheckMatch;
  }));
  // The check used MD5, so it left no SHA-256 to copy. CopyChecksum must still give the SHA-256 of
  // the whole file, not the MD5 that was checked.
  const std::string whole = testserver::PatternSHA256Hex(4, kSize);
  EXPECT_EQ(h.Call("DownloadsService", "CopyChecksum", Args(md5_id)), Quoted(whole));
  EXPECT_EQ(h.shell().ClipboardText(), whole);

  EXPECT_EQ(h.Call("DownloadsService", "CopyChecksum", Args(running)),
            "error: it isn't finished yet");
  ASSERT_EQ(h.Call("DownloadsService", "CopyLink", Args(running)), "null");
  EXPECT_EQ(h.shell().ClipboardText(), server.URL("/slow.bin"));

  // Stays in force for the rest of the test, so the checks that read the clipboard come before it.
  h.shell().RefuseClipboard(true);
  EXPECT_EQ(h.Call("DownloadsService", "CopyLink", Args(running)), "error: couldn't copy the link");
  EXPECT_EQ(h.Call("DownloadsService", "CopyChecksum", Args(md5_id)),
            "error: couldn't copy the checksum");
  EXPECT_EQ(h.Call("DownloadsService", "Activity", Args(sha_id)).front(), '[');
}

TEST(LinkImportTest, FilesTextAndTheDialog) {
  TestApp h;
  ASSERT_TRUE(h.Attach());
  const std::string big = h.home().path("big.txt");
  {
    // The link lies 4096 bytes before the end of 10 MiB, at offset 10481664, with line breaks to
    // set it apart from the filler. The import is expected to find no links, so it must stop
    // reading before that point.
    std::string text(10 << 20, 'x');
    const std::string links = "\nhttps://example.test/late.zip\n";
    text.replace(text.size() - 4096, links.size(), links);
    testutil::WriteFile(big, text);
  }
  h.dialogs().AnswerNext(big);
  EXPECT_EQ(h.Call("DownloadsService", "ImportLinks", "[]"), "error: that file has no links in it");
  auto asked = h.dialogs().LastAsked();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->Title, "Import links from a file");
  // Asserted rather than expected, because the two filters are indexed next.
  ASSERT_EQ(asked->Filters.size(), 2u);
  EXPECT_EQ(asked->Filters[0].Name, "Text and pages");
  EXPECT_EQ(asked->Filters[0].Patterns,
            (std::vector<std::string>{"*.txt", "*.list", "*.csv", "*.html", "*.htm", "*.md"}));
  EXPECT_EQ(asked->Filters[1].Name, "All files");
  EXPECT_EQ(asked->Filters[1].Patterns, std::vector<std::string>{"*"});
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});

  // A FIFO (or a device) is refused without waiting for a writer.
  const std::string fifo = h.home().path("fifo.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  h.dialogs().AnswerNext(fifo);
  std::string refused = h.Call("DownloadsService", "ImportLinks", "[]");
  EXPECT_TRUE(refused.starts_with("error: ") && refused.find(fifo) != std::string::npos) << refused;
  // This device never reaches an end, so an import that tried to read it all would not return. The
  // error only has to name the path.
  h.dialogs().AnswerNext("/dev/zero");
  EXPECT_NE(h.Call("DownloadsService", "ImportLinks", "[]").find("/dev/zero"), std::string::npos);

  h.dialogs().AnswerNext("");
  EXPECT_EQ(h.Call("DownloadsService", "ImportLinks", "[]"), "\"\"");
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});

  EXPECT_EQ(h.Call("DownloadsService", "AddLinks", Args(std::string("nothing to see here"))),
            "error: no links to download there");
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});

  const std::string small = h.home().path("few.md");
  testutil::WriteFile(small, "see https://example.test/a.zip and https://example.test/b.pdf");
  h.dialogs().AnswerNext(small);
  // The answer is the id of the kept set, and the sheet must open on that same id.
  auto id = Decode<std::string>(h.Call("DownloadsService", "ImportLinks", "[]"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(h.app().sheet().currentSheet(), (Sheet{"links", id, "", ""}));
}

TEST(LinksServiceTest, TheSheetsSet) {
  testserver::Server server;
  server.Serve("/x/one.zip", testserver::Route::Generated(100));
  server.Serve("/x/two.zip", testserver::Route::Generated(200));
  TestApp h;
  auto svc = h.Attach();
  ASSERT_TRUE(svc);
  auto set = svc->Links().KeepLinks([&] {
    links::Set s;
    s.Page = server.URL("/x/");
    s.Title = "Files";
    s.Source = "page";
    // Services refer to these links by position: 0 is one.zip with 100 bytes and 1 is two.zip with
    // 200.
    s.Links = {{.URL = server.URL("/x/one.zip")}, {.URL = server.URL("/x/two.zip")}};
    s.Headers = {{"Authorization", "Bearer secret-token"}};
    s.Cookies = {cookies::Cookie{.Name = "sid", .Value = "secret-cookie"}};
    return s;
  }());
  std::string view = h.Call("LinksService", "Get", Args(set.ID));
  // Both the header and the cookie value contain this word, so one search covers both. It runs on
  // the raw text because decoding would drop keys that LinksView doesn't declare.
  EXPECT_EQ(view.find("secret"), std::string::npos) << view;
  auto got = Decode<LinksView>(view);
  EXPECT_EQ(got.Set.ID, set.ID);
  EXPECT_EQ(got.Set.Links.size(), 2u);
  EXPECT_EQ(got.Folder, svc->Settings().Config().DownloadDir);
  EXPECT_EQ(h.Call("LinksService", "Get", Args(std::string("0123456789ab"))),
            "error: those links are gone; open them again from their page");
  // One answer for each link, in the set's order.
  EXPECT_EQ(h.Call("LinksService", "Have", Args(set.ID)), "[false,false]");
  // Asking for position 1 alone must return one link, the 200-byte one, not the whole set.
  auto looked = Decode<std::vector<links::Link>>(
      h.Call("LinksService", "Look", Args(set.ID, std::vector<int64_t>{1})));
  ASSERT_EQ(looked.size(), 1u);
  EXPECT_EQ(looked[0].Size, 200);

  // Opened by hand so that both outcomes show: a refused download leaves the sheet open for
  // another try, and an accepted one closes it.
  h.app().sheet().showSheet("links", set.ID, "", "");
  links::Choice choice{.Entries = {0}, .Directory = "", .Queue = "no-such-queue"};
  EXPECT_EQ(h.Call("LinksService", "Download", Args(set.ID, choice)), "error: that queue is gone");
  EXPECT_EQ(h.app().sheet().currentSheet().ID, set.ID);
  choice.Queue = "";
  choice.Directory = h.home().path("links");
  // Only entry 0 was chosen, so one link is added although the set holds two.
  EXPECT_EQ(h.Call("LinksService", "Download", Args(set.ID, choice)), R"({"added":1,"already":0})");
  EXPECT_EQ(h.app().sheet().currentSheet(), Sheet{});
}

TEST(CompareTest, TheComingSide) {
  // Each case edits a default record and a default expected side, so it names just the fields that
  // matter. A field that comingSide fills unexpectedly still shows up as a difference.
  struct Case {
    std::string name;
    std::function<void(engine::Download&)> make;
    std::function<void(FileSide&)> want;
  } cases[] = {
      {"song without extension",
       [](engine::Download& d) {
         d.Title = "Tune";
         d.Filename = "Tune";
         d.Choice.Audio = "mp3";
         d.Page = "https://www.music.example:8443/watch?v=1";
         d.Size = 4000;
         d.Estimated = true;
         d.Length = 61.5;
       },
       [](FileSide& s) {
         s.Name = "Tune.mp3";
         s.Format = "mp3";
         s.Quality = "MP3";
         s.Title = "Tune";
         s.Source = "music.example";
         s.Size = 4000;
         s.Estimated = true;
         s.Length = 61.5;
       }},
      {"already ends in the format",
       [](engine::Download& d) {
         // The extension is already there and must not be added twice. With no page set, the
         // source comes from the download's own address.
         d.Filename = "Tune.mp3";
         d.Choice.Audio = "mp3";
         d.URL = "http://cdn.example/t.mp3";
       },
       [](FileSide& s) {
         s.Name = "Tune.mp3";
         s.Format = "mp3";
         s.Quality = "MP3";
         s.Source = "cdn.example";
       }},
      {"label and known tags",
       [](engine::Download& d) {
         // The tag's title wins over the page's title, and the label serves as the quality. The
         // ftp address yields no source, and without an audio choice there is no format.
         d.Title = "page title";
         d.Filename = "clip.mp4";
         d.Label = "720p";
         d.URL = "ftp://files.example/clip.mp4";
         d.Meta.Tags.Title = "Real Title";
         d.Meta.Tags.Artist = "Someone";
         d.Meta.Tags.Album = "Record";
       },
       [](FileSide& s) {
         s.Name = "clip.mp4";
         s.Quality = "720p";
         s.Title = "Real Title";
         s.Artist = "Someone";
         s.Album = "Record";
       }},
  };
  for (const auto& c : cases) {
    engine::Download d;
    d.Kind = "stream";
    c.make(d);
    FileSide want;
    c.want(want);
    EXPECT_EQ(base::json::Marshal(detail::comingSide(d)), base::json::Marshal(want)) << c.name;
  }
}

TEST(CompareTest, TheFileThere) {
  ::zorv::service::testing::TempHome home;
  const std::string song = home.path("song.mp3");
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a",
                 "libmp3lame", "-b:a", "128k", "-metadata", "title=Sine", "-metadata",
                 "artist=Tone", "-metadata", "album=Tests", song});
  const std::string clip = home.path("clip.mp4");
  testutil::RunTool(
      "ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=duration=1:size=160x120:rate=10", "-f", "lavfi", "-i", "sine=duration=1",
                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip});
  const std::string junk = home.path("junk.mp3");
  testutil::WriteFile(junk, "this is no media file");
  const base::Context ctx = base::Context::Background();

  FileSide s = detail::thereSide(ctx, "ffmpeg", song);
  EXPECT_EQ(s.Name, "song.mp3");
  EXPECT_EQ(s.Size, static_cast<int64_t>(fs::file_size(song)));
  EXPECT_GT(s.Modified, 1600000000000);
  EXPECT_EQ(s.Format, "mp3");
  // MP3 audio is stored in whole frames with encoder padding, so two seconds of sound don't
  // measure exactly 2.0.
  EXPECT_NEAR(s.Length, 2.0, 0.2);
  EXPECT_GT(s.Bitrate, 0);
  EXPECT_EQ(s.Title, "Sine");
  EXPECT_EQ(s.Artist, "Tone");
  EXPECT_EQ(s.Album, "Tests");
  EXPECT_FALSE(s.Estimated);

  FileSide v = detail::thereSide(ctx, "ffmpeg", clip);
  // Video codec first, then audio, matching the libx264 and aac encoders used to make the clip.
  EXPECT_EQ(v.Format, "h264 · aac");
  EXPECT_EQ(v.Width, 160);
  EXPECT_EQ(v.Height, 120);

  FileSide j = detail::thereSide(ctx, "ffmpeg", junk);
  // The text is 21 bytes long. A file ffmpeg can't read keeps its name, size and time, and the
  // .mp3 ending alone gives it no format. The time can't be predicted, so it is copied from the
  // result and checked separately.
  FileSide want_junk{.Name = "junk.mp3", .Size = 21, .Modified = j.Modified};
  EXPECT_EQ(j, want_junk);
  EXPECT_GT(j.Modified, 0);
  // A missing file is no failure: the side comes back with its name and nothing else.
  EXPECT_EQ(detail::thereSide(ctx, "ffmpeg", home.path("gone.mp3")), FileSide{.Name = "gone.mp3"});
}

TEST(CompareTest, SettlingThroughTheService) {
  testserver::Server server;
  server.Serve("/c.bin", testserver::Route::Generated(100));
  server.Serve("/d.bin", testserver::Route::Generated(100));
  TestApp h;
  auto svc = h.Attach();
  ASSERT_TRUE(svc);
  auto added = Decode<Added>(h.Call("DownloadsService", "Add", Args(server.URL("/c.bin"))));
  EXPECT_EQ(h.Call("DownloadsService", "Compare", Args(added.Download.ID)),
            "error: it isn't waiting on a file already in its folder");
  EXPECT_EQ(h.Call("DownloadsService", "Compare", Args(std::string("nothere"))),
            "error: no such download");
  // This download isn't waiting either, yet the complaint is about the answer word, so the word is
  // checked first.
  EXPECT_EQ(h.Call("DownloadsService", "Settle", Args(added.Download.ID, std::string("keep"))),
            "error: answer skip, replace or both");
  EXPECT_EQ(h.Call("DownloadsService", "SettleAll", Args(std::string("skip"))), "0");

  // A download whose name is taken waits, and is compared with the file there.
  const std::string folder = h.home().path("taken");
  testutil::WriteFile(folder + "/d.bin", "the file already there");
  // Added through the engine because the case needs a folder, a name and the ask-if-there flag,
  // while the service's Add is called here with a link alone.
  engine::AddRequest req;
  req.URL = server.URL("/d.bin");
  req.Directory = folder;
  req.Filename = "d.bin";
  req.Confirmed = true;
  req.AskIfThere = true;
  auto waiting = svc->Engine->Add(req);
  ASSERT_TRUE(waiting);
  const std::string id = waiting->Download.ID;
  ASSERT_TRUE(Reaches(h, id, "there")) << Get(h, id).Status;
  auto compared = Decode<Comparison>(h.Call("DownloadsService", "Compare", Args(id)));
  EXPECT_EQ(compared.There.Name, "d.bin");
  // "the file already there" is 22 bytes, while the served file has 100, so the two sides can't be
  // mixed up unnoticed.
  EXPECT_EQ(compared.There.Size, 22);
  EXPECT_EQ(compared.Coming.Name, "d.bin");
  EXPECT_EQ(compared.Coming.Source, "127.0.0.1");
  EXPECT_EQ(h.Call("DownloadsService", "Settle", Args(id, std::string("skip"))), "null");
  // Skipping drops the download's record and, as the next check shows, leaves the file on disk
  // untouched.
  EXPECT_TRUE(PollUntil([&] { return !svc->Engine->Get(id); }));
  EXPECT_EQ(testutil::ReadFile(folder + "/d.bin"), "the file already there");
  // Nothing is waiting now, yet a wrong word is still an error rather than a count of 0.
  EXPECT_EQ(h.Call("DownloadsService", "SettleAll", Args(std::string("keep"))),
            "error: answer skip, replace or both");
}

}  // namespace
}  // namespace zorv::app

namespace zorv::app {
namespace {

// Has no script of its own, so the window.zorv object the test waits for must be supplied by the
// window application.
constexpr std::string_view kBarePage =
    "<!doctype html><html><head><meta charset=utf-8></head><body></body></html>";
const frontend::File kBareFiles[] = {{"index.html", kBarePage}};

class DesktopServicesTest : public ::testing::Test {
 protected:
  // A skip during set-up keeps the test body from running, so a machine without a desktop reports
  // a skip, not a failure.
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
  }
};

// A call from the page: its answer as JSON, or "failed: " and the error's text.
std::string FromPage(ui::Window& w, const std::string& call) {
  // The call is pasted in as script, so its arguments must be valid literals. A rejected promise
  // is turned into a string, which then arrives as quoted JSON, while a failure of the evaluation
  // itself starts with "eval: " and can't be taken for a service's answer.
  auto r = w.Eval("try { return await zorv.services." + call +
                  "; } catch (e) { return 'failed: ' + e; }");
  return r ? *r : "eval: " + r.error().Message();
}

TEST_F(DesktopServicesTest, ThePageCallsTheDownloadsService) {
  testserver::Server server;
  server.Serve("/page.bin", testserver::Route::Generated(2000));
  ::zorv::service::testing::TempHome home;
  std::shared_ptr<App> app;
  auto dialogs = std::make_shared<ui::TestDialogs>();
  // The app is created on the UI thread, and the test thread may not touch the pointer until this
  // promise is set.
  std::promise<void> made;
  auto ready = made.get_future();
  auto loop = desktoptest::StartOnUIThread([&] {
    Options o;
    // The process id keeps test runs at the same time from sharing one application id.
    o.ID = "app.zorv.test.downloads" + std::to_string(::getpid());
    // Only the dialogs are replaced; the other options reach the real shell as the app set them.
    o.NewShell = [&](ui::Options so, const std::vector<std::string>& args) {
      so.Dialogs = dialogs;
      return ui::Shell::New(std::move(so), args);
    };
    o.Notifier = [] { return std::unique_ptr<ui::Notifier>(); };
    app = App::New(kBareFiles, false, o).value();
    made.set_value();
    // The test's checks are on what the window did, not on how its loop ended.
    (void)app->Run();
  });
  ready.wait();
  auto w = app->windows().mainWindow();
  ASSERT_TRUE(w);
  // The services can be called once the document has loaded and window.zorv exists. A failed
  // evaluation counts as not ready yet and is tried again.
  ASSERT_TRUE(desktoptest::WaitFor([&] {
    auto r = w->Eval("return document.readyState + ':' + !!window.zorv;");
    return r && *r == "\"complete:true\"";
  }));

  EXPECT_EQ(FromPage(*w, "DownloadsService.List()"), "\"failed: zorv is still starting\"");
  EXPECT_EQ(FromPage(*w, "DownloadsService.Players()"), "\"failed: zorv is still starting\"");
  EXPECT_EQ(FromPage(*w, "LinksService.Get('x')"), "\"failed: zorv is still starting\"");
  dialogs->AnswerNext("");
  EXPECT_EQ(FromPage(*w, "DownloadsService.ImportLinks()"), "\"\"");

  ::zorv::service::Options so;
  so.Paths = home.Paths();
  so.Log = base::Logger();
  auto svc = ::zorv::service::Service::Start(so);
  ASSERT_TRUE(svc);
  // With Ask off, a download added from the page goes ahead without waiting for a save window. It
  // is set before Attach so that the app never sees the other value.
  ASSERT_TRUE((*svc)->Settings().Update([](config::Config& c) { c.Ask = false; }));
  app->Attach(*svc);

  const std::string link = server.URL("/page.bin");
  std::string added = FromPage(*w, "DownloadsService.Add(" + Quoted(link) + ")");
  auto a = Decode<Added>(added);
  ASSERT_FALSE(a.Download.ID.empty()) << added;
  EXPECT_EQ(FromPage(*w, "DownloadsService.CopyLink(" + Quoted(a.Download.ID) + ")"), "null");
  EXPECT_EQ(app->shell().ClipboardText(), link);

  const std::string file = home.path("some.txt");
  testutil::WriteFile(file, "one " + link + " two");
  dialogs->AnswerNext(file);
  auto id = Decode<std::string>(FromPage(*w, "DownloadsService.ImportLinks()"));
  EXPECT_FALSE(id.empty());
  // The fallback value turns a dialog that was never asked into a failed comparison instead of a
  // read of an empty optional.
  EXPECT_EQ(dialogs->LastAsked().value_or(ui::TestDialogs::Asked{}).Title,
            "Import links from a file");
  EXPECT_EQ(app->sheet().currentSheet(), (Sheet{"links", id, "", ""}));

  (*svc)->Window().SetWindow(nullptr);
  // The order matters: Quit makes Run return, waiting for the loop shows that it has, and only
  // then is the app released, on the UI thread where it was made. The service is closed last,
  // after the app that was attached to it is gone.
  app->Quit();
  loop.wait();
  desktoptest::OnUIThread([&] { app.reset(); });
  (*svc)->Close(base::Context::Background());
}

}  // namespace
}  // namespace zorv::app
