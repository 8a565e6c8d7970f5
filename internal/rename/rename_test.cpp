/*
 * Checks planning, applying and undoing of renames on real files in temporary folders. The tests
 * build File records with Make or by hand, plan them through PlanOf and compare the flat text that
 * Outcomes draws from the plan. Those that move files hand the plan to Apply and the list of moves
 * it returns to Undo, then read the folder back with Tree. Files often hold their own first name
 * as content, so a renamed file can still be told from another one now at its old name.
 */
#include "rename/rename.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "testutil/testutil.hpp"

namespace zorv::rename {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// The names in a folder, each with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  // Sorted by name, so a comparison doesn't depend on the order in which directory_iterator lists
  // the folder, which the standard leaves open.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return out;
}

// Files named in dir with their own names as content.
std::vector<File> Make(const TempDir& dir, const std::vector<std::string>& names,
                       std::string_view kind) {
  std::vector<File> files;
  // The tags stay empty; a test that wants a title sets it afterwards, and otherwise Plan has just
  // the file name to go by.
  for (const auto& n : names) files.push_back({dir.File(n, n), std::string(kind), {}});
  return files;
}

// The new names (last path element of To) or the status, in plan order.
std::vector<std::string> Outcomes(const std::vector<Change>& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan) {
    // Both forms fit in one list: a rename gives "X.mkv", a file that keeps its name gives "same:
    // Already named so".
    out.push_back(c.Status == kRename ? fs::path(c.To).filename().string()
                                      : c.Status + ": " + c.Why);
  }
  return out;
}

// Plan takes its list by value, so a test can plan the same files again with another template. The
// folder is passed empty, so a show's name has to come from the file name, the tags or show.
base::Result<std::vector<Change>> PlanOf(const std::vector<File>& files, std::string_view tmpl,
                                         std::string_view kind, std::string_view show = "",
                                         const EpisodeTitleFunc& titles = nullptr) {
  return Plan(files, naming::Template(std::string(tmpl)), kind, show, titles, "");
}

TEST(Plan, NumbersTheFilesOfItsKindInPathOrder) {
  TempDir dir;
  // Given out of order and in mixed case; the video takes no number in a songs plan.
  auto files = Make(dir, {"d.mp3", "B.mp3", "e.mp3", "a.mp3", "C.mp3"}, "song");
  files.push_back({dir.File("0.mkv", ""), "video", {}});
  // The title repeats the stem in its own case, as in "TB" for B.mp3, so the outcome shows which
  // song got which number. In plain byte order B and C would come before a.
  for (auto& f : files) f.Tags.Title = "T" + fs::path(f.Path).stem().string();
  auto plan = PlanOf(files, "{n} {title}", "songs");
  ASSERT_TRUE(plan) << plan.error().Message();
  // The video sorts first and is reported first, yet a.mp3 still gets 01.
  EXPECT_EQ(Outcomes(*plan),
            (std::vector<std::string>{"other: Not a song, left alone", "01 Ta.mp3", "02 TB.mp3",
                                      "03 TC.mp3", "04 Td.mp3", "05 Te.mp3"}));

  std::vector<File> many;
  for (int i = 1; i <= 120; i++) {
    // Only paths are made up here, with no files on disk. Counting from 1001 gives all names four
    // digits, so path order is also number order; with s1, s2 and s10 it would not be.
    many.push_back({dir / ("s" + std::to_string(1000 + i) + ".mp3"), "song", {.Title = "x"}});
  }
  plan = PlanOf(many, "{n}", "songs");
  ASSERT_TRUE(plan);
  auto got = Outcomes(*plan);
  // With 120 songs the numbers are padded to three digits, where five songs had two, so the tenth,
  // got[9], is 010.
  EXPECT_EQ(got.front(), "001.mp3");
  EXPECT_EQ(got[9], "010.mp3");
  EXPECT_EQ(got.back(), "120.mp3");

  // A videos plan over three videos without tags: the title comes from the file name.
  auto videos = Make(dir, {"The.Film.2019.1080p.mkv", "Other_Film.mp4", "third.webm"}, "video");
  plan = PlanOf(videos, "{n} - {title}", "videos");
  ASSERT_TRUE(plan);
  // In lower case "other" comes before "the.", and that before "third". Dots and underscores
  // become spaces, and the year and 1080p are dropped from the title.
  EXPECT_EQ(Outcomes(*plan), (std::vector<std::string>{"01 - Other Film.mp4", "02 - The Film.mkv",
                                                       "03 - third.webm"}));

  // The closing brace is missing, so Plan fails as a whole. Comparing with Check's own message
  // leaves the wording free to change.
  EXPECT_EQ(PlanOf(videos, "{title", "videos").error().Message(),
            naming::Template("{title").Check().Message());
}

