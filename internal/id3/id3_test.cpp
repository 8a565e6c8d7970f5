/*
 * Checks tag reading, frame edits and file rewriting against tags assembled byte by byte here, so
 * the expected bytes don't come from the code under test. FrameBytes builds frames, TagBytes wraps
 * them in a tag, and ReadBytes runs Read over the result in memory and hands back error, tag and
 * length together. The rewrite tests put such bytes into files in a temporary folder and compare
 * the whole file afterwards. Literals that hold NUL bytes need the s or sv suffix, since a plain
 * literal would be cut at the first NUL. The last test damages valid tags at random and checks
 * that what Read still accepts can be written and read again.
 */
#include "id3/id3.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "testutil/testutil.hpp"

namespace zorv::id3 {
namespace {

using namespace std::literals;

// Spreads n over four bytes of seven bits, with the top bit of each clear: 300 is 2 * 128 + 44 and
// becomes 00 00 02 2C. Bits above the 28th are dropped, so n must stay below 2^28.
std::string Syncsafe(uint32_t n) {
  return {static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
          static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
}

// The plain 32-bit form, high byte first: 300 becomes 00 00 01 2C. Below 128 it gives the same
// bytes as Syncsafe, so only larger sizes can tell the two apart.
std::string BigEndian(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Lays out the ID, four size bytes, two flag bytes and the content. The size counts the content
// without this 10-byte header, and is syncsafe in version 4 but plain big-endian in version 3.
std::string FrameBytes(int version, std::string_view id, std::string_view data,
                       std::string_view flags = "\0\0"sv) {
  uint32_t size = static_cast<uint32_t>(data.size());
  return std::string(id) + (version == 4 ? Syncsafe(size) : BigEndian(size)) + std::string(flags) +
         std::string(data);
}

std::string TagBytes(int version, const std::string& frames, size_t padding = 0,
                     uint8_t flags = 0) {
  std::string body = frames + std::string(padding, '\0');
  // The tag's size is syncsafe in both versions and counts frames and padding, but not the ten
  // header bytes. The s suffix on "ID3" matters: adding a char to a plain literal would move a
  // pointer instead of appending.
  return "ID3"s + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
         Syncsafe(static_cast<uint32_t>(body.size())) + body;
}

struct ReadResult {
  base::Error err;
  Tag tag;
  // Starts at -1 so that a length of 0 in a test proves that Read stored it.
  int64_t length = -1;
};

ReadResult ReadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  ReadResult r;
  r.err = Read(in, &r.tag, &r.length);
  return r;
}

// The fixture has the same name as testutil::TempDir, so the member below must spell out its
// namespace.
class TempDir : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return tmp_ / name; }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  testutil::TempDir tmp_;
};

// The first byte of the content picks the encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2
// big-endian UTF-16 without one, 3 UTF-8.
TEST(Id3Text, DecodesEveryEncoding) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x00Caf"
  // would be read as a single escape. In the surrogate pair, 3D D8 00 DE are the little-endian
  // units D83D and DE00, which combine to U+1F600, or F0 9F 98 80 in UTF-8. A lone half becomes
  // U+FFFD instead, while an invalid UTF-8 byte is dropped.
  const Case cases[] = {
      {"latin1",
       "\x00"
       "Caf\xE9"s,
       "Café"},
      {"utf16 little-endian mark",
       "\x01\xFF\xFE"
       "A\0\xE9\0"s,
       "Aé"},
      {"utf16 big-endian mark", "\x01\xFE\xFF\0A\0\xE9"s, "Aé"},
      {"utf16be without mark", "\x02\0A\0B"s, "AB"},
      {"each value its own mark",
       "\x01\xFF\xFE"
       "A\0\0\0\xFE\xFF\0B"s,
       "A, B"},
      {"surrogate pair", "\x01\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"lone surrogate",
       "\x01\xFF\xFE\x00\xDE"
       "A\0"s,
       "\uFFFDA"},
      {"odd last byte ignored",
       "\x01\xFF\xFE"
       "A\0B"s,
       "A"},
      {"utf8 invalid dropped", "\x03O\xFFK"s, "OK"},
      {"utf8 values trimmed and joined", "\x03 A \0\0 B\0"s, "A, B"},
      {"unknown encoding", "\x07text"s, ""},
      {"encoding only", "\x03"s, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::DecodeText(c.data), c.want) << c.name;
  }
}

