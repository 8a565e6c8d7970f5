// The tags tool's page calls, through the Tools page's binding table, on a real service with
// ffprobe and ffmpeg, the loopback catalogues and a loopback TVmaze.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "catalogues/catalogues.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "toolspages/page_test.hpp"
#include "toolspages/test_support.hpp"
#include "toolspages/toolspages.hpp"
#include "web/query.hpp"

namespace zorv::toolspages {
namespace {

using toolspages::testing::Events;
using AppLogBook = toolspages::testing::LogBook;
using testserver::Reply;
using testserver::Route;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;
using ::zorv::service::testing::TempHome;
using ::zorv::service::testing::WaitUntil;

// The fixture joins the page to loopback back ends: tests make page calls through Call, the seam's
// emit collects the resulting events in events_, and tagsLookedUp collects the tallies of the
// jobs. The catalogues and the look-up pacing share clock_, so a test can halt a look-up midway by
// stopping that clock, while the gate file does the same for the service's ffmpeg.
class TagsTest : public testing::ToolsFixture {
 protected:
  void SetUp() override {
    // An ffmpeg that waits while "gate" is there, then runs the real one.
    std::filesystem::create_directories(home_.path("bin"));
    ffmpeg_ = home_.path("bin/ffmpeg");
    // The gate is looked for beside the script, through $0, so the working directory doesn't
    // matter. exec puts the real ffmpeg in the shell's place, so its exit status reaches the
    // service unchanged.
    WriteFile(ffmpeg_,
              "#!/bin/sh\n"
              "while [ -e \"$(dirname \"$0\")/gate\" ]; do sleep 0.05; done\n"
              "exec ffmpeg \"$@\"\n");
    ::chmod(ffmpeg_.c_str(), 0755);
    // Only the show name "Show" is known; another name gets a 404. Both seasons have an episode
    // 12, so the title tells which season was asked for: "Twelve" is season 1 and "Later" is
    // season 2.
    tvmaze_.Serve("/singlesearch/shows", Route::Handler([](const testserver::Request& r) {
                    std::string q = web::QueryValue(r.query, "q");
                    if (q != "Show") return Reply{.status = 404};
                    return Reply{.body = R"({"name":"The Show","_embedded":{"episodes":[)"
                                         R"({"season":1,"number":12,"name":"Twelve",)"
                                         R"("airdate":"2020-01-12"},)"
                                         R"({"season":2,"number":12,"name":"Later"}]}})",
                                 .content_type = "application/json"};
                  }));

    ::zorv::service::Options o;
    o.Log = log_.logger();
    o.Tools = tools::Paths{.FFmpeg = ffmpeg_, .FFprobe = "ffprobe"};
    StartPage(std::move(o), Seam());
  }
  // A new page service over the same back end, as after a restart of the window.
  void make() { MakeTools(Seam()); }
  // Built anew for each page service, but its callbacks write into the same fixture members.
  // Events and tallies therefore add up across make(), and a test that restarts the service must
  // count from the earlier ones.
  ToolsSeam Seam() {
    ToolsSeam seam;
    seam.emit = [this](std::string_view name, std::string payload) {
      events_(name, std::move(payload));
    };
    seam.log = log_.logger();
    seam.TVmaze = tvmaze_.URL("");
    seam.ITunes = fake_.ITunesAddress();
    seam.Deezer = fake_.DeezerBase();
    seam.MusicBrainz = fake_.MusicBrainzBase();
    seam.CoverArt = fake_.CoverArtBase();
    // Waits between catalogue requests run on the fake clock, so they cost no real time unless a
    // test stops it.
    seam.TagPacing =
        retag::Pacing{.now = [this] { return clock_.Now(); },
                      .until = [this](const base::Context& ctx,
                                      base::Time t) { return clock_.WaitUntil(ctx, t); }};
    // The job reports from its own thread while the test reads, so mu_ guards tallies_ here and in
    // Tallies.
    seam.tagsLookedUp = [this](const tagTally& t) {
      std::lock_guard lock(mu_);
      tallies_.push_back(t);
    };
    return seam;
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body early and may leave the gate in place. It goes first,
    // or a waiting ffmpeg would loop on during the teardown; removing a missing file does no harm.
    std::filesystem::remove(home_.path("bin/gate"));
    ToolsFixture::TearDown();
  }

