// Wrapped songs made with ffmpeg at test time, found and repaired with the real ffmpeg and
// ffprobe (or a failing or misbehaving stand-in for ffmpeg).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/context.hpp"
#include "base/format.hpp"
#include "base/scratch.hpp"
#include "checkup/checkup.hpp"
#include "testutil/testutil.hpp"

namespace zorv::checkup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::TempDir;

// -y keeps ffmpeg from asking before it writes over a file that is already there.
void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  RunTool("ffmpeg", std::move(args));
}

// Song files in a folder of their own, with the system's temporary folder pointed at another
// one, so that a repair's leftovers there can be seen.
class Repair : public ::testing::Test {
 protected:
  // The repair looks up its temporary folder with temp_directory_path, which reads TMPDIR at each
  // call, so setting it here is enough. The old value is copied first because setenv may
  // invalidate the pointer getenv returned.
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    if (old) old_tmp_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // A variable that wasn't set is unset again rather than left empty. The listing runs after each
  // test of this fixture, so failed repairs must clean up their temporary copies too.
  void TearDown() override {
    if (old_tmp_) {
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_THAT(names(tmp_.path()), IsEmpty()) << "temporary files left behind";
  }

  // A 5-second AAC song in an M4A, with a cover picture inside when asked.
  std::string m4a(bool cover = false) {
    // The two variants have names of their own, so each is encoded once per test and then read
    // back from work_.
    std::string out = work_ / (cover ? "inner-cover.m4a" : "inner.m4a");
    if (fs::exists(out)) return ReadFile(out);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=5"};
    // The picture is the second input. Marking its stream attached_pic makes it a cover rather
    // than a video track, which findWrapped would turn down.
    if (cover)
      args.insert(args.end(), {"-i", picture(), "-map", "0:a", "-map", "1:v", "-c:v", "copy",
                               "-disposition:v:0", "attached_pic"});
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", out});
    ffmpeg(args);
    return ReadFile(out);
  }

  std::string picture() {
    std::string out = work_ / "cover.png";
    if (!fs::exists(out)) {
      ffmpeg({"-f", "lavfi", "-i", "color=red:size=16x16", "-frames:v", "1", out});
    }
    return out;
  }

  // An ID3v2.3 tag with a title, the year and day, a track of a set and a PNG cover.
  std::string tag(bool with_cover = true) {
    id3::Tag t;
    // TYER and TDAT are ID3v2.3 frames. TDAT holds day then month, so "0305" is 3 May, and tagged
    // joins the two into "2019-05-03".
    t.Version = 3;
    t.SetText("TIT2", "Wrapped Song");
    t.SetText("TYER", "2019");
    t.SetText("TDAT", "0305");
    t.SetText("TRCK", "7/12");
    if (with_cover) t.SetCover(ReadFile(picture()), true);
    auto bytes = t.Bytes();
    // An ASSERT can't be used in a function that returns a value, so a failure is recorded and an
    // empty tag is handed back.
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or("");
  }

  // The tag followed by the song, under name in the songs' folder.
  std::string wrapped(std::string_view name, bool cover = true) {
    // The song follows the tag directly, so the tag's size is also the offset at which the M4A
    // begins.
    return dir_.File(name, tag(cover) + m4a());
  }

  // Directory order is unspecified; sorting lets the tests compare whole listings with
  // ElementsAre.
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A bin that keeps what it is given in a folder of its own.
  BinFunc bin() {
    // The path is recorded before the move, so binned_ also shows the calls and their order. The
    // empty error returned is what Unwrap takes as success.
    return [this](const std::string& path) {
      binned_.push_back(path);
      fs::rename(path, bin_ / fs::path(path).filename().string());
      return base::Error{};
    };
  }

  // A stand-in for ffmpeg: a shell script with this body.
  std::string fake(std::string_view name, std::string_view body) {
    // Mode 0755 lets the script be started by its path. It gets the arguments of ffmpegArgs, with
    // the output file last.
    return work_.File(name, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }

  // Songs, tools and inputs, temporary copies and binned files are kept apart, so that a listing
  // of dir_ or tmp_ shows just what a repair left there.
  TempDir tmp_, work_, dir_, bin_;
  // Empty when TMPDIR wasn't set before the test.
  std::optional<std::string> old_tmp_;
  std::vector<std::string> binned_;
};

TEST_F(Repair, FindsOnlyM4ASoundUnderAnMP3Name) {
  // A real video track next to AAC sound: the container is right, but findWrapped refuses whatever
  // has Video.
  std::string video = work_ / "video.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:duration=2", "-f", "lavfi", "-i",
          "sine=duration=2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", video});
  // This one has an ID3 tag as well, but MP3 sound behind it, so a tag alone must not be enough.
  std::string real_mp3 = dir_ / "real.mp3";
  ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame", "-id3v2_version", "3",
          "-metadata", "title=x", real_mp3});
  struct Case {
    std::string name;
    std::string tag;
    std::string body;
    bool want;
  };
  // The refused cases each miss one condition: the name's extension, sound without video, or the
  // tag in front. The accepted ones vary the extension's case and where the cover is.
  const Case cases[] = {
      {"Song.mp3", tag(), m4a(), true},
      {"Capitals.MP3", tag(false), m4a(), true},
      {"Cover inside.mp3", tag(false), m4a(true), true},
      {"Not mp3.m4a", tag(), m4a(), false},
      {"Video.mp3", tag(), ReadFile(video), false},
      {"Bare.mp3", "", m4a(), false},
  };
  base::Context ctx = base::Context::Background();
  for (const auto& c : cases) {
    Wrapped got = WrappedSong(ctx, "", dir_.File(c.name, c.tag + c.body));
    EXPECT_EQ(got.Found, c.want) << c.name;
    if (c.want) {
      EXPECT_EQ(got.Offset, static_cast<int64_t>(c.tag.size())) << c.name;
      // AAC is coded in whole frames, so the length needn't be exactly 5 seconds.
      EXPECT_NEAR(std::chrono::duration<double>(got.Info.Length).count(), 5, 0.2) << c.name;
    } else {
      // A refusal returns an empty Wrapped, so the offset is 0 even if one had been found before
      // the streams were looked at.
      EXPECT_EQ(got.Offset, 0) << c.name;
    }
  }
  EXPECT_FALSE(WrappedSong(ctx, "", real_mp3).Found);
}

