// The check tool's page calls through the real binding table, over a started back end in a
// throwaway home: real ffmpeg and ffprobe on media made here, loopback servers for downloads and
// feeds, the Trash in a temporary data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.hpp"
#include "base/scratch.hpp"
#include "id3/id3.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/toolspages.hpp"
#include "ytmusic/ytmusic.hpp"

namespace zorv::toolspages {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;
using ::zorv::service::testing::LogBook;
using ::zorv::service::testing::TempHome;
using ::zorv::service::testing::WaitUntil;

// Page events by name, in the order sent.
class Heard {
 public:
  // The back end sends events from its job while the test thread polls for them, so writers and
  // readers share mu_.
  void operator()(std::string_view name, std::string payload) {
    std::lock_guard lock(mu_);
    got_[std::string(name)].push_back(std::move(payload));
  }
  // Decodes the payloads sent under one name, oldest first. One that doesn't decode fails the test
  // but still keeps its place in the result, so positions go on matching the events sent.
  template <class T>
  std::vector<T> Of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    auto it = got_.find(name);
    if (it == got_.end()) return out;
    for (const auto& p : it->second) {
      EXPECT_FALSE(base::json::Unmarshal(p, &out.emplace_back())) << p;
    }
    return out;
  }
  // Gives a copy made under the lock, so a caller can walk it while more events come in. A name
  // not heard yet gives an empty list, which Count turns into 0.
  std::vector<std::string> Raw(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = got_.find(name);
    return it == got_.end() ? std::vector<std::string>{} : it->second;
  }
  size_t Count(const std::string& name) const { return Raw(name).size(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> got_;
};

// Starts a back end whose Trash, temporary files, ffprobe and yt-dlp belong to the test. Tests
// make page calls with CallWith and read the jobs' results from heard_, because a job's call
// answers before its work is done.
class ToolsCheckTest : public testing::ToolsFixture {
 protected:
  // Whether the back end is given the system's ffprobe in place of the stand-in below.
  virtual bool SystemFFprobe() const { return false; }

  void SetUp() override {
    // The Trash of this test's own data folder.
    const char* data = getenv("XDG_DATA_HOME");
    // Copied into a string because setenv may make the pointer from getenv invalid. A variable
    // that wasn't set leaves the optional empty, which TearDown tells apart from one set to an
    // empty text.
    if (data) old_data_ = data;
    setenv("XDG_DATA_HOME", home_.path("xdg").c_str(), 1);
    fs::create_directories(home_.path("xdg"));
    // And a temporary folder of its own, where repairs make their copies.
    const char* tmp = getenv("TMPDIR");
    if (tmp) old_tmp_ = tmp;
    setenv("TMPDIR", home_.path("tmp").c_str(), 1);
    fs::create_directories(home_.path("tmp"));

    // An ffprobe that waits while "gate" is there, so that a check can be caught while probing,
    // and that refuses an ".mp3" holding an M4A unless told where the M4A starts, as players do
    // (newer ffprobe builds read past the ID3 tag by themselves).
    fs::create_directories(home_.path("bin"));
    std::string ffprobe = home_.path("bin/ffprobe");
    // Each call writes a line to "calls" before it waits at the gate, so that file's presence
    // means a probe has begun. The last argument is taken as the media file, and "ftyp" is looked
    // for in its first 4096 bytes, so a much larger cover in Wrapped could push the mark out of
    // reach. The last line looks ffprobe up in PATH, while this script is given to the back end by
    // its full path.
    WriteFile(ffprobe,
              "#!/bin/sh\n"
              "d=\"$(dirname \"$0\")\"\n"
              "echo $$ >> \"$d/calls\"\n"
              "while [ -e \"$d/gate\" ]; do sleep 0.05; done\n"
              "skip=0\n"
              "for a in \"$@\"; do [ \"$a\" = -skip_initial_bytes ] && skip=1; last=$a; done\n"
              "case \"$last\" in *.mp3)\n"
              "  if [ $skip = 0 ] && head -c 4096 \"$last\" | grep -q ftyp; then\n"
              "    echo \"$last: Invalid data found when processing input\" >&2; exit 1\n"
              "  fi;;\n"
              "esac\n"
              "exec ffprobe \"$@\"\n");
    ::chmod(ffprobe.c_str(), 0755);

    // A yt-dlp that knows one page, offering 720 and 1080 lines, and no other address.
    std::string ytdlp = home_.path("bin/yt-dlp");
    // The addresses need not answer: the search for a better copy compares the heights listed
    // here, and 1080 is what beats a 720-line download.
    WriteFile(home_.path("bin/page.json"),
              R"({"id": "x", "title": "Clip", "extractor_key": "Site",
                  "webpage_url": "http://127.0.0.1:9/watch?v=x", "formats": [
                  {"format_id": "720", "url": "http://127.0.0.1:9/720.mp4", "ext": "mp4",
                   "vcodec": "avc1", "acodec": "none", "height": 720, "width": 1280},
                  {"format_id": "1080", "url": "http://127.0.0.1:9/1080.mp4", "ext": "mp4",
                   "vcodec": "avc1", "acodec": "none", "height": 1080, "width": 1920}]})");
    // A --help anywhere among the arguments is answered before the address is looked at. The
    // address is the last argument and is matched by its ending; the quotes in the pattern keep
    // its question mark from standing for any character.
    WriteFile(
        ytdlp,
        "#!/bin/sh\n"
        "for a in \"$@\"; do\n"
        "  [ \"$a\" = --help ] && { echo '  --no-colors  x'; exit 0; }\n"
        "  last=$a\n"
        "done\n"
        "case \"$last\" in *'/watch?v=x') cat \"$(dirname \"$0\")/page.json\"; exit 0;; esac\n"
        "echo \"ERROR: Unsupported URL: $last\" >&2\n"
        "exit 1\n");
    ::chmod(ytdlp.c_str(), 0755);

    ::zorv::service::Options o;
    o.Log = log_.logger();
    o.Tools = tools::Paths{
        .YtDLP = ytdlp, .FFmpeg = "ffmpeg", .FFprobe = SystemFFprobe() ? "ffprobe" : ffprobe};
    // Songs are never looked for outside: every search finds nothing.
    o.SongSearch = [](const base::Context&, const std::string&, int) {
      // An empty list is a successful search without hits, not a failure.
      return base::Result<std::vector<ytdlp::Info>>(std::vector<ytdlp::Info>{});
    };
    ToolsSeam seam;
    seam.emit = [this](std::string_view name, std::string payload) {
      heard_(name, std::move(payload));
    };
    seam.log = log_.logger();
    // Comes after the environment and both scripts are ready: a sweep of the temporary folder
    // starts together with the tools, and with TMPDIR still unchanged it would work on the
    // machine's real one.
    StartPage(std::move(o), std::move(seam));
    fs::create_directories(dir_);
  }
  // The fixture's own tear-down goes first, while the variables still lead to the temporary home.
  // Restoring them earlier could let work still under way reach the user's real Trash.
  void TearDown() override {
    ToolsFixture::TearDown();
    if (old_data_) {
      setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    if (old_tmp_) {
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  template <class... A>
  std::string CallWith(const std::string& method, const A&... args) {
    // Builds the JSON array of arguments with a fold over the comma operator. The list is longer
    // than its opening bracket from the second argument on, which is when a comma is due: "a" and
    // 5 become ["a",5], and no arguments give [].
    std::string list = "[";
    ((list += (list.size() > 1 ? "," : "") + base::json::Marshal(args)), ...);
    return Call(method, list + "]");
  }

  // Runs a check to its end; its "check:done".
  CheckDone Check(const CheckRequest& request) {
    // Counted before the start, so that the "check:done" of an earlier check in the same test
    // can't be taken for this one's.
    size_t before = heard_.Count("check:done");
    // "null" only says that the job was started. Even a folder that can't be checked is reported
    // later, in the Error of "check:done".
    EXPECT_EQ(CallWith("CheckFiles", request), "null");
    EXPECT_TRUE(
        WaitUntil([&] { return heard_.Count("check:done") > before; }, std::chrono::seconds(120)));
    auto all = heard_.Of<CheckDone>("check:done");
    return all.empty() ? CheckDone{} : all.back();
  }
  // The pointer leads into done's own list, so it must not be used once done is assigned again or
  // destroyed. A missing list and a path without a finding both give null.
  static const checkup::Issue* IssueOf(const CheckDone& done, const std::string& path) {
    if (!done.Issues) return nullptr;
    for (const auto& i : *done.Issues) {
      if (i.Path == path) return &i;
    }
    return nullptr;
  }

  void Media(const std::string& path, std::vector<std::string> args) {
    // With -y an existing output is overwritten without a question. Wrapped needs that, since a
    // second call in one test writes the same inner.m4a and cover.png again.
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    RunTool("ffmpeg", all);
  }
  // A song saved as an M4A behind an ID3v2.3 tag with a date, a track and a cover.
  std::string Wrapped(const std::string& path) {
    std::string m4a = home_.path("inner.m4a");
    std::string cover = home_.path("cover.png");
    Media(m4a, {"-f", "lavfi", "-i", "sine=duration=3", "-c:a", "aac"});
    Media(cover, {"-f", "lavfi", "-i", "color=blue:size=16x16", "-frames:v", "1"});
    id3::Tag tag;
    // The version fits the frames below: ID3v2.3 keeps the year in TYER and the day in TDAT, while
    // ID3v2.4 has one date frame for both.
    tag.Version = 3;
    tag.SetText("TIT2", "Tune");
    tag.SetText("TYER", "2019");
    // TDAT is day before month, so 0305 with the year 2019 is 3 May, and a right repair writes
    // 2019-05-03, not 2019-03-05.
    tag.SetText("TDAT", "0305");
    tag.SetText("TRCK", "7/12");
    tag.SetCover(ReadFile(cover), true);
    WriteFile(path, tag.Bytes().value_or("") + ReadFile(m4a));
    return path;
  }
  engine::Download DownloadOf(const std::string& id) {
    // The list is asked for afresh on every call, so a WaitUntil around this function sees the
    // status change.
    for (const auto& d : svc_->Engine->List()) {
      if (d.ID == id) return d;
    }
    ADD_FAILURE() << "no download " << id;
    return {};
  }
  // The clip downloaded from the loopback into the checked folder (from page, when given); the
  // finished download's id, empty when it didn't finish.
  std::string Downloaded(const std::string& clip, const std::string& page) {
    // Served before the download is added, since the engine may ask for the file at once.
    files_.Serve("/clip.mp4", testserver::Route::File(clip));
    engine::AddRequest r;
    r.URL = files_.URL("/clip.mp4");
    r.Page = page;
    r.Directory = dir_;
    r.Filename = "clip.mp4";
    r.Confirmed = true;
    auto added = svc_->Engine->Add(r);
    // The ASSERT macros can't be used in a function that returns a value, so a failure is noted
    // here and the empty id lets the caller's own ASSERT end the test.
    if (!added) {
      ADD_FAILURE() << added.error().Message();
      return "";
    }
    std::string id = added->Download.ID;
    bool done = WaitUntil([&] { return DownloadOf(id).Status == engine::kStatusDone; },
                          std::chrono::seconds(60));
    EXPECT_TRUE(done) << DownloadOf(id).Error;
    return done ? id : "";
  }
  static std::string Unquoted(const std::string& json) {
    std::string s;
    // A refused call answers with plain text such as "error: no such download", which isn't a JSON
    // string, so an unexpected refusal fails here and its text is shown.
    EXPECT_FALSE(base::json::Unmarshal(json, &s)) << json;
    return s;
  }

  testserver::Server files_;
  // home_ comes from the base class and so is built before this member. SetUp makes the folder
  // itself.
  std::string dir_ = home_.path("music");
  std::optional<std::string> old_data_, old_tmp_;
  LogBook log_;
  Heard heard_;
};

TEST_F(ToolsCheckTest, AWrappedSongIsFoundAndRepairedOnce) {
  std::string song = Wrapped(dir_ + "/Song.mp3");
  // Takes the name the repair would want first, so the song has to become "Song (1).m4a" and this
  // file must keep its content.
  WriteFile(dir_ + "/Song.m4a", "not ours");
  std::string other = Wrapped(dir_ + "/Other.mp3");

  // The slash at the end is deliberate: progress repeats the folder as it was given, while the
  // paths of the findings must not get a doubled slash.
  CheckDone done = Check({.Dir = dir_ + "/"});
  EXPECT_EQ(done.Error, "");
  const checkup::Issue* issue = IssueOf(done, song);
  ASSERT_NE(issue, nullptr) << base::json::Marshal(done);
  EXPECT_EQ(issue->Problem, "wrapped");
  auto progress = heard_.Of<LookProgress>("check:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().Done, 0);
  EXPECT_EQ(progress.front().Dir, dir_ + "/");
  EXPECT_EQ(progress.back().Done, progress.back().Total);
  // Three files, each counted once in both passes of the check, make 6.
  EXPECT_EQ(progress.back().Total, 6);

  std::string got = CallWith("Repair", song, std::string("m4a"));
  checkup::Unwrapped repaired;
  ASSERT_FALSE(base::json::Unmarshal(got, &repaired)) << got;
  EXPECT_EQ(repaired.Path, dir_ + "/Song (1).m4a");
  EXPECT_TRUE(repaired.Binned);
  EXPECT_TRUE(fs::exists(home_.path("xdg/Trash/files/Song.mp3")));
  EXPECT_FALSE(fs::exists(song));
  EXPECT_EQ(ReadFile(dir_ + "/Song.m4a"), "not ours");
  std::string tags = RunTool("ffprobe", {"-v", "error", "-show_entries", "format_tags=date,track",
                                         "-of", "compact", repaired.Path});
  EXPECT_THAT(tags, HasSubstr("date=2019-05-03"));
  EXPECT_THAT(tags, HasSubstr("track=7"));
  EXPECT_TRUE(log_.Has("repaired a song saved as an M4A under an MP3's name"));

  // The fixed file is no longer broken; a fix of another kind gives the file back.
  EXPECT_EQ(CallWith("Repair", song, std::string("m4a")),
            "error: the last check didn't find it broken; check again");
  EXPECT_EQ(CallWith("GetSongAgain", other), "error: it isn't a broken song");
  // Changed since the check: refused, and not given out.
  WriteFile(other, ReadFile(other) + "more");
  // This answer also shows that the refused GetSongAgain put its claim back; had the file been
  // lost from the table, the answer would be that the last check didn't find it broken.
  EXPECT_EQ(CallWith("Repair", other, std::string("mp3")),
            "error: it changed since it was checked; check again");
  fs::remove(other);
  EXPECT_EQ(CallWith("Repair", other, std::string("mp3")), "error: it isn't there any more");
}

// The check over the system's own ffprobe, which reads past an ID3 tag and probes the M4A behind
// it as a fine song.
class ToolsCheckSystemProbeTest : public ToolsCheckTest {
 protected:
  bool SystemFFprobe() const override { return true; }
};

TEST_F(ToolsCheckSystemProbeTest, AWrappedSongIsFoundAndRepaired) {
  std::string song = Wrapped(dir_ + "/Song.mp3");
  // Makes sure that the installed ffprobe really reads past the tag. Without that, the check would
  // see a probe that fails, and this test would prove nothing about one that succeeds.
  ASSERT_THAT(RunTool("ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of",
                                  "csv=p=0", song}),
              HasSubstr("mp4"))
      << "this ffprobe no longer reads past the tag; the stand-in's test covers it";
  CheckDone done = Check({.Dir = dir_});
  const checkup::Issue* issue = IssueOf(done, song);
  ASSERT_NE(issue, nullptr) << base::json::Marshal(done);
  EXPECT_EQ(issue->Problem, "wrapped");
  // A probe that succeeds isn't enough to count the file as fine: it is wrapped, and must not be
  // counted twice.
  EXPECT_EQ(done.Fine, 0);

  std::string got = CallWith("Repair", song, std::string("mp3"));
  checkup::Unwrapped repaired;
  ASSERT_FALSE(base::json::Unmarshal(got, &repaired)) << got;
  // Repaired into "mp3" the song keeps its path, so the original has to leave for the Trash and
  // the new file take its name.
  EXPECT_EQ(repaired.Path, song);
  EXPECT_TRUE(repaired.Binned);
  EXPECT_THAT(RunTool("ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of",
                                  "csv=p=0", song}),
              HasSubstr("mp3"));
  // Repaired, it is a fine song to the next check.
  done = Check({.Dir = dir_});
  EXPECT_EQ(IssueOf(done, song), nullptr) << base::json::Marshal(done);
  // The folder holds one file again, because the original went to the Trash outside it.
  EXPECT_EQ(done.Fine, 1);
}

// The temporary copies of a repair killed midway are gone after the next start; a live repair's
// are not (another program's, here one held open).
TEST_F(ToolsCheckTest, ARepairsLeftoversAreSweptAtStart) {
  // The sweep begun in SetUp has to be over first. If it were still running, it could remove the
  // files made below, and the test would pass without the second start doing anything.
  ASSERT_TRUE(WaitUntil([&] { return !tools_->runs().running("sweep"); }));
  const std::string temporary = home_.path("tmp");
  std::string copy = temporary + "/zorv-repair-0123456789ab.m4a";
  std::string cover = temporary + "/zorv-cover-0123456789ab";
  // Has the prefix and the ending of a repair's copy, but not the twelve hexadecimal digits
  // between them, so the sweep must leave it.
  std::string other = temporary + "/zorv-repair-notours.m4a";
  for (const std::string& path : {copy, cover, other}) WriteFile(path, "left");
  auto live =
      base::ScratchFile::Make(temporary, {.prefix = "zorv-repair-", .suffix = ".m4a"}, 0600);
  ASSERT_TRUE(live.has_value());

  ToolsSeam seam;
  seam.emit = [](std::string_view, std::string) {};
  MakeTools(std::move(seam));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copy) && !fs::exists(cover); }));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(live->path()));
}

