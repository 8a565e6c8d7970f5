/*
 * Tests the judging of files, the order of the issues, their JSON and the short texts shown with
 * them. All facts are built in memory by song and record, so the paths needn't exist and no probe
 * runs. The rule cases start from one healthy song and change only what the case is about.
 * Expected texts are compared whole, so a change in the wording, or in how times and sizes are
 * rounded, fails here as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "base/json.hpp"
#include "checkup/checkup.hpp"

namespace zorv::checkup {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMB = 1024 * 1024;

// As made, the song has no record, no error and no early stop, so Check counts it as fine until a
// test changes it.
File song(std::string name, int64_t size, base::Duration length) {
  File f;
  f.Path = "/music/" + name;
  f.Name = name;
  f.Kind = std::string(media::kSong);
  f.Size = size;
  f.Info.Length = length;
  return f;
}

// A length or size of 0 stands for a record that doesn't give it, which switches off the rule that
// would compare it.
Known record(base::Duration length, int64_t size) {
  Known k;
  k.ID = "d1";
  k.Length = length;
  k.Size = size;
  return k;
}

// The files in the tests that use this are songs, and Check asks for a show only for videos, so
// its answer never reaches an issue.
std::string noShow(std::string_view, std::string_view, const meta::Tags&) { return ""; }

TEST(Check, FirstRuleThatFits) {
  const base::Error probe_failed = base::New("ffprobe failed");
  struct Case {
    const char* what;
    std::function<void(File&)> set;
    std::string problem;  // empty: fine
    std::string detail;
  };
  // Each row changes a fresh song of 100 s and 100 MB. The pairs of rows around a limit show that
  // the limit itself still passes: 100 s of 110 s is fine, because the slack is 10 s and the test
  // is strictly less. In the last row the record's size times 98 doesn't fit in 64 bits, so it
  // also guards the wide arithmetic.
  const Case cases[] = {
      {"wrapped beats unreadable",
       [&](File& f) {
         f.Wrapped = true;
         f.Err = probe_failed;
       },
       "wrapped", "An M4A with an .mp3 name"},
      {"probe failed", [&](File& f) { f.Err = probe_failed; }, "unreadable", "It can't be opened"},
      {"stops early without a record", [](File& f) { f.Stops = 61s; }, "short",
       "Stops at 1:01 of 1:40"},
      {"no record: never compared",
       [](File& f) {
         f.Info.Length = 1s;
         f.Size = 1;
       },
       "", ""},
      {"100 s of a 110 s record", [](File& f) { f.Known = record(110s, 0); }, "", ""},
      {"99.9 s of a 110 s record",
       [](File& f) {
         // Just under the limit of 100 s, yet shown as 1:40, because the text rounds to the
         // nearest second.
         f.Info.Length = 99900ms;
         f.Known = record(110s, 0);
       },
       "short", "Stops at 1:40 of 1:50"},
      {"57 min of an hour",
       [](File& f) {
         f.Info.Length = 57min;
         f.Known = record(60min, 0);
       },
       "", ""},
      {"a second under 57 min of an hour",
       [](File& f) {
         // For an hour, 5 % is 3 minutes and more than 10 s, so the limit is 57:00 and 56:59 falls
         // below it.
         f.Info.Length = 57min - 1s;
         f.Known = record(60min, 0);
       },
       "short", "Stops at 56:59 of 1:00:00"},
      {"record without length",
       [](File& f) {
         f.Info.Length = 1s;
         f.Known = record(0s, 0);
       },
       "", ""},
      {"length not probed",
       [](File& f) {
         // A length of 0 means that the probe gave none, so it must not be taken for a file that
         // is too short.
         f.Info.Length = 0s;
         f.Known = record(110s, 0);
       },
       "", ""},
      {"exactly 98 % of the size",
       [](File& f) {
         f.Size = 98 * kMB;
         f.Known = record(110s, 100 * kMB);
       },
       "", ""},
      {"a byte under 98 %",
       [](File& f) {
         // 98 % of 104,857,600 bytes is 102,760,448, and this file has one byte less. The text
         // still says 98 MB, since it is rounded.
         f.Size = 98 * kMB - 1;
         f.Known = record(110s, 100 * kMB);
       },
       "smaller", "98 MB of the 100 MB downloaded"},
      {"estimated size is never compared",
       [](File& f) {
         f.Size = 1;
         f.Known = record(110s, 100 * kMB);
         f.Known->Estimated = true;
       },
       "", ""},
      {"smaller beats mismatch",
       [](File& f) {
         // Both rules fit this file, and the size rule is asked first.
         f.Size = 5 * kMB;
         f.Known = record(110s, 100 * kMB);
         f.Known->Mismatch = true;
       },
       "smaller", "5.0 MB of the 100 MB downloaded"},
      {"mismatch",
       [](File& f) {
         f.Known = record(110s, 0);
         f.Known->Mismatch = true;
       },
       "mismatch", "Its checksum isn't the one given for it"},
      {"a record size near the 64-bit limit", [](File& f) { f.Known = record(110s, INT64_MAX); },
       "smaller", "100 MB of the 8388608 TB downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that no change carries over to the next.
    File f = song("Song.mp3", 100 * kMB, 100s);
    c.set(f);
    Checked got = Check({f}, {}, noShow);
    if (c.problem.empty()) {
      EXPECT_THAT(got.issues, testing::IsEmpty());
      EXPECT_EQ(got.fine, 1);
      continue;
    }
    // An ASSERT, because the lines below read the first issue and would run past the end of an
    // empty list.
    ASSERT_EQ(got.issues.size(), 1u);
    EXPECT_EQ(got.fine, 0);
    EXPECT_EQ(got.issues[0].Problem, c.problem);
    EXPECT_EQ(got.issues[0].Detail, c.detail);
  }
}

TEST(Check, IssuesGroupedByProblemInScanOrder) {
  File bad1 = song("a.mp3", 10, 100s);
  bad1.Err = base::New("no");
  File cut = song("b.mp3", 10, 100s);
  cut.Stops = 50s;
  File fine = song("c.mp3", 10, 100s);
  File bad2 = song("d.mp3", 10, 100s);
  bad2.Err = base::New("no");
  File wrapped = song("e.mp3", 10, 100s);
  wrapped.Wrapped = true;
  std::vector<library::Leftover> leftovers = {
      {.Path = "/music/x.mkv.CRDOWNLOAD", .Name = "x.mkv.CRDOWNLOAD", .Size = 1572864},
      {.Path = "/music/y.tmp", .Name = "y.tmp", .Size = 512},
      {.Path = "/music/z.part", .Name = "z.part", .Size = 10 * kMB},
  };

  // The files go in as b, a, c, d, e. The unreadable a and d move ahead of b but keep their own
  // order, and e passes b because wrapped ranks before short. The leftovers come last, in the
  // order given.
  Checked got = Check({cut, bad1, fine, bad2, wrapped}, leftovers, noShow);

  std::vector<std::pair<std::string, std::string>> order;
  for (const Issue& is : got.issues) order.emplace_back(is.Problem, is.Name);
  EXPECT_THAT(order,
              testing::ElementsAre(
                  testing::Pair("unreadable", "a.mp3"), testing::Pair("unreadable", "d.mp3"),
                  testing::Pair("wrapped", "e.mp3"), testing::Pair("short", "b.mp3"),
                  testing::Pair("unfinished", "x.mkv.CRDOWNLOAD"),
                  testing::Pair("unfinished", "y.tmp"), testing::Pair("unfinished", "z.part")));
  EXPECT_EQ(got.fine, 1);
  // 1,572,864 bytes are one and a half times 1,048,576. The extension is in capitals here and must
  // still be known.
  EXPECT_EQ(got.issues[4].Detail, "Unfinished, 1.5 MB · a Chromium browser's");
  EXPECT_EQ(got.issues[5].Detail, "Unfinished, 512 B · another program's");
  EXPECT_EQ(got.issues[6].Detail, "Unfinished, 10 MB · Firefox's or yt-dlp's");
  // Fields marked to be left out when empty, such as kind, download and height, don't appear for a
  // leftover; path, name, problem, detail and size are written in any case.
  EXPECT_EQ(base::json::Marshal(got.issues[4]),
            R"({"path":"/music/x.mkv.CRDOWNLOAD","name":"x.mkv.CRDOWNLOAD","problem":"unfinished",)"
            R"("detail":"Unfinished, 1.5 MB · a Chromium browser's","size":1572864})");
}

TEST(Check, EpisodeVideoCarriesItsRecordShowAndHeight) {
  File f;
  f.Path = "/tv/Lost/Lost.S02E05.720p.mkv";
  f.Name = "Lost/Lost.S02E05.720p.mkv";
  f.Kind = std::string(media::kVideo);
  f.Size = 700;
  f.Info.Length = 40min;
  f.Info.Video = media::VideoStream{.Height = 720};
  f.Info.Tags.Show = "lost";
  // The length equals the file's and the size is 0, so neither of those rules fits and the
  // mismatch set next is what gets reported.
  f.Known = record(40min, 0);
  f.Known->Mismatch = true;
  std::vector<std::string> asked;
  // Keeps what it was asked with, so the test can check that it got the full path, the parent
  // folder and the probed tags. Its "Lost" differs from the tag's "lost", which shows that the
  // issue takes the rule's answer and not the tag.
  auto show = [&](std::string_view path, std::string_view folder, const meta::Tags& tags) {
    asked = {std::string(path), std::string(folder), tags.Show};
    return std::string("Lost");
  };

  Checked got = Check({f}, {}, show);

  ASSERT_EQ(got.issues.size(), 1u);
  EXPECT_THAT(asked, testing::ElementsAre(f.Path, "/tv/Lost", "lost"));
  EXPECT_EQ(
      base::json::Marshal(got.issues[0]),
      R"({"path":"/tv/Lost/Lost.S02E05.720p.mkv","name":"Lost/Lost.S02E05.720p.mkv",)"
      R"("kind":"video","problem":"mismatch","detail":"Its checksum isn't the one given for it",)"
      R"("download":"d1","size":700,"height":720,"show":"Lost","season":2,"episode":5})");

  // A song named like an episode is no episode.
  File s = song("Band - S02E05.mp3", 10, 1s);
  // A file that is fine gives no issue to look at, so the song gets an error.
  s.Err = base::New("no");
  Checked songs = Check({s}, {}, show);
  ASSERT_EQ(songs.issues.size(), 1u);
  // The rule would have answered "Lost", so an empty show means that it wasn't used for a song.
  EXPECT_EQ(songs.issues[0].Show, "");
  EXPECT_EQ(songs.issues[0].Episode, 0);
}

TEST(Broken, OnlyDamagedFiles) {
  for (std::string_view p : {"unreadable", "wrapped", "short", "smaller", "mismatch"}) {
    EXPECT_TRUE(Broken(p)) << p;
  }
  // Names are compared exactly: "Short" with a capital is no known problem.
  for (std::string_view p : {"unfinished", "better", "", "Short"}) EXPECT_FALSE(Broken(p)) << p;
}

TEST(Texts, ClockSizeAndOwner) {
  // Rounding carries over into the larger units: 59.5 s becomes 1:00, and 3599.6 s becomes
  // 1:00:00. Hours aren't turned into days.
  const std::pair<base::Duration, std::string> clocks[] = {
      {0s, "0:00"},           {59400ms, "0:59"},  {59500ms, "1:00"},   {247s, "4:07"},
      {3599600ms, "1:00:00"}, {3723s, "1:02:03"}, {100h, "100:00:00"},
  };
  for (const auto& [d, want] : clocks) EXPECT_EQ(detail::clock(d), want) << d.count();

  // Megabytes below ten get one decimal, as do the 3 GB, while 10 MB and more get none, and
  // neither do kilobytes. Terabytes are the largest unit here, so 2000 of them stay as they are.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1024 * 1023, "1023 KB"},
      {4 * kMB + kMB / 2, "4.5 MB"},
      {10 * kMB, "10 MB"},
      {37 * kMB, "37 MB"},
      {3 * 1024 * kMB, "3.0 GB"},
      {2000LL * 1024 * 1024 * kMB, "2000 TB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(detail::sizeText(n), want) << n;

  // The extension is taken from the last path element alone: "/d.part/a" has none, and neither has
  // a file named just "part".
  const std::pair<std::string_view, std::string_view> owners[] = {
      {"/d/a.mkv.download", "Safari's"},  {"/d/a.mkv.CRDOWNLOAD", "a Chromium browser's"},
      {"/d/a.OpDownload", "Opera's"},     {"/d/a.part", "Firefox's or yt-dlp's"},
      {"/d/a.tmp", "another program's"},  {"/d/part", "another program's"},
      {"/d.part/a", "another program's"},
  };
  for (const auto& [path, want] : owners) EXPECT_EQ(detail::leftBy(path), want) << path;
}

TEST(BetterOf, HalfAsHighAgain) {
  struct Case {
    int64_t height;
    std::vector<int64_t> offered;
    int64_t want;
  };
  // Half as high again is enough: 1080 for 720, but not 1079, and 1440 falls short of the 1620
  // that 1080 needs. When several are high enough, the highest is given, whatever the order. A
  // height of 0 or less is unknown and never gets an offer.
  const Case cases[] = {
      {720, {480, 1080, 720}, 1080}, {720, {1079}, 0}, {1080, {1440}, 0}, {1080, {1620}, 1620},
      {1080, {2160, 1620}, 2160},    {0, {2160}, 0},   {-1, {2160}, 0},   {720, {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BetterOf(c.height, c.offered), c.want) << c.height << " " << c.offered.size();
  }
}

}  // namespace
}  // namespace zorv::checkup
