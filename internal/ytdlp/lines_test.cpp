/*
 * Checks how output lines of a download run are classified, by feeding literal text to Parse,
 * SavedPath, Chatter and StageOf and comparing the outcome with tables. The helpers Progress,
 * Cutting and Text fill just the fields their kind uses, so comparing whole Lines also proves that
 * the rest stay empty or 0. One table holds edge cases; another holds captured output, which goes
 * through StageOf as well. The number, size and time conversions in detail have tests of their
 * own.
 */
#include "ytdlp/lines.hpp"

#include <gtest/gtest.h>

namespace zorv::ytdlp {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Line. Inside the unnamed namespace below it would not be found, and a failed comparison would
// show raw bytes instead of fields.
void PrintTo(const Line& l, std::ostream* os) {
  *os << "{kind " << l.Kind << " text \"" << l.Text << "\" status " << l.Status << " downloaded "
      << l.Downloaded << " total " << l.Total << " speed " << l.Speed << " format " << l.FormatID
      << " fragment " << l.FragmentIndex << "/" << l.FragmentCount << " seconds " << l.Seconds
      << "}";
}

namespace {

// Text stays empty here, so a progress line that also kept its raw text would fail the comparison.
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
  // The first line shows the order of the progress fields: status, bytes, total, speed, a value
  // Line does not keep (12), format, fragment index and count; NA reads as 0 and 250000.5 is cut
  // to 250000. With four fields instead of eight the line falls back to LineOther. In ffmpeg's
  // lines kB and KiB both count 1024 bytes, so 3kB gives 3072, and a negative time gives 0. A
  // quoted title that never closes yields an empty title, not the raw text.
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
      // yt-dlp's JSON form: a line break in a title stays inside its line.
      {R"(ZORVT "Two\nZORVF /etc/passwd \u00e9")",
       Text(LineTitle, "Two\nZORVF /etc/passwd \u00e9")},
      {R"(ZORVF "/work/dl/A \"quoted\" \ud83d\ude00.mp4")",
       Text(LineSaved, "/work/dl/A \"quoted\" \U0001F600.mp4")},
      {R"(ZORVT "cut)", Text(LineTitle, "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line), c.want) << c.line;
  }
}

// Lines captured from runs of Debian 12's yt-dlp 2023.03.04 and ffmpeg 5.1 with the command
// lines of args.hpp, against a loopback server.
TEST(Parse, RealLines) {
  struct Case {
    std::string line;
    Line want;
    const char* stage;
  };
  // ffmpeg's Lsize= must be read like size=: 38kB is 38 * 1024 = 38912. "NA" behind ZORVC keeps
  // its quotes, since chapters are passed on as JSON text while quoted titles and paths are
  // decoded. A Destination line under [ExtractAudio] is LineOther, because LineDestination belongs
  // to [download] lines.
  const Case cases[] = {
      {"ZORVP downloading 1024 207423 NA NA mp4 NA NA",
       Progress("downloading", 1024, 207423, 0, "mp4", 0, 0), ""},
      {"ZORVP downloading 3072 207423 1702550.4608879492 0 mp4 NA NA",
       Progress("downloading", 3072, 207423, 1702550, "mp4", 0, 0), ""},
      {"ZORVP finished 207423 207423 22323021.542914324 NA mp4 NA NA",
       Progress("finished", 207423, 207423, 22323021, "mp4", 0, 0), ""},
      {"ZORVP downloading 77644 NA 1209984.6914908637 0 0 1 3",
       Progress("downloading", 77644, 0, 1209984, "0", 1, 3), ""},
      {"ZORVP finished 230864 230864 2334236.8305550935 NA 0 NA NA",
       Progress("finished", 230864, 230864, 2334236, "0", 0, 0), ""},
      {"ZORVT clip", Text(LineTitle, "clip"), ""},
      {"ZORVF /tmp/ytcap/work/clip.mp4", Text(LineSaved, "/tmp/ytcap/work/clip.mp4"), ""},
      {R"(ZORVM {"meta_title": "My: title%", "title": "clip", "upload_date": "20261214"})",
       Text(LineTags,
            R"({"meta_title": "My: title%", "title": "clip", "upload_date": "20261214"})"),
       ""},
      {R"(ZORVC "NA")", Text(LineChapters, R"("NA")"), ""},
      {"WARNING: The download speed shown is only of one thread. This is a known issue",
       Text(LineWarning, "The download speed shown is only of one thread. This is a known issue"),
       ""},
      {"[download] Destination: /tmp/ytcap/work/cut.mp4",
       Text(LineDestination, "/tmp/ytcap/work/cut.mp4"), ""},
      {"[download] /tmp/ytcap/work/cut.mp4 has already been downloaded",
       Text(LineAlready, "/tmp/ytcap/work/cut.mp4"), ""},
      {"frame=    1 fps=0.0 q=0.0 size=       0kB time=00:00:00.25 bitrate=   1.5kbits/s "
       "speed=3.26x    ",
       Cutting(0, 0.25), ""},
      {"frame=   63 fps=0.0 q=-1.0 Lsize=      38kB time=00:00:02.50 bitrate= 124.7kbits/s "
       "speed=5.19x    ",
       Cutting(38912, 2.5), ""},
      {"size=      48kB time=00:00:06.03 bitrate=  64.7kbits/s speed= 103x    ",
       Cutting(49152, 6.03), ""},
      {"size=       0kB time=00:00:00.00 bitrate=N/A speed=   0x    ", Cutting(0, 0), ""},
      {"[generic] Extracting URL: http://127.0.0.1:18777/clip.mp4",
       Text(LineOther, "[generic] Extracting URL: http://127.0.0.1:18777/clip.mp4"), ""},
      {"[info] clip: Downloading 1 format(s): mp4",
       Text(LineOther, "[info] clip: Downloading 1 format(s): mp4"), ""},
      {"[download] 100% of   38.19KiB in 00:00:00 at 41.84KiB/s",
       Text(LineOther, "[download] 100% of   38.19KiB in 00:00:00 at 41.84KiB/s"), ""},
      {"[ExtractAudio] Destination: /tmp/ytcap/work/x.mp3",
       Text(LineOther, "[ExtractAudio] Destination: /tmp/ytcap/work/x.mp3"),
       "Converting the sound"},
      {"[Metadata] Adding metadata to \"/tmp/ytcap/work/x.mp3\"",
       Text(LineOther, "[Metadata] Adding metadata to \"/tmp/ytcap/work/x.mp3\""),
       "Adding its details"},
      {"Deleting original file /tmp/ytcap/work/x.mp4 (pass -k to keep)",
       Text(LineOther, "Deleting original file /tmp/ytcap/work/x.mp4 (pass -k to keep)"), ""},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found",
       Text(LineError,
            "[generic] None: Unable to download webpage: HTTP Error 404: File not found"),
       ""},
      {"ERROR: No suitable extractor found for URL http://127.0.0.1:18777/clip.mp4",
       Text(LineError, "No suitable extractor found for URL http://127.0.0.1:18777/clip.mp4"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.line), c.want) << c.line;
    auto [stage, found] = StageOf(c.line);
    EXPECT_EQ(stage, c.stage) << c.line;
    // A first character of 0 means the empty string, so found is expected exactly when the table
    // names a stage.
    EXPECT_EQ(found, *c.stage != 0) << c.line;
  }
}

