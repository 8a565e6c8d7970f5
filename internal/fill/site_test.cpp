// Matching files to a site's list entries, the once-only reading of the list, and captions
// fetched by a captions-only yt-dlp run (a stand-in script).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fill/fill.hpp"
#include "fill/test_support.hpp"
#include "testutil/testutil.hpp"

namespace zorv::fill {
namespace {

using testing::Reports;
using testing::TempDir;

// The title goes into both title fields and ends the URL, so a test can tell from the URL which
// entry was chosen.
playlist::Entry Episode(std::string title, int64_t season, int64_t episode) {
  playlist::Entry entry{.URL = "https://video.example/" + title, .Title = title};
  entry.Tags.Title = title;
  entry.Tags.Season = season;
  entry.Tags.Episode = episode;
  return entry;
}

// Season 0 and episode 0 stand for no number, so hasEpisodes is false for these lists and match
// may go by position.
playlist::Playlist Titles(std::vector<std::string> titles) {
  playlist::Playlist list;
  for (std::string& t : titles) list.Entries.push_back(Episode(std::move(t), 0, 0));
  return list;
}

TEST(Match, Rules) {
  // Episode 3 is in two seasons and episode 4 in one, so E04 is clear without a season while E03
  // is not.
  playlist::Playlist seasons;
  seasons.Entries = {Episode("Pilot", 1, 3), Episode("Return", 2, 3), Episode("Other", 2, 4)};
  // One-letter titles are too short to match by title, which leaves only the position to decide.
  playlist::Playlist unnumbered = Titles({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
  playlist::Playlist five = Titles({"a", "b", "c", "d", "e"});
  // "Trip" is also part of "The Big Trip", so both fit the holiday file and the longer must win.
  // "Up" does occur in "Going Up" but is too short to count.
  playlist::Playlist trips = Titles({"Trip", "The Big Trip", "Up"});
  playlist::Playlist one = Titles({"Anything"});
  // With no seasons in the list, the file's season 5 can't rule out the entry of episode 3.
  playlist::Playlist seasonless;
  seasonless.Entries = {Episode("x", 0, 3), Episode("y", 0, 4)};

  struct Case {
    std::string file;
    const playlist::Playlist* list;
    int want;  // -1: no match
    std::string error;
  };
  const Case cases[] = {
      {"/v/Show.S02E03.mkv", &seasons, 1, ""},
      {"/v/Show S01E03.mkv", &seasons, 0, ""},
      {"/v/Show.E04.mkv", &seasons, 2, ""},
      {"/v/Show.E03.mkv", &seasons, -1,
       "no subtitles found: the list has episode 3 in more than one season; name the file with "
       "its season (S01E03)"},
      {"/v/Show.S05E03.mkv", &seasonless, 0, ""},
      {"/v/Holiday - The.Big.Trip.mkv", &trips, 1, ""},
      {"/v/Going Up.mkv", &trips, -1, "no subtitles found: nothing in the list matches its name"},
      {"/v/Show.E07.mkv", &unnumbered, 6, ""},
      {"/v/Show.E07.mkv", &five, -1, "no subtitles found: nothing in the list matches its name"},
      {"/v/whatever.mkv", &one, 0, ""},
  };
  for (const Case& c : cases) {
    base::Result<size_t> got = detail::match(c.file, *c.list);
    if (c.want >= 0) {
      ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
      EXPECT_EQ(*got, static_cast<size_t>(c.want)) << c.file;
    } else {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrNoSubtitles));
    }
  }
  // Letters of more than one byte are kept whole and lower-cased, while spaces, the apostrophe and
  // other punctuation go.
  EXPECT_EQ(detail::folded("Ça va? L'Été 2024!"), "çavalété2024");
}

// Four threads ask at once; the list must be read a single time and each thread must still get its
// own episode's captions.
TEST(SiteFind, ReadsTheListOnceForEveryCaller) {
  std::atomic<int> listed{0};
  Site site;
  site.Page = "https://video.example/show";
  site.List = [&](const base::Context&,
                  const std::string& page) -> base::Result<playlist::Playlist> {
    listed++;
    // The pause keeps the first reading under way long enough for the other threads to arrive and
    // wait for it in call_once.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    playlist::Playlist list;
    list.Page = page;
    list.Entries = {Episode("One", 1, 1), Episode("Two", 1, 2)};
    return list;
  };
  site.Captions = [](const base::Context&, const playlist::Playlist&, const playlist::Entry& entry,
                     const std::string& lang) -> base::Result<Subtitle> {
    return Subtitle{.Text = entry.Title + "/" + lang};
  };
  // Sized before the threads start, so each writes its own element and the vector never moves; no
  // lock is needed.
  std::vector<std::string> got(4);
  {
    // The threads are joined when this vector is destroyed at the end of the block, so got is
    // complete before it is checked.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); i++) {
      callers.emplace_back([&, i] {
        // Odd callers ask for episode 2 and even ones for episode 1, which gives the alternating
        // answers expected below.
        auto found = site.Find(base::Context(), i % 2 ? "/v/S01E02.mkv" : "/v/S01E01.mkv", "de");
        got[i] = found ? found->Text : found.error().Message();
      });
    }
  }
  EXPECT_EQ(listed.load(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"One/de", "Two/de", "One/de", "Two/de"}));
}

