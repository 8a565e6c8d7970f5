/*
 * Checks the report both whole, through Build, and check by check. Video and Song make files in
 * memory that raise no finding, tests then spoil one thing or another, and Broken turns a file
 * into one that failed to probe. Of runs Build over them and Lines reduces the findings to text,
 * so that a stray finding shows up as well. The builders leave the quick sum empty, so files of
 * equal size and length would pass for copies; that is why files in one report get different
 * lengths. Only the two tests on wrapped songs write real files, for which they need ffmpeg.
 */
#include "look/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testutil/testutil.hpp"

namespace zorv::look {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Size counts in steps of 1024, so sizes built from these give round figures in the expected
// texts.
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;

// The defaults raise no finding: the codec is one that shrinkable passes over, and the subtitles
// match the language that Of asks for.
File Video(std::string name, base::Duration length = 30min, std::string codec = "hevc",
           int64_t size = 100 * kMiB) {
  File f;
  // Has to come before name is moved from.
  f.Path = "/lib/" + name;
  f.Name = std::move(name);
  f.Kind = "video";
  f.Size = size;
  f.Info.Length = length;
  f.Info.Video = media::VideoStream{.Codec = std::move(codec), .Height = 720};
  f.Subtitles = {"en"};
  return f;
}

// Complete with tags, cover and lyrics, so that a test can take one away. As there is no video
// stream, brokenFiles looks into songs named .mp3 even when they probed; a path with no file
// behind it isn't taken for wrapped.
File Song(std::string name, base::Duration length = 200s) {
  File f;
  f.Path = "/lib/" + name;
  f.Name = std::move(name);
  f.Kind = "song";
  // At 16000 bytes a second, 200 seconds make 3,200,000 bytes, so songs of different length differ
  // in size too.
  f.Size = std::chrono::duration_cast<std::chrono::seconds>(length).count() * 16000;
  f.Info.Length = length;
  f.Info.Audio = media::AudioStream{.Codec = "mp3"};
  f.Info.Cover = media::Picture{};
  f.Info.Tags = {.Title = f.Name, .Artist = "A", .Album = "B", .Date = "2020"};
  f.Lyrics = true;
  return f;
}

// Info is cleared along with setting Err, so a broken song has no tags or cover either, and the
// checks for those must skip it by its error.
File Broken(File f) {
  f.Err = base::New("ffprobe couldn't read it");
  f.Info = {};
  return f;
}

// The extra 123 milliseconds show that Looked keeps them: it must be 1700000000123.
const base::Time kWhen = base::Time::FromUnix(1700000000, 123'000'000);

Report Of(const std::vector<File>& files, const std::vector<library::Leftover>& leftovers = {},
          bool shrink = false, std::string language = "en") {
  return Build("/lib", leftovers, false, files, language, shrink, nullptr, kWhen);
}

// The title and detail of each finding, "title | detail".
std::vector<std::string> Lines(const Report& r) {
  std::vector<std::string> lines;
  for (const Finding& f : *r.Findings) lines.push_back(f.Title + " | " + f.Detail);
  return lines;
}

// Checks on videos or songs aren't called fine when there are none, which leaves the two that look
// at every file. The empty containers must be written as [] and {}, not null.
TEST(Build, AnEmptyFolderIsFineButForNothing) {
  Report r = Of({});
  EXPECT_EQ(base::json::Marshal(r),
            R"({"dir":"/lib","videos":0,"songs":0,"findings":[],"fine":["copies","broken files"],)"
            R"("counts":{},"looked":1700000000123,"more":false})");
  // Videos with English subtitles beside them: subtitles are fine too.
  EXPECT_THAT(*Of({Video("a.mkv"), Video("b.mkv", 20min)}).Fine,
              ElementsAre("subtitles", "copies", "broken files"));
}

// The song is first in the input, yet its lyrics finding comes third: the order follows the checks
// and then the need for attention, not the files.
TEST(Build, FindingsThatNeedAttentionComeFirstAndConvertIsNotCounted) {
  File unreadable = Broken(Video("bad.mkv"));
  File bare = Video("bare.mkv", 40min);
  bare.Subtitles = {};
  File leftover_song = Song("tune.mp3");
  leftover_song.Lyrics = false;
  File old = Video("old.avi", 50min, "mpeg4", 4 * kGiB);
  Report r = Of({leftover_song, unreadable, bare, old},
                {{.Path = "/lib/x.mkv.part", .Name = "sub/x.mkv.part", .Size = 2048}}, true);
  std::vector<std::string> tools;
  for (const Finding& f : *r.Findings) tools.push_back(f.Tool + (f.Needs ? "!" : ""));
  EXPECT_THAT(tools, ElementsAre("check!", "subtitles!", "subtitles", "check", "convert"));
  // "check" takes in bad.mkv and the leftover download, "subtitles" takes in bare.mkv and the song
  // without lyrics.
  EXPECT_EQ(base::json::Marshal(*r.Counts), R"({"check":2,"subtitles":2})");
  // The unreadable video is among the three.
  EXPECT_EQ(r.Videos, 3);
  EXPECT_EQ(r.Songs, 1);
  EXPECT_THAT(*r.Fine, ElementsAre("tags", "covers", "copies"));
  const Finding& left = (*r.Findings)[3];
  EXPECT_EQ(left.Title, "1 unfinished download was left here");
  EXPECT_EQ(left.Lead, "x.mkv.part");
  EXPECT_EQ(left.Detail, "2 KB in all");
  EXPECT_EQ(left.Action, "Look at them");
  const Finding& shrink = (*r.Findings)[4];
  // bare.mkv has the default codec, so it isn't offered for shrinking. 45 percent of 4 GiB is 1.8
  // GiB.
  EXPECT_THAT(shrink.Paths, ElementsAre("/lib/old.avi"));
  EXPECT_EQ(shrink.Detail, "“Smaller, same look” would save about 1.8 GB");
}

// The limits behind the rows: an hour may fall 3 minutes short, so 50:00 is reported and 59:55
// isn't; 115 seconds may fall 10 short, so 100 is under the limit of 105.
TEST(BrokenFiles, UnreadableWrappedAndShortFiles) {
  auto ran_for = [](base::Duration length, base::Duration expected) {
    File f = Video("ep.mkv", length);
    f.Expected = expected;
    return f;
  };
  File stops = Video("stop.mkv", 40min);
  // No expected length is set, so the stop point alone has to be enough.
  stops.Stops = 12min + 3s;
  struct Case {
    std::string name;
    std::vector<File> files;
    std::vector<std::string> want;
  };
  // The two short files share the name ep.mkv but are far apart in length, which keeps them from
  // being reported as copies too.
  const std::vector<Case> cases = {
      {"50 of 60 minutes",
       {ran_for(50min, 60min)},
       {"1 video stops early | stops at 50:00 of 1:00:00"}},
      {"within a twentieth", {ran_for(59min + 55s, 60min)}, {}},
      {"100 of 115 seconds",
       {ran_for(100s, 115s), ran_for(50min, 60min)},
       {"2 files stop early | stops at 1:40 of 1:55 and 1 more"}},
      {"a stop point", {stops}, {"1 video stops early | stops at 12:03 of 40:00"}},
      {"two unreadable",
       {Broken(Video("a.mkv")), Broken(Song("b.mp3"))},
       {"2 files can't be opened | and 1 more"}},
      {"one unreadable",
       {Broken(Song("b.flac"))},
       {"1 file can't be opened | isn't a video or song any player can open"}},
  };
  for (const Case& c : cases) {
    Report r = Of(c.files);
    EXPECT_EQ(Lines(r), c.want) << c.name;
  }
}

// The wrapped song is first in the input but second in the result, as unreadable files are
// reported first. Both songs failed to probe, so only the contents tell them apart, and the
// extension must be recognised in capitals.
TEST(BrokenFiles, AnMP4SongUnderAnMP3NameIsWrapped) {
  testutil::TempDir dir;
  std::string m4a = dir / "tune.m4a";
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", m4a});
  // An ID3 tag in front of MP4 audio, under an .mp3 name.
  std::string id3("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
  File wrapped = Broken(Song("Tune.MP3"));
  // The real path replaces the made-up one, since brokenFiles looks into the file it points to.
  wrapped.Path = dir.File("Tune.MP3", id3 + testutil::ReadFile(m4a));
  std::vector<Finding> found = detail::brokenFiles({wrapped, Broken(Song("gone.mp3"))});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Title, "1 file can't be opened");
  EXPECT_EQ(found[0].Lead, "gone.mp3");
  EXPECT_EQ(found[1].Title, "1 song is an M4A with an .mp3 name");
  EXPECT_EQ(found[1].Detail, "few players open it; Check files repairs it");
  EXPECT_EQ(found[1].Action, "Check them");
}

// Debian's ffprobe reads past the ID3 tag and probes the song inside as a fine one: the song is
// still wrapped, and not taken for a file that stops early.
TEST(BrokenFiles, AWrappedSongThatProbedIsWrappedToo) {
  testutil::TempDir dir;
  std::string m4a = dir / "tune.m4a";
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", m4a});
  // The length is given because the literal holds zero bytes, and without it the string would end
  // at the first.
  std::string id3("ID3\x03\x00\x00\x00\x00\x00\x00", 10);
  File probed = Song("Tune.mp3");
  probed.Path = dir.File("Tune.mp3", id3 + testutil::ReadFile(m4a));
  // If the wrapped test didn't go first, this stop point would put the song among the files that
  // stop early.
  probed.Stops = 1s;
  // Has the same tag but no MP4 behind it: the tag alone must not make a song wrapped.
  File real = Song("Real.mp3");
  real.Path = dir.File("Real.mp3", id3 + "not an MP4");
  std::vector<Finding> found = detail::brokenFiles({probed, real});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "1 song is an M4A with an .mp3 name");
  EXPECT_EQ(found[0].Lead, "Tune.mp3");
}