TEST(Plan, ClaimsNamesInOrderWithCopiesLast) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name and title tag
    std::vector<std::string> existing;                       // other files in the folder
    // In path order, not in order of claiming: in the first case "A (2).mkv" is listed first, as
    // the clash, although B.mkv claimed X.mkv before it.
    std::vector<std::string> want;
  } cases[] = {
      {"the marked copy comes after the file, whatever its path",
       {{"A (2).mkv", "X"}, {"B.mkv", "X"}},
       {},
       {"clash: Another file here would get that name", "X.mkv"}},
      {"a clash ignores letter case",
       {{"a.mkv", "X"}, {"b.mkv", "x"}},
       {},
       {"X.mkv", "clash: Another file here would get that name"}},
      {"a file already so named still claims its name",
       {{"X.mkv", "X"}, {"Y.mkv", "X"}},
       {},
       {"same: Already named so", "clash: Another file here would get that name"}},
      {"another file at the new path",
       {{"a.mkv", "Taken"}},
       {"Taken.mkv"},
       {"clash: A file already has that name"}},
      {"a conversion mark is kept, and a copy mark is not one",
       {{"Film (smaller).mkv", "Big Film"}, {"Film (2).mkv", "Small"}},
       {},
       {"Small.mkv", "Big Film (smaller).mkv"}},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so that no file of an earlier one can cause a clash.
    TempDir dir;
    std::vector<File> files;
    for (const auto& [name, title] : c.files) {
      files.push_back({dir.File(name, name), "video", {.Title = title}});
    }
    // These are on disk but not in the list given to Plan, which can find the clash only by
    // looking there. That is why the reason differs from the one for two planned files wanting the
    // same name.
    for (const auto& name : c.existing) dir.File(name, "theirs");
    auto plan = PlanOf(files, "{title}", "videos");
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(Outcomes(*plan), c.want) << c.name;
  }

  TempDir dir;
  auto plan = PlanOf(Make(dir, {"a.mkv"}, "video"), "{artist}", "videos");
  ASSERT_TRUE(plan);
  EXPECT_EQ(Outcomes(*plan), std::vector<std::string>{"skip: Nothing to name it by"});
}

TEST(Plan, AChangeOfCaseIsNoClashAndPassesThroughATemporaryName) {
  TempDir dir;
  std::vector<File> files = {{dir.File("song.mp3", "tune"), "song", {.Title = "Song"}}};
  // A second name of the same file, as a file system that ignores case shows it.
  ASSERT_EQ(::link((dir / "song.mp3").c_str(), (dir / "Song.mp3").c_str()), 0);
  // Song.mp3 exists now, but as the same file, so Plan must find out which file is there and not
  // just whether the target is taken.
  auto plan = PlanOf(files, "{title}", "songs");
  ASSERT_TRUE(plan);
  EXPECT_EQ(Outcomes(*plan), std::vector<std::string>{"Song.mp3"});
  ASSERT_EQ(::unlink((dir / "Song.mp3").c_str()), 0);

  auto [done, err] = Apply(*plan);
  ASSERT_FALSE(err) << err.Message();
  // One move is recorded, without the temporary name in between; Tree then shows that nothing is
  // left under that name.
  EXPECT_EQ(done, (std::vector<Rename>{{dir / "song.mp3", dir / "Song.mp3"}}));
  EXPECT_EQ(Tree(dir.path()), (std::map<std::string, std::string>{{"Song.mp3", "tune"}}));

  // A different file under the other case: refused, and the file is back under its own name.
  dir.File("song.mp3", "other tune");
  // Needs a file system that tells letter case apart, as both names must exist at once. The first
  // step takes the file to Song.mp3.zorv-renaming, the second finds song.mp3 taken.
  base::Error refused = detail::move(dir / "Song.mp3", dir / "song.mp3");
  EXPECT_EQ(refused.Message(), "file already exists");
  EXPECT_EQ(Tree(dir.path()),
            (std::map<std::string, std::string>{{"Song.mp3", "tune"}, {"song.mp3", "other tune"}}));
}