// The page links of getting files again reach the log without their queries, which may carry
// tokens.
TEST_F(ToolsCheckTest, PageLinksAreLoggedWithoutTheirQueries) {
  // A feed that isn't there: its listing fails.
  testserver::Server pages;
  // The name carries a season and an episode, which gives the call something to look for on the
  // page.
  std::string broken = dir_ + "/Show S01E02.mkv";
  WriteFile(broken, "not a video");
  Check({.Dir = dir_});

  std::string got = CallWith(
      "GetFromLink", LinkAgain{.Path = broken, .Link = pages.URL("/show.rss?token=s3cr3t")});
  std::vector<GotAgain> results;
  ASSERT_FALSE(base::json::Unmarshal(got, &results)) << got;
  ASSERT_EQ(results.size(), 1u) << got;
  // A listing that fails doesn't end the call: the next line expects the attempt to get the video
  // to go on with the link itself.
  EXPECT_TRUE(log_.Has("couldn't list the episodes of a page to get videos again from"));
  EXPECT_TRUE(log_.Has("getting a broken video again"));
  // The address must be there without its query; otherwise a log that left the link out altogether
  // would pass the next check too.
  EXPECT_TRUE(log_.Mentions(pages.URL("/show.rss")));
  EXPECT_FALSE(log_.Mentions("s3cr3t"));
}