TEST(SiteFind, ASingleVideoPageAndUnreadablePages) {
  int asked = 0;
  Site single;
  single.Page = "https://video.example/watch";
  single.List = [&](auto&&...) -> base::Result<playlist::Playlist> {
    asked++;
    // The error is wrapped, so it is recognised only if read looks through the wrapping with
    // base::Is.
    return base::Fail(base::Errorf("listing: %w", playlist::ErrNotPlaylist));
  };
  single.Captions = [](const base::Context&, const playlist::Playlist& list,
                       const playlist::Entry& entry, const std::string&) -> base::Result<Subtitle> {
    // Joins the list's page and the entry's URL in one field, to show that read set both to the
    // page's address.
    return Subtitle{.URL = list.Page + " " + entry.URL};
  };
  // The second name has a season and an episode that the single entry lacks; it matches all the
  // same, because a sole entry is taken before any number is looked at.
  for (const char* file : {"/v/a.mkv", "/v/Other.S03E09.mkv"}) {
    auto found = single.Find(base::Context(), file, "en");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->URL, "https://video.example/watch https://video.example/watch");
  }
  EXPECT_EQ(asked, 1);

  // Both ways to end up without a list: a reading that fails, and one that succeeds with no
  // entries.
  for (bool empty : {false, true}) {
    int calls = 0;
    Site broken;
    broken.List = [&](auto&&...) -> base::Result<playlist::Playlist> {
      calls++;
      if (empty) return playlist::Playlist{};
      return base::Fail(base::New("the page answered 404"));
    };
    broken.Captions = [](auto&&...) -> base::Result<Subtitle> { return Subtitle{.Text = "x"}; };
    // The second call must get the error kept from the first, without another reading; calls
    // therefore stays at 1.
    for (int i = 0; i < 2; i++) {
      auto found = broken.Find(base::Context(), "/v/S01E01.mkv", "en");
      ASSERT_FALSE(found);
      EXPECT_TRUE(base::Is(found.error(), ErrSiteUnreadable));
      // A failed reading adds its cause on a line of its own, while an empty list has no cause to
      // add.
      EXPECT_EQ(
          found.error().Message(),
          empty ? "Zorv couldn't read the episodes or videos on that page"
                : "Zorv couldn't read the episodes or videos on that page\nthe page answered 404");
    }
    EXPECT_EQ(calls, 1);
  }
}