TEST(Plan, SideFilesFollowTheirFile) {
  TempDir dir;
  // Four of these must stay behind: "Film.Director Cut.srt" has a space, film.srt differs in
  // letter case, Film.txt has no side-file extension, and Filmmaker.srt has no dot after the stem.
  for (const char* n : {"Film.srt", "Film.en.srt", "Film.nfo", "Film.Director Cut.srt", "film.srt",
                        "Film.txt", "Film.en.forced.vtt", "Filmmaker.srt"}) {
    dir.File(n, n);
  }
  // A folder whose name would fit, and which must not follow.
  dir.Sub("Film.d.srt");
  std::vector<File> files = {{dir.File("Film.mkv", "film"), "video", {.Title = "Film (2001)"}}};
  auto plan = PlanOf(files, "{title}", "videos");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  // Just the stem is exchanged, so what stands between it and the extension is carried over, as in
  // ".en.forced.vtt".
  EXPECT_EQ((*plan)[0].Extras, (std::vector<Rename>{
                                   {dir / "Film.en.forced.vtt", dir / "Film (2001).en.forced.vtt"},
                                   {dir / "Film.en.srt", dir / "Film (2001).en.srt"},
                                   {dir / "Film.nfo", dir / "Film (2001).nfo"},
                                   {dir / "Film.srt", dir / "Film (2001).srt"},
                               }));
  EXPECT_EQ(base::json::Marshal((*plan)[0]).find("\"why\""), std::string::npos);
}