TEST(Id3Read, Version3TitlesInBothByteOrders) {
  for (const std::string& data : {"\x01\xFF\xFE"
                                  "T\0i\0t\0l\0\xE9\0"s,
                                  "\x01\xFE\xFF\0T\0i\0t\0l\0\xE9"s}) {
    ReadResult r = ReadBytes(TagBytes(3, FrameBytes(3, "TIT2", data)) + "audio");
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.tag.Text("TIT2"), "Titlé");
  }
}

TEST(Id3Read, Version4TwoValues) {
  ReadResult r = ReadBytes(TagBytes(4, FrameBytes(4, "TPE1",
                                                  "\x03"
                                                  "A\0B"s)));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.tag.Version, 4);
  EXPECT_EQ(r.tag.Text("TPE1"), "A, B");
}

TEST(Id3Read, TextSkipsEmptyFramesAndMissingIDs) {
  // The first TIT2 has no content at all, not even an encoding byte, so Text must go on to the
  // second one.
  ReadResult r = ReadBytes(TagBytes(3, FrameBytes(3, "TIT2", "") + FrameBytes(3, "TIT2", "\0x"s)));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.tag.Text("TIT2"), "x");
  EXPECT_EQ(r.tag.Text("TALB"), "");
}

// Each frame takes 10 + 4 bytes, so the tag is 10 + 28 + 64 = 102 bytes long. The length must
// cover the padding, because Rewrite starts copying audio at that offset, yet the tag written back
// has just 38 bytes.
TEST(Id3Read, StopsAtPaddingAndRewritesWithoutIt) {
  std::string frames = FrameBytes(3, "TIT2", "\0One"s) + FrameBytes(3, "TALB", "\0Two"s);
  std::string tag = TagBytes(3, frames, 64);
  ReadResult r = ReadBytes(tag + "AUDIO");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.length, static_cast<int64_t>(tag.size()));
  ASSERT_EQ(r.tag.Frames.size(), 2u);
  auto bytes = r.tag.Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, TagBytes(3, frames));
}

TEST(Id3Read, NoTag) {
  // Input too short for a 10-byte header counts as having no tag, even when it starts with "ID3";
  // it is not an end-of-file error.
  for (const std::string& data : {""s, "ID3"s, "\xFF\xFB\x90\x00 plain mpeg audio"s, "TAG"s}) {
    ReadResult r = ReadBytes(data);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.tag.Version, 3);
    EXPECT_TRUE(r.tag.Frames.empty());
    EXPECT_EQ(r.length, 0);
  }
}

TEST(Id3Read, Failures) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  std::string frame = FrameBytes(3, "TIT2", "\0abc"s);
  std::string broken = frame;
  // Bytes 4 to 7 of a frame hold its size, so this sets the low byte: the frame claims 50 bytes
  // where 4 follow.
  broken[7] = 50;  // claims more data than the tag holds
  std::string v2 = TagBytes(3, frame);
  // Byte 3 of the tag is its major version.
  v2[3] = 2;
  // The flag bits are 0x80 for unsynchronisation, 0x40 for an extended header and 0x10 for a
  // footer. For the size past the end, the 24-byte tag is cut to 15 bytes, so the header is whole
  // but its size promises 14 bytes where 5 are left.
  const Case cases[] = {
      {"version 2.2", v2, "the song has an ID3v2.2 tag, which Zorv can't change"},
      {"unsynchronised", TagBytes(3, frame, 0, 0x80),
       "the song's tag is laid out in a way Zorv can't change"},
      {"extended header", TagBytes(4, frame, 0, 0x40),
       "the song's tag is laid out in a way Zorv can't change"},
      {"footer", TagBytes(4, frame, 0, 0x10),
       "the song's tag is laid out in a way Zorv can't change"},
      {"size past the end", TagBytes(3, frame).substr(0, 15),
       "reading the song's tag: unexpected EOF"},
      {"frame past the tag", TagBytes(3, broken), "the song's tag is broken"},
  };
  for (const Case& c : cases) {
    ReadResult r = ReadBytes(c.bytes);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    EXPECT_EQ(r.tag.Version, 0) << c.name;
  }
  // The experimental bit, 0x20, doesn't change the layout, so such a tag is still read.
  ReadResult experimental = ReadBytes(TagBytes(3, frame, 0, 0x20));
  EXPECT_FALSE(experimental.err);
  EXPECT_EQ(experimental.tag.Text("TIT2"), "abc");
}