TEST_F(Repair, ToM4AGivesATaggedSongUnderAFreeName) {
  std::string song = wrapped("Song.mp3");
  // Takes the name the repair would like, so moveToFreeName has to settle for "Song (1).m4a".
  dir_.File("Song.m4a", "someone else's");

  auto got = Unwrap(base::Context::Background(), "", "", song, bin(), "m4a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir_ / "Song (1).m4a");
  EXPECT_TRUE(got->Binned);
  EXPECT_THAT(binned_, ElementsAre(song));
  EXPECT_EQ(ReadFile(dir_ / "Song.m4a"), "someone else's");
  // The old MP3 name is gone to the bin, and no ".repairing." output is left beside the songs.
  EXPECT_THAT(names(dir_.path()), ElementsAre("Song (1).m4a", "Song.m4a"));

  auto info = media::Probe(base::Context::Background(), "", got->Path);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Tags.Title, "Wrapped Song");
  EXPECT_EQ(info->Tags.Date, "2019-05-03");
  EXPECT_EQ(info->Tags.Track, 7);
  EXPECT_TRUE(info->Cover.has_value());
  ASSERT_TRUE(info->Audio.has_value());
  // The M4A form copies the sound stream instead of encoding it again, so the codec stays as it
  // was.
  EXPECT_EQ(info->Audio->Codec, "aac");
}

