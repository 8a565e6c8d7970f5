// The Tools page's duplicates search and bin through the real binding table, on sound that ffmpeg
// makes here and with the Trash of a temporary data folder.
#include "toolspages/dupes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/toolspages.hpp"

namespace zorv::toolspages {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::WaitUntil;
using testutil::ReadFile;
using testutil::WriteFile;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DupesTest : public testing::ToolsPageTest {
 protected:
  void SetUp() override {
    // The Trash of this test's own data folder; set before anything asks for it.
    if (const char* data = getenv("XDG_DATA_HOME")) old_data_ = data;
    setenv("XDG_DATA_HOME", home_.path("xdg").c_str(), 1);
    fs::create_directories(home_.path("xdg"));
    // An ffmpeg that notes each run's process id, waits while "gate" is there, then decodes.
    fs::create_directories(home_.path("bin"));
    WriteFile(ffmpeg_,
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")\"\n"
              "echo $$ >> \"$d/calls\"\n"
              "while [ -e \"$d/gate\" ]; do sleep 0.05; done\n"
              "exec ffmpeg \"$@\"\n");
    ::chmod(ffmpeg_.c_str(), 0755);
    // An ffprobe that notes the file each run is asked about.
    WriteFile(ffprobe_,
              "#!/bin/sh\n"
              "for a; do last=\"$a\"; done\n"
              "echo \"$last\" >> \"$(dirname \"$0\")/probed\"\n"
              "exec ffprobe \"$@\"\n");
    ::chmod(ffprobe_.c_str(), 0755);
    Start(ffmpeg_, ffprobe_);
  }
  void TearDown() override {
    ToolsPageTest::TearDown();
    if (old_data_) {
      setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

  // Seeded noise kept to the bands the print listens to, under a slow envelope so that their
  // energies rise and fall; with video, a small test picture beside it.
  std::string Sound(const std::string& name, int seed, int seconds, std::vector<std::string> codec,
                    bool video = false) {
    fs::create_directories(fs::path(home_.path(name)).parent_path());
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "anoisesrc=d=" + std::to_string(seconds) +
                                         ":c=white:r=22050:a=0.6:seed=" + std::to_string(seed)};
    if (video) {
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "testsrc=size=64x48:rate=5:duration=" + std::to_string(seconds)});
    }
    args.insert(args.end(), {"-af",
                             "highpass=f=250,lowpass=f=2500,"
                             "volume='0.15+0.85*abs(sin(2*PI*t*0.9))*abs(sin(2*PI*t*0.23))'"
                             ":eval=frame"});
    args.insert(args.end(), codec.begin(), codec.end());
    return Media(name, args);
  }

  std::string Find(const std::vector<std::string>& dirs, const std::vector<std::string>& files,
                   const std::string& mode) {
    return Call("FindDupes", base::json::Marshal(std::vector<DupesRequest>{{dirs, files, mode}}));
  }
  // Waits for the n-th "dupes:done" and answers it.
  DupesDone Done(size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return heard_.Of("dupes:done").size() >= n; }, 120s));
    DupesDone done;
    auto all = heard_.Of("dupes:done");
    if (all.size() >= n) {
      EXPECT_FALSE(base::json::Unmarshal(all[n - 1], &done)) << all[n - 1];
    }
    return done;
  }
  std::vector<DupesProgress> Progress() {
    std::vector<DupesProgress> out;
    for (const auto& p : heard_.Of("dupes:progress")) {
      EXPECT_FALSE(base::json::Unmarshal(p, &out.emplace_back())) << p;
    }
    return out;
  }
  // The process ids of the ffmpeg runs so far.
  std::vector<std::string> Runs() {
    std::string calls =
        fs::exists(home_.path("bin/calls")) ? ReadFile(home_.path("bin/calls")) : "";
    std::istringstream lines(calls);
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Whether the process group of a run is gone, waiting for it.
  bool Gone(const std::string& pid) {
    return WaitUntil([&] { return ::kill(-std::stoi(pid), 0) != 0 && errno == ESRCH; }, 60s);
  }

  // The files ffprobe was asked about, each once.
  std::set<std::string> Probed() {
    std::set<std::string> out;
    if (!fs::exists(home_.path("bin/probed"))) return out;
    std::istringstream lines(ReadFile(home_.path("bin/probed")));
    for (std::string line; std::getline(lines, line);) out.insert(line);
    return out;
  }

  std::string ffmpeg_ = home_.path("bin/ffmpeg-gate");
  std::string ffprobe_ = home_.path("bin/ffprobe-noting");
  std::optional<std::string> old_data_;
};

std::vector<std::string> Paths(const dupes::Group& g) {
  std::vector<std::string> out;
  for (const auto& c : g.Copies) out.push_back(c.Path);
  return out;
}

