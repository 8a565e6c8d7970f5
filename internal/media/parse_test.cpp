/*
 * Checks the extension lookup, the small text readers, Parse, the JSON form of Info, and the
 * search for MP4 sound behind an ID3 tag. The parser tests hand JSON literals straight to Parse,
 * so they need no ffprobe and no media files. The last test needs real files: its fixture makes a
 * fresh directory, ID3Header and Box build the bytes, and the directory is removed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "media/media.hpp"

namespace zorv::media {
namespace {

using namespace std::chrono_literals;

TEST(MediaKind, ByExtension) {
  EXPECT_EQ(KindOf("C:\\Music\\Song.MP3"), Kind(kSong));
  EXPECT_EQ(KindOf("/videos/clip.webm"), Kind(kVideo));
  EXPECT_EQ(KindOf("a.b/x.Opus"), Kind(kSong));
  EXPECT_EQ(KindOf("film.M4V"), Kind(kVideo));
  // The odd ones are a dot that belongs to a directory, a path whose last separator leaves an
  // empty name, and an extension that merely begins like a known one.
  for (const char* path : {"notes.txt", "README", "a.b\\c", "/x.mp4/", ".mp3x"}) {
    EXPECT_EQ(KindOf(path), std::nullopt) << path;
  }
}

TEST(MediaReaders, SmallReaders) {
  EXPECT_EQ(detail::kbps("128000"), 128);
  // 499 and 500 sit on both sides of the rounding step: 999 / 1000 is 0, 1000 / 1000 is 1.
  EXPECT_EQ(detail::kbps("499"), 0);
  EXPECT_EQ(detail::kbps("500"), 1);
  EXPECT_EQ(detail::kbps("-5000"), 0);
  EXPECT_EQ(detail::kbps("N/A"), 0);
  EXPECT_EQ(detail::kbps(""), 0);
  EXPECT_DOUBLE_EQ(detail::rate("25/1"), 25);
  EXPECT_NEAR(detail::rate("30000/1001"), 29.97, 0.001);
  // A zero divisor must give 0, not NaN, and so must an unreadable half on either side of the
  // slash.
  EXPECT_DOUBLE_EQ(detail::rate("0/0"), 0);
  EXPECT_DOUBLE_EQ(detail::rate("24"), 24);
  EXPECT_DOUBLE_EQ(detail::rate("x/2"), 0);
  EXPECT_DOUBLE_EQ(detail::rate("5/y"), 0);
  EXPECT_EQ(detail::number("3/12"), 3);
  EXPECT_EQ(detail::number(" 7 "), 7);
  EXPECT_EQ(detail::number("-2"), 0);
  EXPECT_EQ(detail::number("A"), 0);
  EXPECT_EQ(detail::year("2019-05-03T10:00:00Z"), "2019-05-03");
  EXPECT_EQ(detail::year("2019"), "2019");
  EXPECT_EQ(detail::year(" 2019 05"), "2019");
  // Fewer than four characters can't hold a year, and in the next line the first four, "May ",
  // aren't a number.
  EXPECT_EQ(detail::year("19"), "");
  EXPECT_EQ(detail::year("May 2019"), "");
  EXPECT_EQ(detail::firstLine("\n  first error  \nsecond\n"), "first error");
}

TEST(MediaParse, StreamsTagsAndFlags) {
  // One answer that reaches each branch of the stream loop: a picture, two sound streams whose
  // tags compete, two subtitles, a cover, and a data stream that fits no branch and is passed
  // over.
  const char answer[] = R"({
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080,
       "bit_rate": "4500000", "avg_frame_rate": "30000/1001", "disposition": {"attached_pic": 0}},
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "channels": 2, "sample_rate": "48000",
       "bit_rate": "128000", "tags": {"TITLE": "stream title", "Album": " From Stream ",
                                      "LYRICS-eng": "la la"}},
      {"index": 2, "codec_type": "audio", "codec_name": "opus", "channels": 6,
       "tags": {"album": "second stream", "genre": "Jazz"}},
      {"index": 3, "codec_type": "subtitle", "codec_name": "subrip",
       "tags": {"language": "eng", "title": "SDH"}, "disposition": {"forced": 1}},
      {"index": 4, "codec_type": "subtitle", "codec_name": "ass", "tags": {"language": "fra"}},
      {"index": 5, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600,
       "disposition": {"attached_pic": 1}},
      {"index": 6, "codec_type": "data", "codec_name": "bin_data"}
    ],
    "format": {"format_name": "matroska,webm", "duration": "125.5", "bit_rate": "4700499",
               "tags": {"title": " Format Title ", "track": "3/12", "DISCNUMBER": "2/2",
                        "date": "2019-05-03T10:00:00Z", "album_artist": "", "albumartist": "AA",
                        "season_number": "4", "episode_sort": "9", "show": "The Show"}}
  })";
  auto info = Parse(answer);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Format, "matroska,webm");
  EXPECT_EQ(info->Length, 125500ms);
  // 4700499 is the largest rate that still rounds down: 4700499 + 500 = 4700999, which gives 4700.
  EXPECT_EQ(info->Bitrate, 4700);
  ASSERT_TRUE(info->Video);
  EXPECT_EQ(info->Video->Codec, "h264");
  EXPECT_EQ(info->Video->Width, 1920);
  EXPECT_EQ(info->Video->Height, 1080);
  EXPECT_EQ(info->Video->Bitrate, 4500);
  EXPECT_NEAR(info->Video->FPS, 29.97, 0.001);
  EXPECT_TRUE(info->IsVideo());
  ASSERT_TRUE(info->Audio);
  EXPECT_EQ(info->Audio->Codec, "aac");
  EXPECT_EQ(info->Audio->Channels, 2);
  EXPECT_EQ(info->Audio->Rate, 48000);
  EXPECT_EQ(info->Audio->Bitrate, 128);
  ASSERT_EQ(info->Subtitles.size(), 2u);
  // The index is the one ffprobe gave the stream, not the position in Subtitles, which is 0 here.
  EXPECT_EQ(info->Subtitles[0].Index, 3);
  EXPECT_EQ(info->Subtitles[0].Lang, "eng");
  EXPECT_EQ(info->Subtitles[0].Codec, "subrip");
  EXPECT_EQ(info->Subtitles[0].Title, "SDH");
  EXPECT_TRUE(info->Subtitles[0].Forced);
  EXPECT_EQ(info->Subtitles[1].Lang, "fra");
  EXPECT_FALSE(info->Subtitles[1].Forced);
  ASSERT_TRUE(info->Cover);
  EXPECT_EQ(info->Cover->Width, 600);
  // The format's tags win over the streams', an earlier stream's over a later one's.
  EXPECT_EQ(info->Tags.Title, "Format Title");
  // The first sound stream's " From Stream " is trimmed and beats the "second stream" that comes
  // later.
  EXPECT_EQ(info->Tags.Album, "From Stream");
  // Only the second sound stream has a genre, which shows that its tags are read although Audio
  // comes from the first.
  EXPECT_EQ(info->Genre, "Jazz");
  EXPECT_EQ(info->Tags.Track, 3);
  // There is no "disc" tag, so the value comes from "DISCNUMBER", found through its lower-case
  // form, and "2/2" is cut at the slash.
  EXPECT_EQ(info->Tags.Disc, 2);
  EXPECT_EQ(info->Tags.Date, "2019-05-03");
  // The format has an empty "album_artist", so the next spelling in the list is used.
  EXPECT_EQ(info->Tags.AlbumArtist, "AA");
  EXPECT_EQ(info->Tags.Season, 4);
  EXPECT_EQ(info->Tags.Episode, 9);
  EXPECT_EQ(info->Tags.Show, "The Show");
  // The flag comes from the sound stream's "LYRICS-eng", so it depends on both the lower-casing
  // and the merge of stream tags.
  EXPECT_TRUE(info->Lyrics);
}

// Each case is a song whose only picture is a cover; just the tags change, to show which keys and
// values set the lyrics flag.
TEST(MediaParse, CoverOnlySongAndLyricsFlags) {
  struct Case {
    std::string name;
    std::string tags;
    bool lyrics;
  };
  const Case cases[] = {
      {"lyrics-eng", R"({"lyrics-eng": "words"})", true},
      {"blank lyrics", R"({"lyrics": "  \n "})", false},
      {"unsyncedlyrics", R"({"UNSYNCEDLYRICS": "words"})", true},
      {"unsynced lyrics", R"({"unsynced lyrics": "words"})", true},
      {"other key", R"({"comment": "lyrics here"})", false},
  };
  for (const Case& c : cases) {
    std::string answer =
        R"({"streams": [{"index": 0, "codec_type": "audio", "codec_name": "aac"},
                        {"index": 1, "codec_type": "video", "codec_name": "png", "width": 32,
                         "height": 30, "disposition": {"attached_pic": 1}}],
            "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "tags": )" +
        c.tags + "}}";
    auto info = Parse(answer);
    ASSERT_TRUE(info) << c.name << ": " << info.error().Message();
    EXPECT_EQ(info->Lyrics, c.lyrics) << c.name;
    // The png stream is marked as an attached picture, so it must end up in Cover and leave Video
    // empty.
    EXPECT_FALSE(info->Video) << c.name;
    EXPECT_FALSE(info->IsVideo()) << c.name;
    ASSERT_TRUE(info->Cover) << c.name;
    EXPECT_EQ(info->Cover->Height, 30);
    EXPECT_EQ(info->Length, 0ns) << "no duration";
  }
}

// Numbers too large to hold must stop at the limit, since a wrapped sum or cast could turn them
// negative.
TEST(MediaParse, AbsurdNumbersSaturate) {
  auto info = Parse(
      R"({"streams": [{"codec_type": "audio", "codec_name": "mp3"}],)"
      R"( "format": {"format_name": "mp3", "duration": "1e300", "bit_rate": "9223372036854775807"}})");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Length, base::Duration(std::numeric_limits<int64_t>::max()));
  // The rounding sum stays at the maximum instead of passing it, and only then is it divided by
  // 1000.
  EXPECT_EQ(info->Bitrate, std::numeric_limits<int64_t>::max() / 1000);
}

TEST(MediaParse, Failures) {
  auto none = Parse(R"({"streams": [], "format": {"format_name": "tty"}})");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrUnreadable));
  // An answer without "streams" decodes to an empty list and so ends in the same error as an
  // explicit empty one.
  auto missing = Parse(R"({"format": {}})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrUnreadable));
  auto garbage = Parse("not json");
  ASSERT_FALSE(garbage);
  // Only the prefix is compared, because the rest is the JSON reader's own message.
  EXPECT_TRUE(garbage.error().Message().starts_with("couldn't read ffprobe's answer: "))
      << garbage.error().Message();
}

// Fixes the text the front end receives: member names, their order, and which empty members are
// left out.
TEST(MediaParse, InfoAsJSON) {
  Info info;
  info.Format = "mp3";
  // Lengths are written as whole nanoseconds, so 2500 ms appears as 2500000000.
  info.Length = 2500ms;
  info.Bitrate = 64;
  info.Audio = AudioStream{"mp3", 1, 44100, 64};
  info.Tags.Title = "T";
  EXPECT_EQ(
      base::json::Marshal(info),
      R"({"format":"mp3","length":2500000000,"bitrate":64,)"
      R"("audio":{"codec":"mp3","channels":1,"rate":44100,"bitrate":64},"tags":{"title":"T"}})");
  // The empty title and the false forced flag must both vanish from this subtitle's JSON.
  info.Subtitles.push_back(Subtitle{2, "eng", "subrip", "", false});
  info.Cover = Picture{10, 20};
  info.Genre = "Pop";
  info.Lyrics = true;
  info.Video = VideoStream{"h264", 640, 360, 900, 25};
  // Members follow the order of JsonFields, so "video" comes before "audio" although it was set
  // last.
  EXPECT_EQ(
      base::json::Marshal(info),
      R"({"format":"mp3","length":2500000000,"bitrate":64,)"
      R"("video":{"codec":"h264","width":640,"height":360,"bitrate":900,"fps":25},)"
      R"("audio":{"codec":"mp3","channels":1,"rate":44100,"bitrate":64},)"
      R"("subtitles":[{"index":2,"lang":"eng","codec":"subrip"}],)"
      R"("cover":{"width":10,"height":20},"tags":{"title":"T"},"genre":"Pop","lyrics":true})");
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorv-media-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(std::string_view name, std::string_view data) {
    std::string path = dir_ + "/" + std::string(name);
    // The stream is a temporary that closes at the end of the statement, so the bytes are written
    // out before the path is handed back.
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::string dir_;
};

std::string ID3Header(uint8_t version, uint8_t flags, uint32_t size) {
  std::string h = "ID3";
  h += static_cast<char>(version);
  h += '\0';
  h += static_cast<char>(flags);
  // The size is stored in four bytes of seven bits each, highest first: 4086 = 31 * 128 + 118
  // becomes 00 00 1F 76.
  for (int shift = 21; shift >= 0; shift -= 7) h += static_cast<char>((size >> shift) & 0x7F);
  return h;
}

// The size is only what the box claims: with a four-letter type the result is 16 bytes long,
// whatever size says, which lets a test claim a box that is too small.
std::string Box(uint32_t size, std::string_view type) {
  std::string b{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                static_cast<char>(size >> 8), static_cast<char>(size)};
  return b + std::string(type) + "M4A isom";
}

TEST_F(MediaFiles, M4AInMP3) {
  // The 10-byte header and 4086 bytes of tag put the box at 4096.
  std::string tag = ID3Header(3, 0, 4086) + std::string(4086, '\0');
  EXPECT_EQ(M4AInMP3(Write("a.mp3", tag + Box(32, "ftyp"))), 4096);
  EXPECT_EQ(M4AInMP3(Write("upper.MP3", tag + Box(32, "ftyp"))), 4096);
  // In version 4, flag 0x10 announces a 10-byte footer that the size leaves out, so the 30 zero
  // bytes are 20 of tag and 10 of footer: 10 + 20 + 10 = 40.
  std::string footer = ID3Header(4, 0x10, 20) + std::string(30, '\0');
  EXPECT_EQ(M4AInMP3(Write("f.mp3", footer + Box(8, "ftyp"))), 40);
  // The same flag in version 3 means no footer, so the box follows at 10 + 20 = 30.
  std::string v3_flag = ID3Header(3, 0x10, 20) + std::string(20, '\0');
  EXPECT_EQ(M4AInMP3(Write("g.mp3", v3_flag + Box(8, "ftyp"))), 30);
  EXPECT_EQ(M4AInMP3(Write("a.m4a", tag + Box(32, "ftyp"))), std::nullopt);
  // A box counts its own 8-byte header, so a claimed size of 7 can't be real.
  EXPECT_EQ(M4AInMP3(Write("small.mp3", tag + Box(7, "ftyp"))), std::nullopt);
  EXPECT_EQ(M4AInMP3(Write("mpeg.mp3", tag + "\xFF\xFB\x90\x00 mpeg audio")), std::nullopt);
  EXPECT_EQ(M4AInMP3(Write("v5.mp3", ID3Header(5, 0, 20) + std::string(20, '\0') + Box(8, "ftyp"))),
            std::nullopt);
  // Two bytes after the tag are too few for a box header, so the read fails and the answer is
  // empty.
  EXPECT_EQ(M4AInMP3(Write("short.mp3", tag + "ab")), std::nullopt);
  EXPECT_EQ(M4AInMP3(dir_ + "/missing.mp3"), std::nullopt);
}

}  // namespace
}  // namespace zorv::media
