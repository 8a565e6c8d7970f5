// Writing tags and covers into files that ffmpeg made, read back with the ID3 reader and ffprobe.
#include "retag/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "catalogues/catalogues.hpp"
#include "id3/id3.hpp"
#include "testutil/testutil.hpp"

namespace zorv::retag {
namespace {

using testutil::ReadFile;
using testutil::RunTool;

// A one-second tone in the file's kind, tagged by ffmpeg with the extra arguments.
void makeSong(const std::string& path, std::vector<std::string> extra = {}) {
  // The extra arguments come after the tone's input and before the output path, so ffmpeg takes
  // them as options of the output or, as with clip.mp4 below, as a second input.
  std::vector<std::string> args{
      "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  RunTool("ffmpeg", args);
}

// A failed read is recorded as a test failure, but the test goes on with whatever the tag holds,
// since a function that returns a value can't use ASSERT.
id3::Tag readTag(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  id3::Tag tag;
  int64_t length = 0;
  EXPECT_FALSE(id3::Read(in, &tag, &length));
  return tag;
}

nlohmann::json probe(const std::string& path) {
  return nlohmann::json::parse(RunTool(
      "ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}));
}

// A tag of the file, from its format or (Ogg's comments) its streams; keys in any case.
std::string formatTag(const nlohmann::json& info, const std::string& key) {
  // The format's own tags are searched first, so they win over a stream's tag with the same key.
  std::vector<nlohmann::json> places{info["format"]};
  for (const auto& s : info["streams"]) places.push_back(s);
  for (const auto& place : places) {
    // The place is const here, and reading a missing key of a const JSON object is undefined, so
    // the key is checked first.
    if (!place.contains("tags")) continue;
    for (auto it = place["tags"].begin(); it != place["tags"].end(); ++it) {
      std::string k = it.key();
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == key) return it.value().get<std::string>();
    }
  }
  // A missing tag and an empty one look the same to the caller.
  return "";
}

// The width of the attached picture, 0 without one; and how many video streams are not covers.
std::pair<int64_t, int> pictures(const nlohmann::json& info) {
  int64_t cover = 0;
  int videos = 0;
  for (const auto& s : info["streams"]) {
    if (s.value("codec_type", "") != "video") continue;
    // A cover is listed as a video stream too, and only its attached_pic flag tells it from a real
    // one. An M4A with the test cover gives {48, 0}, clip.mp4 gives {0, 1}.
    if (s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1) {
      cover = s.value("width", 0);
    } else {
      videos++;
    }
  }
  return {cover, videos};
}

// Looks only at the folder's own entries, not below them, so a test must pass the folder that
// really holds the song.
bool leftovers(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().find(".tagging") != std::string::npos) return true;
  }
  return false;
}

// Makes a picture 48 pixels wide and serves it from the loopback server, so the tests can
// recognise the cover by its width. The PNG on disk is removed once the server has its bytes.
class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() {
    std::string png = dir / "made.png";
    RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=48x40:duration=1",
                       "-frames:v", "1", png});
    cover = fake.Image("cover.png", ReadFile(png));
    std::filesystem::remove(png);
  }

  // Members are built in the order they stand in, so dir has to come before work, which is made
  // from it.
  testutil::TempDir dir;
  std::string work = dir / "work";
  catalogues::Server fake;
  std::string cover;
  base::Context ctx;
};