TEST_F(ToolsCheckTest, AStoppedCheckKeepsTheLastTableAndSaysNothing) {
  std::string broken = dir_ + "/Broken.mp3";
  WriteFile(broken, "ID3 nothing here");
  CheckDone first = Check({.Files = {broken}});
  ASSERT_NE(IssueOf(first, broken), nullptr);

  // A file not probed before, so that the check waits at the gate.
  WriteFile(dir_ + "/New.mp3", "not a song");
  WriteFile(home_.path("bin/gate"), "");
  std::string calls = home_.path("bin/calls");
  // The first check has already left lines here. With the file removed, its return can only come
  // from a probe of the second check, which is then held at the gate.
  fs::remove(calls);
  ASSERT_EQ(CallWith("CheckFiles", CheckRequest{.Dir = dir_}), "null");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(calls); }));
  Call("StopCheck", "[]");
  fs::remove(home_.path("bin/gate"));
  ASSERT_TRUE(WaitUntil([&] { return !tools_->runs().running("check"); }));
  // Closing comes before the count, so that no job is left that could still send a late
  // "check:done".
  ASSERT_TRUE(tools_->close(base::Context::Background()));
  // The one event is the first check's. The Repair below then tells whether the table survived: an
  // emptied one would answer that the last check didn't find the file broken, not that it isn't an
  // M4A.
  EXPECT_EQ(heard_.Count("check:done"), 1u);
  // The first check's table still holds the file.
  EXPECT_EQ(CallWith("Repair", broken, std::string("m4a")),
            "error: it isn't an M4A under an MP3's name");
}

