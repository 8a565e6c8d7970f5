#include "ytdlp/lines.hpp"

#include <gtest/gtest.h>

namespace zorv::ytdlp {

void PrintTo(const Line& l, std::ostream* os) {
  *os << "{kind " << l.Kind << " text \"" << l.Text << "\" status " << l.Status << " downloaded "
      << l.Downloaded << " total " << l.Total << " speed " << l.Speed << " format " << l.FormatID
      << " fragment " << l.FragmentIndex << "/" << l.FragmentCount << " seconds " << l.Seconds
      << "}";
}

namespace {

Line Progress(std::string status, int64_t downloaded, int64_t total, int64_t speed,
              std::string format, int index, int count) {
  Line l;
  l.Kind = LineProgress;
  l.Status = std::move(status);
  l.Downloaded = downloaded;
  l.Total = total;
  l.Speed = speed;
  l.FormatID = std::move(format);
  l.FragmentIndex = index;
  l.FragmentCount = count;
  return l;
}

Line Cutting(int64_t bytes, double seconds) {
  Line l;
  l.Kind = LineCutting;
  l.Downloaded = bytes;
  l.Seconds = seconds;
  return l;
}

Line Text(LineKind kind, std::string text) {
  Line l;
  l.Kind = kind;
  l.Text = std::move(text);
  return l;
}

TEST(Parse, ClassifiesLines) {
  struct Case {
    std::string line;
    Line want;
  };
  const Case cases[] = {
      {"ZORVP downloading 1048576 NA 250000.5 12 137 3 40",
       Progress("downloading", 1048576, 0, 250000, "137", 3, 40)},
      {"ZORVP downloading 10 20 30", Text(LineOther, "ZORVP downloading 10 20 30")},
      {"frame=  100 fps=25 q=28.0 size=    1024KiB time=00:01:02.50 bitrate= 134.2kbits/s",
       Cutting(1048576, 62.5)},
      {"size=N/A time=-00:00:01.00 bitrate=N/A speed=N/A", Cutting(0, 0)},
      {"size=       2MB time=01:00:00.00", Cutting(2097152, 3600)},
      {"size=     512B time=00:00:01.25", Cutting(512, 1.25)},
      {"size=     3kB time=00:00:00.00", Cutting(3072, 0)},
      {"ZORVT    My title  ", Text(LineTitle, "My title")},
      {"ZORVF /work/dl/My title.mp4", Text(LineSaved, "/work/dl/My title.mp4")},
      {"ZORVC [{\"start_time\": 0}]", Text(LineChapters, "[{\"start_time\": 0}]")},
      {"ZORVM {\"duration\": 3}", Text(LineTags, "{\"duration\": 3}")},
      {"[download] Destination: clip.mp4", Text(LineDestination, "clip.mp4")},
      {"[download] clip.mp4 has already been downloaded", Text(LineAlready, "clip.mp4")},
      {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found",
       Text(LineError, "[generic] Unable to download webpage: HTTP Error 404: Not Found")},
      {"WARNING: slow", Text(LineWarning, "slow")},
      {"error: lower case is not an error", Text(LineOther, "error: lower case is not an error")},
      {"", Text(LineOther, "")},
      {"ZORVT \u3000wide spaces\u3000", Text(LineTitle, "wide spaces")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line), c.want) << c.line;
  }
}

TEST(Parse, OtherKeepsTheWholeLine) {
  EXPECT_EQ(Parse("  [info] x  ").Text, "  [info] x  ");
}

TEST(Number, ReadsDecimalsAndCutsTowardZero) {
  EXPECT_EQ(detail::number("12"), 12);
  EXPECT_EQ(detail::number("250000.9"), 250000);
  EXPECT_EQ(detail::number("-3.7"), -3);
  EXPECT_EQ(detail::number("1e3"), 1000);
  for (const char* bad : {"NA", "", "inf", "nan", "0x10", "12abc", "None"}) {
    EXPECT_EQ(detail::number(bad), 0) << bad;
  }
}

TEST(CutSize, AppliesUnits) {
  EXPECT_EQ(detail::cutSize("1024", "KiB"), 1048576);
  EXPECT_EQ(detail::cutSize("1.5", "MiB"), 1572864);
  EXPECT_EQ(detail::cutSize("1", "GB"), 1073741824);
  EXPECT_EQ(detail::cutSize("7", "B"), 7);
  EXPECT_EQ(detail::cutSize("7", ""), 7);
  EXPECT_EQ(detail::cutSize("7", "TB"), 7);
  EXPECT_EQ(detail::cutSize("N/A", "KiB"), 0);
  EXPECT_EQ(detail::cutSize("1.2.3", "KiB"), 0);
}

TEST(CutTime, AddsHoursMinutesSeconds) {
  EXPECT_DOUBLE_EQ(detail::cutTime("", "01", "02", "03.5"), 3723.5);
  EXPECT_DOUBLE_EQ(detail::cutTime("-", "01", "02", "03.5"), 0);
}

TEST(Chatter, OnlyYtDlpsOwnWords) {
  for (LineKind kind : {LineOther, LineDestination, LineError, LineWarning, LineAlready}) {
    EXPECT_TRUE(Chatter(kind)) << kind;
  }
  for (LineKind kind :
       {LineProgress, LineTitle, LineSaved, LineCutting, LineChapters, LineTags}) {
    EXPECT_FALSE(Chatter(kind)) << kind;
  }
}

TEST(StageOf, NamesAfterDownloadSteps) {
  struct Case {
    const char* line;
    const char* stage;
    bool found;
  };
  const Case cases[] = {
      {"[Merger] Merging formats into \"x.mp4\"", "Joining picture and sound", true},
      {"[ExtractAudio] Destination: x.mp3", "Converting the sound", true},
      {"[FixupM3u8] Fixing MPEG-TS in MP4 container of \"x.mp4\"", "Fixing the video's container",
       true},
      {"[Metadata] Adding metadata to \"x.mp4\"", "Adding its details", true},
      {"[MoveFiles] Moving files", "Moving it into place", true},
      {"[youtube] abc: Downloading webpage", "", false},
      {"[merger] Merging formats", "", false},
      {"[Merger]Merging", "", false},
      {" [Merger] Merging", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto [stage, found] = StageOf(c.line);
    EXPECT_EQ(found, c.found) << c.line;
    EXPECT_EQ(stage, c.stage) << c.line;
  }
}

}  // namespace
}  // namespace zorv::ytdlp