TEST_F(ApplyTest, MP3DatesTracksAndCoverGoThroughTheID3Writer) {
  struct Case {
    std::string name;
    std::vector<std::string> made;  // ffmpeg's tagging of the file
    std::string date;
    int64_t track;
    std::map<std::string, std::string> want;  // frame: text ("" = absent)
  };
  const std::vector<Case> cases{
      {"Song.MP3",
       {"-id3v2_version", "0"},
       "2011-05-07",
       0,
       {{"TYER", "2011"}, {"TDAT", "0705"}, {"TDRC", ""}, {"TRCK", ""}}},
      {"v4.mp3",
       {"-id3v2_version", "4", "-metadata", "track=3"},
       "2011-05-07",
       0,
       {{"TDRC", "2011-05-07"}, {"TYER", ""}, {"TRCK", "3"}}},
      {"v3.mp3",
       {"-id3v2_version", "3", "-metadata", "date=1999-01-02"},
       "2011",
       7,
       {{"TYER", "2011"}, {"TDAT", ""}, {"TRCK", "7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    makeSong(path, c.made);
    Write w{.Path = path, .Genre = "Pop", .Cover = cover};
    w.Tags.Title = "New Title";
    w.Tags.Date = c.date;
    w.Tags.Track = c.track;
    w.Tags.Show = "never in an MP3";
    ASSERT_FALSE(Apply(ctx, "", work, w));
    id3::Tag tag = readTag(path);
    EXPECT_EQ(tag.Text("TIT2"), "New Title");
    EXPECT_EQ(tag.Text("TCON"), "Pop");
    for (const auto& [frame, text] : c.want) EXPECT_EQ(tag.Text(frame), text) << frame;
    EXPECT_EQ(pictures(probe(path)).first, 48);
    // is_empty throws when the folder doesn't exist, so this also shows that Apply made it.
    EXPECT_TRUE(std::filesystem::is_empty(work));  // the fetched cover is gone
    EXPECT_FALSE(leftovers(dir.path()));
  }
}

// Each file must come back with its new texts and the same real video streams. The M4A and the
// FLAC also take a cover; clip.mp4 carries a 32 pixel video, which must neither be lost nor turn
// into a cover.
TEST_F(ApplyTest, OtherKindsGoThroughFFmpeg) {
  struct Case {
    std::string name;
    std::vector<std::string> made;
    bool with_cover;
    int videos;  // video streams kept, besides a cover
  };
  const std::vector<Case> cases{
      {"song.m4a", {"-c:a", "aac"}, true, 0},
      {"song.flac", {}, true, 0},
      {"song.ogg", {"-c:a", "libvorbis"}, false, 0},
      {"clip.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=32x32:duration=1", "-c:a", "aac", "-c:v", "mpeg4"},
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    makeSong(path, c.made);
    Write w{.Path = path, .Genre = "Jazz", .Cover = c.with_cover ? cover : ""};
    w.Tags.Title = "Them";
    w.Tags.Artist = "Band";
    w.Tags.Track = 4;
    ASSERT_FALSE(Apply(ctx, "", work, w));
    nlohmann::json info = probe(path);
    EXPECT_EQ(formatTag(info, "title"), "Them");
    EXPECT_EQ(formatTag(info, "artist"), "Band");
    EXPECT_EQ(formatTag(info, "genre"), "Jazz");
    auto [width, videos] = pictures(info);
    EXPECT_EQ(width, c.with_cover ? 48 : 0);
    EXPECT_EQ(videos, c.videos);
    EXPECT_FALSE(leftovers(dir.path()));
  }
}

TEST_F(ApplyTest, AnEmptyWriteStillRewritesTheFile) {
  for (std::string name : {"same.mp3", "same.m4a"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    makeSong(path, {"-metadata", "title=Kept"});
    struct stat old_info {};
    ASSERT_EQ(stat(path.c_str(), &old_info), 0);
    ASSERT_FALSE(Apply(ctx, "", work, Write{.Path = path}));
    struct stat new_info {};
    ASSERT_EQ(stat(path.c_str(), &new_info), 0);
    // The old file still exists while the new one is written, so the two can't share an inode
    // number. A different number after the move shows that the file was replaced, although nothing
    // was to be changed.
    EXPECT_NE(old_info.st_ino, new_info.st_ino);
    EXPECT_EQ(formatTag(probe(path), "title"), "Kept");
  }
}

// The cases fail at different points: before anything is fetched, during ffmpeg's run, and while
// fetching the cover. After each one the song's bytes must be the same as before and no temporary
// file may be left.
TEST_F(ApplyTest, FailuresLeaveTheFileAsItWas) {
  const std::string song = dir / "song.m4a";
  makeSong(song, {"-c:a", "aac", "-metadata", "title=Old"});
  const std::string ogg = dir / "song.ogg";
  makeSong(ogg, {"-c:a", "libvorbis"});
  // Stands in for ffmpeg: it writes one line to its error output and fails. That line has to come
  // back at the end of Apply's error.
  const std::string failing =
      dir.File("ffmpeg-fails", "#!/bin/sh\necho 'no luck' >&2\nexit 3\n", 0755);
  struct Case {
    std::string name;
    std::string path;
    std::string ffmpeg;
    std::string cover;
    std::string want;  // the error's beginning
  };
  const std::vector<Case> cases{
      {"cover in an ogg", ogg, "", cover, "this kind of file can't hold a cover"},
      {"ffmpeg fails", song, failing, "", "couldn't write the tags: "},
      {"cover answered 404", song, "", cover.substr(0, cover.rfind('/')) + "/none.png",
       "couldn't fetch the cover: the cover's site answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so the log is emptied to hold only this case's requests.
    fake.ClearLog();
    const std::string before = ReadFile(c.path);
    Write w{.Path = c.path, .Cover = c.cover};
    w.Tags.Title = "New";
    base::Error err = Apply(ctx, c.ffmpeg, work, w);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(ReadFile(c.path), before);
    EXPECT_FALSE(leftovers(dir.path()));
    // The kind of file is checked before the cover is fetched, so the server must have seen no
    // request.
    if (c.name == "cover in an ogg") {
      EXPECT_TRUE(fake.Log().empty());
    }
    if (c.name == "ffmpeg fails") {
      EXPECT_TRUE(err.Message().ends_with(": no luck")) << err.Message();
    }
  }
}

// A library reached through a link: the file it leads to gets the tags, keeping its mode and
// attributes, and the link stays a link.
TEST_F(ApplyTest, ALinkedFileIsRewrittenWhereItLies) {
  const std::string library = dir.Sub("library");
  for (std::string name : {"linked.mp3", "linked.m4a"}) {
    SCOPED_TRACE(name);
    const std::string real = library + "/" + name;
    makeSong(real, name.ends_with(".m4a") ? std::vector<std::string>{"-c:a", "aac"}
                                          : std::vector<std::string>{});
    // A fixed mode makes the later check independent of the umask the test runs under.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // Some file systems refuse user attributes. The attribute is then not checked, while the rest
    // of the test still runs.
    const bool attrs = setxattr(real.c_str(), "user.zorv.test", "kept", 4, 0) == 0;
    const std::string link = dir / name;
    std::filesystem::create_symlink(real, link);
    Write w{.Path = link};
    w.Tags.Title = "Through the link";
    ASSERT_FALSE(Apply(ctx, "", work, w));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(formatTag(probe(real), "title"), "Through the link");
    struct stat info {};
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    if (attrs) {
      // The value is stored without a closing zero byte; the zeroed, larger buffer supplies it for
      // the string comparison.
      char value[16] = {};
      EXPECT_EQ(getxattr(real.c_str(), "user.zorv.test", value, sizeof value), 4);
      EXPECT_STREQ(value, "kept");
    }
    // The temporary file is written beside the real song, so the library is searched and not the
    // link's folder.
    EXPECT_FALSE(leftovers(library));
  }
}

// Values that are empty, 0 or negative give no text at all: the track of -1 is missing from the
// result, as are the artist and album that were never set.
TEST(MetadataTest, SetValuesInOrder) {
  Write w;
  w.Tags.Title = "T";
  w.Tags.Season = 2;
  w.Tags.Episode = 5;
  w.Tags.Track = -1;
  EXPECT_EQ(detail::metadata(w),
            (std::vector<std::string>{"title=T", "season_number=2", "episode_sort=5"}));
}

}  // namespace
}  // namespace zorv::retag