// Version 4 text is stored as UTF-8 behind a 3. Version 3 text is stored as little-endian UTF-16
// behind a 1 and a byte order mark, with no terminator.
TEST(Id3Edit, SetTextFollowsTheVersion) {
  Tag v4;
  v4.Version = 4;
  v4.SetText("TIT2", "Né");
  ASSERT_EQ(v4.Frames.size(), 1u);
  EXPECT_EQ(v4.Frames[0].Data, "\x03N\xC3\xA9");
  Tag v3;
  v3.SetText("TIT2", "Né");
  EXPECT_EQ(v3.Frames[0].Data, "\x01\xFF\xFEN\0\xE9\0"s);
  EXPECT_EQ(v3.Text("TIT2"), "Né");

  // A second frame with another ID shows that removing the title leaves its neighbours alone.
  v3.Frames.push_back(Frame{"TALB", {0, 0}, "\0x"s});
  v3.SetText("TIT2", "");
  ASSERT_EQ(v3.Frames.size(), 1u);
  EXPECT_EQ(v3.Frames[0].ID, "TALB");
  v3.SetText("TALB", "y");
  EXPECT_EQ(v3.Text("TALB"), "y");
  EXPECT_EQ(v3.Frames.size(), 1u);
}

TEST(Id3Edit, SetDate) {
  auto texts = [](const Tag& t) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Frame& f : t.Frames) out.emplace_back(f.ID, detail::DecodeText(f.Data));
    return out;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Fills a tag with date frames of both versions, whatever its own version is, so the tests show
  // that SetDate clears them all and leaves no old date beside the new one.
  auto old_dates = [](uint8_t version) {
    Tag t;
    t.Version = version;
    for (const char* id : {"TYER", "TDAT", "TIME", "TRDA", "TDRC"}) {
      t.Frames.push_back(Frame{id, {0, 0}, "\0old"s});
    }
    return t;
  };
  Tag t = old_dates(3);
  t.SetDate("2021-05-04");
  // TDAT holds the day before the month, so 2021-05-04 gives 0405.
  EXPECT_EQ(texts(t), (Pairs{{"TYER", "2021"}, {"TDAT", "0405"}}));
  t = old_dates(3);
  t.SetDate("2021");
  EXPECT_EQ(texts(t), (Pairs{{"TYER", "2021"}}));
  t = old_dates(3);
  // A letter in the month means this is no full date: the year is still written, but no TDAT.
  t.SetDate("2021-0a-04");
  EXPECT_EQ(texts(t), (Pairs{{"TYER", "2021"}}));
  t = old_dates(4);
  t.SetDate("2021-05-04");
  EXPECT_EQ(texts(t), (Pairs{{"TDRC", "2021-05-04"}}));
  t = old_dates(4);
  t.SetDate("2021");
  EXPECT_EQ(texts(t), (Pairs{{"TDRC", "2021"}}));
}

TEST(Id3Edit, SetLyricsBothVersions) {
  Tag v3;
  v3.SetLyrics("la");
  ASSERT_EQ(v3.Frames.size(), 1u);
  EXPECT_EQ(v3.Frames[0].ID, "USLT");
  // The content is the encoding byte, the language XXX, an empty description and the lyrics. In
  // UTF-16 the description still has its own mark and a two-byte terminator, and the lyrics start
  // with a mark again.
  EXPECT_EQ(v3.Frames[0].Data, "\x01XXX\xFF\xFE\0\0\xFF\xFEl\0a\0"s);
  // Unlike SetText, an empty text here still leaves one frame, with empty lyrics.
  v3.SetLyrics("");
  ASSERT_EQ(v3.Frames.size(), 1u);
  EXPECT_EQ(v3.Frames[0].Data, "\x01XXX\xFF\xFE\0\0\xFF\xFE"s);
  Tag v4;
  v4.Version = 4;
  v4.SetLyrics("la");
  EXPECT_EQ(v4.Frames[0].Data, "\x03XXX\0la"s);
}

