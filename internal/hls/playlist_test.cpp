/*
 * Checks the playlist parser and the size arithmetic on small texts and lists written out in the
 * tests, with no server or media file. The parsing tests compare whole results, so a value that
 * leaks from one piece to the next shows up. The arithmetic tests use sizes that can be worked out
 * by hand, plus extreme ones that must end at the int64_t limit. The tests share no state and can
 * run in any order.
 */
#include "hls/playlist.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"

namespace zorv::hls {
namespace {

TEST(Pieces, DurationsByteRangesAndInitSections) {
  // Mixes the awkward forms in one text: CRLF line ends, a blank line, padded lines, a repeated
  // map line that matches only once trimmed, and an unrelated tag between #EXTINF and its address.
  // seg2.ts has no tags of its own and must not inherit 4.004 s or 1000 bytes from seg1.ts; the
  // duration "abc" of seg4.ts must leave 0.
  const std::string text =
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:7\r\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\r\n"
      "#EXTINF:4.004,\r\n"
      "#EXT-X-BYTERANGE:1000@0\r\n"
      "seg1.ts\r\n"
      "\r\n"
      "   #EXT-X-MAP:URI=\"init.mp4\"  \r\n"
      "seg2.ts\r\n"
      "#EXT-X-MAP:URI=\"other.mp4\",BYTERANGE=\"720@0\"\r\n"
      "#EXTINF: 2.5\r\n"
      "#EXT-X-DISCONTINUITY\r\n"
      "  https://cdn.example/seg3.ts?x=1  \r\n"
      "#EXTINF:abc\r\n"
      "seg4.ts\r\n"
      "#EXT-X-ENDLIST\r\n";
  std::vector<Piece> want = {
      {.URI = "init.mp4", .Init = true},
      {.URI = "seg1.ts", .Seconds = 4.004, .Bytes = 1000},
      {.URI = "seg2.ts"},
      {.URI = "other.mp4", .Bytes = 720, .Init = true},
      {.URI = "https://cdn.example/seg3.ts?x=1", .Seconds = 2.5},
      {.URI = "seg4.ts"},
  };
  EXPECT_EQ(Pieces(text), want);
}

TEST(Pieces, RepeatedMapLineGivesOneInitPiece) {
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 5; ++i) {
    text += "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\nseg" + std::to_string(i) + ".m4s\n";
  }
  auto pieces = Pieces(text);
  // One init piece and five media pieces.
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_TRUE(pieces[0].Init);
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_FALSE(pieces[i].Init) << i;
}

TEST(Pieces, MapWithoutURIAndEmptyText) {
  EXPECT_TRUE(Pieces("").empty());
  EXPECT_TRUE(Pieces("#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"10@0\"\n").empty());
  // An empty URI still makes an init piece, while the map line above, with no URI attribute at
  // all, makes none.
  auto pieces = Pieces("#EXT-X-MAP:URI=\"\"\n");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].URI, "");
  EXPECT_TRUE(pieces[0].Init);
}