// The second pass looks at several files at once: the finding stays with its own file, and the
// progress keeps the files' order.
TEST_F(ToolsCheckTest, ACutVideoAmongWholeOnesIsTheOneFound) {
  std::string clip = home_.path("clip.mp4");
  // With faststart the index lies at the front of the file, so a copy cut at the end still opens
  // and claims its 20 seconds. With the index at the end, the cut would take it away and the file
  // couldn't be opened, which is another problem than "short".
  Media(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=20", "-c:v", "libx264",
               "-preset", "ultrafast", "-movflags", "+faststart"});
  const std::string whole = ReadFile(clip);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  for (const std::string& name : names) {
    // The cut keeps the first two fifths of the bytes. It falls on a file in the middle, so a
    // finding given to the wrong neighbour would show.
    WriteFile(dir_ + "/" + name + ".mp4",
              name == "f" ? whole.substr(0, whole.size() * 2 / 5) : whole);
  }
  CheckDone done = Check({.Dir = dir_});
  ASSERT_TRUE(done.Issues.has_value());
  ASSERT_EQ(done.Issues->size(), 1u) << base::json::Marshal(done);
  EXPECT_EQ(done.Issues->front().Path, dir_ + "/f.mp4");
  EXPECT_EQ(done.Issues->front().Problem, "short");
  EXPECT_THAT(done.Issues->front().Detail, HasSubstr("Stops at "));
  EXPECT_EQ(done.Fine, 8);
  std::vector<int64_t> seen;
  for (const LookProgress& p : heard_.Of<LookProgress>("check:progress")) seen.push_back(p.Done);
  // Nine files in two passes make 18 steps. The exact list also fails when a file that finishes
  // early is reported ahead of those before it.
  EXPECT_THAT(seen, ElementsAre(0, 8, 12, 16, 18));
}

