// The duplicate finder: the three ways of being a copy, the copy ranking, titles and quality
// texts, the order of groups and the JSON form of a group.
#include "dupes/find.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/file.hpp"
#include "base/format.hpp"
#include "testutil/testutil.hpp"

namespace zorv::dupes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills in by hand what a probe would report, so a test can use made-up paths. Every song gets the
// size 1000 and the same stream, so two of them tie in the ranking until a test changes something.
// Equal sizes also make confirmNames try a byte comparison first; on a made-up path the open
// fails, which counts as not the same, and the prints decide.
File Song(std::string path, base::Duration length) {
  File f;
  f.Path = std::move(path);
  f.Size = 1000;
  f.Info.Length = length;
  f.Info.Audio = media::AudioStream{.Codec = "mp3", .Bitrate = 192};
  return f;
}

// Starts from Song, so a video also carries the 192 kb/s audio stream, which counts in its score.
// A test that needs a silent picture has to reset Info.Audio. The stream doesn't set the kind:
// that comes from the extension in the path.
File Video(std::string path, base::Duration length, int64_t height = 720) {
  File f = Song(std::move(path), length);
  f.Info.Video = media::VideoStream{.Codec = "h264", .Height = height, .Bitrate = 2000};
  return f;
}

// Keeps the order of the groups and of the copies within each, so one comparison checks
// membership, ranking and group order together.
std::vector<std::vector<std::string>> PathsOf(const std::vector<Group>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const Group& g : groups) {
    std::vector<std::string> paths;
    for (const Copy& c : g.Copies) paths.push_back(c.Path);
    out.push_back(paths);
  }
  return out;
}

// Runs Find with a context that isn't cancelled, the default print time and no source of facts.
std::vector<Group> MustFind(const std::vector<File>& files, std::string_view mode,
                            const PrintFunc& print = nullptr,
                            const ProgressFunc& progress = nullptr) {
  auto got = Find(base::Context(), files, mode, print, progress);
  // EXPECT and not ASSERT, because ASSERT leaves with a bare return, which a function with a
  // result can't have. On a failure the caller goes on with an empty list.
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *got : std::vector<Group>{};
}

// A print source for which every file sounds the same.
PrintFunc SameSound() {
  // The print must hold something: confirmNames takes an empty one for no print at all and would
  // note the pair as alike in name only.
  return [](const base::Context&, const std::string&) -> base::Result<Print> {
    return Print{1, 2, 3, 4, 5, 6, 7, 8};
  };
}

// The paths are made up, so no pair can agree by its bytes. SameSound then makes each pair sure
// that its lengths left open, and only a length note can make a group unsure.
TEST(FindByName, GroupsLikeNamesOfOneKindAndNotesLengths) {
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::vector<std::string>> want;
    // Checked, like the reason, only when the search gives exactly one group; the defaults are
    // those of a sure group.
    bool sure = true;
    std::string why;
    int confirmed = 0;  // pairs whose lengths are alike, so told apart by bytes or sound
  };
  // The last case shows which note wins. Both later songs are paired with the first, giving 300 -
  // 200 = 100s and 3805 - 200 = 3605s. The notes are walked in the order of their pairs, so the
  // second overwrites the first and 1h0m5s is reported. An unknown length is zero, so against 125s
  // it gives a difference of 2m5s.
  std::vector<Case> cases = {
      {"empty", {}, {}},
      {"same length",
       {Song("/m/Song (2).mp3", seconds(200)), Song("/m/Song.mp3", seconds(200))},
       {{"/m/Song.mp3", "/m/Song (2).mp3"}},
       true,
       "",
       1},
      {"lengths differ by 10s",
       {Song("/m/Song.mp3", seconds(200)), Song("/m/Song (2).mp3", seconds(210))},
       {{"/m/Song.mp3", "/m/Song (2).mp3"}},
       false,
       "Their lengths differ by 10s"},
      {"3s exactly is still alike",
       {Song("/m/Song.mp3", seconds(200)), Song("/m/Song (2).mp3", seconds(203))},
       {{"/m/Song.mp3", "/m/Song (2).mp3"}},
       true,
       "",
       1},
      {"a song and a video never group",
       {Song("/m/Song.mp3", seconds(200)), Video("/m/Song.mp4", seconds(200))},
       {}},
      {"track number and brackets ignored, unknown length noted",
       {Song("/m/01 - Song [live].mp3", seconds(125)), Song("/m/Song.flac", {})},
       {{"/m/Song.flac", "/m/01 - Song [live].mp3"}},  // the shorter name ranks first
       false,
       "Their lengths differ by 2m5s"},
      {"later files are compared with the first only",
       {Song("/m/Song.mp3", seconds(200)), Song("/m/Song (2).mp3", seconds(300)),
        Song("/m/Song (3).mp3", seconds(3805))},
       {{"/m/Song.mp3", "/m/Song (2).mp3", "/m/Song (3).mp3"}},
       false,
       "Their lengths differ by 1h0m5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int progress_calls = 0;
    // confirmNames reports once for each pair without a length note, so the number of calls tells
    // how many pairs went on to the bytes and the sound.
    auto groups =
        MustFind(c.files, kModeName, SameSound(), [&](int64_t, int64_t) { progress_calls++; });
    EXPECT_EQ(PathsOf(groups), c.want);
    EXPECT_EQ(progress_calls, c.confirmed);
    // Cases that want no group have nothing more to check, and groups[0] must not be touched when
    // the list is empty.
    if (groups.size() != 1) continue;
    EXPECT_EQ(groups[0].Sure, c.sure);
    EXPECT_EQ(groups[0].Why, c.why);
  }
}