TEST_F(Repair, ToM4AReadsTheSongsBoxesWithoutFFprobe) {
  // A repair to "m4a" of a plain song learns its length, cover and tags from the M4A's boxes, and
  // checks the repaired song's length the same way.
  std::string song = dir_.File("Song.mp3", tag() + m4a(true));
  // Nothing exists at the ffprobe path, so starting it would fail. The repair can succeed only if
  // the boxes answer both in findWrapped and in checkOutput.
  auto got = Unwrap(base::Context::Background(), "", work_ / "no-ffprobe", song, bin(), "m4a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir_ / "Song.m4a");
  auto info = media::Probe(base::Context::Background(), "", got->Path);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_NEAR(std::chrono::duration<double>(info->Length).count(), 5, 0.2);
  EXPECT_TRUE(info->Cover.has_value());
}

TEST_F(Repair, OtherFormsMakeARealMP3UnderTheOldName) {
  // Unwrap compares the form with "m4a" exactly, so "M4A" in capitals and an empty form make an
  // MP3 as well.
  for (std::string_view form : {"", "M4A", "mp3"}) {
    std::string song = wrapped("Song.mp3");
    auto got = Unwrap(base::Context::Background(), "", "", song, bin(), form);
    ASSERT_TRUE(got.has_value()) << form << ": " << got.error().Message();
    // The old file goes to the bin first, which frees its name for the repaired song.
    EXPECT_EQ(got->Path, song);
    EXPECT_TRUE(got->Binned);
    auto info = media::Probe(base::Context::Background(), "", song);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    ASSERT_TRUE(info->Audio.has_value());
    EXPECT_EQ(info->Audio->Codec, "mp3") << form;
    // For an MP3 the M4A's own metadata is dropped with "-map_metadata -1", so the date can come
    // only from the pairs tagged builds.
    EXPECT_EQ(info->Tags.Date, "2019-05-03") << form;
    EXPECT_TRUE(info->Cover.has_value()) << form;
    EXPECT_THAT(names(dir_.path()), ElementsAre("Song.mp3"));
    // Empties the bin, so that the next round's file of the same name doesn't meet this one.
    fs::remove_all(bin_.path() + "/Song.mp3");
  }
}

TEST_F(Repair, FailuresLeaveEveryFileAsItWas) {
  struct Case {
    std::string what;
    std::string ffmpeg;  // empty: the real one
    bool refuse_bin = false;
    std::string form = "m4a";
    std::string error;
  };
  // The loop leaves the last argument, the output path, in $last. The script then writes 2 seconds
  // of sound there and exits with success, so only checkOutput can notice: 3 seconds off, where a
  // 5-second song allows 1.
  const std::string short_song =
      "for last; do :; done\n"
      "exec ffmpeg -v error -y -f lavfi -i sine=duration=2 -c:a aac \"$last\"";
  // The cases fail at three successive stages: the ffmpeg run, the length check and the bin. The
  // spaces around "it broke" show that the output is trimmed. The refusing bin needs the "mp3"
  // form, because for "m4a" a refusal isn't an error.
  const Case cases[] = {
      {"ffmpeg fails", fake("failing", "echo '  it broke  ' >&2; exit 3"), false, "m4a",
       "couldn't make the song whole: exit status 3: it broke"},
      {"a short song", fake("short", short_song), false, "m4a",
       "the repaired song didn't come out whole: it plays 2s, the song 5s"},
      {"the bin refuses", "", true, "mp3",
       "the old file couldn't go to the bin, so nothing was changed: the bin is full"},
  };
  for (const auto& c : cases) {
    std::string song = wrapped("Song.mp3");
    std::string before = ReadFile(song);
    BinFunc refusing = [](const std::string&) { return base::New("the bin is full"); };
    auto got = Unwrap(base::Context::Background(), c.ffmpeg, "", song,
                      c.refuse_bin ? refusing : bin(), c.form);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
    // The output was never marked to be kept, so TempFile removed it when Unwrap returned.
    EXPECT_THAT(names(dir_.path()), ElementsAre("Song.mp3")) << c.what;
    EXPECT_EQ(ReadFile(song), before) << c.what;
  }
  // The first two cases were given the working bin, so this shows that the old file isn't binned
  // before the new one has passed its check.
  EXPECT_THAT(binned_, IsEmpty());

  // Begins with the ID3 letters but has no M4A behind them, so Unwrap stops before it makes or
  // sweeps anything.
  std::string plain = dir_.File("Plain.mp3", "ID3 but not really");
  auto got = Unwrap(base::Context::Background(), "", "", plain, bin(), "m4a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "it isn't an M4A song under an MP3's name");
}

TEST_F(Repair, ToM4AKeepsTheOldFileWhenTheBinRefuses) {
  std::string song = wrapped("Song.mp3", false);
  // In this form the new song already has its own name when the bin is asked, so a refusal only
  // clears Binned and both files stay. With no cover in the tag or the M4A, this also runs the
  // sound-only mapping.
  auto got = Unwrap(
      base::Context::Background(), "", "", song,
      [](const std::string&) { return base::New("no bin here"); }, "m4a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_FALSE(got->Binned);
  EXPECT_THAT(names(dir_.path()), ElementsAre("Song.m4a", "Song.mp3"));
}

// The output is made under a fresh name: files of the user's named as outputs used to be are
// never written over or removed, whether the repair fails or succeeds. What repairs killed midway
// left (beside the song, and in the temporary folder) goes first; a live repair's files stay.
TEST_F(Repair, LeavesTheUsersFilesAndSweepsWhatKilledRepairsLeft) {
  std::string song = wrapped("Song.mp3");
  // These two names have no random part: the prefix ends in a dot and the suffix starts with one,
  // so a single dot can't serve both and the sweep passes them over.
  dir_.File("Song.repairing.m4a", "mine");
  dir_.File("Song.repairing.mp3", "mine too");
  // Has a random part and nobody holds it, so it counts as a killed repair's output. The next file
  // differs only in belonging to another stem, which a repair of "Song" doesn't sweep.
  dir_.File("Song.repairing.00112233aabb.mp3", "half a song");
  dir_.File("Other.repairing.00112233aabb.m4a", "another song's");
  // Held open until the test ends, as a running repair would hold its output, so both sweeps must
  // leave it alone.
  auto live =
      base::ScratchFile::Make(dir_.path(), {.prefix = "Song.repairing.", .suffix = ".m4a"}, 0644);
  ASSERT_TRUE(live.has_value());
  const std::string live_name = fs::path(live->path()).filename().string();
  testutil::WriteFile(tmp_ / "zorv-repair-00112233aabb.m4a", "an M4A part");
  testutil::WriteFile(tmp_ / "zorv-cover-00112233aabb", "a cover");

  // The sweep comes before ffmpeg runs, so the leftovers are gone although this repair fails. It
  // covers both extensions whichever form is asked for.
  auto failed = Unwrap(base::Context::Background(), fake("failing", "echo broke >&2; exit 3"), "",
                       song, bin(), "mp3");
  ASSERT_FALSE(failed.has_value());
  // The live file's random part makes its place in the sorted list unpredictable, hence the
  // unordered match.
  EXPECT_THAT(names(dir_.path()),
              UnorderedElementsAre("Other.repairing.00112233aabb.m4a", "Song.mp3",
                                   "Song.repairing.m4a", "Song.repairing.mp3", live_name));
  EXPECT_THAT(names(tmp_.path()), IsEmpty());

  auto got = Unwrap(base::Context::Background(), "", "", song, bin(), "m4a");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Path, dir_ / "Song.m4a");
  EXPECT_THAT(names(dir_.path()),
              UnorderedElementsAre("Other.repairing.00112233aabb.m4a", "Song.m4a",
                                   "Song.repairing.m4a", "Song.repairing.mp3", live_name));
  EXPECT_EQ(ReadFile(dir_ / "Song.repairing.m4a"), "mine");
  EXPECT_EQ(ReadFile(dir_ / "Song.repairing.mp3"), "mine too");
}

TEST(MoveToFreeName, PassesOverANameTakenMeanwhile) {
  TempDir dir;
  std::string output = dir.File("Song.repairing.m4a", "repaired");
  int seen = 0;
  // The callback runs between the choice of a name and the move. On the first try it creates
  // "Song.m4a", the move fails with EEXIST, and the second try finds "Song (1).m4a".
  auto got = detail::moveToFreeName(output, dir.path(), "Song.m4a", [&](const std::string& target) {
    // Another program makes the first free name before the move gets there.
    if (seen++ == 0) testutil::WriteFile(target, "theirs");
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, dir / "Song (1).m4a");
  EXPECT_EQ(ReadFile(dir / "Song.m4a"), "theirs");
  EXPECT_EQ(ReadFile(*got), "repaired");
  EXPECT_FALSE(fs::exists(output));
}

TEST(Tagged, PairsFromTheTagThenTheProbe) {
  id3::Tag tag;
  tag.Version = 3;
  tag.SetText("TIT2", "  Title  ");
  tag.SetText("TCON", "(17)Rock");
  tag.SetText("TYER", "2019");
  tag.SetText("TDAT", "0305");
  // "x" isn't a number, so the track falls back to the probed 4, while "02/2" below loses its
  // leading zero and its total.
  tag.SetText("TRCK", "x/12");
  tag.SetText("TPOS", "02/2");
  media::Info song;
  song.Tags.Title = "Probed title";
  song.Tags.Artist = " Probed Artist ";
  song.Tags.Track = 4;
  song.Tags.Date = "2001";
  // The pairs come in the order of the table in tagged, the tag's value wins over the probed one
  // (2019 over 2001), and keys with no value in either, such as the album, are left out.
  EXPECT_THAT(detail::tagged(tag, song),
              ElementsAre("title=Title", "artist=Probed Artist", "genre=Rock", "date=2019-05-03",
                          "track=4", "disc=2"));

  // TDRC wins outright; the year in TYER is read only when TDRC is empty.
  id3::Tag dated;
  dated.SetText("TDRC", "2020-01-02");
  dated.SetText("TYER", "2019");
  EXPECT_THAT(detail::tagged(dated, media::Info{}), ElementsAre("date=2020-01-02"));
  id3::Tag odd_day;
  odd_day.SetText("TYER", "2019");
  // Three digits can't be split into day and month, so only the year is used.
  odd_day.SetText("TDAT", "305");
  EXPECT_THAT(detail::tagged(odd_day, media::Info{}), ElementsAre("date=2019"));
  EXPECT_THAT(detail::tagged(id3::Tag{}, media::Info{}), IsEmpty());
}

TEST(Tagged, NumbersAndGenres) {
  // The whole part before the slash must be a number above zero: "4x" fails because parsing stops
  // at the x, and "-2" parses but is refused.
  const std::pair<std::string, std::string> numbers[] = {
      {"7/12", "7"}, {"03/12", "3"}, {" 5 ", "5"}, {"0", ""},
      {"-2", ""},    {"x", ""},      {"", ""},     {"4x", ""}};
  for (const auto& [in, want] : numbers) EXPECT_EQ(detail::leadingNumber(in), want) << in;
  // Only a number in brackets at the very start is cut. "(17)" alone becomes empty, which makes
  // tagged use the probed genre.
  const std::pair<std::string, std::string> genres[] = {
      {"(17)Rock", "Rock"}, {"(17)", ""}, {" Pop ", "Pop"}, {"Rock (17)", "Rock (17)"}};
  for (const auto& [in, want] : genres) EXPECT_EQ(detail::genre(in), want) << in;
}

TEST(Tagged, LengthAllowsOnePercentOrASecond) {
  struct Case {
    base::Duration got, want;
    bool fits;
  };
  // For 180s the slack is 1%, 1.8s, so 181.8s just fits and 181.9s doesn't. For 60s, 1% would be
  // 0.6s, so the one-second minimum applies and 61.001s is too long. The limits themselves fit, in
  // both directions.
  const Case cases[] = {{181800ms, 180s, true}, {181900ms, 180s, false}, {178200ms, 180s, true},
                        {61s, 60s, true},       {61001ms, 60s, false},   {59s, 60s, true},
                        {58900ms, 60s, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::lengthFits(c.got, c.want), c.fits)
        << base::FormatDuration(c.got) << " for " << base::FormatDuration(c.want);
  }
}

}  // namespace
}  // namespace zorv::checkup
