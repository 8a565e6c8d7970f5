/*
 * Checks the look-over from the page's calls down to the file its reports are kept in. The
 * LookTest cases write a download list, start the back end, send calls as JSON and then wait for
 * the events the job emits, because a call returns before its report is ready. Events pile up over
 * a test, so each wait names how many reports came before it. The remaining tests drive the
 * service seam, the folder helpers and the store directly, and the last one kills a writing
 * process to see what is left on disk.
 */
#include "toolspages/look.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {
namespace {

using ::testing::ElementsAre;
using testing::TempHome;
using testing::ToolsPageTest;
using testing::WaitUntil;
using testutil::ReadFile;
using testutil::WriteFile;
namespace fs = std::filesystem;

// Adds download records, small clips and event decoding to the page fixture. Seed must come before
// Start, since the back end reads the list when it starts.
class LookTest : public ToolsPageTest {
 protected:
  // Finished downloads in the list the back end starts with.
  void Seed(const std::vector<engine::Download>& done) {
    fs::create_directories(home_.path("data"));
    WriteFile(home_.path("data/list.json"), base::json::Marshal(done));
  }
  // A length of 0 stands for unknown: the look-over then expects no running time of the file and
  // can't call it cut short by the list.
  static engine::Download Done(std::string id, std::string path, double length = 0) {
    engine::Download d;
    d.ID = std::move(id);
    d.URL = "http://127.0.0.1:1/" + d.ID;
    d.Kind = "http";
    d.Path = std::move(path);
    d.Directory = fs::path(d.Path).parent_path().string();
    d.Length = length;
    d.Status = "done";
    return d;
  }
  // The arguments are a JSON array holding one request. The answer "null" means only that the job
  // was started; failures of the look-over itself come with "look:done".
  std::string Look(const std::string& dir, std::vector<std::string> files = {}) {
    return Call("Look", base::json::Marshal(std::vector<LookRequest>{{dir, false, files}}));
  }
  // The report of the next "look:done" after the n already heard.
  LookDone Next(size_t n) {
    // The wait is long because real media files are probed. A timeout is recorded without ending
    // the helper, so the size is checked again below before all[n] is read.
    EXPECT_TRUE(
        WaitUntil([&] { return heard_.Of("look:done").size() > n; }, std::chrono::seconds(120)));
    LookDone done;
    auto all = heard_.Of("look:done");
    if (all.size() > n) {
      EXPECT_FALSE(base::json::Unmarshal(all[n], &done)) << all[n];
    }
    return done;
  }
  // Gives every progress event heard since the test began as "done/total", over all its look-overs
  // together.
  std::vector<std::string> Progress() {
    std::vector<std::string> seen;
    for (const std::string& p : heard_.Of("look:progress")) {
      LookProgress lp;
      EXPECT_FALSE(base::json::Unmarshal(p, &lp));
      seen.push_back(std::to_string(lp.Done) + "/" + std::to_string(lp.Total));
    }
    return seen;
  }
  // A tiny picture at five frames a second keeps the encoding quick; length is in seconds.
  std::string Clip(const std::string& name, const std::string& length) {
    return Media(name, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=5:d=" + length, "-c:v", "mpeg4"});
  }
};

// Puts one example of each finding into a folder and follows the report through the event, the
// store and LastLook.
TEST_F(LookTest, LooksAFolderOverAndKeepsTheReport) {
  fs::create_directories(home_.path("lib"));
  std::string short_one = home_.path("lib/Cut.mkv");
  // The list says 120 seconds but the clip made next has 3, which gives "stops at 0:03 of 2:00"
  // below.
  Seed({Done("aaaaaaaaaaa1", short_one, 120)});
  Clip("lib/Cut.mkv", "3");
  std::string film = Clip("lib/Film.mkv", "2");
  // An exact copy shares size and extension with its source, so both files get a checksum and can
  // be matched by content.
  fs::copy_file(film, home_.path("lib/Film (2).mkv"));
  WriteFile(home_.path("lib/Broken.mkv"), "not a video at all");
  WriteFile(home_.path("lib/Next.mkv.part"), "half");
  Start("ffmpeg");
  std::string dir = home_.path("lib");

  // The trailing slash is cleaned away, so the report and the store use the plain folder path.
  ASSERT_EQ(Look(dir + "/"), "null");
  LookDone done = Next(0);
  ASSERT_TRUE(done.Report.has_value()) << done.Error;
  EXPECT_EQ(done.Dir, dir);
  std::vector<std::string> lines;
  for (const look::Finding& f : *done.Report->Findings) {
    lines.push_back(f.Tool + " | " + f.Title + " | " + f.Lead + " | " + f.Detail);
  }
  // Three videos lack subtitles, not four, because the broken file is only reported as one that
  // can't be opened. The four bytes of "half" make the "4 B".
  EXPECT_THAT(lines,
              ElementsAre("check | 1 file can't be opened | Broken.mkv | isn't a video or song "
                          "any player can open",
                          "check | 1 video stops early | Cut.mkv | stops at 0:03 of 2:00",
                          "subtitles | 3 videos have no English subtitles |  | They have no "
                          "subtitles",
                          "dupes | Film is here twice |  | As Film (2).mkv and Film.mkv",
                          "check | 1 unfinished download was left here | Next.mkv.part | 4 B in "
                          "all"));
  // The total is 4 files to probe plus 4 videos to check for an early stop. Four probes never
  // reach a multiple of 8, so the first step comes when the last probe is done; then each video
  // adds one, the broken one too.
  EXPECT_EQ(Progress(), (std::vector<std::string>{"0/8", "4/8", "5/8", "6/8", "7/8", "8/8"}));

  // The report is kept, owner-only, and the page gets it back by the folder's path.
  std::string kept = home_.path("data/tools-looks.json");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Call("LastLook", base::json::Marshal(std::vector<std::string>{dir})),
            base::json::Marshal(*done.Report));
  // LastLook answers only for folders, so the path of a file gives nothing.
  EXPECT_EQ(Call("LastLook", base::json::Marshal(std::vector<std::string>{film})), "null");

