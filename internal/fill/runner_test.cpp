// The run over picked files with stand-in finders: the order of reports, the outcome sentences,
// the sources that stop answering for the rest of a run, and cancellation.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "fill/fill.hpp"
#include "fill/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::fill {
namespace {

using testing::FakeFinder;
using testing::FakeLyrics;
using testing::Reports;
using testing::TempDir;

// One cue with visible text. The sidecar tests expect it back byte for byte, so it must stay in
// the form in which subtitles are written out.
const char kSRT[] = "1\n00:00:00,200 --> 00:00:01,000\nBonjour\n";

// Covers capital letters, an underscore in place of the hyphen, the old code "iw" for Hebrew and a
// region that changes the name. The last three cases must give an empty name, which is what makes
// the run show the bare code instead.
TEST(LanguageName, EnglishNamesOfTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "English"},
      {"de", "German"},
      {"FR", "French"},
      {"iw", "Hebrew"},
      {"pt_BR", "Brazilian Portuguese"},
      {"und", ""},
      {"", ""},
      {"not a tag!", ""},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(detail::languageName(code), want) << code;
  }
}

// The bare error has no "; " in its text, so nothing follows the sentence. The second one does,
// and what its "; " introduces is kept.
TEST(NoneFound, NamesTheLanguagesAndKeepsTheReason) {
  EXPECT_EQ(detail::noneFound({"en", "fr"}, ErrNoSubtitles),
            "No English or French subtitles found");
  EXPECT_EQ(detail::noneFound({"de"}, base::Errorf("%w; its player has en, fr", ErrNoSubtitles)),
            "No German subtitles found; its player has en, fr");
  // A code without an English name appears as it was given. Of the error text only "a" and what
  // stands before it are lost; the later "; " is kept as it is.
  EXPECT_EQ(detail::noneFound({"xx-unknown-!"}, base::Errorf("%w: a; b; c", ErrNoSubtitles)),
            "No xx-unknown-! subtitles found; b; c");
}

// The detail is written even when it is empty, while an empty language and an unset remaining
// count leave no key behind.
TEST(ResultRecord, JSONKeys) {
  Result working{.Path = "/v.mkv", .Status = std::string(kWorking)};
  EXPECT_EQ(base::json::Marshal(working), R"({"path":"/v.mkv","status":"working","detail":""})");
  // A remaining count of 0 is a set value, not an empty one, so its key must appear. Someone
  // reading the record can then tell "none left" from "not known".
  Result done{.Path = "/v.mkv",
              .Status = "done",
              .Detail = "French subtitles in it",
              .Lang = "fr",
              .Remaining = 0};
  EXPECT_EQ(
      base::json::Marshal(done),
      R"({"path":"/v.mkv","status":"done","detail":"French subtitles in it","lang":"fr","remaining":0})");
}

// GoogleTest builds a new fixture for each test, so the folder and the collected reports start out
// empty. Within one test the reports pile up over several runs, which is why the tests that run
// more than once clear them in between.
class Runs : public ::testing::Test {
 protected:
  // Makes songs as well as videos, since only the name differs. The content is plain text and
  // holds no tags or streams: titles have to come from the file name, and putting something into
  // the file fails.
  std::string Video(std::string_view name) {
    std::string path = dir_ / name;
    testutil::WriteFile(path, "not really a video");
    return path;
  }
  // Naming the work folder keeps Run from making a temporary one, and lets a test check afterwards
  // that it is gone. A null finder stands for a kind of file that nothing was asked for.
  Runner Make(std::shared_ptr<Finder> subtitles, std::shared_ptr<lyrics::Finder> songs = nullptr) {
    return Runner{.FFmpeg = "",
                  .Lyrics = std::move(songs),
                  .Subtitles = std::move(subtitles),
                  .Work = dir_ / "work",
                  .Report = reports_.Func()};
  }
  TempDir dir_;
  Reports reports_;
};