// The allowance is tested on the exact difference and the rounding comes after it. 3.001s is
// therefore over the limit and yet reads as 3s.
TEST(FindByName, LengthNoteRoundsToWholeSeconds) {
  struct Case {
    base::Duration a, b;
    std::string want;
  };
  // Half a second is added before the division by whole seconds: 4.5s becomes 5.0 and gives 5,
  // 4.499s becomes 4.999 and gives 4. The longer length comes first in one case, since the sign of
  // the difference must not matter.
  std::vector<Case> cases = {
      {seconds(200), seconds(203), ""},
      {seconds(200), seconds(200) + milliseconds(3001), "Their lengths differ by 3s"},
      {seconds(200), seconds(204) + milliseconds(500), "Their lengths differ by 5s"},
      {seconds(204) + milliseconds(499), seconds(200), "Their lengths differ by 4s"},
      {seconds(0), seconds(120), "Their lengths differ by 2m0s"},
      {seconds(0), seconds(90), "Their lengths differ by 1m30s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::lengthNote(c.a, c.b), c.want) << c.a.count() << " " << c.b.count();
  }
}

// Prints by path from a table; paths not in it fail. Records which paths were asked for.
struct FakePrints {
  std::map<std::string, Print> prints;
  std::vector<std::string> asked;
  // The function returned holds a pointer to this object, so the object must stay in place and
  // outlive the search that uses it.
  PrintFunc Func() {
    return [this](const base::Context&, const std::string& path) -> base::Result<Print> {
      // Noted before the lookup, so a file whose print fails still shows up as asked for.
      asked.push_back(path);
      auto it = prints.find(path);
      if (it == prints.end()) return std::unexpected(base::New("no print"));
      return it->second;
    };
  }
};

// The standard fixes the numbers mt19937 gives for a seed, so a print is the same on every run.
// The tests count on two seeds giving prints less than 0.8 alike.
Print RandomPrint(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Print print(n);
  for (uint32_t& word : print) word = gen();
  return print;
}

// Two files are partners when their lengths differ by no more than 3 seconds or a fiftieth of the
// shorter one, whichever is greater: 4s for a song of 200s, but 3s for one of 100s, whose fiftieth
// is only 2s.
TEST(FindBySound, ComparesOnlyPartnersOfLikeLength) {
  Print one = RandomPrint(400, 1);
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::vector<std::string>> want;
    std::vector<std::string> asked;
  };
  // The scan runs over files sorted by length and stops at the first that is no partner. With
  // 200s, a video at 200.5s and 201s, the video ends the scan from the first song, so the two
  // songs are not compared though their lengths would allow it. In the last case a (200s) and c
  // (206s) are too far apart to pair, but b (203s) pairs with both and joins them.
  std::vector<Case> cases = {
      {"200s and 203.9s are within 4s",
       {Song("/a.mp3", seconds(200)), Song("/b.mp3", seconds(203) + milliseconds(900))},
       {{"/a.mp3", "/b.mp3"}},
       {"/a.mp3", "/b.mp3"}},
      {"100s and 103.5s are beyond 3s",
       {Song("/a.mp3", seconds(100)), Song("/b.mp3", seconds(103) + milliseconds(500))},
       {},
       {}},
      {"a video between two songs ends the first song's scan",
       {Song("/a.mp3", seconds(200)), Song("/b.mp3", seconds(201)),
        Video("/a.mp4", seconds(200) + milliseconds(500))},
       {},
       {}},
      {"unknown lengths never pair", {Song("/a.mp3", {}), Song("/b.mp3", {})}, {}, {}},
      {"a failed print leaves only that file out",
       {Song("/a.mp3", seconds(200)), Song("/b.mp3", seconds(201)), Song("/x.mp3", seconds(202))},
       {{"/a.mp3", "/b.mp3"}},
       {"/a.mp3", "/b.mp3", "/x.mp3"}},
      {"linking is transitive, unrelated sound stays apart",
       {Song("/c.mp3", seconds(206)), Song("/u.mp3", seconds(300)), Song("/a.mp3", seconds(200)),
        Song("/b.mp3", seconds(203)), Song("/v.mp3", seconds(301))},
       {{"/a.mp3", "/b.mp3", "/c.mp3"}},
       {"/a.mp3", "/b.mp3", "/c.mp3", "/u.mp3", "/v.mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrints fake;
    // The video has the songs' print, so only the scan can keep it and them apart. /v.mp3 has it
    // too and still stays out of the group of a, b and c, because its length is too far from
    // theirs for a comparison. /x.mp3 has no entry and so fails.
    fake.prints = {{"/a.mp3", one}, {"/b.mp3", one}, {"/c.mp3", one},
                   {"/a.mp4", one}, {"/v.mp3", one}, {"/u.mp3", RandomPrint(400, 2)}};
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto groups = MustFind(c.files, kModeSound, fake.Func(), [&](int64_t done, int64_t total) {
      progress.emplace_back(done, total);
    });
    EXPECT_EQ(PathsOf(groups), c.want);
    // A list and not a set: it also checks that a file found in several pairs is printed once, and
    // that prints are asked for in the order the scan marked the files.
    EXPECT_EQ(fake.asked, c.asked);
    ASSERT_EQ(progress.size(), c.asked.size());
    // Done rises by one for each file asked for, a failed print included, while the total stays
    // fixed from the first call.
    for (size_t i = 0; i < progress.size(); i++) {
      EXPECT_EQ(progress[i], std::make_pair(int64_t(i + 1), int64_t(c.asked.size())));
    }
  }
}

// The three songs are of one length, so all of them are wanted for printing. The context is looked
// at before each print, which is why ending it during the first leaves the count at one.
TEST(FindBySound, EndedContextReturnsItsErrorAndNoGroups) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Print one = RandomPrint(400, 1);
  int calls = 0;
  PrintFunc print = [&](const base::Context&, const std::string&) -> base::Result<Print> {
    calls++;
    // The print still succeeds after this, so the error can only come from the search noticing
    // that its context ended.
    cancel();
    return one;
  };
  std::vector<File> files = {Song("/a.mp3", seconds(200)), Song("/b.mp3", seconds(200)),
                             Song("/c.mp3", seconds(200))};
  auto got = Find(ctx, files, kModeSound, print, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
  EXPECT_EQ(calls, 1);
}

// Gives each test a folder of its own with real files in it, for the parts of the search that look
// at inodes and read contents. The tests that run ffmpeg use it too.
class FindByBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir((std::filesystem::temp_directory_path() / "zorv-dupes-").string());
  }
  // A test's scratch folder: a leftover fails nothing.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Writes the data and lists the file with its true size. The byte mode sorts files into buckets
  // by the listed size, so a test that wants a stale listing has to change Size afterwards. The
  // length is 200s for each file, so names alone decide no length note.
  File Put(const std::string& name, const std::string& data) {
    File f = Song(dir_ + "/" + name, seconds(200));
    testutil::WriteFile(f.Path, data);
    f.Size = static_cast<int64_t>(data.size());
    return f;
  }

  std::string dir_;
};