  // A look-over of picked files reports on them alone and keeps nothing.
  ASSERT_EQ(Look(dir, {film}), "null");
  LookDone picked = Next(1);
  ASSERT_TRUE(picked.Report.has_value()) << picked.Error;
  EXPECT_EQ(picked.Report->Videos, 1);
  EXPECT_EQ(Call("LastLook", base::json::Marshal(std::vector<std::string>{dir})),
            base::json::Marshal(*done.Report));

  // A folder that went away.
  ASSERT_EQ(Look(home_.path("gone")), "null");
  // The call succeeded although the folder is missing: the scan runs inside the job, so its
  // failure arrives as the third "look:done".
  LookDone gone = Next(2);
  EXPECT_FALSE(gone.Report.has_value());
  EXPECT_EQ(gone.Error, "the folder isn't there anymore");
  EXPECT_TRUE(gone.Gone);
}

// Pins both halves of the progress count: probes are told at every eighth file and at the last
// one, early-stop checks after each video.
TEST_F(LookTest, ProgressEveryEightProbesThenPerVideo) {
  Start("ffmpeg");
  std::string song = Media("one.mp3", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "libmp3lame"});
  std::string clip = Clip("one.mkv", "1");
  fs::create_directories(home_.path("songs"));
  fs::create_directories(home_.path("videos"));
  for (int i = 0; i < 20; i++) {
    fs::copy_file(song, home_.path("songs/s" + std::to_string(i) + ".mp3"));
    if (i < 10) fs::copy_file(clip, home_.path("videos/v" + std::to_string(i) + ".mkv"));
  }
  ASSERT_EQ(Look(home_.path("songs")), "null");
  ASSERT_TRUE(Next(0).Report.has_value());
  // Songs need no early-stop check, so the total is just the 20 files, and the closing step comes
  // from the last probe, as 20 is no multiple of 8.
  EXPECT_EQ(Progress(), (std::vector<std::string>{"0/20", "8/20", "16/20", "20/20"}));

  ASSERT_EQ(Look(home_.path("videos")), "null");
  ASSERT_TRUE(Next(1).Report.has_value());
  // Ten videos count twice, once for the probe and once for the check, which makes 20. The probes
  // give 8 and 10, and the checks go on from 11.
  std::vector<std::string> want = {"0/20", "8/20", "10/20"};
  for (int done = 11; done <= 20; done++) want.push_back(std::to_string(done) + "/20");
  std::vector<std::string> seen = Progress();
  // Drops the four steps heard from the songs' look-over.
  seen.erase(seen.begin(), seen.begin() + 4);
  EXPECT_EQ(seen, want);
}