// An empty language and "und" are not worth naming, and if nothing else is left the plain
// ErrNoSubtitles comes back. Otherwise each language is named once in the order first met: en,
// und, fr, en gives "en, fr".
TEST(NoneIn, NamesThePlayersLanguages) {
  EXPECT_TRUE(NoneIn({}).SameAs(ErrNoSubtitles));
  EXPECT_TRUE(NoneIn({{"u1", ""}, {"u2", "und"}}).SameAs(ErrNoSubtitles));
  base::Error err = NoneIn({{"a", "en"}, {"b", "und"}, {"c", "fr"}, {"d", "en"}});
  EXPECT_EQ(err.Message(), "no subtitles found; its player has en, fr");
  EXPECT_TRUE(base::Is(err, ErrNoSubtitles));
  // The message for the user names the wanted language but keeps the list of those the player has.
  EXPECT_EQ(detail::noneFound({"de"}, err), "No German subtitles found; its player has en, fr");
}

// The result is the language itself and a pattern for its regional forms, so "pt" also takes in
// pt-BR. yt-dlp reads these as regular expressions, hence the escaped hyphen in the second
// pattern.
TEST(CaptionLanguages, RegionalFormsCount) {
  EXPECT_EQ(detail::captionLanguages("pt"), "pt,pt-.*");
  EXPECT_EQ(detail::captionLanguages("zh-Hans"), "zh-Hans,zh\\-Hans-.*");
}

// A yt-dlp stand-in: it writes the arguments it got into "args" beside itself, and in its -P
// folder the caption files named in "write" (one per line) with the content of "srt"; with an
// "error" file it prints that to standard error and fails.
class SiteCaptions : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "yt-dlp";
    // A call with --help exits before anything is written, so it leaves "args" untouched. The
    // output folder is listed into "folder" before the captions are copied, so that file shows
    // what the run started with.
    testutil::WriteFile(program_,
                        "#!/bin/sh\n"
                        "d=\"$(dirname \"$0\")\"\n"
                        "for a in \"$@\"; do [ \"$a\" = --help ] && exit 1; done\n"
                        "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                        "out=''; prev=''\n"
                        "for a in \"$@\"; do [ \"$prev\" = -P ] && out=\"$a\"; prev=\"$a\"; done\n"
                        "ls \"$out\" > \"$d/folder\"\n"
                        "[ -f \"$d/write\" ] && while read -r n; do cp \"$d/srt\" \"$out/$n\"; "
                        "done < \"$d/write\"\n"
                        "[ -f \"$d/error\" ] && { cat \"$d/error\" >&2; exit 1; }\n"
                        "exit 0\n");
    ::chmod(program_.c_str(), 0755);
    testutil::WriteFile(dir_ / "srt", kCaptions);
    tools_ = CaptionTools{.YtDLP = program_, .Work = dir_ / "work"};
  }
  // The script's arguments in order. It writes each with a newline after it, and the loop needs
  // that closing newline to move past the last one.
  std::vector<std::string> Args() {
    std::vector<std::string> args;
    std::string all = testutil::ReadFile(dir_ / "args");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  static constexpr char kCaptions[] = "1\n00:00:00,500 --> 00:00:01,500\nHallo Welt\n";
  TempDir dir_;
  std::string program_;
  CaptionTools tools_;
};

TEST_F(SiteCaptions, TheFirstCaptionFileIsTheAnswer) {
  // All three files get the same content from "srt", so the text alone can't tell which was taken.
  testutil::WriteFile(dir_ / "write",
                      "zorv-captions.pt-BR.srt\nzorv-captions.pt.srt\nzorv-captions.pt.vtt\n");
  playlist::Playlist list;
  list.Headers = {{"Referer", "https://video.example/show"}};
  list.Cookies = {cookies::Cookie{.Name = "sid", .Value = "v", .Domain = "video.example"}};
  playlist::Entry entry{.URL = "https://video.example/ep1"};
  base::Result<Subtitle> found = YtDLPCaptions(base::Context(), tools_, list, entry, "pt");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Text, kCaptions);
  EXPECT_EQ(found->Lang, "pt");

  std::vector<std::string> args = Args();
  auto after = [&](std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
  };
  EXPECT_EQ(after("--sub-langs"), "pt,pt-.*");
  // After "--" nothing is read as an option, so the URL has to come there.
  EXPECT_EQ(after("--"), "https://video.example/ep1");
  EXPECT_NE(after("--cookies"), "<none>");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--write-auto-subs"), args.end());
  EXPECT_TRUE(after("-P").starts_with(dir_ / "work/captions-")) << after("-P");
  // The path is taken from the recorded arguments, since the folder itself should be gone once the
  // call returns.
  EXPECT_FALSE(std::filesystem::exists(after("-P"))) << "the run's folder is removed";
  EXPECT_FALSE(std::filesystem::exists(after("--cookies"))) << "the cookie file is removed";
  EXPECT_EQ(testutil::ReadFile(dir_ / "folder"), "") << "each run starts in an empty folder";
}