TEST_F(Runs, EmptyJobReportsNothingAndRemovesTheWorkFolder) {
  // The folder is made beforehand, with another one inside it, so the test shows that the removal
  // takes the contents along and happens even when the loop has no file to handle.
  std::filesystem::create_directories(dir_ / "work/0");
  Runner runner = Make(nullptr);
  EXPECT_FALSE(runner.Run(base::Context(), Job{}));
  EXPECT_TRUE(reports_.all.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work"));
}

// The three files end in three different ways without any search. The third path is never created,
// and it must be reported as failed although there is no subtitle finder either.
TEST_F(Runs, NothingAskedOrNothingThere) {
  std::string song = Video("Artist - Title.mp3");
  std::string video = Video("Film.mkv");
  Runner runner = Make(nullptr);
  Job job{.Files = {{song, "song"}, {video, "video"}, {dir_ / "gone.mkv", "video"}}};
  ASSERT_FALSE(runner.Run(base::Context(), job));
  // Two reports for each of three files: the even places 0, 2 and 4 hold the "working" ones, in
  // the order of the job, and each is followed by its outcome.
  ASSERT_EQ(reports_.all.size(), 6u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(reports_.all[2 * i].first, i);
    EXPECT_EQ(reports_.all[2 * i].second, (Result{.Path = job.Files[i].Path, .Status = "working"}));
  }
  auto finals = reports_.Finals();
  EXPECT_EQ(finals[0],
            (Result{.Path = song, .Status = "none", .Detail = "no lyrics were asked for"}));
  EXPECT_EQ(finals[1],
            (Result{.Path = video, .Status = "none", .Detail = "no subtitles were asked for"}));
  EXPECT_EQ(
      finals[2],
      (Result{.Path = dir_ / "gone.mkv", .Status = "failed", .Detail = "it isn't there any more"}));

  // The second run has a finder but a job without languages. Run must notice that before it
  // searches, so the finder's list of questions stays empty.
  reports_.all.clear();
  auto finder = std::make_shared<FakeFinder>([](auto&&...) { return base::Fail(ErrNoSubtitles); });
  Runner no_language = Make(finder);
  ASSERT_FALSE(no_language.Run(base::Context(), Job{.Files = {{video, "video"}}}));
  EXPECT_EQ(reports_.Finals()[0].Detail, "no language was asked for");
  EXPECT_TRUE(finder->asked().empty());
}

// "en" has nothing, "fr" has a subtitle, and so "de" must not be asked for. The finder's own list
// proves it, as the final report alone would look the same.
TEST_F(Runs, LanguagesAreTriedInOrderUntilOneIsFound) {
  std::string video = Video("Film.mkv");
  auto finder = std::make_shared<FakeFinder>([](const base::Context&, const std::string&,
                                                const std::string& lang) -> base::Result<Subtitle> {
    if (lang != "fr") return base::Fail(base::Errorf("%w: not this one", ErrNoSubtitles));
    // The language is left out on purpose: the run then has to fill in the one it asked for last,
    // "fr", which shows up in the sentence, in the result and in the name "Film.fr.srt".
    return Subtitle{.Text = kSRT, .Remaining = 17};
  });
  Runner runner = Make(finder);
  Job job{.Files = {{video, "video"}}, .Sidecar = true, .Languages = {"en", "fr", "de"}};
  ASSERT_FALSE(runner.Run(base::Context(), job));
  EXPECT_EQ(finder->asked(),
            (std::vector<std::pair<std::string, std::string>>{{video, "en"}, {video, "fr"}}));
  EXPECT_EQ(reports_.Finals()[0], (Result{.Path = video,
                                          .Status = "done",
                                          .Detail = "French subtitles beside it",
                                          .Lang = "fr",
                                          .Remaining = 17}));
  EXPECT_EQ(testutil::ReadFile(dir_ / "Film.fr.srt"), kSRT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work"));
}

// No sidecar is asked for, but the text inside "Broken.mp4" is no video, so the embedding fails
// and the subtitles land beside it. The finder's "pt-BR" takes the place of the "pt" that was
// asked for.
TEST_F(Runs, AVideoThatCantHoldSubtitlesGetsThemBeside) {
  std::string video = Video("Broken.mp4");
  auto finder = std::make_shared<FakeFinder>(
      [](auto&&...) -> base::Result<Subtitle> { return Subtitle{.Text = kSRT, .Lang = "pt-BR"}; });
  Runner runner = Make(finder);
  ASSERT_FALSE(runner.Run(base::Context(), Job{.Files = {{video, "video"}}, .Languages = {"pt"}}));
  Result final = reports_.Finals()[0];
  EXPECT_EQ(final.Status, "done");
  EXPECT_EQ(final.Detail, "Brazilian Portuguese subtitles beside it, as it can't hold them");
  EXPECT_EQ(final.Lang, "pt-BR");
  // The file name carries only "pt", although the result and the sentence keep the region.
  EXPECT_EQ(testutil::ReadFile(dir_ / "Broken.pt.srt"), kSRT);
  EXPECT_EQ(testutil::ReadFile(video), "not really a video")
      << "a failed embedding leaves the file";
}

// The search succeeds here and the storing fails: the one cue holds nothing but a web address, and
// no caption is left to write. That must count as a failure and not as an empty subtitle file.
TEST_F(Runs, SubtitlesWithNothingToShowAreNoSuccess) {
  std::string video = Video("Film.mkv");
  auto finder = std::make_shared<FakeFinder>([](auto&&...) -> base::Result<Subtitle> {
    return Subtitle{.Text = "1\n00:00:01,000 --> 00:00:02,000\nwww.example.com\n"};
  });
  Runner runner = Make(finder);
  ASSERT_FALSE(runner.Run(base::Context(),
                          Job{.Files = {{video, "video"}}, .Sidecar = true, .Languages = {"en"}}));
  // The language is present although the file failed, because it is known as soon as the search
  // has succeeded.
  EXPECT_EQ(reports_.Finals()[0], (Result{.Path = video,
                                          .Status = "failed",
                                          .Detail = "the caption file holds no captions",
                                          .Lang = "en"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Film.en.srt"));
}

// The finder's tag is not empty, so the asked "en" doesn't replace it; it just doesn't read as a
// language. The subtitle is still written, under "Film.srt" with no language part, and nothing
// appears in the folder above.
TEST_F(Runs, ALanguageFromOutsideNeverShapesThePath) {
  std::string video = Video("Film.mkv");
  auto finder = std::make_shared<FakeFinder>([](auto&&...) -> base::Result<Subtitle> {
    return Subtitle{.Text = kSRT, .Lang = "../../x"};
  });
  Runner runner = Make(finder);
  ASSERT_FALSE(runner.Run(base::Context(),
                          Job{.Files = {{video, "video"}}, .Sidecar = true, .Languages = {"en"}}));
  EXPECT_EQ(reports_.Finals()[0].Status, "done");
  EXPECT_EQ(testutil::ReadFile(dir_ / "Film.srt"), kSRT);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/../x.srt"));
}

TEST_F(Runs, FailuresAndNothingFound) {
  std::string video = Video("Show.E03.mkv");
  struct Case {
    base::Error answer;
    Result want;
  };
  // The first answer wraps ErrNoSubtitles: both languages are tried, and the hint after "; " ends
  // up behind the sentence that names them. The second is some other error, which makes the file
  // "failed" and passes its text on unchanged.
  const Case cases[] = {
      {base::Errorf("%w: the list has episode 3 in more than one season; name the file with its "
                    "season (S01E03)",
                    ErrNoSubtitles),
       {.Path = video,
        .Status = "none",
        .Detail = "No English or German subtitles found; name the file with its season (S01E03)"}},
      {base::New("OpenSubtitles answered 500 Internal Server Error"),
       {.Path = video,
        .Status = "failed",
        .Detail = "OpenSubtitles answered 500 Internal Server Error"}},
  };
  for (const Case& c : cases) {
    reports_.all.clear();
    auto finder = std::make_shared<FakeFinder>([&](auto&&...) { return base::Fail(c.answer); });
    Runner runner = Make(finder);
    ASSERT_FALSE(
        runner.Run(base::Context(), Job{.Files = {{video, "video"}}, .Languages = {"en", "de"}}));
    EXPECT_EQ(reports_.Finals()[0], c.want);
  }
}

TEST_F(Runs, ASourceThatRefusesForTheDayIsNotAskedAgain) {
  // The third refusal is joined with another error, so it is recognised only if the check looks
  // inside joined errors as well.
  for (const base::Error& refusal :
       {ErrQuota, ErrNoAPIKey, base::Join({ErrSiteUnreadable, base::New("HTTP 404")})}) {
    reports_.all.clear();
    std::vector<std::string> videos = {Video("1.mkv"), Video("2.mkv"), Video("3.mkv"),
                                       Video("4.mkv")};
    std::string song = Video("Song.flac");
    auto finder = std::make_shared<FakeFinder>([&](const base::Context&, const std::string& video,
                                                   const std::string&) -> base::Result<Subtitle> {
      // Only the third video meets the refusal, wrapped in more text as a real finder might do.
      // The first two get the ordinary "nothing found", which must not stop the source.
      if (video == videos[2]) return base::Fail(base::Errorf("downloading: %w", refusal));
      return base::Fail(ErrNoSubtitles);
    });
    auto songs = std::make_shared<FakeLyrics>(
        [](const lyrics::Song&) { return base::Fail(lyrics::ErrNoLyrics); });
    Runner runner = Make(finder, songs);
    // With a single language each video costs one question, so the number of questions below is
    // the number of videos searched for.
    Job job{.Languages = {"en"}};
    for (const std::string& v : videos) job.Files.push_back({v, "video"});
    // The song stands last, after the source has been given up, to show that the refusal counts
    // for videos alone.
    job.Files.push_back({song, "song"});
    ASSERT_FALSE(runner.Run(base::Context(), job));
    // Videos 1, 2 and 3 are asked about; the fourth is answered from the error that was kept.
    EXPECT_EQ(finder->asked().size(), 3u) << refusal.Message();
    auto finals = reports_.Finals();
    EXPECT_EQ(finals[2].Status, "failed");
    EXPECT_EQ(finals[2].Detail, "downloading: " + refusal.Message());
    EXPECT_EQ(finals[3].Status, "failed");
    EXPECT_EQ(finals[3].Detail, finals[2].Detail) << "the same text, without asking again";
    EXPECT_EQ(finals[4].Status, "none") << "songs are not affected";
    // The name "Song.flac" gives a title but no artist, so the sentence ends without "by".
    EXPECT_EQ(finals[4].Detail, "LRCLIB has no lyrics for \u201cSong\u201d");
  }
}

// The context is cancelled in the middle of the second search, which then still gives a normal
// answer. The run must drop that answer and return the context's error.
TEST_F(Runs, CancelledWhileWorkingLeavesNoFinalReport) {
  std::vector<std::string> videos = {Video("1.mkv"), Video("2.mkv"), Video("3.mkv")};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto finder = std::make_shared<FakeFinder>(
      [&, cancel = cancel](const base::Context&, const std::string& video,
                           const std::string&) -> base::Result<Subtitle> {
        if (video == videos[1]) cancel();
        return base::Fail(ErrNoSubtitles);
      });
  Runner runner = Make(finder);
  // Stands for what the second video, index 1, might have left behind, so that there is something
  // to clear away after a cancelled run.
  std::filesystem::create_directories(dir_ / "work/1");
  Job job{.Languages = {"en"}};
  for (const std::string& v : videos) job.Files.push_back({v, "video"});
  base::Error err = runner.Run(ctx, job);
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  // The three are "working" and "none" for the first video and "working" for the second. The third
  // is never started.
  ASSERT_EQ(reports_.all.size(), 3u);
  EXPECT_EQ(reports_.all[1].second.Status, "none");
  EXPECT_EQ(reports_.all[2].first, 1u);
  EXPECT_EQ(reports_.all[2].second.Status, "working");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work"));
}

// An .m4a is a file that lyrics are put into, and the attempt fails on this content. The song must
// keep its bytes, and no half-made copy may stay beside it.
TEST_F(Runs, AFailedEmbeddingLeavesTheSongAsItWas) {
  std::string song = Video("Artist - Broken.m4a");
  auto songs =
      std::make_shared<FakeLyrics>([](const lyrics::Song&) -> base::Result<lyrics::Lyrics> {
        return lyrics::Lyrics{.Plain = "La"};
      });
  Runner runner = Make(nullptr, songs);
  ASSERT_FALSE(runner.Run(base::Context(), Job{.Files = {{song, "song"}}}));
  Result final = reports_.Finals()[0];
  EXPECT_EQ(final.Status, "failed");
  // Just the start of the sentence is fixed; the reason behind it is left open.
  EXPECT_TRUE(final.Detail.starts_with("couldn't put the lyrics in: ")) << final.Detail;
  EXPECT_EQ(testutil::ReadFile(song), "not really a video");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Artist - Broken.lyrics.m4a"));
}

// The expected sentences follow the branch for files that can't take lyrics inside, so what is
// found goes into a .lrc. The file has no tags: its artist and title come from the name, without
// the track number.
TEST_F(Runs, SongOutcomesFromTheLyricsFinder) {
  std::string song = Video("03 - The Artist - The Title.flac");
  struct Case {
    std::string name;
    base::Result<lyrics::Lyrics> answer;
    Result want;
    // What the .lrc must hold in the end; empty for the outcomes that write none.
    std::string lrc;
  };
  // Used together with a plain text in the last case, where the timed one must win. The expected
  // file has a line break added at its end.
  const std::string timed = "[00:01.00]La";
  const Case cases[] = {
      {"instrumental",
       lyrics::Lyrics{.Instrumental = true},
       {.Path = song, .Status = "none", .Detail = "LRCLIB has it as an instrumental"},
       ""},
      {"failure",
       base::Fail(base::New("LRCLIB answered 500")),
       {.Path = song, .Status = "failed", .Detail = "LRCLIB answered 500"},
       ""},
      {"none",
       base::Fail(lyrics::ErrNoLyrics),
       {.Path = song,
        .Status = "none",
        .Detail = "LRCLIB has no lyrics for \u201cThe Title\u201d by The Artist"},
       ""},
      {"plain beside",
       lyrics::Lyrics{.Plain = "La"},
       {.Path = song,
        .Status = "done",
        .Detail = "Lyrics in a .lrc beside it, for \u201cThe Title\u201d by The Artist"},
       "La\n"},
      {"timed beside",
       lyrics::Lyrics{.Plain = "La", .Synced = timed},
       {.Path = song,
        .Status = "done",
        .Detail = "Lyrics timed in a .lrc beside it, for \u201cThe Title\u201d by The Artist"},
       timed + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.all.clear();
    // All cases share one song, so a .lrc left by an earlier case would be read by the next.
    // Removing a file that isn't there is no error.
    std::filesystem::remove(dir_ / "03 - The Artist - The Title.lrc");
    auto songs = std::make_shared<FakeLyrics>([&](const lyrics::Song&) { return c.answer; });
    Runner runner = Make(nullptr, songs);
    ASSERT_FALSE(runner.Run(base::Context(), Job{.Files = {{song, "song"}}}));
    EXPECT_EQ(reports_.Finals()[0], c.want);
    // Exactly one question for each case, whatever the answer: a failure isn't tried again.
    ASSERT_EQ(songs->asked.size(), 1u);
    EXPECT_EQ(songs->asked[0].Title, "The Title");
    EXPECT_EQ(songs->asked[0].Artist, "The Artist");
    EXPECT_EQ(testutil::ReadFile(dir_ / "03 - The Artist - The Title.lrc"), c.lrc);
  }
}

}  // namespace
}  // namespace zorv::fill