// Marker lines are trimmed, but an unknown line is kept with its spaces, here two on each side.
TEST(Parse, OtherKeepsTheWholeLine) { EXPECT_EQ(Parse("  [info] x  ").Text, "  [info] x  "); }

// The whole text has to be a finite decimal number: 12abc gives 0, not 12, and hexadecimal gives 0
// as well. Cutting toward zero turns -3.7 into -3, where rounding down would give -4.
TEST(Number, ReadsDecimalsAndCutsTowardZero) {
  EXPECT_EQ(detail::number("12"), 12);
  EXPECT_EQ(detail::number("250000.9"), 250000);
  EXPECT_EQ(detail::number("-3.7"), -3);
  EXPECT_EQ(detail::number("1e3"), 1000);
  for (const char* bad : {"NA", "", "inf", "nan", "0x10", "12abc", "None"}) {
    EXPECT_EQ(detail::number(bad), 0) << bad;
  }
}

// Units step by 1024 whether or not they carry the i: 1.5 MiB is 1.5 * 1048576 = 1572864 and 1 GB
// is 1024 cubed. An unknown unit such as TB counts as plain bytes, and a malformed number gives 0.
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

// 1 * 3600 + 2 * 60 + 3.5 = 3723.5. A minus sign makes the result 0 rather than -3723.5.
TEST(CutTime, AddsHoursMinutesSeconds) {
  EXPECT_DOUBLE_EQ(detail::cutTime("", "01", "02", "03.5"), 3723.5);
  EXPECT_DOUBLE_EQ(detail::cutTime("-", "01", "02", "03.5"), 0);
}

TEST(SavedPath, OnlyInsideTheWorkFolder) {
  struct Case {
    const char* line;
    const char* dir;
    const char* path;
    bool ok;
  };
  // Dot-dot parts are resolved before the comparison, so sub/../x.mp4 is accepted and comes back
  // shortened while ../other/x.mp4 is refused. The prefix must end at a path separator, or
  // /work/abcdef would pass for /work/abc. The folder itself and relative paths are refused, and
  // an empty dir accepts nothing. The last line has a good path but the wrong kind.
  const Case cases[] = {
      {"ZORVF /work/abc/My title.mp4", "/work/abc", "/work/abc/My title.mp4", true},
      {"ZORVF /work/abc/sub/../x.mp4", "/work/abc/", "/work/abc/x.mp4", true},
      {"ZORVF /work/abc/../other/x.mp4", "/work/abc", "", false},
      {"ZORVF /work/abcdef/x.mp4", "/work/abc", "", false},
      {"ZORVF /etc/passwd", "/work/abc", "", false},
      {"ZORVF /work/abc", "/work/abc", "", false},
      {"ZORVF /work/abc/", "/work/abc", "", false},
      {"ZORVF x.mp4", "/work/abc", "", false},
      {"ZORVF /work/abc/x.mp4", "", "", false},
      {"ZORVT /work/abc/x.mp4", "/work/abc", "", false},
  };
  for (const Case& c : cases) {
    auto [path, ok] = SavedPath(Parse(c.line), c.dir);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(path, c.path) << c.line;
  }
}

// The two loops together name all eleven kinds; a new LineKind has to be added to one of them by
// hand, as nothing here fails when it is left out.
TEST(Chatter, OnlyYtDlpsOwnWords) {
  for (LineKind kind : {LineOther, LineDestination, LineError, LineWarning, LineAlready}) {
    EXPECT_TRUE(Chatter(kind)) << kind;
  }
  for (LineKind kind : {LineProgress, LineTitle, LineSaved, LineCutting, LineChapters, LineTags}) {
    EXPECT_FALSE(Chatter(kind)) << kind;
  }
}

TEST(StageOf, NamesAfterDownloadSteps) {
  struct Case {
    const char* line;
    const char* stage;
    bool found;
  };
  // The tag has to match in case, stand in the first column and be followed by a space. The
  // refused lines break one of these rules, carry another tag such as [youtube], or are empty.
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
