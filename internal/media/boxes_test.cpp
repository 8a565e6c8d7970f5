// MP4 boxes read against ffprobe's answers for files that ffmpeg makes at test time, and broken
// boxes that must leave the answer to ffprobe.
#include <gtest/gtest.h>

#include <filesystem>

#include "id3/id3.hpp"
#include "media/media.hpp"
#include "testutil/testutil.hpp"

namespace zorv::media {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::TempDir;

// Each test gets a fresh fixture and so a folder of its own, where the helpers make their files.
// They run the real ffmpeg, so it must be installed for these tests.
class Boxes : public ::testing::Test {
 protected:
  // A 3-second AAC song made by ffmpeg with extra arguments before the output's name.
  std::string Song(std::string_view name, std::vector<std::string> extra) {
    std::string out = dir_ / name;
    std::vector<std::string> args = {
        "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
    // The extra arguments follow the first input directly, so they can add a second "-i" as well
    // as output options.
    args.insert(args.end(), extra.begin(), extra.end());
    // AAC is only the default: a caller that names "-c:a" itself, as the MP3 case does, keeps its
    // codec.
    if (std::find(extra.begin(), extra.end(), "-c:a") == extra.end()) {
      args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    }
    args.push_back(out);
    RunTool("ffmpeg", args);
    return out;
  }

  std::string Picture() {
    std::string out = dir_ / "cover.png";
    // Made once per folder; a later call in the same test gets the same file.
    if (!std::filesystem::exists(out)) {
      RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=red:size=16x16",
                         "-frames:v", "1", out});
    }
    return out;
  }

  // The bytes of path with the 4-byte big-endian value at the given distance after the first
  // box of type replaced.
  std::string Patched(const std::string& path, std::string_view type, int from, uint32_t value) {
    std::string bytes = ReadFile(path);
    // Finds the type's four letters, not the start of the box. From there the size field is at -4
    // and the body at +4, so a value at body offset 12 is at 16. The search goes through raw
    // bytes, so the first match anywhere in the file is the one patched.
    size_t at = bytes.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    // Writes the highest byte first, with shifts of 24, 16, 8 and 0 bits.
    for (int i = 0; i < 4; i++) bytes[at + from + i] = char(value >> (24 - 8 * i));
    return bytes;
  }

  TempDir dir_;
};

TEST_F(Boxes, AnswerAsFFprobeDoes) {
  // "7/12" and the bare "2" cover both forms of a number tag, with and without a total.
  const std::vector<std::string> tags = {
      "-metadata", "title=A Title", "-metadata", "artist=An Artist",
      "-metadata", "album=Album",   "-metadata", "album_artist=Band",
      "-metadata", "genre=Rock",    "-metadata", "date=2019-05-03",
      "-metadata", "track=7/12",    "-metadata", "disc=2"};
  // The picture is the second input, mapped as a video stream and marked as attached, so that it
  // is stored as a cover and not as a video track.
  std::vector<std::string> with_cover = {
      "-i",   Picture(),          "-map",        "0:a", "-map", "1:v", "-c:v",
      "copy", "-disposition:v:0", "attached_pic"};
  with_cover.insert(with_cover.end(), tags.begin(), tags.end());
  // Moves "moov" ahead of the sound data; without the flag the reader has to step over that data
  // first.
  std::vector<std::string> faststart = tags;
  faststart.insert(faststart.end(), {"-movflags", "+faststart"});

  // The ID3 title must not show up in the answer: reading starts at the offset behind this tag,
  // and the song inside was given no title.
  id3::Tag id3;
  id3.SetText("TIT2", "Outside");
  std::string id3_bytes = id3.Bytes().value_or("");
  std::string plain = Song("plain.m4a", {});

  struct Case {
    std::string name;
    std::string path;
    int64_t offset = 0;
  };
  const Case cases[] = {
      {"no tags, sound after its boxes", plain},
      {"tags, boxes first", Song("faststart.m4a", faststart)},
      {"tags and a cover", Song("cover.m4a", with_cover)},
      {"behind an ID3 tag", dir_.File("wrapped.mp3", id3_bytes + ReadFile(plain)),
       static_cast<int64_t>(id3_bytes.size())},
  };
  base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    // The expected values come from ffprobe on the same file and offset, so the two readers have
    // to agree on each field compared below.
    auto want = ProbeFrom(ctx, "", c.path, c.offset);
    ASSERT_TRUE(want.has_value()) << c.name << ": " << want.error().Message();
    std::optional<Info> got = FromBoxes(c.path, c.offset);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Format, want->Format) << c.name;
    EXPECT_EQ(got->Length, want->Length) << c.name;
    EXPECT_TRUE(got->Audio.has_value()) << c.name;
    EXPECT_FALSE(got->Video.has_value()) << c.name;
    EXPECT_EQ(got->Cover.has_value(), want->Cover.has_value()) << c.name;
    EXPECT_EQ(got->Tags, want->Tags) << c.name;
    EXPECT_EQ(got->Genre, want->Genre) << c.name;
  }
  // Fixed values on top of the comparison, which would also pass if both readers missed a tag.
  auto tagged = FromBoxes(dir_ / "faststart.m4a", 0);
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->Tags.AlbumArtist, "Band");
  EXPECT_EQ(tagged->Tags.Track, 7);
  EXPECT_EQ(tagged->Tags.Disc, 2);
  EXPECT_EQ(tagged->Tags.Date, "2019-05-03");
  EXPECT_TRUE(FromBoxes(dir_ / "cover.m4a", 0)->Cover.has_value());
}