TEST_F(ToolsCheckTest, NothingToCheckAndFoldersThatCantBeRead) {
  Check({});
  auto raw = heard_.Raw("check:done");
  ASSERT_EQ(raw.size(), 1u);
  // Compared as raw text because decoding would hide the difference between [] and null, and the
  // page is to get [].
  EXPECT_EQ(raw[0], R"({"issues":[],"fine":0,"videos":[],"error":""})");
  CheckDone relative = Check({.Dir = "music"});
  EXPECT_EQ(relative.Error, "give the folder's full path");
  CheckDone gone = Check({.Dir = dir_ + "/gone"});
  EXPECT_EQ(gone.Error, "the folder isn't there anymore");

  EXPECT_EQ(CallWith("RevealFile", std::string("music/a.mp3")), "error: not a file's path");
  // An absolute path passes the first test, so the refusal here comes from looking for the file.
  EXPECT_THAT(CallWith("RevealFile", dir_ + "/none.mp3"), HasSubstr("no such file"));
}

TEST_F(ToolsCheckTest, ABrokenSongIsLookedForByItsNameAndTags) {
  id3::Tag tag;
  tag.Version = 3;
  // A placeholder title, which must be dropped in favour of the file's name: "Some Artist - Some
  // Title" then gives both artist and title.
  tag.SetText("TIT2", "Track 01");
  std::string mp3 = dir_ + "/Some Artist - Some Title.mp3";
  WriteFile(mp3, tag.Bytes().value_or("") + "no sound here");
  std::string m4a = dir_ + "/Band - Tune.m4a";
  WriteFile(m4a, "no sound here either");
  CheckDone done = Check({.Dir = dir_});
  ASSERT_EQ(done.Issues.value_or(std::vector<checkup::Issue>{}).size(), 2u)
      << base::json::Marshal(done);

  struct Case {
    std::string path, artist, title, audio;
  };
  // The kind of audio asked for follows the broken file's ending, so that the new song can take
  // its place.
  const Case cases[] = {{mp3, "Some Artist", "Some Title", "mp3"}, {m4a, "Band", "Tune", "m4a"}};
  for (const auto& c : cases) {
    std::string id = Unquoted(CallWith("GetSongAgain", c.path));
    ASSERT_FALSE(id.empty()) << c.path;
    engine::Download d = DownloadOf(id);
    ytmusic::Song want{.Title = c.title, .Artists = {c.artist}};
    EXPECT_EQ(d.URL, ytmusic::SearchPage(want)) << c.path;
    EXPECT_EQ(d.Choice.Audio, c.audio) << c.path;
    EXPECT_EQ(d.Title, c.artist + " - " + c.title);
    EXPECT_EQ(d.Replace, std::vector<std::string>{c.path});
    // A fix that succeeded keeps its claim, so a second call can't start another download for the
    // same file.
    EXPECT_EQ(CallWith("GetSongAgain", c.path),
              "error: the last check didn't find it broken; check again");
  }
  EXPECT_TRUE(log_.Has("getting a broken song again from YouTube Music"));
}