// Leads files down each way byBytes can settle them: by the head alone when it is the whole file,
// side by side for two files with one head, and by digest for three or more.
TEST_F(FindByBytes, GroupsOnlyTheSameBytes) {
  std::string big(5 * (1 << 19) + 7, 'x');  // read in three pieces
  std::string big_other = big;
  // Differs in the last byte only, so size and head are shared and nothing short of reading the
  // whole file tells it from the others.
  big_other.back() = 'y';
  File a = Put("a.mp3", big), b = Put("b.mp3", big), c = Put("c.mp3", big_other);
  File e1 = Put("e1.mp3", ""), e2 = Put("e2.mp3", "");
  File s1 = Put("s1.mp3", "12345"), s2 = Put("s2.mp3", "54321"), s3 = Put("s3.mp3", "12345");
  // Two files listed at the small size that grew since: their first 4 KiB are alike, their ends
  // are not.
  std::string grown(6000, 'g');
  // Listed with 5 bytes, these land in the bucket of the three small files. Their heads come back
  // with 4097 bytes, which is not the listed size, so they are not taken for whole files and go on
  // to a full comparison.
  File g1 = Put("g1.mp3", grown + "1"), g2 = Put("g2.mp3", grown + "2");
  g1.Size = g2.Size = 5;
  // A pair of one size is compared side by side, past several reads.
  File p1 = Put("p1.mp3", big + "p"), p2 = Put("p2.mp3", big + "p");
  File lone = Put("lone.mp3", "only one of this size");
  // Listed with the size of the big files but removed before the search. Its head can't be read,
  // so it drops out and leaves three files with one head, which are hashed.
  File gone = Put("gone.mp3", big);
  ASSERT_FALSE(base::Remove(gone.Path));

  std::vector<std::pair<int64_t, int64_t>> progress;
  // The files are given in mixed order, p2 before p1 among them, so the order expected below has
  // to come from the ranking and the titles.
  auto groups =
      MustFind({e1, s1, a, p2, lone, c, g1, e2, gone, s2, b, s3, g2, p1}, kModeFile, nullptr,
               [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(PathsOf(groups), (std::vector<std::vector<std::string>>{
                                 {a.Path, b.Path}, {p1.Path, p2.Path}, {s1.Path, s3.Path}}));
  // Four files share the big size, two the next and five the small one; the lone file and empty
  // files aren't read.
  ASSERT_EQ(progress.size(), 11u);
  // The count reaches the total although one file could not be read, because a failed head is
  // settled like the rest.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(11), int64_t(11)));
}

// Later paths to an inode already seen are skipped before a mode starts, which leaves a single
// file and so no group. In the name mode it is the repeated path that matters, since the links
// have other names.
TEST_F(FindByBytes, OneFileUnderTwoPathsCountsOnce) {
  File a = Put("a.mp3", "the same bytes");
  File linked = a, hard = a, again = a;
  linked.Path = dir_ + "/linked.mp3";
  hard.Path = dir_ + "/hard.mp3";
  ASSERT_FALSE(base::Symlink(a.Path, linked.Path));
  ASSERT_FALSE(base::Link(a.Path, hard.Path));
  for (std::string_view mode : {kModeFile, kModeName}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(MustFind({a, linked, hard, again}, mode).empty());
  }
  // A real copy has an inode of its own, so it still groups with the first path while the link
  // stays out.
  File copy = Put("a (2).mp3", "the same bytes");
  EXPECT_EQ(PathsOf(MustFind({a, linked, copy}, kModeFile)),
            (std::vector<std::vector<std::string>>{{a.Path, copy.Path}}));
}

// The two files must share a size: the context is checked as a bucket of two or more is read, and
// with no such bucket the search would end normally with an empty list.
TEST_F(FindByBytes, EndedContextReturnsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto got = Find(ctx, {Put("a.mp3", "x"), Put("b.mp3", "x")}, kModeFile, nullptr, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
}

// Files handed over without their facts: each mode asks only for the facts it needs (a group of
// the same bytes for its first copy's alone, which hold for every copy), ranks by the facts it
// was given, and leaves out files whose facts fail.
TEST_F(FindByBytes, AsksForTheFactsEachModeNeeds) {
  File a = Put("Song.mp3", "the same bytes"), b = Put("Song (2).mp3", "the same bytes");
  File c = Put("c.mp3", "same size, other"), d = Put("Other.mp3", "a size of its own");
  File x = Put("x.mp3", "unreadable"), y = Put("y.mp3", "unreadable");
  std::vector<File> files = {a, b, c, d, x, y};
  // Clears what Put filled in, so the ranking and the quality texts can come only from the facts
  // handed over during the search.
  for (File& f : files) f.Info = media::Info{};
  // a is the better copy by its facts; x and y can't be read.
  std::map<std::string, media::Info> known = {{a.Path, Video("", seconds(200), 1080).Info},
                                              {b.Path, Song("", seconds(200)).Info},
                                              {c.Path, Song("", seconds(200)).Info},
                                              {d.Path, Song("", seconds(100)).Info}};
  struct Case {
    std::string_view mode;
    // A set, because the order in which facts are asked for is not part of what is checked.
    std::set<std::string> asked;
    std::vector<std::vector<std::string>> want;
    std::vector<std::string> quality;
  };
  std::vector<Case> cases = {
      {kModeFile, {a.Path, x.Path}, {{a.Path, b.Path}}, {"1080p", "1080p"}},
      {kModeName, {a.Path, b.Path}, {{a.Path, b.Path}}, {"1080p", "192 kb/s"}},
      {kModeSound, {a.Path, b.Path, c.Path, d.Path, x.Path, y.Path}, {}, {}},
  };
  for (const Case& want : cases) {
    SCOPED_TRACE(want.mode);
    std::set<std::string> asked;
    // Stands in for the prober. The position passed back is the one in paths, not in the whole
    // list of files; Find turns it into a file number itself.
    FactsFunc facts = [&](const base::Context&, const std::vector<std::string>& paths,
                          const media::Prober::Callback& callback) {
      for (size_t i = 0; i < paths.size(); i++) {
        asked.insert(paths[i]);
        auto it = known.find(paths[i]);
        if (it == known.end()) {
          // The failure of one file goes through the callback with its position, and the run as a
          // whole still answers without an error. Find then leaves out that file and goes on.
          callback(i, media::Info{}, base::New("can't be read"));
        } else {
          callback(i, it->second, {});
        }
      }
      return base::Error{};
    };
    // Nothing sounds alike, so the sound mode finds no group.
    PrintFunc prints = [](const base::Context&, const std::string& path) -> base::Result<Print> {
      // The print is one word, made from the path, repeated 300 times. The name mode doesn't need
      // it here: its two files have equal sizes and bytes, which settles the pair before any
      // print.
      return Print(300, static_cast<uint32_t>(std::hash<std::string>{}(path)));
    };
    auto got = Find(base::Context(), files, want.mode, prints, nullptr, kPrintTime, facts);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(asked, want.asked);
    EXPECT_EQ(PathsOf(*got), want.want);
    std::vector<std::string> quality;
    for (const Group& g : *got) {
      for (const Copy& copy : g.Copies) quality.push_back(copy.Quality);
    }
    EXPECT_EQ(quality, want.quality);
  }
}

// In each pair the loser is ahead in something that ranks lower, so the test fails if two rules of
// the ranking change places.
TEST(FindRanking, BestCopyFirst) {
  File hd = Video("/v/Film.mkv", seconds(100), 1080);
  File sd = Video("/v/Film.mp4", seconds(100), 720);
  sd.Info.Video->Bitrate = 9000;  // a higher rate doesn't beat a taller picture

  // The stream has no rate of its own, so the file's 900 is used, and being lossless adds 100000:
  // 100900 against 320 for the MP3.
  File flac = Song("/m/Song.flac", seconds(200));
  flac.Info.Audio = media::AudioStream{.Codec = "flac", .Bitrate = 0};
  flac.Info.Bitrate = 900;
  File mp3 = Song("/m/Song.mp3", seconds(200));
  mp3.Info.Audio->Bitrate = 320;
  mp3.Beside = 3;  // extras come after the standing

  File plain = Song("/m/Tune.mp3", seconds(200));
  File marked = Song("/m/Tune - Copy.mp3", seconds(200));
  marked.Info.Tags.Title = "Tune";  // extras come after the copy mark

  // Both names have the same length and all else but the time is equal, so the time decides before
  // the path is looked at.
  File older = Song("/m/y/Hymn.mp3", seconds(200));  // the path would favour the newer
  File newer = Song("/m/x/Hymn.mp3", seconds(200));
  older.Modified = base::Time::FromUnix(1000);
  newer.Modified = base::Time::FromUnix(2000);

  File covered = Song("/m/Ode.mp3", seconds(200));
  covered.Info.Cover = media::Picture{.Width = 500, .Height = 500};
  File bare = Song("/n/Ode.mp3", seconds(200));
  bare.Size = 5000;  // size comes after the extras

  struct Case {
    std::string name;
    File best, other;
    std::string best_quality, other_quality;
  };
  std::vector<Case> cases = {
      {"1080p over 720p", hd, sd, "1080p", "720p"},
      {"FLAC over 320 kb/s", flac, mp3, "FLAC", "320 kb/s"},
      {"no copy mark over a mark", plain, marked, "192 kb/s", "192 kb/s"},
      {"the older over the newer", older, newer, "192 kb/s", "192 kb/s"},
      {"a cover over a larger file", covered, bare, "192 kb/s", "192 kb/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked both ways, since the sort needs a strict order: two copies must not each rank before
    // the other.
    EXPECT_TRUE(detail::better(c.best, c.other));
    EXPECT_FALSE(detail::better(c.other, c.best));
    // The worse copy is given first, so the result can't be input order passed through. Whether
    // the group is sure is not checked here.
    auto groups = MustFind({c.other, c.best}, kModeName);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].Copies.size(), 2u);
    EXPECT_EQ(
        groups[0].Copies[0],
        (Copy{.Path = c.best.Path, .Size = c.best.Size, .Quality = c.best_quality, .Best = true}));
    EXPECT_EQ(groups[0].Copies[1], (Copy{.Path = c.other.Path,
                                         .Size = c.other.Size,
                                         .Quality = c.other_quality,
                                         .Best = false}));
  }
}

// Songs score their audio rate, plus 100000 when lossless: 1411 makes 101411. A video adds its
// height times 1000 and its own rate to that.
TEST(FindRanking, ScoreQualityAndTitle) {
  File pcm = Song("/m/a.wav", {});
  pcm.Info.Audio = media::AudioStream{.Codec = "pcm_s16le", .Bitrate = 1411};
  File overall = Song("/m/b.mp3", {});
  // With no rate on the stream, the rate of the whole file is used for both the score and the
  // quality text.
  overall.Info.Audio->Bitrate = 0;
  overall.Info.Bitrate = 128;
  File silent = Video("/m/c.mkv", {}, 0);
  // Without this the audio stream from Song would give the text "192 kb/s"; a height of zero gives
  // none.
  silent.Info.Audio.reset();
  File nothing;
  nothing.Path = "/m/Some.Name.part.mkv";

  EXPECT_EQ(detail::score(pcm), 101411);
  EXPECT_EQ(detail::score(overall), 128);
  EXPECT_EQ(detail::score(Video("/v.mkv", {}, 1080)), 192 + 1080 * 1000 + 2000);
  EXPECT_EQ(detail::quality(pcm.Info), "S16LE");
  EXPECT_EQ(detail::quality(overall.Info), "128 kb/s");
  EXPECT_EQ(detail::quality(silent.Info), "");

  File tagged = Song("/m/x.mp3", {});
  tagged.Info.Tags.Title = "Title";
  tagged.Info.Tags.Artist = "Artist";
  File tagged_video = Video("/m/x.mp4", {});
  // The same tags give a shorter title here, because the artist is added only for files without a
  // video stream.
  tagged_video.Info.Tags = tagged.Info.Tags;
  EXPECT_EQ(detail::titleOf(tagged), "Title · Artist");
  EXPECT_EQ(detail::titleOf(tagged_video), "Title");
  EXPECT_EQ(detail::titleOf(nothing), "Some.Name.part");
}

// The two songs called b differ by 50s, so their group is not sure and comes last, though by title
// it would be second. The others sort by lower-cased title; by plain bytes, "Bz" and "C" would
// come before "a".
TEST(FindGroups, SureFirstThenByTitleWithoutCase) {
  std::vector<File> files = {
      Song("/m/b.mp3", seconds(10)),  Song("/m/b (2).mp3", seconds(60)),
      Song("/m/C.mp3", seconds(10)),  Song("/m/C (2).mp3", seconds(10)),
      Song("/m/a.mp3", seconds(10)),  Song("/m/a (2).mp3", seconds(10)),
      Song("/m/Bz.mp3", seconds(10)), Song("/m/Bz (2).mp3", seconds(10)),
  };
  auto groups = MustFind(files, kModeName, SameSound());
  std::vector<std::string> titles;
  for (const Group& g : groups) titles.push_back(g.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "Bz", "C", "b"}));
  EXPECT_EQ(groups.back().Why, "Their lengths differ by 50s");
  EXPECT_EQ(groups[0].Kind, "song");
  // The group takes the length of its best copy, here equal for both.
  EXPECT_EQ(groups[0].Length, seconds(10));
}