TEST_F(DupesTest, GroupsOneSoundAndKeepsItsPrints) {
  const std::string flac = Sound("music/song.flac", 1, 20, {"-c:a", "flac"});
  const std::string mp3 = Sound("music/song.mp3", 1, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  Sound("music/other.mp3", 2, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  // The same sound in a video, a little longer so that it sorts after the songs while its length
  // still passes: only its kind keeps it apart.
  Sound("music/clip.mp4", 1, 22, {"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}, true);

  // An unknown mode searches by sound.
  ASSERT_EQ(Find({home_.path("music")}, {}, ""), "null");
  DupesDone done = Done(1);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Files, 4);
  ASSERT_TRUE(done.Groups);
  ASSERT_EQ(done.Groups->size(), 1u);
  const dupes::Group& g = done.Groups->front();
  EXPECT_THAT(Paths(g), ElementsAre(flac, mp3));
  EXPECT_EQ(g.Copies[0].Quality, "FLAC");
  EXPECT_TRUE(g.Copies[0].Best);
  EXPECT_FALSE(g.Copies[1].Best);
  EXPECT_EQ(g.Kind, "song");
  EXPECT_TRUE(g.Sure);

  // Reading first, every eighth file and the last; then listening to the three songs only.
  std::vector<std::string> stages;
  for (const auto& p : Progress()) {
    if (stages.empty() || stages.back() != p.Stage) stages.push_back(p.Stage);
  }
  EXPECT_THAT(stages, ElementsAre("reading", "listening"));
  auto progress = Progress();
  EXPECT_EQ(base::json::Marshal(progress.front()), R"({"stage":"reading","done":0,"total":4})");
  EXPECT_EQ(base::json::Marshal(progress.back()), R"({"stage":"listening","done":3,"total":3})");
  EXPECT_EQ(Runs().size(), 3u);

  // Again: the unchanged files keep their prints and no ffmpeg runs.
  ASSERT_EQ(Find({home_.path("music")}, {}, "sound"), "null");
  EXPECT_EQ(Done(2).Groups, done.Groups);
  EXPECT_EQ(Runs().size(), 3u);

  // A file with another time is printed again.
  fs::last_write_time(mp3, fs::last_write_time(mp3) - 1h);
  ASSERT_EQ(Find({home_.path("music")}, {}, "sound"), "null");
  EXPECT_EQ(Done(3).Groups, done.Groups);
  EXPECT_EQ(Runs().size(), 4u);
}

// One file reached as a picked file, under its folder twice and through a linked folder is read
// and compared once, so that it is never offered as its own copy.
// A byte search reads the files it compares and probes only the copies it found: a file whose
// size no other shares is never probed.
TEST_F(DupesTest, FileReachedManyWaysCountsOnceAndOnlyCopiesAreProbed) {
  fs::create_directories(home_.path("copies"));
  const std::string tune = Media("copies/Tune.mp3", {"-f", "lavfi", "-i", "sine=d=2"});
  const std::string copy = home_.path("copies/Tune (2).mp3");
  fs::copy_file(tune, copy);
  Media("copies/Other.mp3", {"-f", "lavfi", "-i", "sine=d=5"});
  fs::create_directory_symlink(home_.path("copies"), home_.path("linked"));

  ASSERT_EQ(Find({home_.path("copies"), home_.path("linked"), home_.path("copies") + "/"}, {tune},
                 "file"),
            "null");
  DupesDone done = Done(1);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Files, 3);
  ASSERT_TRUE(done.Groups);
  ASSERT_EQ(done.Groups->size(), 1u);
  EXPECT_THAT(Paths(done.Groups->front()), ElementsAre(tune, copy));
  EXPECT_THAT(done.Groups->front().Copies.front().Quality, HasSubstr("kb/s"));
  EXPECT_EQ(Probed(), (std::set<std::string>{tune, copy}));
  auto progress = Progress();
  EXPECT_EQ(base::json::Marshal(progress.front()), R"({"stage":"reading","done":0,"total":3})");
  EXPECT_EQ(base::json::Marshal(progress[1]), R"({"stage":"comparing","done":1,"total":2})");
  EXPECT_EQ(base::json::Marshal(progress.back()), R"({"stage":"reading","done":2,"total":2})");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DupesTest, RequestsThatFindNothing) {
  fs::create_directories(home_.path("empty"));
  struct Case {
    DupesRequest request;
    std::string done;
  } cases[] = {
      {{}, R"({"groups":[],"files":0,"error":""})"},
      {{.Mode = "name"}, R"({"groups":[],"files":0,"error":""})"},
      {{.Dirs = {home_.path("empty")}}, R"({"groups":[],"files":0,"error":""})"},
      {{.Dirs = {"empty"}}, R"({"groups":[],"files":0,"error":"give the folder's full path"})"},
      {{.Dirs = {home_.path("missing")}},
       R"({"groups":[],"files":0,"error":"the folder isn't there anymore"})"},
      // A picked file given by a relative path is not read against the working folder.
      {{.Files = {"song.mp3"}}, R"({"groups":[],"files":0,"error":"no files"})"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Call("FindDupes", base::json::Marshal(std::vector<DupesRequest>{c.request})), "null");
    ASSERT_TRUE(WaitUntil([&] { return heard_.Of("dupes:done").size() > n; }, 60s));
    EXPECT_EQ(heard_.Of("dupes:done")[n], c.done) << base::json::Marshal(c.request);
    n++;
  }
  EXPECT_EQ(heard_.Of("dupes:progress").front(), R"({"stage":"reading","done":0,"total":0})");
}

// A search replaced by another, or stopped while listening, ends its ffmpeg and says nothing.
TEST_F(DupesTest, ReplacedOrStoppedSearchSaysNothing) {
  Sound("music/song.flac", 1, 5, {"-c:a", "flac"});
  Sound("music/song.mp3", 1, 5, {"-c:a", "libmp3lame"});
  fs::create_directories(home_.path("copies"));
  const std::string tune = Media("copies/Tune.mp3", {"-f", "lavfi", "-i", "sine=d=1"});
  fs::copy_file(tune, home_.path("copies/Tune (2).mp3"));
  WriteFile(home_.path("bin/gate"), "");

  ASSERT_EQ(Find({home_.path("music")}, {}, "sound"), "null");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 1; }, 120s));
  ASSERT_EQ(Find({home_.path("copies")}, {}, "file"), "null");
  DupesDone done = Done(1);
  ASSERT_TRUE(done.Groups);
  EXPECT_EQ(done.Groups->size(), 1u);
  EXPECT_EQ(done.Files, 2);
  EXPECT_TRUE(Gone(Runs()[0]));

  ASSERT_EQ(Find({home_.path("music")}, {}, "sound"), "null");
  ASSERT_TRUE(WaitUntil([&] { return Runs().size() == 2; }, 120s));
  EXPECT_EQ(Call("StopDupes", "[]"), "null");
  EXPECT_TRUE(Gone(Runs()[1]));
  // Every run has ended: nothing more was said.
  EXPECT_TRUE(tools_->close(base::Context::Background()));
  EXPECT_EQ(heard_.Of("dupes:done").size(), 1u);
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(DupesTest, BinMovesOnlyMediaAndLeftovers) {
  const std::string dir = home_.path("bin-me");
  fs::create_directories(dir + "/x.mp4");
  WriteFile(dir + "/Song.mp3", "sound");
  WriteFile(dir + "/x.mkv.part", "half");
  WriteFile(dir + "/notes.txt", "text");
  std::vector<std::string> paths = {dir + "/Song.mp3", "Song.mp3",        dir + "/notes.txt",
                                    dir + "/x.mp4",    dir + "/gone.mp3", dir + "/x.mkv.part"};

  Binned binned;
  ASSERT_FALSE(base::json::Unmarshal(
      Call("Bin", base::json::Marshal(std::vector<std::vector<std::string>>{paths})), &binned));
  EXPECT_EQ(binned.Moved, 2);
  ASSERT_TRUE(binned.Failed);
  ASSERT_EQ(binned.Failed->size(), 4u);
  const std::string only = "only videos, songs and unfinished downloads go to the bin from here";
  EXPECT_EQ((*binned.Failed)[0].Path, "Song.mp3");
  EXPECT_EQ((*binned.Failed)[0].Error, only);
  EXPECT_EQ((*binned.Failed)[1].Error, only);
  EXPECT_EQ((*binned.Failed)[2].Path, dir + "/x.mp4");
  EXPECT_EQ((*binned.Failed)[2].Error, "it's a folder");
  EXPECT_EQ((*binned.Failed)[3].Path, dir + "/gone.mp3");
  EXPECT_THAT((*binned.Failed)[3].Error, HasSubstr("no such file"));

  for (const char* name : {"Song.mp3", "x.mkv.part"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(home_.path("xdg/Trash/files/") + name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_TRUE(fs::is_directory(dir + "/x.mp4"));
  EXPECT_THAT(Log(), HasSubstr("moved a file to the bin path=" + dir + "/Song.mp3"));
  EXPECT_THAT(
      Log(), HasSubstr("couldn't move a file to the bin path=" + dir + "/x.mp4 err=it's a folder"));

  // Nothing to move answers an empty list, never null.
  EXPECT_EQ(Call("Bin", "[[]]"), R"({"moved":0,"failed":[]})");
}

}  // namespace
}  // namespace zorv::toolspages
