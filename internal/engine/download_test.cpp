/*
 * Pins down the rules of the download record and of the list file that stores it. The record tests
 * fill plain Download values and need no engine, while the list tests save and load through a real
 * file in a temporary folder. The expected JSON is compared as exact text, so a change in key
 * order, indentation or omitted fields fails the test.
 */
#include "engine/download.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "engine/list_file.hpp"
#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

using testing::TempDir;

TEST(Download, Name) {
  struct Case {
    std::string what;
    Download d;
    std::string want;
  };
  // Starts from a default Download, so each case sets only the fields that matter to it and the
  // rest stay empty.
  auto make = [](auto fill) {
    Download d;
    fill(d);
    return d;
  };
  std::vector<Case> cases = {
      {"whole address when nothing else",
       make([](Download& d) { d.URL = "https://example.test/"; }), "https://example.test/"},
      {"name from the address beats the title", make([](Download& d) {
         // The escaped space in the address must come out decoded in the name.
         d.URL = "https://example.test/files/Holiday%20Photos.zip";
         d.Title = "A title";
       }),
       "Holiday Photos.zip"},
      {"title when the address gives no name", make([](Download& d) {
         // The last path element, "watch", is tried only after the title, so it must not win here.
         d.URL = "https://example.test/watch?v=1";
         d.Title = "A title";
       }),
       "A title"},
      {"last element of the path",
       make([](Download& d) { d.URL = "https://example.test/a/b123456789"; }), "b123456789"},
      {"file name first", make([](Download& d) {
         d.URL = "https://example.test/x.zip";
         d.Filename = "mine.zip";
       }),
       "mine.zip"},
      {"claimed path", make([](Download& d) {
         d.Filename = "mine.zip";
         d.Path = "/dl/mine (1).zip";
       }),
       "mine (1).zip"},
      {"moved name before it is finished", make([](Download& d) {
         // No Status is set: the move target shows as soon as Path is known. For a stream the
         // ".mp3" gives way to the ".webm" of the file at hand.
         d.Kind = "stream";
         d.Path = "/dl/Song.webm";
         d.MoveTo = "/music/Better Song.mp3";
       }),
       "Better Song.webm"},
      {"moved plain file keeps a typed extension", make([](Download& d) {
         d.Kind = "http";
         d.Path = "/dl/report.pdf";
         d.MoveTo = "/docs/Report.final";
       }),
       "Report.final"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.d.Name(), c.want) << c.what;
}

TEST(Download, FinalPath) {
  struct Case {
    std::string target, current;
    bool stream;
    std::string want;
  };
  // The cases cover both sides of each rule: a stream swaps a media extension but adds to ".live",
  // and a plain file keeps ".final" but adds to ".2024". In the last one the dot belongs to the
  // folder and the current file has no extension, so the target stays as it is.
  for (const Case& c : std::vector<Case>{
           {"/m/Song.mp3", "/w/x.m4a", true, "/m/Song.m4a"},
           {"/m/Song", "/w/x.m4a", true, "/m/Song.m4a"},
           {"/m/Song.live", "/w/x.m4a", true, "/m/Song.live.m4a"},
           {"/d/Report", "/w/r.pdf", false, "/d/Report.pdf"},
           {"/d/Report.final", "/w/r.pdf", false, "/d/Report.final"},
           {"/d/Report.2024", "/w/r.pdf", false, "/d/Report.2024.pdf"},
           {"/d.x/Report", "/w/noext", false, "/d.x/Report"},
       }) {
    EXPECT_EQ(detail::finalPath(c.target, c.current, c.stream), c.want) << c.target;
  }
}

TEST(Download, WaitingForPlace) {
  Download d;
  d.Status = "error";
  d.Error = "no match";
  EXPECT_TRUE(d.WaitingForPlace());
  d.Error = "something else";
  EXPECT_FALSE(d.WaitingForPlace());
  // Error still reads "something else" here, so Where alone makes the answer true.
  d.Where = true;
  EXPECT_TRUE(d.WaitingForPlace());
  // Where stays set, which shows that a status other than "error" rules the wait out.
  d.Status = "paused";
  EXPECT_FALSE(d.WaitingForPlace());
}

TEST(Download, RefreshPage) {
  Download d;
  d.URL = "https://cdn.example.test/v.m3u8";
  // The lower-case key shows that the header name is matched without regard to case.
  d.Headers = {{"referer", "https://site.example.test/watch"}};
  EXPECT_EQ(d.RefreshPage(), "https://site.example.test/watch");
  d.Headers = {{"Referer", d.URL}};
  EXPECT_EQ(d.RefreshPage(), "");
  // Page is looked at before the headers, so the Referer rejected above no longer matters.
  d.Page = "https://page.example.test/";
  EXPECT_EQ(d.RefreshPage(), "https://page.example.test/");
}

// list.json as written: the keys every object has, run-time fields dropped, and no cookies once a
// download is done.
TEST(ListFile, GoldenSavedList) {
  TempDir dir;
  std::string path = dir / "list.json";
  auto file = NewListFile(path);

  Download done;
  done.ID = "0123456789ab";
  done.URL = "https://example.test/a.zip";
  done.Kind = "http";
  done.Directory = "/home/u/Downloads";
  done.Path = "/home/u/Downloads/a.zip";
  done.Queue = "main";
  done.Position = 2;
  done.Status = "done";
  done.Size = 10;
  done.Done = 10;
  done.Resumable = true;
  // The cookie, Speed and Heard are set so that their absence from the expected text proves
  // savedCopy cleared them.
  done.Cookies = {{.Name = "sid", .Value = "x", .Domain = "example.test"}};
  done.Speed = 99;
  done.Heard = base::Time::FromUnix(1800000000);
  // The second argument is nanoseconds: half a second, which must appear as ".5" in the saved
  // time.
  done.Created = base::Time::FromUnix(1700000000, 500000000);
  done.Finished = base::Time::FromUnix(1700000100);
  done.Work = "0123456789abcdef0123456789abcdef";
  done.Check.use({"sha256", std::string(64, 'a')}, "page");

  Download paused;
  paused.ID = "ba9876543210";
  paused.URL = "https://example.test/v.m3u8?token=<&>";
  paused.Kind = "stream";
  paused.FromDevice = true;
  paused.Directory = "";
  paused.Queue = "";
  paused.Status = "paused";
  // This download isn't done, so its cookie must survive savedCopy, unlike the one above.
  paused.Cookies = {{.Name = "sid", .Value = "y", .Domain = ".example.test", .Secure = true}};
  // Playable and ToPlay are kept in the saved copy, while Stage, Relinking and Connections below
  // are cleared.
  paused.Playable = 5;
  paused.ToPlay = 7;
  paused.Stage = "Merging";
  paused.Relinking = "page";
  paused.Connections = 3;
  // A clip of zero length at zero must leave no key in the JSON.
  paused.Choice.Clip = {0, 0};
  paused.Work = "fedcba9876543210fedcba9876543210";

  // The test calls savedCopy itself before handing the list to Save, so the expected text shows
  // the effect of both.
  std::vector<Download> list = {savedCopy(done), savedCopy(paused)};
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(file->Save(list));
  std::string want = R"([
  {
    "id": "0123456789ab",
    "url": "https://example.test/a.zip",
    "kind": "http",
    "directory": "/home/u/Downloads",
    "path": "/home/u/Downloads/a.zip",
    "queue": "main",
    "position": 2,
    "status": "done",
    "size": 10,
    "done": 10,
    "resumable": true,
    "check": {
      "algo": "sha256",
      "want": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "from": "page"
    },
    "created": "2023-11-14T22:13:20.5Z",
    "finished": "2023-11-14T22:15:00Z",
    "work": "0123456789abcdef0123456789abcdef"
  },
  {
    "id": "ba9876543210",
    "url": "https://example.test/v.m3u8?token=\u003c\u0026\u003e",
    "kind": "stream",
    "fromDevice": true,
    "cookies": [
      {
        "name": "sid",
        "value": "y",
        "domain": ".example.test",
        "secure": true
      }
    ],
    "directory": "",
    "queue": "",
    "position": 0,
    "status": "paused",
    "size": 0,
    "done": 0,
    "resumable": false,
    "playable": 5,
    "toPlay": 7,
    "created": "0001-01-01T00:00:00Z",
    "work": "fedcba9876543210fedcba9876543210"
  }
])";
  EXPECT_EQ(testing::ReadFile(path), want);

  std::vector<Download> back;
  ASSERT_FALSE(file->Load(&back));
  ASSERT_EQ(back.size(), 2u);
  // Loading must bring back nested values, cookies and the fraction of a second in Created, not
  // just produce a list of the right length.
  EXPECT_EQ(back[0].Check.Want, std::string(64, 'a'));
  EXPECT_EQ(back[1].Cookies.size(), 1u);
  EXPECT_FALSE(back[0].FromDevice);
  EXPECT_TRUE(back[1].FromDevice);
  EXPECT_EQ(back[0].Created, done.Created);
}