TEST_F(ToolsCheckTest, AFinishedDownloadCutShortIsGotAgain) {
  std::string clip = home_.path("clip.mp4");
  Media(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-c:v", "mpeg4"});
  std::string id = Downloaded(clip, "");
  ASSERT_FALSE(id.empty());
  std::string path = DownloadOf(id).Path;
  // The file on disk is replaced by a shorter cut of itself.
  Media(home_.path("cut.mp4"), {"-i", clip, "-t", "1", "-c", "copy"});
  // The engine's record still describes the whole four seconds, and that is what the one-second
  // file is measured against.
  fs::rename(home_.path("cut.mp4"), path);

  CheckDone done = Check({.Dir = dir_});
  const checkup::Issue* issue = IssueOf(done, path);
  ASSERT_NE(issue, nullptr) << base::json::Marshal(done);
  // The cut is both shorter and smaller than the record, and either finding will do.
  EXPECT_THAT(issue->Problem, ::testing::AnyOf("short", "smaller"));
  EXPECT_EQ(issue->Download, id);
  // A file with a finding is still listed among the videos: being broken doesn't keep it from the
  // search for a better copy.
  EXPECT_THAT(done.Videos, ::testing::Optional(ElementsAre(path)));

  std::string again = Unquoted(CallWith("GetAgain", id));
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, id);
  // The fresh download took the old one's place in the list; another finished one is swapped.
  std::string second = Downloaded(clip, "");
  ASSERT_FALSE(second.empty());
  // No quality row is exactly 1088 lines high, so the swap falls back to "best". The looser rule
  // of againQuality, which allows 16 lines less, would have picked 1080 here.
  std::string swapped = Unquoted(CallWith("SwapBetter", second, int64_t{1088}));
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(DownloadOf(swapped).Label, playlist::QualityOf("best").first.Label);
  EXPECT_EQ(CallWith("GetAgain", std::string("000000000000")), "error: no such download");
}