// The check is called directly, because these videos are alike in size and length and Build would
// report them as copies too.
TEST(MissingSubtitles, SaysWhatTheVideosHaveInstead) {
  // The sidecars are language suffixes of subtitles beside the video and replace the default "en";
  // inside holds the tags of its own tracks.
  auto with = [](std::string name, std::vector<std::string> sidecars,
                 std::vector<std::string> inside = {}) {
    File f = Video(std::move(name));
    f.Subtitles = std::move(sidecars);
    for (auto& lang : inside) f.Info.Subtitles.push_back({.Lang = lang, .Codec = "subrip"});
    return f;
  };
  struct Case {
    std::string name, language;
    std::vector<File> videos;
    std::vector<std::string> want;
  };
  // In the first row "es" and "spa" must add up as one language. In the third, French and German
  // are in two videos each and Italian in one, so the tie goes by name and Italian is left out.
  const std::vector<Case> cases = {
      {"one bare, two Spanish",
       "en",
       {with("a.mkv", {}), with("b.mkv", {"es"}), with("c.mkv", {}, {"spa"})},
       {"3 videos have no English subtitles | 1 has none, the others Spanish only"}},
      {"an unreadable wanted language",
       "english",
       {with("a.mkv", {}), with("b.mkv", {})},
       {"2 videos have no english subtitles | They have no subtitles"}},
      {"the two most common, then by name",
       "en",
       {with("a.mkv", {"fr", "de"}), with("b.mkv", {"de"}), with("c.mkv", {"it", "fr"})},
       {"3 videos have no English subtitles | They have French or German subtitles only"}},
      {"one with another language",
       "de",
       {with("a.mkv", {"en-GB"})},
       {"1 video has no German subtitles | It has English subtitles only"}},
      {"untagged subtitles count", "de", {with("a.mkv", {}, {"und"}), with("b.mkv", {""})}, {}},
      {"two bare",
       "en",
       {with("a.mkv", {}), with("b.mkv", {}), with("c.mkv", {"fr"})},
       {"3 videos have no English subtitles | 2 have none, the others French only"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Finding& f : detail::missingSubtitles(c.videos, c.language)) {
      got.push_back(f.Title + " | " + f.Detail);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Duplicates, NamesTheCopies) {
  File mkv = Video("Film.mkv", 90min, "hevc", 1503238553);
  File mp4 = Video("Film (2).mp4", 90min, "h264", 700 * kMiB);
  // The copy comes first on purpose: the title must still use the unmarked name, while the labels
  // keep the input order.
  std::vector<Finding> two_kinds = detail::duplicates({mp4, mkv});
  ASSERT_EQ(two_kinds.size(), 1u);
  EXPECT_EQ(two_kinds[0].Title, "Film is here twice");
  EXPECT_EQ(two_kinds[0].Detail, "As .mp4 (700 MB) and .mkv (1.4 GB)");
  // The title already names the file.
  EXPECT_TRUE(two_kinds[0].Lead.empty());

  File again = Video("Film - Copy.mkv", 90min, "hevc", 1503238553);
  File third = Video("Film (3).mkv", 90min, "hevc", 1503238553);
  File fourth = Video("Film (4).mkv", 90min, "hevc", 1503238553);
  EXPECT_EQ(detail::duplicates({mkv, again})[0].Detail, "As Film.mkv and Film - Copy.mkv");
  std::vector<Finding> four = detail::duplicates({again, mkv, third, fourth});
  EXPECT_EQ(four[0].Title, "Film is here 4 times");
  EXPECT_EQ(four[0].Detail, "As Film - Copy.mkv, Film.mkv and 2 more");

  // A group of two and a group of three: one file of each may stay, so 1 + 2 = 3 copies could go,
  // while the paths list all five.
  std::vector<Finding> groups = detail::duplicates(
      {mkv, again, Song("Tune.mp3"), Song("Tune (2).mp3"), Song("Tune (3).mp3")});
  EXPECT_EQ(groups[0].Title, "2 files are here more than once");
  EXPECT_EQ(groups[0].Lead, "Film");
  EXPECT_EQ(groups[0].Detail, "and 1 more; 3 copies could go");
  EXPECT_EQ(groups[0].Paths.size(), 5u);
}

TEST(Songs, TagsCoversAndLyrics) {
  File no_album = Song("a.mp3");
  no_album.Info.Tags.Album = "";
  // The second song runs 300 seconds because at the default 200 the two would match in size and
  // length and be reported as copies.
  Report one = Of({no_album, Song("b.mp3", 300s)});
  EXPECT_EQ(Lines(one), std::vector<std::string>{"1 song is missing tags | 1 no album"});
  EXPECT_THAT(*one.Fine, ElementsAre("covers", "lyrics", "copies", "broken files"));

  File bare = Song("c.mp3");
  bare.Info.Cover.reset();
  bare.Info.Tags = {};
  bare.Lyrics = false;
  File no_lyrics = Song("d.mp3", 300s);
  no_lyrics.Lyrics = false;
  // The broken song has neither tags nor cover left, yet only c.mp3 may count as missing them.
  // That one lacks all four, so the year is left out of the detail.
  Report r = Of({bare, no_lyrics, Broken(Song("e.ogg", 400s))});
  EXPECT_EQ(Lines(r), (std::vector<std::string>{
                          "1 file can't be opened | isn't a video or song any player can open",
                          "2 songs have no lyrics | and 1 more",
                          "1 song is missing tags or a cover | 1 no cover, 1 no artist, 1 no album",
                      }));
  EXPECT_EQ((*r.Findings)[1].Lead, "c");
  EXPECT_THAT(*r.Fine, ElementsAre("copies"));
}

TEST(Shrinkable, OnlyWhenItSavesAGigabyte) {
  struct Case {
    int64_t old_size;
    bool found;
  };
  // 45 percent of 2 GiB is 0.9 GiB, under the limit of 1 GiB; of 2.3 GiB it is 1.035, just over.
  for (const Case& c : {Case{2 * kGiB, false}, Case{kGiB * 23 / 10, true}}) {
    Report r = Of({Video("old.avi", 1h, "mpeg4", c.old_size), Video("new.mkv", 2h)}, {}, true);
    ASSERT_EQ(r.Findings->size(), c.found ? 1u : 0u) << c.old_size;
    // "convert" isn't counted, so this holds with and without the finding.
    EXPECT_TRUE(r.Counts->empty());
    if (c.found) {
      // All videos are in this sum: 2.3 GiB and the 100 MiB of new.mkv make just under 2.4.
      EXPECT_EQ((*r.Findings)[0].Title, "The videos take 2.4 GB");
    }
  }
}

// The lookup answers only for Lost, season 1, episode 5, so getting the title proves that all
// three arrived, with the show taken from the file's name.
TEST(EpisodeName, UsualNamesWithAndWithoutTitles) {
  File lost = Video("Lost.1x05.MKV");
  EpisodeTitle titles = [](const std::string& show, int64_t season, int64_t episode) {
    return show == "Lost" && season == 1 && episode == 5 ? "White Rabbit" : "";
  };
  EXPECT_EQ(EpisodeName("/lib", 1, 5, titles, lost), "Lost S01E05 - White Rabbit.mkv");
  // Without a title its dash goes as well.
  EXPECT_EQ(EpisodeName("/lib", 1, 5, nullptr, lost), "Lost S01E05.mkv");

  // One of the three is counted: S01E06 is already named the usual way, and Holiday has no episode
  // number.
  std::vector<Finding> found =
      detail::misnamed({lost, Video("Lost S01E06.mkv"), Video("Holiday.mkv")}, "/lib", titles);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Title, "1 episode isn't named the usual way");
  EXPECT_EQ(found[0].Lead, "Lost.1x05.MKV");
  EXPECT_EQ(found[0].Detail, "→ Lost S01E05 - White Rabbit.mkv");
  EXPECT_FALSE(found[0].Needs);
}

}  // namespace
}  // namespace zorv::look
