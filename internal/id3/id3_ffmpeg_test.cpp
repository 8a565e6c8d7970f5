// Tags that ffmpeg wrote, rewritten here and read back by ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "id3/id3.hpp"
#include "testutil/testutil.hpp"

namespace zorv::id3 {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

using namespace std::chrono_literals;

// The test parameter is the ID3 major version that ffmpeg is asked to write. MakeSong fills cover_
// with the PNG's own bytes, so a test can compare them with what Cover() digs out of the tag.
class FFmpegTags : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zorv-id3ff-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A 2-second MP3 with a few tags and a PNG front cover, tagged in the given ID3 version.
  std::string MakeSong(int version) {
    std::string cover = dir_ + "/cover.png";
    RunTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:duration=1",
                       "-frames:v", "1", cover});
    std::string song = dir_ + "/song.mp3";
    // The two -map options take the sound from the sine input and the picture from the PNG.
    // Copying the video stream instead of encoding it keeps the picture's bytes as they are in
    // cover.png, which the byte comparison with cover_ relies on.
    RunTool("ffmpeg", {"-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=440:duration=2",
                       "-i",
                       cover,
                       "-map",
                       "0:a",
                       "-map",
                       "1:v",
                       "-c:a",
                       "libmp3lame",
                       "-b:a",
                       "64k",
                       "-c:v",
                       "copy",
                       "-id3v2_version",
                       std::to_string(version),
                       "-metadata",
                       "title=Old Title",
                       "-metadata",
                       "artist=Ärtist",
                       "-metadata",
                       "album=The Album",
                       "-metadata:s:v",
                       "comment=Cover (front)",
                       song});
    cover_ = ReadFile(cover);
    return song;
  }

  std::string dir_;
  std::string cover_;
};

// Compares the song before and after a title change at three levels: the audio by hash, the frames
// one by one, and the whole file as ffprobe sees it.
TEST_P(FFmpegTags, RewriteKeepsFramesAndAudio) {
  const int version = GetParam();
  std::string song = MakeSong(version);
  std::string before = ReadFile(song);
  ASSERT_FALSE(before.empty());

  Tag old_tag;
  int64_t old_length = 0;
  {
    std::ifstream in(song, std::ios::binary);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
    // succeeded.
    ASSERT_FALSE(Read(in, &old_tag, &old_length));
  }
  ASSERT_EQ(old_tag.Version, version);
  EXPECT_EQ(old_tag.Text("TIT2"), "Old Title");
  EXPECT_EQ(old_tag.Text("TPE1"), "Ärtist");
  EXPECT_EQ(old_tag.Cover(), cover_);
  // old_length includes the tag's 10-byte header, so the cut starts at the first byte behind the
  // tag. The tag's size may change in the rewrite, which is why each side is cut by its own
  // length.
  std::string audio_hash = base::SHA256Hex(std::string_view(before).substr(old_length));

  ASSERT_FALSE(Rewrite(song, [](Tag& t) { t.SetText("TIT2", "Nëw Title"); }));

  std::string after = ReadFile(song);
  Tag new_tag;
  int64_t new_length = 0;
  {
    std::ifstream in(song, std::ios::binary);
    ASSERT_FALSE(Read(in, &new_tag, &new_length));
  }
  EXPECT_EQ(new_tag.Version, version);
  EXPECT_EQ(base::SHA256Hex(std::string_view(after).substr(new_length)), audio_hash);

  // Every other frame is unchanged and in its order; the new title comes last.
  std::vector<const Frame*> untouched;
  // The pointers lead into old_tag.Frames, so old_tag must not be changed while untouched is in
  // use.
  for (const Frame& f : old_tag.Frames) {
    if (f.ID != "TIT2") untouched.push_back(&f);
  }
  // The extra one is the new TIT2 frame. This check must be fatal, because the loop below indexes
  // new_tag.Frames by the size of untouched.
  ASSERT_EQ(new_tag.Frames.size(), untouched.size() + 1);
  for (size_t i = 0; i < untouched.size(); i++) {
    EXPECT_EQ(new_tag.Frames[i].ID, untouched[i]->ID);
    EXPECT_EQ(new_tag.Frames[i].Flags, untouched[i]->Flags);
    EXPECT_EQ(new_tag.Frames[i].Data, untouched[i]->Data) << untouched[i]->ID;
  }
  EXPECT_EQ(new_tag.Frames.back().ID, "TIT2");
  EXPECT_EQ(new_tag.Text("TIT2"), "Nëw Title");

  // ffprobe parses the file independently of Read, so a mistake that Read and Bytes share would
  // still show up here.
  std::string probe = RunTool(
      "ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", song});
  auto json = base::json::Parse(probe);
  ASSERT_TRUE(json) << probe;
  const base::json::Value* tags =
      json->Find("format") ? json->Find("format")->Find("tags") : nullptr;
  ASSERT_NE(tags, nullptr) << probe;
  ASSERT_NE(tags->Find("title"), nullptr) << probe;
  EXPECT_EQ(tags->Find("title")->text, "Nëw Title");
  EXPECT_EQ(tags->Find("artist")->text, "Ärtist");
  const base::json::Value* streams = json->Find("streams");
  ASSERT_NE(streams, nullptr);
  // The two streams are the MP3 sound and the attached picture, which ffprobe lists as a video
  // stream.
  EXPECT_EQ(streams->items.size(), 2u) << "the cover stream is still there";
}

// The name generator gives the runs the suffixes v2_3 and v2_4 in place of bare indexes.
INSTANTIATE_TEST_SUITE_P(Versions, FFmpegTags, ::testing::Values(3, 4),
                         [](const auto& version) { return "v2_" + std::to_string(version.param); });

}  // namespace
}  // namespace zorv::id3