TEST_F(ToolsCheckTest, ABetterCopyIsFoundOnTheDownloadsPage) {
  std::string clip = home_.path("clip.mp4");
  Media(clip, {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=5:duration=1", "-c:v", "mpeg4"});
  std::string id = Downloaded(clip, "http://127.0.0.1:9/watch?v=x");
  ASSERT_FALSE(id.empty());
  std::string path = DownloadOf(id).Path;

  // The first path belongs to no finished download. It must be passed over without an event of its
  // own, yet still count as a step.
  EXPECT_EQ(CallWith("FindBetter", std::vector<std::string>{dir_ + "/none.mp4", path}), "null");
  ASSERT_TRUE(WaitUntil([&] { return heard_.Count("better:done") == 1; }));
  auto found = heard_.Of<checkup::Issue>("better:found");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Detail, "720p now, 1080p on its page");
  EXPECT_EQ(found[0].Download, id);
  EXPECT_EQ(found[0].Better, 1080);
  EXPECT_EQ(found[0].Problem, "better");
  auto progress = heard_.Of<LookProgress>("better:progress");
  // One event at the start with nothing done, then one after each of the two paths.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1].Done, 1);
  EXPECT_EQ(progress[2].Done, 2);
}

// A feed of one show's episodes, whose files are on the loopback's discard port.
std::string Episodes(const std::vector<std::string>& titles) {
  std::string items;
  for (size_t i = 0; i < titles.size(); i++) {
    // The guid and the file are numbered from 1 by position, not by title, so two items with the
    // same title remain two entries, and item 5 of the long feed is ep5.mp4.
    items += base::Sprintf(
        R"(<item><title>%s</title><guid>ep-%d</guid>
        <enclosure url="http://127.0.0.1:9/ep%d.mp4" type="video/mp4" length="1"/></item>)",
        titles[i], i + 1, i + 1);
  }
  return R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Show</title>)" + items +
         "</channel></rss>";
}

TEST_F(ToolsCheckTest, EpisodesAreFoundOnAPage) {
  testserver::Server pages;
  std::vector<std::string> titles;
  for (int n = 1; n <= 10; n++) titles.push_back(base::Sprintf("Show S01E%02d", n));
  pages.Serve("/show.rss", testserver::Route::Body(Episodes(titles), "application/rss+xml"));
  pages.Serve("/twice.rss", testserver::Route::Body(Episodes({"Show Episode 5", "Show Episode 5"}),
                                                    "application/rss+xml"));
  // The third name has no season and the fourth is of another show; both stand for episodes that
  // the page does have, so the number alone must not decide.
  std::vector<std::string> names = {"Show S01E03.mkv", "Show S01E05.mkv", "Show E05.mkv",
                                    "Other S01E04.mkv", "Show S01E07.mkv"};
  std::vector<std::string> files;
  for (const auto& n : names) files.push_back(dir_ + "/" + n);
  for (const auto& f : files) WriteFile(f, "not a video");
  Check({.Dir = dir_});

  // Not a link: nothing is claimed.
  EXPECT_EQ(CallWith("GetFromLink", LinkAgain{.Path = files[0], .Link = "ftp://127.0.0.1/x"}),
            "error: that doesn't look like a link (it should start with http:// or https://)");

  // The last one repeats the request's own Path. It must be answered once, so four results are
  // expected and not five.
  std::vector<std::string> others = {files[1], files[2], files[3], files[0]};
  std::string got = CallWith(
      "GetFromLink", LinkAgain{.Path = files[0], .Link = pages.URL("/show.rss"), .Others = others});
  std::vector<GotAgain> results;
  ASSERT_FALSE(base::json::Unmarshal(got, &results)) << got;
  ASSERT_EQ(results.size(), 4u) << got;
  // Both files of episode 5 get the same entry: the one without a season still fits, since a
  // single entry of the list has that number.
  const std::pair<std::string, std::string> want[] = {
      {files[0], "/ep3.mp4"}, {files[1], "/ep5.mp4"}, {files[2], "/ep5.mp4"}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(results[i].Path, want[i].first);
    ASSERT_FALSE(results[i].Download.empty()) << got;
    EXPECT_THAT(DownloadOf(results[i].Download).URL, ::testing::EndsWith(want[i].second));
  }
  EXPECT_EQ(results[3].Path, files[3]);
  EXPECT_EQ(results[3].Error, "it isn't an episode of the same show");

  // Two entries for one episode: none is taken, and the file can be fixed another way.
  got =
      CallWith("GetFromLink",
               LinkAgain{.Path = files[3], .Link = pages.URL("/twice.rss"), .Others = {files[4]}});
  ASSERT_FALSE(base::json::Unmarshal(got, &results)) << got;
  ASSERT_EQ(results.size(), 2u) << got;
  // The show is taken from the file in Path. That is now "Other", so "Show S01E07" is the one that
  // doesn't belong.
  EXPECT_EQ(results[1].Error, "it isn't an episode of the same show");
}