TEST(DefaultSound, OnlyWhenSeveralLanguages) {
  struct Case {
    std::string name, master, want;
  };
  const std::string en_default =
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"en-US\",NAME=\"English\","
      "DEFAULT=YES,URI=\"en.m3u8\"\n";
  // The comma in the quoted name checks that splitting on commas respects quotes; the attributes
  // after it must still be read.
  const std::string de =
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",LANGUAGE=\"de\",NAME=\"Deutsch, DE\","
      "DEFAULT=NO,URI=\"de.m3u8\"\n";
  // German comes before the English default in the first case, so the answer can't simply be the
  // first rendition listed. The result keeps the case as written, "en-US", although languages are
  // compared in lower case.
  std::vector<Case> cases = {
      {"english default and german", "#EXTM3U\n" + de + en_default, "en-US"},
      {"english only", "#EXTM3U\n" + en_default, ""},
      {"en and EN are one language",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"en\",DEFAULT=YES\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"EN\"\n",
       ""},
      {"no default", "#EXTM3U\n" + de + "#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\"\n", ""},
      {"subtitles do not count",
       "#EXTM3U\n" + en_default + "#EXT-X-MEDIA:TYPE=SUBTITLES,LANGUAGE=\"fr\"\n", ""},
      {"first default wins",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,LANGUAGE=\"fr\",DEFAULT=YES\n" + en_default + de, "fr"},
      {"default without language skipped",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,DEFAULT=YES\n" + de + en_default, "en-US"},
      {"lower-case type is not audio",
       "#EXTM3U\n#EXT-X-MEDIA:TYPE=audio,LANGUAGE=\"fr\",DEFAULT=YES\n" + de, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultSound(c.master), c.want) << c.name;
}

TEST(Attributes, QuotedAndBareValues) {
  auto attrs = detail::attributes(
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\","
      "RESOLUTION=1280x720,NAME=\"a=b\",BANDWIDTH=99");
  // The last of two equal names wins.
  EXPECT_EQ(attrs["BANDWIDTH"], "99");
  EXPECT_EQ(attrs["CODECS"], "avc1.4d401f,mp4a.40.2");
  EXPECT_EQ(attrs["RESOLUTION"], "1280x720");
  EXPECT_EQ(attrs["NAME"], "a=b");
  EXPECT_TRUE(detail::attributes("#EXT-X-ENDLIST").empty());
}

TEST(Playlist, EndedAndMaster) {
  EXPECT_TRUE(detail::ended("#EXTM3U\nseg.ts\n#EXT-X-ENDLIST\n"));
  EXPECT_TRUE(detail::ended("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\nseg.ts\n"));
  // An EVENT playlist may still grow, so without an end tag it isn't finished.
  EXPECT_FALSE(detail::ended("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\nseg.ts\n"));
  EXPECT_TRUE(detail::master("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n"));
  EXPECT_FALSE(detail::master("#EXTM3U\n#EXTINF:1,\nseg.ts\n"));
}

TEST(Extrapolate, AbsurdDurationsAndSizesSaturate) {
  // The known piece gives 1000 bytes a second, so the other comes to about 1e303 bytes, far past
  // int64_t.
  std::vector<Piece> huge = {{.URI = "a", .Seconds = 1}, {.URI = "b", .Seconds = 1e300}};
  EXPECT_EQ(detail::extrapolate(huge, {1000, 0}), std::numeric_limits<int64_t>::max());
  // No piece has a duration, so the gap is filled with the mean. The two known sizes alone already
  // reach the limit as doubles.
  std::vector<Piece> big = {{.URI = "a"}, {.URI = "b"}, {.URI = "c"}};
  EXPECT_EQ(detail::extrapolate(big, {std::numeric_limits<int64_t>::max(), 1, 0}),
            std::numeric_limits<int64_t>::max());
}

TEST(Extrapolate, FromKnownBytesPerSecondOrMean) {
  std::vector<Piece> two = {{.URI = "a", .Seconds = 10}, {.URI = "b", .Seconds = 5}};
  EXPECT_EQ(detail::extrapolate(two, {1000, 0}), 1500);
  std::vector<Piece> untimed = {{.URI = "a", .Seconds = 10}, {.URI = "b"}, {.URI = "c"}};
  // The missing piece has no duration, so it gets the mean of the known sizes: (1000 + 500) / 2 =
  // 750. The rate of 100 bytes a second from the first piece can't be used for it.
  EXPECT_EQ(detail::extrapolate(untimed, {1000, 0, 500}), 1000 + 750 + 500);
  std::vector<Piece> with_init = {
      {.URI = "i", .Init = true}, {.URI = "a", .Seconds = 3}, {.URI = "b", .Seconds = 1}};
  // The unknown init section adds nothing. The missing second of media adds 301 / 3, about 100.3,
  // and the fraction is cut from the total.
  EXPECT_EQ(detail::extrapolate(with_init, {0, 301, 0}), 301 + 100);
  EXPECT_EQ(detail::extrapolate(with_init, {50, 301, 0}), 50 + 301 + 100);
  // A known init section says nothing about the media, so the size stays unknown.
  EXPECT_EQ(detail::extrapolate(with_init, {50, 0, 0}), 0);
  EXPECT_EQ(detail::extrapolate(two, {-1, 0}), 0);
  // Fractions are cut toward zero: 1000 + 1000 * 1 / 3.
  std::vector<Piece> thirds = {{.URI = "a", .Seconds = 3}, {.URI = "b", .Seconds = 1}};
  EXPECT_EQ(detail::extrapolate(thirds, {1000, 0}), 1333);
}

TEST(SpreadOrder, BitReversed) {
  EXPECT_EQ(detail::spreadOrder(12), (std::vector<int>{0, 8, 4, 2, 10, 6, 1, 9, 5, 3, 11, 7}));
  EXPECT_EQ(detail::spreadOrder(1), (std::vector<int>{0}));
  EXPECT_EQ(detail::spreadOrder(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(detail::spreadOrder(5), (std::vector<int>{0, 4, 2, 1, 3}));
  EXPECT_TRUE(detail::spreadOrder(0).empty());
  // Checks that no index is lost or repeated when n isn't a power of two. For 8000 pieces the
  // order runs through 8192 reversed values and must drop exactly the 192 that are past the end.
  for (int n : {3, 7, 100, 8000}) {
    auto order = detail::spreadOrder(n);
    std::sort(order.begin(), order.end());
    ASSERT_EQ(static_cast<int>(order.size()), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
  }
}

TEST(Shape, SameAndJson) {
  EXPECT_TRUE((Shape{100, 600.2}).Same(Shape{100, 600.6}));
  EXPECT_FALSE((Shape{100, 600.2}).Same(Shape{101, 600.2}));
  // 600.0 and 600.5 are exact in binary, so this difference is exactly 0.5 and tests that the
  // limit itself is excluded.
  EXPECT_FALSE((Shape{100, 600.0}).Same(Shape{100, 600.5}));
  EXPECT_EQ(base::json::Marshal(Shape{100, 600.5}), R"({"pieces":100,"seconds":600.5})");
}

}  // namespace
}  // namespace zorv::hls