// A length is written in nanoseconds, so 2 seconds become 2000000000, and an empty reason is left
// out of the object.
TEST(FindGroups, JsonForm) {
  Group g{.Title = "Song",
          .Kind = "song",
          .Length = seconds(2),
          .Copies = {{.Path = "/a.mp3", .Size = 3, .Quality = "FLAC", .Best = true}},
          .Sure = true};
  EXPECT_EQ(base::json::Marshal(g),
            R"({"title":"Song","kind":"song","length":2000000000,"copies":[{"path":"/a.mp3",)"
            R"("size":3,"quality":"FLAC","best":true}],"sure":true})");
  g.Sure = false;
  g.Why = "Their lengths differ by 4s";
  // Starts out as sure with no reason, so the comparison holds only if both were read back from
  // the text.
  Group back;
  ASSERT_FALSE(base::json::Unmarshal(base::json::Marshal(g), &back));
  EXPECT_EQ(back, g);
}

}  // namespace
}  // namespace zorv::dupes

namespace zorv::dupes {
namespace {

// A shaped noise of seconds, made by ffmpeg at path with the codec's arguments: the same seed
// gives the same sound, another seed another.
File Noise(const std::string& path, int seed, int secs, std::vector<std::string> codec) {
  // The noise is cut to the band from 250 to 2500 Hz and its loudness swings between 0.15 and 1 by
  // two slow sines. eval=frame is needed for that: by default the volume filter works out its
  // expression once and the level would stay put.
  std::vector<std::string> args{
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      base::Sprintf("anoisesrc=d=%d:c=white:r=22050:a=0.6:seed=%d", secs, seed),
      "-af",
      "highpass=f=250,lowpass=f=2500,"
      "volume='0.15+0.85*abs(sin(2*PI*t*0.9))*abs(sin(2*PI*t*0.23))':eval=frame"};
  // ffmpeg applies output options to the next output file named, so the codec's arguments must
  // stand after the input and before the path.
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path);
  testutil::RunTool("ffmpeg", args);
  // The facts are those of a 192 kb/s MP3 whatever the codec made, so a test that ranks by codec
  // has to set the stream itself. The size is the real one, which the name mode compares before it
  // reads any bytes.
  File f = Song(path, seconds(secs));
  f.Size = static_cast<int64_t>(std::filesystem::file_size(path));
  return f;
}

// The rate matches the 192 that Song writes into the facts.
const std::vector<std::string> kMP3 = {"-c:a", "libmp3lame", "-b:a", "192k"};

// Without a print function the files are printed by ffmpeg itself: one shaped noise saved as MP3
// and FLAC groups, another noise of the same length stays apart.
TEST_F(FindByBytes, SoundWithoutAPrintFunctionUsesFFmpeg) {
  File mp3 = Noise(dir_ + "/one.mp3", 1, 20, kMP3);
  File flac = Noise(dir_ + "/one.flac", 1, 20, {"-c:a", "flac"});
  // Lossless without a known rate still scores 100000, which puts this copy ahead of the MP3's
  // 192.
  flac.Info.Audio = media::AudioStream{.Codec = "flac"};
  File other = Noise(dir_ + "/other.mp3", 2, 20, kMP3);
  auto groups = MustFind({mp3, other, flac}, kModeSound);
  EXPECT_EQ(PathsOf(groups), (std::vector<std::vector<std::string>>{{flac.Path, mp3.Path}}));
}

// Two songs that share a name (the "01 Intro" of two albums) and a length are not sure copies:
// only equal bytes or a like sound make a name group sure, so the one-click bin never takes one
// for the other.
TEST_F(FindByBytes, NamesAloneNeverMakeASureGroup) {
  // Two folders let two files bear the very same name.
  std::filesystem::create_directories(dir_ + "/A");
  std::filesystem::create_directories(dir_ + "/B");
  File intro_a = Noise(dir_ + "/A/01 Intro.mp3", 1, 8, kMP3);
  File intro_b = Noise(dir_ + "/B/01 Intro.mp3", 2, 8, kMP3);
  File song = Noise(dir_ + "/Song.mp3", 3, 8, kMP3);
  // Same size and same bytes, so this pair is sure without a print.
  File copy = song;
  copy.Path = dir_ + "/Song (2).mp3";
  std::filesystem::copy_file(song.Path, copy.Path);
  // One noise in two codecs: the bytes can't agree, so this pair becomes sure only through its
  // sound.
  File tune = Noise(dir_ + "/Tune.mp3", 4, 8, kMP3);
  File tune_flac = Noise(dir_ + "/Tune.flac", 4, 8, {"-c:a", "flac"});
  // Pictures without sound, alike in length only.
  std::vector<File> silent;
  for (const char* name : {"Still.mkv", "Still (2).mkv"}) {
    std::string path = dir_ + "/" + name;
    // The second picture is inverted. Otherwise the two files could hold the same bytes and would
    // make a sure group.
    testutil::RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                 std::string("testsrc=size=64x48:rate=5:duration=4") +
                                     (silent.empty() ? "" : ",negate"),
                                 "-c:v", "mpeg4", path});
    File f = Video(path, seconds(4));
    // Files without an audio stream are not printed, which is what leads to the note that only the
    // names are alike.
    f.Info.Audio.reset();
    f.Size = static_cast<int64_t>(std::filesystem::file_size(path));
    silent.push_back(f);
  }

  std::vector<std::pair<int64_t, int64_t>> progress;
  auto groups =
      MustFind({intro_a, intro_b, song, copy, tune, tune_flac, silent[0], silent[1]}, kModeName,
               nullptr, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  // Keyed by title, so this test doesn't depend on the order of the groups.
  std::map<std::string, std::pair<bool, std::string>> by_title;
  for (const Group& g : groups) by_title[g.Title] = {g.Sure, g.Why};
  EXPECT_EQ(by_title, (std::map<std::string, std::pair<bool, std::string>>{
                          {"01 Intro", {false, "They don't sound alike"}},
                          {"Song", {true, ""}},
                          {"Tune", {true, ""}},
                          {"Still", {false, "Only their names are alike"}},
                      }));
  // One pair for each of the four names; a pair counts as done whether it was confirmed or noted.
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(4), int64_t(4)));
}