  std::string Match(const std::vector<std::string>& paths, bool again = false) {
    // A page call takes its arguments as a JSON array, hence the vector around the single request.
    // Success without a value reads "null", a failure "error: " and its text.
    return Call("MatchTags", base::json::Marshal(std::vector<TagsLookUp>{{paths, again}}));
  }
  // A one-second song with the given tags.
  std::string Song(const std::string& name, const std::string& title, const std::string& artist) {
    std::string path = home_.path("Music/" + name);
    std::filesystem::create_directories(home_.path("Music"));
    // The sound lasts one second, which matters where a candidate's length is compared with the
    // file's.
    RunTool("ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-metadata",
             "title=" + title, "-metadata", "artist=" + artist, "-c:a", "libmp3lame", path});
    return path;
  }
  std::string Clip(const std::string& name) {
    std::string path = home_.path("Shows/" + name);
    std::filesystem::create_directories(home_.path("Shows"));
    // Five frames without a title or show tag, so the episode has to be told from the file name.
    RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=32x24:rate=5:duration=1", "-c:v", "mpeg4", path});
    return path;
  }
  bool Ended(const std::string& job) {
    // Asks the job registry instead of waiting for an event, because a stopped job sends no
    // "tags:done".
    return WaitUntil([&] { return !tools_->runs().running(job); }, std::chrono::seconds(60));
  }
  std::vector<tagTally> Tallies() {
    std::lock_guard lock(mu_);
    return tallies_;
  }
  std::vector<std::string> DeezerQueries() {
    std::vector<std::string> out;
    // Reads the requests the loopback Deezer logged, so tests can check what was asked and not
    // just what was found.
    for (const auto& l : fake_.Log(catalogues::Service::kDeezer)) {
      out.push_back(web::QueryValue(l.query, "q"));
    }
    return out;
  }