TEST_F(ToolsCheckTest, ADirectFileLinkAndManyOthers) {
  testserver::Server pages;
  std::string clip = home_.path("clip.mp4");
  Media(clip, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4"});
  // The ending is in capitals: the link must still be taken as a file to download directly, and
  // the saved name gets it in lower case.
  pages.Serve("/Show.S01E02.MP4", testserver::Route::File(clip));
  std::string broken = dir_ + "/Show S01E02.mkv";
  WriteFile(broken, "not a video");
  Check({.Dir = dir_});

  std::vector<std::string> others;
  // None of these paths was in the check, so each one answered gets a refusal, and the broken
  // file's own download must go ahead all the same.
  for (int i = 0; i < 1200; i++) others.push_back(base::Sprintf("%s/gone %d.mkv", dir_, i));
  std::string got =
      CallWith("GetFromLink",
               LinkAgain{.Path = broken, .Link = pages.URL("/Show.S01E02.MP4"), .Others = others});
  std::vector<GotAgain> results;
  ASSERT_FALSE(base::json::Unmarshal(got, &results)) << got;
  // One answer for Path and one for each of the first 1000 others; the remaining 200 get none.
  ASSERT_EQ(results.size(), 1001u);
  EXPECT_EQ(results.back().Path, others[999]);
  EXPECT_EQ(results.back().Error, "the last check didn't find it broken; check again");
  ASSERT_FALSE(results[0].Download.empty()) << results[0].Error;
  engine::Download d = DownloadOf(results[0].Download);
  EXPECT_EQ(d.Kind, "http");
  ASSERT_TRUE(WaitUntil([&] { return DownloadOf(d.ID).Status == engine::kStatusDone; },
                        std::chrono::seconds(60)));
  // The name is the broken file's and the ending the link's, so an .mkv is replaced by an .mp4
  // beside where it was.
  EXPECT_EQ(DownloadOf(d.ID).Path, dir_ + "/Show S01E02.mp4");
}

TEST(ToolsCheckRules, QualitiesEpisodesAndNames) {
  // A row may be up to 16 lines lower than the picture: 736 allows 720, but 737 needs at least 721
  // and so goes up to 1080. 100 gets the lowest row, 4000 is above them all, and 0, an unknown
  // height, gives "best" and not the lowest row.
  const std::pair<int64_t, std::string> heights[] = {{1072, "1080"}, {736, "720"},   {737, "1080"},
                                                     {0, "best"},    {4000, "best"}, {100, "360"}};
  for (const auto& [h, id] : heights) EXPECT_EQ(detail::againQuality(h).ID, id) << h;

  playlist::Playlist list;
  for (const char* t : {"Show S01E05", "Show S02E05", "Show/Part E06"}) {
    list.Entries.push_back(playlist::Entry{.URL = "x", .Title = t});
  }
  EXPECT_EQ(detail::episodeAt(2, 5, list), 1);
  EXPECT_EQ(detail::episodeAt(0, 5, list), -1);  // two fit
  EXPECT_EQ(detail::episodeAt(1, 6, list), -1);  // the list has seasons; this one has none
  // Season 0 means that the file names none, so an entry without a season can match, and it is the
  // only episode 6.
  EXPECT_EQ(detail::episodeAt(0, 6, list), 2);
  // The title still says episode 6, so getting 3 and 9 shows that the label goes before the title.
  list.Entries[2].Meta.Tags.Season = 3;
  list.Entries[2].Meta.Tags.Episode = 9;
  EXPECT_EQ(detail::entryEpisode(list.Entries[2]), std::make_pair(3, 9));

  EXPECT_EQ(detail::fold("The Office (US)!"), "theofficeus");
  // Letters outside ASCII are kept and put in lower case too; dropping them would make different
  // titles look alike.
  EXPECT_EQ(detail::fold("Ça Va 2"), "çava2");
}

}  // namespace
}  // namespace zorv::toolspages