TEST(Id3Edit, CoverPicksTheFrontAndSkipsWhatIsNoPicture) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg"s;
  const std::string png = "\x89PNG\r\n\x1A\n png"s;
  Tag t;
  t.Frames.push_back(Frame{"APIC", {0, 0}, "\0image/gif\0\x03\0GIF89a"s});  // not a picture we use
  t.Frames.push_back(Frame{"APIC", {0, 0}, "\0image/jpeg\0\x04\0"s + jpeg});  // back cover
  // The description is "d" in UTF-16, ended by two NUL bytes. A search for a single NUL would stop
  // at the second half of the letter and return a picture with stray bytes in front.
  t.Frames.push_back(Frame{"APIC",
                           {0, 0},
                           "\x01image/png\0\x03"
                           "d\0\0\0"s +
                               png});  // UTF-16 description
  EXPECT_EQ(t.Cover(), png);
  // Without the front cover, the back cover is the first usable picture; the GIF before it is
  // passed over although its type byte is 3.
  t.Frames.pop_back();
  EXPECT_EQ(t.Cover(), jpeg);
  t.Frames.push_back(Frame{"APIC", {0, 0}, "\0image/jpeg"s});  // no MIME terminator
  EXPECT_EQ(t.Cover(), jpeg);
  Tag none;
  // The 65-character MIME type makes Cover skip the frame, even though a type byte of 3 and PNG
  // bytes follow it.
  none.Frames.push_back(Frame{"APIC", {0, 0}, "\0"s + std::string(65, 'm') + "\0\x03\0"s + png});
  EXPECT_EQ(none.Cover(), "");

  t.SetCover(png, true);
  // Three APIC frames were in the tag, usable or not, and the new cover replaces all of them.
  ASSERT_EQ(t.Frames.size(), 1u);
  EXPECT_EQ(t.Frames[0].Data, "\0image/png\0\x03\0"s + png);
  t.SetCover(jpeg, false);
  EXPECT_EQ(t.Frames[0].Data, "\0image/jpeg\0\x03\0"s + jpeg);
  EXPECT_EQ(t.Cover(), jpeg);
}

// The 300-byte frame is long enough for syncsafe and plain sizes to differ, and the flag bytes are
// set to show that they come back unchanged. An unknown ID such as ZZZ9 must survive as well.
TEST(Id3Bytes, WritesHeaderAndFramesAsRead) {
  std::string frames = FrameBytes(4, "TXXX",
                                  "\x03"
                                  "a\0b"s,
                                  "\x40\x01"sv) +
                       FrameBytes(4, "ZZZ9", std::string(300, 'q'), "\x00\x02"sv);
  std::string tag = TagBytes(4, frames);
  tag[4] = 7;  // revision is dropped on writing
  ReadResult r = ReadBytes(tag);
  ASSERT_FALSE(r.err);
  auto bytes = r.tag.Bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, TagBytes(4, frames));
}

TEST_F(TempDir, RewriteGivesAnUntaggedFileATag) {
  std::string song = Path("song.mp3");
  // The trailer at the end belongs to the copied bytes, so it must come out behind the audio
  // unchanged.
  std::string audio = "\xFF\xFB\x90\x00"s + std::string(100000, 'x') + "TAG v1 trailer";
  WriteFile(song, audio);
  ASSERT_FALSE(Rewrite(song, [](Tag& t) { t.SetText("TIT2", "T"); }));
  std::string want = TagBytes(3, FrameBytes(3, "TIT2", "\x01\xFF\xFET\0"s)) + audio;
  EXPECT_EQ(ReadFile(song), want);
  EXPECT_FALSE(std::filesystem::exists(Path("song.tagging.mp3")));
}

TEST_F(TempDir, RewriteKeepsUntouchedFramesAndAudio) {
  std::string keep1 = FrameBytes(3, "TALB", "\0Album"s, "\x00\x40"sv);
  std::string keep2 = FrameBytes(3, "PRIV", "owner\0\x01\x02\x03"s, "\x80\x00"sv);
  // At 300003 bytes the audio is larger than the 256 KiB copy buffer (262144 bytes), so the copy
  // needs a second, partly filled read.
  std::string audio = std::string(300000, '\x55') + "end";
  std::string song = Path("a.mp3");
  WriteFile(song, TagBytes(3, keep1 + FrameBytes(3, "TIT2", "\0Old"s) + keep2, 100) + audio);
  ASSERT_FALSE(Rewrite(song, [](Tag& t) { t.SetText("TIT2", "New"); }));
  // The edited title moves behind the kept frames, and the 100 bytes of padding are gone.
  std::string want =
      TagBytes(3, keep1 + keep2 + FrameBytes(3, "TIT2", "\x01\xFF\xFEN\0e\0w\0"s)) + audio;
  EXPECT_EQ(ReadFile(song), want);
}