TEST_F(Boxes, LeaveToFFprobeWhatTheyDontAnswerPlainly) {
  // "moov" has to come early here, so that the cuts below fall inside it and not in the sound
  // data.
  std::string plain = Song("plain.m4a", {"-movflags", "+faststart"});
  std::string whole = ReadFile(plain);
  // This is where the type starts, four bytes into the box. Cutting at moov + 2 therefore leaves 6
  // bytes of an 8-byte header, and moov + 200 leaves a box whose size exceeds the rest of the
  // file.
  const size_t moov = whole.find("moov");
  ASSERT_NE(moov, std::string::npos);
  struct Case {
    std::string name;
    std::string path;
  };
  // The patches with -4 replace a size field: 4 is less than the 8-byte header, and 1 << 30 is
  // more than "moov" holds. Offsets 16 and 20 after "mvhd" are its time scale and duration, and
  // zero in either is refused. The patches at 0 replace a type: without "soun" no sound is noted,
  // and a tag in none of the tables ends the reading.
  const Case cases[] = {
      {"fragments", Song("fragments.m4a", {"-movflags", "frag_keyframe+empty_moov"})},
      {"a real MP3", Song("real.mp3", {"-c:a", "libmp3lame"})},
      {"a video",
       [&] {
         // Runs while the table is being built, so the video exists before the first check.
         std::string out = dir_ / "video.mp4";
         RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:d=1",
                            "-c:v", "mpeg4", out});
         return out;
       }()},
      {"cut inside its boxes", dir_.File("cut.m4a", whole.substr(0, moov + 200))},
      {"cut inside a header", dir_.File("cut-head.m4a", whole.substr(0, moov + 2))},
      {"only a type", dir_.File("ftyp.m4a", whole.substr(0, 12))},
      {"empty", dir_.File("empty.m4a", "")},
      {"a box shorter than its header", dir_.File("short.m4a", Patched(plain, "trak", -4, 4))},
      {"a box longer than what holds it",
       dir_.File("long.m4a", Patched(plain, "mvhd", -4, 1 << 30))},
      {"no length", dir_.File("no-length.m4a", Patched(plain, "mvhd", 20, 0))},
      {"no time scale", dir_.File("no-scale.m4a", Patched(plain, "mvhd", 16, 0))},
      {"no sound track", dir_.File("no-sound.m4a", Patched(plain, "soun", 0, 0x74657874))},
      {"a tag of another kind", dir_.File("odd-tag.m4a", Patched(plain, "\251too", 0, 0x74766e6e))},
  };
  for (const Case& c : cases) EXPECT_FALSE(FromBoxes(c.path, 0).has_value()) << c.name;
  // The unpatched file is still read, so the refusals of its patched copies come from the changes
  // made to them.
  EXPECT_TRUE(FromBoxes(plain, 0).has_value());
  // One byte late, the type field no longer reads "ftyp", which must be the first box at the
  // offset.
  EXPECT_FALSE(FromBoxes(plain, 1).has_value()) << "not at a box";
  EXPECT_FALSE(FromBoxes(dir_ / "missing.m4a", 0).has_value());
}

}  // namespace
}  // namespace zorv::media