  AppLogBook log_;
  Events events_;
  catalogues::Clock clock_;
  // Takes the address of clock_, so it must stay declared after it: members are built in this
  // order and destroyed in reverse.
  catalogues::Server fake_{&clock_};
  testserver::Server tvmaze_;
  std::string ffmpeg_;
  std::mutex mu_;
  std::vector<tagTally> tallies_;
};

TEST_F(TagsTest, AJobTellsEveryFileAndAnswersFromTheStoreAfterwards) {
  // Title, artist and the length of 1000 ms agree with the song made below, which is what lets the
  // match count as sure.
  fake_.Add({.title = "Tune",
             .artist = "Band",
             .album = "Record",
             .length_ms = 1000,
             .track = 3,
             .date = "2011-05-07",
             .deezer_id = 7,
             .deezer_album = 70});
  const std::string song = Song("tune.mp3", "Tune", "Band");
  const std::string clip = Clip("Show Episode 12.mkv");
  // Relative paths and other kinds of files are dropped; the index is the place among the kept.
  ASSERT_EQ(Match({"relative.mp3", home_.path("notes.txt"), song, clip}), "null");
  ASSERT_TRUE(events_.WaitFor("tags:done"));
  EXPECT_EQ(events_.Of("tags:done"), (std::vector<std::string>{R"({"error":""})"}));
  auto looking = events_.Decoded<TagsLooking>("tags:looking");
  EXPECT_EQ(looking.size(), 2u);
  auto matches = events_.Decoded<TagsMatch>("tags:match");
  ASSERT_EQ(matches.size(), 2u) << events_.All();
  // Keyed by path, so the checks don't depend on which file finishes first.
  std::map<std::string, TagsMatch> by_path;
  for (const auto& m : matches) by_path[m.Match.Path] = m;
  // The song stands third in the request but gets 0, since the two paths before it were dropped;
  // the clip after it gets 1.
  EXPECT_EQ(by_path[song].Index, 0);
  ASSERT_FALSE(by_path[song].Match.Found->empty()) << events_.All();
  EXPECT_EQ(by_path[song].Match.Found->front().Tags.Title, "Tune");
  EXPECT_EQ(by_path[song].Match.Now.Title, "Tune");
  EXPECT_TRUE(by_path[song].Match.Sure);
  // The episode without a season is asked for as season 1.
  EXPECT_EQ(by_path[clip].Index, 1);
  ASSERT_EQ(by_path[clip].Match.Found->size(), 1u) << events_.All();
  const retag::Found& episode = by_path[clip].Match.Found->front();
  EXPECT_EQ(episode.Tags.Title, "Twelve");
  EXPECT_EQ(episode.Tags.Season, 1);
  EXPECT_EQ(episode.Source, "TVmaze");
  ASSERT_EQ(Tallies().size(), 1u);
  EXPECT_EQ(Tallies()[0].files, 2);
  EXPECT_EQ(Tallies()[0].sure, 2);

  // A new program run answers from the store without a request.
  make();
  // Emptied here so that the check for an empty log further down covers just the requests made
  // after the restart.
  fake_.ClearLog();
  auto known = Call(
      "KnownTags",
      base::json::Marshal(std::vector<std::vector<std::string>>{{song, clip, "relative.mp3"}}));
  TagsKnown k;
  ASSERT_FALSE(base::json::Unmarshal(known, &k)) << known;
  // Three paths were asked about; the relative one gets no entry.
  ASSERT_EQ(k.Matches->size(), 2u) << known;
  EXPECT_EQ((*k.Matches)[0].Index, -1);
  EXPECT_TRUE((*k.Matches)[0].Kept);
  EXPECT_FALSE(k.Running);
  // Looks at the raw text, to be sure that an empty list is sent as [] and not as null.
  EXPECT_NE(known.find(R"("asked":[])"), std::string::npos) << known;
  // The events from before the restart are still counted, so the check is that this number doesn't
  // grow. For the same reason the next wait is for the second "tags:done".
  const size_t looked = events_.Of("tags:looking").size();
  ASSERT_EQ(Match({song}), "null");
  ASSERT_TRUE(events_.WaitFor("tags:done", 2));
  EXPECT_EQ(events_.Of("tags:looking").size(), looked);
  EXPECT_TRUE(events_.Decoded<TagsMatch>("tags:match").back().Kept);
  EXPECT_TRUE(fake_.Log().empty());

  // A touched file is looked up again; with again, a pick is replaced by the fresh result.
  ASSERT_EQ(Call("PickTag", base::json::Marshal(std::vector<TagPick>{
                                {song, retag::Found{.Source = "Deezer", .Score = 0.5}}})),
            "null");
  auto picked =
      Call("KnownTags", base::json::Marshal(std::vector<std::vector<std::string>>{{song}}));
  EXPECT_NE(picked.find(R"("picked":true)"), std::string::npos) << picked;
  // With again set, the valid picked entry doesn't answer the request. The fresh result is stored
  // with picked false, and a false flag is left out of the JSON, so the text must be gone.
  ASSERT_EQ(Match({song}, true), "null");
  ASSERT_TRUE(Ended("tags"));
  auto again =
      Call("KnownTags", base::json::Marshal(std::vector<std::vector<std::string>>{{song}}));
  EXPECT_EQ(again.find(R"("picked":true)"), std::string::npos) << again;
}

TEST_F(TagsTest, AJobOfNoFilesEndsAtOnceWithoutANotice) {
  ASSERT_EQ(Match({"a.mp3", home_.path("b.txt")}), "null");
  // The end is told even when no path was kept, so a page waiting for it isn't left hanging.
  ASSERT_TRUE(events_.WaitFor("tags:done"));
  EXPECT_TRUE(events_.Of("tags:match").empty());
  ASSERT_TRUE(Ended("tags"));
  // Either no tally or one of zero files will do.
  EXPECT_TRUE(Tallies().empty() || Tallies()[0].files == 0);
}

TEST_F(TagsTest, PlaceholderTagsYieldToTheFileName) {
  // The first song has a placeholder title and the second a placeholder artist; each file name
  // holds the real value, and the other tag is good.
  const std::string a = Song("Real Artist - Real Title.mp3", "Track 01", "Real Artist");
  const std::string b = Song("Other Artist - Other Title.mp3", "Other Title", "UNKNOWN ARTIST");
  ASSERT_EQ(Match({a, b}), "null");
  ASSERT_TRUE(events_.WaitFor("tags:done"));
  // The queries are joined into one text, so a single find covers them all: the real names must
  // turn up somewhere and the placeholders nowhere.
  std::string asked;
  for (const auto& q : DeezerQueries()) asked += q + "\n";
  EXPECT_NE(asked.find("Real Title"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Track 01"), std::string::npos) << asked;
  EXPECT_NE(asked.find("Other Artist"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("UNKNOWN"), std::string::npos) << asked;
}

TEST_F(TagsTest, StoppedAndReplacedJobsSayNoMore) {
  // The catalogues' clock stands still: the second request of a look-up waits.
  clock_.SetAutoAdvance(false);
  const std::string a = Song("a.mp3", "Alpha", "Band");
  const std::string b = Song("b.mp3", "Beta", "Band");
  ASSERT_EQ(Match({a}), "null");
  ASSERT_TRUE(events_.WaitFor("tags:looking"));
  // One waiter on the clock proves that the first job is stuck inside its look-up, so the next
  // call really replaces a running job.
  ASSERT_TRUE(clock_.WaitForWaiters(1, std::chrono::seconds(30)));
  // A second job replaces the first; KnownTags shows the second.
  ASSERT_EQ(Match({b}), "null");
  ASSERT_TRUE(events_.WaitFor("tags:looking", 2));
  auto known = Call("KnownTags", base::json::Marshal(std::vector<std::vector<std::string>>{{a}}));
  // The question is about the first song, yet the asked list names the second: it is the running
  // job's list and isn't narrowed to the paths given. The text match needs "running" and "asked"
  // to stay neighbours in TagsKnown's fields.
  EXPECT_NE(known.find(R"("running":true,"asked":[")" + b + "\"]"), std::string::npos) << known;
  // Stopped: no end, no notice, no result of the file in hand.
  ASSERT_EQ(Call("StopTags", "[]"), "null");
  ASSERT_TRUE(Ended("tags"));
  // These checks cover the replaced job as well as the stopped one, since events_ holds everything
  // sent since the test began.
  EXPECT_TRUE(events_.Of("tags:done").empty());
  EXPECT_TRUE(events_.Of("tags:match").empty()) << events_.All();
  EXPECT_TRUE(Tallies().empty());
}

TEST_F(TagsTest, SearchingByHand) {
  // Two recordings differ only in length, 300 seconds and 1 second. The song lasts one second, so
  // the later entry must come first in the answer.
  fake_.Add(
      {.title = "Tune", .artist = "Band", .length_ms = 300000, .deezer_id = 1, .deezer_album = 10});
  fake_.Add(
      {.title = "Tune", .artist = "Band", .length_ms = 1000, .deezer_id = 2, .deezer_album = 20});
  const std::string song = Song("x.mp3", "", "");
  const auto search = [&](const std::string& path, const std::string& query) {
    return Call("SearchTags", base::json::Marshal(std::vector<TagSearch>{{path, query}}));
  };
  // Blanks give nothing, without probing (the file isn't there).
  EXPECT_EQ(search(home_.path("Music/none.mp3"), "   "), "[]");
  // A relative path is refused with an error, unlike in MatchTags, which drops it silently.
  EXPECT_EQ(search("x.mp3", "Tune"), "error: not a video or song");
  std::vector<retag::Found> found;
  auto answer = search(song, "Tune Band");
  ASSERT_FALSE(base::json::Unmarshal(answer, &found)) << answer;
  ASSERT_FALSE(found.empty()) << answer;
  EXPECT_EQ(found.front().Length, std::chrono::seconds(1)) << answer;
  // An episode is searched for on TVmaze by the show's name typed.
  const std::string clip = Clip("Whatever 1x12.mkv");
  // The file name gives season 1, episode 12, but the show "Whatever" would get a 404. Finding
  // "Twelve" shows that the typed name took its place.
  EXPECT_NE(search(clip, "Show").find(R"("title":"Twelve")"), std::string::npos);
}

TEST_F(TagsTest, WritingTellsEveryFileAndEndsEveryRun) {
  const std::string a = Song("a.mp3", "Old", "Band");
  const std::string b = Song("b.mp3", "Old", "Band");
  // Picked before the write, so that the check at the end can tell whether the entry outlived the
  // change of the file's size and time.
  ASSERT_EQ(Call("PickTag", base::json::Marshal(std::vector<TagPick>{
                                {b, retag::Found{.Source = "Deezer", .Score = 0.9}}})),
            "null");
  // The ffmpeg holds on: the first run is still at it when the second is asked for.
  WriteFile(home_.path("bin/gate"), "");
  // One write fails for its cover's source, one succeeds, and the relative path is dropped, so two
  // files are told and not three.
  std::vector<retag::Write> writes{
      {.Path = a, .Cover = "http://127.0.0.1:9/cover.jpg"}, {.Path = b}, {.Path = "relative.mp3"}};
  writes[1].Tags.Title = "New";
  ASSERT_EQ(Call("WriteTags", base::json::Marshal(std::vector<std::vector<retag::Write>>{writes})),
            "null");
  // Refused even with an empty list, as the first run is held at the gate.
  EXPECT_EQ(Call("WriteTags", base::json::Marshal(std::vector<std::vector<retag::Write>>{{}})),
            "error: Zorv is already at it; stop that first");
  std::filesystem::remove(home_.path("bin/gate"));
  ASSERT_TRUE(events_.WaitFor("tagwrite:done"));
  auto written = events_.Decoded<TagWritten>("tagwrite:file");
  ASSERT_EQ(written.size(), 2u) << events_.All();
  EXPECT_EQ(written[0].Error, "its cover isn't from Deezer, Apple Music or the Cover Art Archive");
  EXPECT_EQ(written[1].Error, "");
  // The run's own error stays empty although one file failed; that failure is told in its
  // "tagwrite:file" alone.
  EXPECT_EQ(events_.Of("tagwrite:done"), (std::vector<std::string>{R"({"error":""})"}));
  // The rewritten file stays known, and the run's cover folder is gone.
  auto known = Call("KnownTags", base::json::Marshal(std::vector<std::vector<std::string>>{{b}}));
  EXPECT_NE(known.find(R"("picked":true)"), std::string::npos) << known;
  ASSERT_TRUE(Ended("tagwrite"));
  // The folder may not exist yet, and directory_iterator throws on a missing one.
  std::filesystem::create_directories(home_.Paths().Work);
  for (const auto& e : std::filesystem::directory_iterator(home_.Paths().Work)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("retag-")) << e.path();
  }
}

// The noun follows the number of files and the verb the number to pick: 1 "needs", 2 "need". Found
// and to-pick needn't add up to the files: with 4 of 7 found and 2 to pick, one file had no match.
// A lone song that wasn't found gets the counting form, not "Found the song."
TEST(TallyTextTest, SaysWhatWasFound) {
  struct Case {
    int64_t found, to_pick, files;
    bool songs, videos;
    std::string want;
  } cases[] = {
      {3, 0, 3, true, false, "Found all 3 songs."},
      {1, 0, 1, true, false, "Found the song."},
      {0, 0, 1, true, false, "Found 0 of 1 song."},
      {4, 2, 7, false, false, "Found 4 of 7 files. 2 need you to pick a match."},
      {3, 1, 4, false, true, "Found 3 of 4 episodes. 1 needs you to pick a match."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tallyText(c.found, c.to_pick, c.files, c.songs, c.videos), c.want);
  }
}

}  // namespace
}  // namespace zorv::toolspages