// A list.json that can't be read is never written over without a copy being kept. (A folder in
// its place can't be read even with every right, so it stands in for an unreadable file.)
TEST(ListFile, UnreadableListIsKeptBeforeTheFirstSave) {
  TempDir dir;
  std::string path = dir / "list.json";
  // Writing a file below list.json turns that path into a folder, and the file's text lets the
  // test recognise the copy later.
  testing::WriteFile(path + "/inside", "precious");
  auto file = NewListFile(path);
  std::vector<Download> list;
  // The load has to fail first, and on the same object: the save that follows depends on that
  // failure to set the old entry aside.
  ASSERT_TRUE(file->Load(&list));
  ASSERT_FALSE(file->Save({}));
  // An empty list is written as "null", and reading it here also shows that a file has taken the
  // folder's place.
  EXPECT_EQ(testing::ReadFile(path), "null");
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("list.json.broken-")) {
      // Counting the matches, rather than stopping at the first, lets the check below prove that
      // exactly one copy was kept.
      kept++;
      EXPECT_EQ(testing::ReadFile((entry.path() / "inside").string()), "precious");
    }
  }
  EXPECT_EQ(kept, 1);
  ASSERT_FALSE(file->Save({}));  // only the first save after a failed load sets anything aside
}

}  // namespace
}  // namespace zorv::engine