// "Lost - E05" names no season and gets season 1; the pilot's season tag of 0 ends up as S01 too.
// A show passed in wins over the one in the file name and is trimmed, so " Given " yields "Given".
TEST(Plan, EpisodesAndTheirValues) {
  struct Case {
    std::string name;
    meta::Tags tags;
    std::string show;
    std::string want;
  } cases[] = {
      {"Lost - E05.mkv", {}, "", "Lost S01E05 - Walkabout"},
      {"lost.s02e03.mkv", {.Title = "Kept"}, "", "Lost S02E03 - Kept"},
      {"lost.s02e03.mkv", {.Title = "LOST.S02E03"}, "", "Lost S02E03"},  // repeats the name
      {"pilot.mkv",
       {.Title = "The Pilot", .Show = "Tagged", .Season = 0, .Episode = 1},
       "",
       "Tagged S01E01 - The Pilot"},
      {"lost.s02e03 (smaller).mkv", {}, " Given ", "Given S02E03 (smaller)"},
      {"Some Film.mkv", {.Title = "Film"}, "", "skip: Not an episode, left alone"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<File> files = {{dir.File(c.name, ""), "video", c.tags}};
    files.push_back({dir.File("song.mp3", ""), "song", {}});
    // Knows a single episode. For S02E03 it returns an error, which must not fail the plan:
    // without a title tag to use, the title is left out together with the " - " before it.
    auto titles = [](const std::string& show, int64_t season, int64_t episode) {
      if (show == "Lost" && season == 1 && episode == 5) {
        return std::pair<std::string, base::Error>{"Walkabout", {}};
      }
      return std::pair<std::string, base::Error>{"", base::New("no such episode")};
    };
    auto plan = PlanOf(files, "{show} S{season}E{episode} - {title}", "episodes", c.show, titles);
    ASSERT_TRUE(plan);
    std::string want = c.want.starts_with("skip") ? c.want : c.want + ".mkv";
    // The song sorts after each name in the table, even "some film", since m comes before n, so it
    // is second in every outcome.
    EXPECT_EQ(Outcomes(*plan), (std::vector<std::string>{want, "other: Not a video, left alone"}))
        << c.name;
  }
}

// Tags and file name are combined value by value: with only an artist tag, the title is still read
// from "Band - Tune". In the last case there is no artist, so the dash goes, "(700 MB)" remains
// and the new name equals the old.
TEST(Plan, SongsFallBackOnTheirNames) {
  struct Case {
    std::string name;
    meta::Tags tags;
    std::string want;
  } cases[] = {
      {"03 - Band - Tune.mp3", {}, "Band - Tune.mp3"},
      {"Band - Tune.mp3", {.Artist = "Tagged"}, "Tagged - Tune.mp3"},
      {"Band - Tune.mp3", {.Title = "Song"}, "Band - Song.mp3"},
      {"Tune (700 MB).mp3", {}, "same: Already named so"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto plan = PlanOf({{dir.File(c.name, ""), "song", c.tags}}, "{artist} - {title}", "songs");
    ASSERT_TRUE(plan);
    EXPECT_EQ(Outcomes(*plan), std::vector<std::string>{c.want}) << c.name;
  }
}

TEST(Apply, CarriesOutOnlyRenamesAndStopsAtTheFirstFailure) {
  TempDir dir;
  auto files = Make(dir, {"a.mkv", "b.mkv", "c.mkv", "d.mkv"}, "video");
  dir.File("b.srt", "b subs");
  const char* titles[] = {"A1", "B1", "C1", "D1"};
  for (size_t i = 0; i < files.size(); i++) files[i].Tags.Title = titles[i];
  auto plan = PlanOf(files, "{title}", "videos");
  ASSERT_TRUE(plan);
  // The page sends the others back too: they are passed over.
  std::vector<Change> sent;
  // Each has a target filled in, so only Status can hold Apply back; a zz.mkv in the folder
  // afterwards would show that it was ignored.
  for (const char* status : {"same", "clash", "skip", "other"}) {
    sent.push_back({dir / "d.mkv", dir / "zz.mkv", status, "", {}});
  }
  // A rename without a target is passed over too and is no failure, or Apply would stop before
  // reaching a.mkv.
  sent.push_back({dir / "d.mkv", "", std::string(kRename), "", {}});
  // Just a, b and c: the real rename of d.mkv to D1.mkv is held back, so d.mkv must still have its
  // name at the end.
  sent.insert(sent.end(), plan->begin(), plan->begin() + 3);
  // A file made at a target between the plan and its carrying out is left alone.
  dir.File("C1.mkv", "made meanwhile");

  auto [done, err] = Apply(sent);
  EXPECT_EQ(err.Message(), "couldn't rename c.mkv: file already exists");
  // The moves made before the failure are reported and stay in place; b.srt follows b.mkv as its
  // side file.
  EXPECT_EQ(done, (std::vector<Rename>{{dir / "a.mkv", dir / "A1.mkv"},
                                       {dir / "b.mkv", dir / "B1.mkv"},
                                       {dir / "b.srt", dir / "B1.srt"}}));
  EXPECT_EQ(Tree(dir.path()), (std::map<std::string, std::string>{{"A1.mkv", "a.mkv"},
                                                                  {"B1.mkv", "b.mkv"},
                                                                  {"B1.srt", "b subs"},
                                                                  {"C1.mkv", "made meanwhile"},
                                                                  {"c.mkv", "c.mkv"},
                                                                  {"d.mkv", "d.mkv"}}));

  // Undo puts back what was moved.
  ASSERT_FALSE(Undo(done));
  EXPECT_EQ(Tree(dir.path()), (std::map<std::string, std::string>{{"a.mkv", "a.mkv"},
                                                                  {"b.mkv", "b.mkv"},
                                                                  {"b.srt", "b subs"},
                                                                  {"C1.mkv", "made meanwhile"},
                                                                  {"c.mkv", "c.mkv"},
                                                                  {"d.mkv", "d.mkv"}}));
}

TEST(Undo, FilesChangedSinceKeepTheirNames) {
  TempDir dir;
  auto files = Make(dir, {"a.mkv", "b.mkv", "c.mkv"}, "video");
  auto plan = PlanOf(files, "{n}", "videos");
  ASSERT_TRUE(plan);
  auto [done, err] = Apply(*plan);
  ASSERT_FALSE(err);
  ASSERT_EQ(done.size(), 3u);
  // The user renamed one again, and gave another's old name to a new file.
  fs::rename(dir / "01.mkv", dir / "mine.mkv");
  dir.File("c.mkv", "new c");
  std::vector<Rename> left;
  // Going backwards, 03.mkv finds c.mkv taken, 02.mkv returns to b.mkv, and 01.mkv is gone. The
  // first refusal must not keep the second move from being undone.
  EXPECT_EQ(Undo(done, &left).Message(),
            "some files were moved or renamed since, and keep their names");
  EXPECT_EQ(
      Tree(dir.path()),
      (std::map<std::string, std::string>{
          {"b.mkv", "b.mkv"}, {"c.mkv", "new c"}, {"03.mkv", "c.mkv"}, {"mine.mkv", "a.mkv"}}));
  // Left for a later try: the file still at its new name, not the one renamed again.
  EXPECT_EQ(left, (std::vector<Rename>{{dir / "c.mkv", dir / "03.mkv"}}));
  fs::rename(dir / "c.mkv", dir / "new c.mkv");
  // The same vector is input and output. If Undo emptied left before reading moves, it would
  // report success with nothing moved, which the check of c.mkv below would catch.
  EXPECT_FALSE(Undo(left, &left));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(ReadFile(dir / "c.mkv"), "c.mkv");
}

}  // namespace
}  // namespace zorv::rename
