/*
 * Checks the text conversions on strings held in the test itself, comparing whole outputs so that
 * numbering, blank lines and closing line feeds count too. One WebVTT sample and its expected SRT
 * serve two tests, once as written and once with a byte order mark and CRLF. The remaining tests
 * take small inputs at the edges of the rules, such as cues that only touch a clip.
 */
#include "subs/convert.hpp"

#include <gtest/gtest.h>

#include "subs/text.hpp"

namespace zorv::subs::detail {
namespace {

// Puts the special cases in one text: metadata under the header, NOTE, STYLE and REGION blocks, a
// named cue, settings after a space and after a tab, a block without timing, a cue without text,
// and short fractions.
const char kVTT[] = R"(WEBVTT - A talk
Kind: captions
Language: en

NOTE This file was made by hand.
It has two lines of note.

STYLE
::cue { color: yellow; }

REGION
id:fred width:40%

intro
00:01.000 --> 00:03.500 position:10%,line-left align:left size:35%
<v Roger>Hello there,
<i>friend</i>.

2
00:00:04.250 --> 00:00:06.000	line:0
Second cue

no-timing-block
just text

3
00:00:07.000 --> 00:00:08.000

01:00:00.5 --> 01:00:02.75 align:middle
Late {\an8}cue
)";

// Four timed cues go in and three come out. The one without text uses up no number, so the last
// cue is 3. Tags, {\an8} and the short fractions ",5" and ",75" pass through unchanged.
const char kGoldenSRT[] = R"(1
00:00:01,000 --> 00:00:03,500
<v Roger>Hello there,
<i>friend</i>.

2
00:00:04,250 --> 00:00:06,000
Second cue

3
01:00:00,5 --> 01:00:02,75
Late {\an8}cue

)";

TEST(SubsConvert, WebVTTToGoldenSRT) {
  auto srt = vttToSRT(kVTT);
  ASSERT_TRUE(srt) << srt.error().Message();
  EXPECT_EQ(*srt, kGoldenSRT);
}

TEST(SubsConvert, ByteOrderMarkAndCRLFConvertAlike) {
  std::string crlf = "\xEF\xBB\xBF" + ReplaceAll(kVTT, "\n", "\r\n");
  auto srt = vttToSRT(crlf);
  ASSERT_TRUE(srt) << srt.error().Message();
  EXPECT_EQ(*srt, kGoldenSRT);
}

TEST(SubsConvert, WebVTTFailuresAndHeaderlessFiles) {
  // With neither header nor dot, the text is refused as a format. The next two are accepted as
  // WebVTT by their header, and fail only because no cue is left.
  EXPECT_EQ(vttToSRT("hello world").error().Message(), "not WebVTT");
  EXPECT_EQ(vttToSRT("WEBVTT\n\nNOTE nothing here\n").error().Message(), "no cues");
  EXPECT_EQ(vttToSRT("WEBVTT").error().Message(), "no cues");
  // Without a header the whole text is cues; a cue without text is skipped.
  auto srt = vttToSRT("00:01.000 --> 00:02.000\nA\n\n00:03.000 --> 00:04.000\n");
  ASSERT_TRUE(srt);
  EXPECT_EQ(*srt, "1\n00:00:01,000 --> 00:00:02,000\nA\n\n");
  // A header without a blank line drops only its first line.
  srt = vttToSRT("WEBVTT\n00:01.000 --> 00:02.000\nB");
  ASSERT_TRUE(srt);
  EXPECT_EQ(*srt, "1\n00:00:01,000 --> 00:00:02,000\nB\n\n");
}

TEST(SubsConvert, Stamps) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "5.0" has no colon and "1:2:3:4" has three, so both are refused. The short fraction and the
  // one-digit hour in the second case are not padded.
  const Case times[] = {{"01:02.500", "00:01:02,500"},
                        {"1:02:03.4", "1:02:03,4"},
                        {" 00:00:01.000 ", "00:00:01,000"},
                        {"5.0", ""},
                        {"1:2:3:4", ""}};
  for (const Case& c : times) EXPECT_EQ(vttTime(c.in), c.want) << c.in;
  const Case lines[] = {
      {"00:01.000 --> 00:02.000 align:start", "00:00:01,000 --> 00:00:02,000"},
      {"00:01.000-->00:02.000", "00:00:01,000 --> 00:00:02,000"},
      {"00:01.000 --> ", ""},
      {"no arrow here", ""},
  };
  for (const Case& c : lines) EXPECT_EQ(convertStamp(c.in), c.want) << c.in;
}