// A print whose ffmpeg hangs is cut off at its own limit: that file takes no part, and the search
// goes on with the others.
TEST_F(FindByBytes, AHungPrintFailsThatFileAlone) {
  File mp3 = Noise(dir_ + "/one.mp3", 1, 8, kMP3);
  File flac = Noise(dir_ + "/one.flac", 1, 8, {"-c:a", "flac"});
  // The same noise as the other two, so it would join their group if its print came through.
  File hung = Noise(dir_ + "/hung.mp3", 1, 8, kMP3);
  // An ffmpeg that never ends, for the hung file; the others are printed without a limit of the
  // test's own, so that a busy machine can't cut them short.
  const std::string hanging = dir_ + "/ffmpeg";
  // The script leaves its process number beside itself and then becomes the sleep through exec, so
  // no shell stays behind waiting on a child.
  testutil::WriteFile(hanging, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 300\n");
  ASSERT_FALSE(base::Chmod(hanging, 0755));
  PrintFunc print = [&](const base::Context& ctx, const std::string& path) {
    return path == hung.Path ? Fingerprint(ctx, hanging, path)
                             : Fingerprint(base::Context(), "", path);
  };
  // Only a search that never ends waits this long.
  auto [ctx, release] = base::WithTimeout(base::Context(), seconds(120));
  // The limit for 8 seconds of sound is 300 + 300 * 8 / 120 = 320 ms. The sort by length keeps the
  // input order of equals, so the hung file is printed first and the others only get their turn if
  // the search goes on after it.
  auto got = Find(ctx, {hung, mp3, flac}, kModeSound, print, nullptr, milliseconds(300));
  release();
  // Each print runs under a limit of its own, so reaching it does not end the context of the
  // search and Find still answers with groups.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(PathsOf(*got), (std::vector<std::vector<std::string>>{{flac.Path, mp3.Path}}));
  // Shows that the hanging script really ran, so the file was not left out merely because the
  // script failed to start.
  EXPECT_FALSE(testutil::ReadFile(hanging + ".pid").empty());
}

// The limit is the print time plus a share of it for the sound decoded, out of two minutes: for
// 30s that is 10 + 10 * 30 / 120 = 12.5s. It therefore stays between one and two print times.
TEST(FindPrintLimit, GrowsWithTheSoundDecoded) {
  const std::pair<base::Duration, base::Duration> cases[] = {
      {seconds(0), seconds(20)},  // unknown: all two minutes
      {seconds(30), seconds(12) + milliseconds(500)},
      {seconds(120), seconds(20)},
      {seconds(3600), seconds(20)},  // only two minutes are decoded
  };
  for (const auto& [length, want] : cases) {
    EXPECT_EQ(detail::printLimit(length, seconds(10)), want) << length.count();
  }
}

}  // namespace
}  // namespace zorv::dupes