TEST_F(LookTest, SuggestsEachFolderOnceWithItsKeptLook) {
  for (const char* dir : {"busy", "quiet", "later"}) fs::create_directories(home_.path(dir));
  // The files themselves are never made: folders are counted from the list alone. The folder
  // "later" has no download and no other reason to be offered, so it must not appear.
  Seed({Done("aaaaaaaaaaa1", home_.path("busy/1.mkv")),
        Done("aaaaaaaaaaa2", home_.path("busy/2.mkv")),
        Done("aaaaaaaaaaa3", home_.path("busy/3.mkv")),
        Done("aaaaaaaaaaa4", home_.path("quiet/1.mkv")),
        Done("aaaaaaaaaaa5", home_.path("quiet/2.mkv"))});
  Start("ffmpeg");
  ASSERT_EQ(Look(home_.path("busy")), "null");
  ASSERT_TRUE(Next(0).Report.has_value());
  std::vector<ToolFolder> folders;
  ASSERT_FALSE(base::json::Unmarshal(Call("Folders", "[]"), &folders));
  std::vector<std::string> seen;
  for (const ToolFolder& f : folders) {
    if (f.Path == home_.path("busy")) {
      EXPECT_GT(f.Looked, 0);
    }
    if (f.About == "Where downloads go") continue;  // the home's download folder, when made
    // Found is 0 for a kept look without findings; a folder never looked over would show -1.
    seen.push_back(f.Name + " | " + f.About + " | " + std::to_string(f.Found));
  }
  // The quiet folder has only two finished downloads.
  EXPECT_THAT(seen, ElementsAre("busy | 3 downloads from Zorv | 0"));
}

// Calls the page's table before and after the service exists. The early LastLook must not leave
// behind a store without a file.
TEST(LookBeforeStart, CallsWaitForTheServiceAndTheStoreGetsItsFile) {
  TempHome home;
  fs::create_directories(home.path("lib"));
  std::shared_ptr<::zorv::service::Service> svc;
  ToolsSeam seam;
  // Captures svc by reference, so setting it further down is what makes the service appear to the
  // tools.
  seam.service = [&]() -> base::Result<std::shared_ptr<::zorv::service::Service>> {
    if (!svc) return base::Fail(base::New("zorv is still starting"));
    return svc;
  };
  seam.emit = [](std::string_view, std::string) {};
  ToolsService tools(seam);
  auto table = tools.methods();
  auto call = [&](const std::string& method, std::string_view args) {
    auto got = table.at(method)(base::Context::Background(), args);
    return got ? *got : "error: " + got.error().Message();
  };
  std::string lib = base::json::Marshal(std::vector<std::string>{home.path("lib")});
  // LastLook is a plain call and answers "null" without the service, while the served calls pass
  // on the seam's error.
  EXPECT_EQ(call("LastLook", lib), "null");
  EXPECT_EQ(call("Folders", "[]"), "error: zorv is still starting");
  EXPECT_EQ(call("Look", base::json::Marshal(std::vector<LookRequest>{{home.path("lib")}})),
            "error: zorv is still starting");
  EXPECT_EQ(call("Encoders", "[]"), "error: zorv is still starting");

  // Once the service runs, the store is made with its file and reads what is kept there.
  look::Report kept{.Dir = home.path("lib"), .Looked = 42};
  fs::create_directories(home.path("data"));
  WriteFile(home.path("data/tools-looks.json"),
            base::json::Marshal(std::map<std::string, look::Report>{{home.path("lib"), kept}}));
  ::zorv::service::Options o;
  o.Paths = home.Paths();
  auto started = ::zorv::service::Service::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  svc = *started;
  // The time 42 can only come from the file written above, since no look-over ran here. The tools
  // are closed before the service they use.
  EXPECT_EQ(call("LastLook", lib), base::json::Marshal(kept));
  (void)tools.close(base::Context::Background());  // the destructor would wait the same way
  svc->Close(base::Context::Background());
}