// The first case shows that a byte order mark and a blank line in front do no harm. Each of the
// others breaks one condition: a WebVTT header, no comma, no arrow.
TEST(SubsConvert, LooksSRT) {
  EXPECT_TRUE(looksSRT("\xEF\xBB\xBF\n1\n00:00:01,000 --> 00:00:02,000\nHi\n"));
  EXPECT_FALSE(looksSRT("WEBVTT\n\n00:00:01,000 --> 00:00:02,000\nHi\n"));
  EXPECT_FALSE(looksSRT("1\n00:00:01.000 --> 00:00:02.000\nHi\n"));
  EXPECT_FALSE(looksSRT("[Script Info], nothing timed"));
}

TEST(SubsConvert, CuesThatAreOnlyAddressesAreDropped) {
  // Cues 1, 3 and 4 are only addresses, despite capitals, a font tag or a path, and cue 6 is empty
  // once its tags are gone. Cue 5 has words around the address and stays. So 2, 5 and 8 come out
  // as 1, 2 and 3.
  const char in[] =
      "1\r\n00:00:01,000 --> 00:00:02,000\r\nwww.Example.COM\r\n\r\n"
      "2\n00:00:02,000 --> 00:00:03,000\nFirst words\nsecond line\n\n"
      "3\n00:00:03,000 --> 00:00:04,000\n<font "
      "color=red>https://subs.example.org/get?id=1</font>\n\n"
      "4\n00:00:04,000 --> 00:00:05,000\nsub-site.co.uk/x\n\n"
      "5\n00:00:05,000 --> 00:00:06,000\nVisit example.com for more\n\n"
      "6\n00:00:06,000 --> 00:00:07,000\n<i></i>\n\n"
      "no timing at all\n\n"
      "8\n00:00:08,000 --> 00:00:09,000\nLast\n";
  EXPECT_EQ(withoutAddresses(in),
            "1\n00:00:02,000 --> 00:00:03,000\nFirst words\nsecond line\n\n"
            "2\n00:00:05,000 --> 00:00:06,000\nVisit example.com for more\n\n"
            "3\n00:00:08,000 --> 00:00:09,000\nLast\n");
  // With no cue left the result is truly empty, without even a line feed, so callers can test it
  // with empty().
  EXPECT_EQ(withoutAddresses("1\n00:00:01,000 --> 00:00:02,000\nexample.com\n"), "");
}

TEST(SubsConvert, CutToAClip) {
  // The byte order mark is a literal of its own because a hex escape takes in all hex digits that
  // follow; joined to the "1" it would be read as one longer escape.
  const char in[] =
      "\xEF\xBB\xBF"
      "1\r\n00:00:05,000 --> 00:00:10,000\r\nends at the clip's start\r\n\r\n"
      "2\n00:00:08,000 --> 00:00:12,000\nstraddles the start\n\n"
      "3\n00:00:13,5 --> 00:00:14,25\nshort fractions\ntwo lines\n\n"
      "4\n00:00:19,000 --> 00:00:25,000\nstraddles the end\n\n"
      "5\n00:00:20,000 --> 00:00:21,000\nstarts at the clip's end\n\n"
      "6\n00:00:15.000 --> bad\nunreadable timing\n";
  // Cues 1 and 5 only touch the clip and are left out, and cue 6 is skipped for its unreadable end
  // time. Cue 3 shows short fractions written out in full: 13,5 minus 10 becomes 00:00:03,500.
  EXPECT_EQ(cutSRT(in, 10, 20),
            "1\n00:00:00,000 --> 00:00:02,000\nstraddles the start\n\n"
            "2\n00:00:03,500 --> 00:00:04,250\nshort fractions\ntwo lines\n\n"
            "3\n00:00:09,000 --> 00:00:10,000\nstraddles the end\n\n");
  EXPECT_EQ(cutSRT(in, 100, 200), "");
}

TEST(SubsConvert, SecondsAndStamps) {
  EXPECT_DOUBLE_EQ(srtSeconds("0", "00", "01", "5"), 1.5);
  EXPECT_DOUBLE_EQ(srtSeconds("0", "00", "01", "25"), 1.25);
  EXPECT_DOUBLE_EQ(srtSeconds("0", "00", "01", "250"), 1.25);
  EXPECT_DOUBLE_EQ(srtSeconds("1", "02", "03", "004"), 3723.004);
  // Turns back the value of the line above, showing that a time survives the trip through a
  // double. The next case is under half a millisecond and rounds to zero.
  EXPECT_EQ(srtStamp(3723.004), "01:02:03,004");
  EXPECT_EQ(srtStamp(0.0004), "00:00:00,000");
  EXPECT_EQ(srtStamp(360000), "100:00:00,000");
}

}  // namespace
}  // namespace zorv::subs::detail