TEST_F(SiteCaptions, NoFileMeansYtDLPsErrorOrNoneFound) {
  playlist::Entry entry{.URL = "https://video.example/ep1"};
  // Neither "write" nor "error" exists yet, so the script succeeds without leaving a caption file;
  // that must give ErrNoSubtitles itself.
  base::Result<Subtitle> none = YtDLPCaptions(base::Context(), tools_, {}, entry, "en");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoSubtitles));

  // Only the ERROR line should reach the user, without its prefix and without the lines around it.
  testutil::WriteFile(dir_ / "error",
                      "WARNING: slow\nERROR: [site] ep1: This video is private\nbye\n");
  base::Result<Subtitle> failed = YtDLPCaptions(base::Context(), tools_, {}, entry, "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "[site] ep1: This video is private");
}

// Runs the whole path from Runner through Site to the script, with one file that has an entry and
// one that has none.
TEST_F(SiteCaptions, ARunPutsTheSitesCaptionsBesideTheVideos) {
  testutil::WriteFile(dir_ / "write", "zorv-captions.de.srt\n");
  TempDir videos;
  testutil::WriteFile(videos / "My Show S01E02.mkv", "video bytes");
  // Episode 7 fits no entry: "one" and "two" are too short to match by title, and as the entries
  // have numbers, position is not tried.
  testutil::WriteFile(videos / "My Show S01E07.mkv", "video bytes");
  auto site = std::make_shared<Site>();
  site->Page = "https://video.example/show";
  site->List = [](const base::Context&,
                  const std::string& page) -> base::Result<playlist::Playlist> {
    playlist::Playlist list;
    list.Page = page;
    list.Entries = {Episode("One", 1, 1), Episode("Two", 1, 2)};
    return list;
  };
  site->Captions = [this](const base::Context& ctx, const playlist::Playlist& list,
                          const playlist::Entry& entry, const std::string& lang) {
    return YtDLPCaptions(ctx, tools_, list, entry, lang);
  };
  Reports reports;
  Runner runner{.Subtitles = site, .Work = dir_ / "fill-0001", .Report = reports.Func()};
  Job job{
      .Files = {{videos / "My Show S01E02.mkv", "video"}, {videos / "My Show S01E07.mkv", "video"}},
      .Sidecar = true,
      .Languages = {"de"}};
  // A file without subtitles is reported in its own result and doesn't make the run fail.
  ASSERT_FALSE(runner.Run(base::Context(), job));
  auto finals = reports.Finals();
  EXPECT_EQ(finals[0], (Result{.Path = job.Files[0].Path,
                               .Status = "done",
                               .Detail = "German subtitles beside it",
                               .Lang = "de"}));
  EXPECT_EQ(testutil::ReadFile(videos / "My Show S01E02.de.srt"), kCaptions);
  std::vector<std::string> args = Args();
  // "args" is overwritten by each download, so finding "Two" here also shows that the file without
  // an entry started none after it.
  EXPECT_EQ(args.back(), "https://video.example/Two");
  EXPECT_EQ(
      finals[1],
      (Result{.Path = job.Files[1].Path, .Status = "none", .Detail = "No German subtitles found"}));
  EXPECT_FALSE(std::filesystem::exists(videos / "My Show S01E07.de.srt"));
}

}  // namespace
}  // namespace zorv::fill