// Goes through three failures at different stages: creating the temporary file, reading the tag,
// and finding the song at all.
TEST_F(TempDir, RewriteFailuresLeaveTheSong) {
  std::string song = Path("b.mp3");
  std::string original = TagBytes(3, FrameBytes(3, "TIT2", "\0x"s)) + "audio";
  WriteFile(song, original);
  // A folder in the temporary file's place makes creating it fail.
  std::filesystem::create_directory(Path("b.tagging.mp3"));
  base::Error err = Rewrite(song, [](Tag& t) { t.SetText("TIT2", "y"); });
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("b.tagging.mp3"), std::string::npos) << err.Message();
  EXPECT_EQ(ReadFile(song), original);
  std::filesystem::remove(Path("b.tagging.mp3"));

  std::string v22 = original;
  v22[3] = 2;
  WriteFile(song, v22);
  // Shows that a tag Read refuses stops Rewrite before it calls the edit function.
  bool edited = false;
  err = Rewrite(song, [&](Tag&) { edited = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the song has an ID3v2.2 tag, which Zorv can't change");
  EXPECT_FALSE(edited);
  EXPECT_EQ(ReadFile(song), v22);

  EXPECT_TRUE(Rewrite(Path("missing.mp3"), [](Tag&) {}));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.mp3")));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.tagging.mp3")));
}

// The extension starts at the last dot of the file name. A dot in a folder's name doesn't count,
// so without an extension the suffix goes at the end.
TEST(Id3Paths, TaggingPath) {
  EXPECT_EQ(detail::TaggingPath("/m/song.mp3"), "/m/song.tagging.mp3");
  EXPECT_EQ(detail::TaggingPath("/m/song"), "/m/song.tagging");
  EXPECT_EQ(detail::TaggingPath("/m.d/song"), "/m.d/song.tagging");
  EXPECT_EQ(detail::TaggingPath("a.b.MP3"), "a.b.tagging.MP3");
}

// Random damage to real tags must never crash or read out of bounds (run under ASan).
TEST(Id3Fuzz, ReadSurvivesMutatedTags) {
  std::string png = "\x89PNG\r\n\x1A\n"s + std::string(40, 'p');
  std::vector<std::string> seeds;
  // Seeds in both versions take the damage through both size encodings, and their frames cover
  // text, joined values, a picture with a UTF-16 description, and lyrics.
  for (int version : {3, 4}) {
    std::string frames = FrameBytes(version, "TIT2",
                                    "\x01\xFF\xFE"
                                    "A\0B\0"s) +
                         FrameBytes(version, "TPE1",
                                    "\x03"
                                    "x\0y"s) +
                         FrameBytes(version, "APIC",
                                    "\x01image/png\0\x03"
                                    "d\0\0\0"s +
                                        png) +
                         FrameBytes(version, "USLT", "\x01XXX\xFF\xFE\0\0\xFF\xFEl\0"s);
    seeds.push_back(TagBytes(version, frames, 20) + "audio");
  }
  // The fixed seed and plain remainders give the same edits on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 5000; i++) {
    std::string data = seeds[i % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t pos = rng() % data.size();
      switch (rng() % 4) {
        case 0:
          data[pos] = static_cast<char>(rng());
          break;
        case 1:
          data[pos] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 2:
          // Cuts the data off at pos; with pos 0 nothing is left.
          data.resize(pos);
          break;
        case 3:
          data.insert(pos, 1, static_cast<char>(rng()));
          break;
      }
      // The next round takes a remainder by data.size(), so the data must not stay empty.
      if (data.empty()) data = "I";
    }
    ReadResult r = ReadBytes(data);
    // Refusing damaged data is a correct result; the checks below apply to what was accepted.
    if (r.err) continue;
    for (const Frame& f : r.tag.Frames) {
      // Fuzzing: only that reading never crashes counts.
      (void)detail::DecodeText(f.Data);
      ASSERT_EQ(f.ID.size(), 4u);
    }
    // Fuzzing: only that reading never crashes counts.
    (void)r.tag.Cover();
    // Whatever Read accepts, Bytes must be able to write, and reading that again must give the
    // same number of frames.
    auto bytes = r.tag.Bytes();
    ASSERT_TRUE(bytes);
    ReadResult again = ReadBytes(*bytes);
    ASSERT_FALSE(again.err) << again.err.Message();
    ASSERT_EQ(again.tag.Frames.size(), r.tag.Frames.size());
  }
}

}  // namespace
}  // namespace zorv::id3