// Of these folders /d has only two finished downloads, as its third failed, and the empty path is
// skipped. With /a and /b equal at 3, /a comes first by name, and the limit of 2 cuts off /b.
TEST(Busiest, FoldersWithThreeFinishedDownloadsMostFirst) {
  auto download = [](std::string path, std::string status = "done") {
    engine::Download d;
    d.Path = std::move(path);
    d.Status = std::move(status);
    return d;
  };
  std::vector<engine::Download> list = {
      download("/b/1"),          download("/b/2"), download("/b/3"), download("/a/1"),
      download("/a/2"),          download("/a/3"), download("/c/1"), download("/c/2"),
      download("/c/3"),          download("/c/4"), download("/d/1"), download("/d/2"),
      download("/d/3", "error"), download(""),
  };
  std::vector<std::string> seen;
  for (const auto& busy : detail::busiest(list, 2)) {
    seen.push_back(busy.dir + " " + std::to_string(busy.n));
  }
  EXPECT_THAT(seen, ElementsAre("/c 4", "/a 3"));
  // Only the last extension counts, in lower case: ".mp3", not ".tune.mp3".
  EXPECT_EQ(detail::sizeKeyOf({.Path = "/m/A.Tune.MP3", .Size = 7}), (detail::sizeKey{7, ".mp3"}));
}

// The store pushes out by the time in the report. The 25th put makes 25 entries, and /m/100 with
// its time of 5 is the lowest.
TEST(LooksStore, KeepsTwentyFourFoldersCompactAndOwnerOnly) {
  TempHome home;
  std::string path = home.path("tools-looks.json");
  {
    looks store(path, base::Logger::Default());
    for (int i = 0; i < 25; i++) {
      // The first folder is looked over last but is the oldest look-over; the second is next.
      int64_t when = i == 0 ? 5 : 1000 + i;
      store.put("/m/" + std::to_string(100 + i), look::Report{.Dir = "/m", .Looked = when});
    }
    EXPECT_FALSE(store.get("/m/100").has_value());
    EXPECT_EQ(store.get("/m/101")->Looked, 1001);
    EXPECT_EQ(store.get("/m/124")->Looked, 1024);
  }
  std::string text = ReadFile(path);
  // The file is one line of JSON. Its keys are sorted, so it opens with /m/101 once /m/100 has
  // been pushed out.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"/m/101":{"dir":"/m","videos":0,"songs":0,"findings":[],)"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A new store reads what the old one kept.
  looks again(path, base::Logger::Default());
  EXPECT_EQ(again.get("/m/110")->Looked, 1010);

  // A damaged file starts an empty store, and the next put writes a sound file over it.
  WriteFile(path, "{\"/m\": [");
  looks damaged(path, base::Logger::Default());
  EXPECT_FALSE(damaged.get("/m/110").has_value());
  damaged.put("/m/1", look::Report{.Dir = "/m/1", .Looked = 1});
  std::map<std::string, look::Report> back;
  ASSERT_FALSE(base::json::Unmarshal(ReadFile(path), &back));
  // Only the new report is there: nothing is salvaged from the damaged text.
  EXPECT_EQ(back.size(), 1u);
}

// Uses a child process because SIGKILL ends it at once, without destructors or any other chance to
// finish a write.
TEST(LooksStore, AKilledWriteLeavesTheOldFileReadable) {
  TempHome home;
  std::string path = home.path("tools-looks.json");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps rewriting a store whose file grows with every folder, until killed.
    looks store(path, base::Logger::Default());
    // The padding makes the file about 98 KB with all 24 folders (24 times 4096 bytes), so that
    // more of the child's time goes into writing.
    std::string findings(4096, 'x');
    for (int64_t i = 0;; i++) {
      look::Report r{.Dir = findings, .Looked = i};
      store.put("/m/" + std::to_string(i % 24), r);
    }
  }
  // Let it write a few times over, then kill it mid-way.
  int64_t seen = 0;
  // Reads while the child writes, and tries again when there is no readable store yet. A time of
  // 50 means at least 51 puts, so all 24 folders have been written twice.
  ASSERT_TRUE(WaitUntil([&] {
    std::map<std::string, look::Report> now;
    if (base::json::Unmarshal(ReadFile(path), &now)) return false;
    for (const auto& [dir, r] : now) seen = std::max(seen, r.Looked);
    return seen >= 50;
  }));
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it is gone before the file is judged.
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, look::Report> kept;
  // Whichever write was cut off, the file must still parse as a whole and hold reports.
  EXPECT_FALSE(base::json::Unmarshal(ReadFile(path), &kept));
  EXPECT_FALSE(kept.empty());
}

}  // namespace
}  // namespace zorv::toolspages
