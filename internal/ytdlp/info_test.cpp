/*
 * Checks the reading of yt-dlp's answers on two levels. The address, error and JSON helpers are
 * called directly with literal input. Describe, List and Search run a small shell script in place
 * of yt-dlp, which needs a POSIX system with /bin/sh. FakeYtDlp writes that script into a
 * temporary directory, the call under test runs it, and Slurp then reads the "args" file the
 * script left beside itself to see which flags were passed. Since that file has a fixed name, each
 * script gets a TempDir of its own.
 */
#include "ytdlp/info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testutil/testutil.hpp"

namespace zorv::ytdlp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::TempDir;

// A yt-dlp stand-in: answers "--help" like an old yt-dlp, records the arguments of its other run
// and then runs `body`.
std::string FakeYtDlp(const TempDir& t, const std::string& body) {
  // The "--help" loop exits before the printf, so the question about known flags doesn't overwrite
  // the arguments of the real run. One argument goes on each line, which lets tests search for
  // "\n--no-playlist\n" as a whole argument. Mode 0755 makes the script executable.
  return t.File("yt-dlp",
                "#!/bin/sh\n"
                "for a in \"$@\"; do [ \"$a\" = --help ] && { echo '  --no-colors  x'; exit 0; }; "
                "done\n"
                "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n" +
                    body,
                0755);
}

// A file that can't be opened gives an empty string, so the caller's HasSubstr check fails with a
// readable message.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ListAddress, RewritesYouTubeListsAndChannels) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://www.youtube.com/@name/featured?x=1#top", "https://www.youtube.com/@name/videos"},
      {"https://www.youtube.com/@name", "https://www.youtube.com/@name/videos"},
      {"https://www.youtube.com/channel/UC123/", "https://www.youtube.com/channel/UC123/videos"},
      {"https://youtube.com/c/Name/featured/", "https://youtube.com/c/Name/videos"},
      {"https://m.youtube.com/user/Someone?view=0", "https://m.youtube.com/user/Someone/videos"},
      {"http://www.youtube.com/watch?v=abc&list=PL123",
       "https://www.youtube.com/playlist?list=PL123"},
      {"https://music.youtube.com:8443/watch?v=abc&list=PL%20x",
       "https://music.youtube.com:8443/playlist?list=PL+x"},
      {"https://youtu.be/abc?list=PL9", "https://www.youtube.com/playlist?list=PL9"},
      {"https://www.youtube.com/watch?v=abc&list=RDabc",
       "https://www.youtube.com/watch?v=abc&list=RDabc"},
      {"https://www.youtube.com/watch?v=abc&list=", "https://www.youtube.com/watch?v=abc&list="},
      {"https://www.youtube.com/watch?v=abc", "https://www.youtube.com/watch?v=abc"},
      {"https://www.youtube.com/playlist?list=PL1&x=y",
       "https://www.youtube.com/playlist?list=PL1&x=y"},
      {"https://www.youtube.com/@name/streams", "https://www.youtube.com/@name/streams"},
      {"https://example.test/watch?v=abc&list=PL123",
       "https://example.test/watch?v=abc&list=PL123"},
      {"https://notyoutube.com/@name", "https://notyoutube.com/@name"},
      {"http://[::1", "http://[::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::listAddress(c.in), c.out) << c.in;
  }
}

TEST(IsYouTube, KnowsTheThreeDomains) {
  // Covers the bare domains, hosts under them and mixed case.
  for (const char* host : {"youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com",
                           "YOUTU.BE", "www.YouTube-NoCookie.com"}) {
    EXPECT_TRUE(IsYouTube(host)) << host;
  }
  // Each host misses in its own way: no dot before the domain, the domain at the front instead of
  // the end, a mere tail of "youtu.be", and no host at all.
  for (const char* host :
       {"notyoutube.com", "youtube.com.evil.test", "tu.be", "", "example.test"}) {
    EXPECT_FALSE(IsYouTube(host)) << host;
  }
}

// Each pair is an entry's address and its id, in that order; either may be empty to keep the entry
// out of one of EntryFor's passes.
Info WithEntries(std::vector<std::pair<std::string, std::string>> url_id) {
  Info info;
  info.Type = "playlist";
  for (auto& [url, id] : url_id) {
    Info entry;
    entry.URL = url;
    entry.ID = id;
    info.Entries.push_back(entry);
  }
  return info;
}

TEST(EntryFor, MatchesAddressesThenIds) {
  Info info = WithEntries({{"https://example.test/a/", ""},
                           {"https://EXAMPLE.test/b", "b-id"},
                           {"https://example.test/c?x=1", "c-id"},
                           {"", "v123"}});
  // The entry's address ends in a slash and the page's doesn't.
  EXPECT_EQ(info.EntryFor("https://example.test/a"), 0);
  // Host case, the final slash and a query the entry doesn't have are all ignored.
  EXPECT_EQ(info.EntryFor("https://example.test/b/?whatever=1"), 1);
  EXPECT_EQ(info.EntryFor("https://example.test/c?x=1"), 2);
  // The query differs: found by the id in the path instead.
  EXPECT_EQ(info.EntryFor("https://example.test/c-id?x=2"), 2);
  // The last entry has no address, so only its id, here a whole query value, can find it.
  EXPECT_EQ(info.EntryFor("https://other.test/watch?v=v123"), 3);
  // One more character makes it another id.
  EXPECT_EQ(info.EntryFor("https://other.test/watch?v=v1234"), -1);
  // The port differs from the first entry's, and that entry has no id for the second pass to use.
  EXPECT_EQ(info.EntryFor("https://example.test:8080/a"), -1);
  EXPECT_EQ(info.EntryFor("http://[::1"), -1);
}

// The first entry's id "page" also occurs in the path, so a single pass testing address and id
// together would answer 0.
TEST(EntryFor, TheFirstPassWinsOverAnEarlierId) {
  Info info =
      WithEntries({{"https://example.test/other", "page"}, {"https://example.test/page", "x"}});
  EXPECT_EQ(info.EntryFor("https://example.test/page"), 1);
}

TEST(LastError, PicksTheLastErrorElseTheLastLine) {
  // The plain line after the error doesn't replace it. The extractor's prefix is still there,
  // since cutting it is describeError's work.
  EXPECT_EQ(
      LastError({"WARNING: slow", "ERROR: [youtube] abc: Video unavailable", "[Merger] done"}),
      "[youtube] abc: Video unavailable");
  // A later error replaces an earlier one, while the plain line at the end is passed over.
  EXPECT_EQ(LastError({"ERROR: first", "ERROR: second", "  ", "later"}), "second");
  // Without an error line the last line that isn't blank wins, trimmed.
  EXPECT_EQ(LastError({"one", "  two  ", "", "   "}), "two");
  EXPECT_EQ(LastError({}), "");
}

TEST(DescribeError, MakesShortErrors) {
  base::Error run = base::New("exit status 1");
  EXPECT_EQ(detail::describeError("WARNING: slow\nERROR: [youtube] abc: Video unavailable\n"
                                  "[Merger] done\n",
                                  run)
                .Message(),
            "Video unavailable");
  EXPECT_TRUE(base::Is(detail::describeError("ERROR: Unsupported URL: https://x.test/\n", run),
                       ErrUnsupported));
  EXPECT_TRUE(
      base::Is(detail::describeError("ERROR: No suitable extractor found for URL http://x/\n", run),
               ErrUnsupported));
  // The cut is made once, at the front: "[generic] None: " goes, and the later parts ending in a
  // colon stay.
  EXPECT_EQ(detail::describeError("ERROR: [generic] None: Unable to download webpage: HTTP Error "
                                  "404: Not Found\n",
                                  run)
                .Message(),
            "Unable to download webpage: HTTP Error 404: Not Found");
  // Trimming removes the space the prefix pattern needs after the bracket, so nothing is cut and
  // the message isn't empty.
  EXPECT_EQ(detail::describeError("ERROR: [generic] \n", run).Message(), "[generic]");
  // Blank error output leaves just the run's own error, which must stay reachable through the
  // wrapping.
  base::Error silent = detail::describeError(" \n", run);
  EXPECT_EQ(silent.Message(), "yt-dlp failed: exit status 1");
  EXPECT_TRUE(base::Is(silent, run));
}

TEST(ReadInfo, ReadsFormatsAndTheOuterLanguage) {
  // Besides the plain members, the text has a null, a number with an exponent, an empty object and
  // a member Info doesn't know; none of them may make the reading fail.
  auto info = detail::readInfo(R"({
    "_type": "video", "id": "x", "title": "T", "duration": 6.5, "extractor_key": "Generic",
    "webpage_url": "http://127.0.0.1/x", "language": "de", "format_id": "1+2",
    "filesize_approx": 1.5e6, "vcodec": null, "artists": ["A", "B"],
    "formats": [{"format_id": "1", "language": "en", "vcodec": "none", "filesize": 10,
                 "http_headers": {"User-Agent": "U"}, "width": 640}],
    "subtitles": {"en": [{"ext": "vtt", "url": "http://127.0.0.1/en.vtt", "name": "English"}]},
    "automatic_captions": {}, "unknown": {"deep": [1, 2]}})");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Title, "T");
  EXPECT_EQ(info->Language, "de");
  // Info's Language hides the one inherited from Format, and Info's field list fills only the
  // outer one.
  EXPECT_EQ(info->Format::Language, "");
  EXPECT_EQ(info->Size(), 1500000);
  // The null "vcodec" leaves an empty string, which isn't "none", so the video doesn't pass for
  // sound.
  EXPECT_FALSE(info->Sound());
  EXPECT_THAT(info->Artists, ElementsAre("A", "B"));
  ASSERT_EQ(info->Formats.size(), 1u);
  EXPECT_EQ(info->Formats[0].Language, "en");
  EXPECT_TRUE(info->Formats[0].Sound());
  EXPECT_EQ(info->Formats[0].Size(), 10);
  EXPECT_EQ(info->Formats[0].HTTPHeaders.at("User-Agent"), "U");
  EXPECT_EQ(info->Subtitles.at("en").at(0).Name, "English");
  EXPECT_FALSE(info->IsList());
}

TEST(ReadInfo, FailsOnWhatIsNotJson) {
  // The text starts with a valid JSON value. What follows must still make it fail, or the caller
  // would get an empty Info as if it were an answer.
  auto info = detail::readInfo("null\nnot json");
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().Message(), HasSubstr("reading yt-dlp's description: "));
}

TEST(FormatSize, LargerOfBothCutToWholeBytes) {
  Format f;
  EXPECT_EQ(f.Size(), 0);
  f.Filesize = 100.9;
  f.FilesizeApprox = 50;
  EXPECT_EQ(f.Size(), 100);
  // Now the approximate size is the larger one, so it wins over the exact 100.9.
  f.FilesizeApprox = 1.5e6;
  EXPECT_EQ(f.Size(), 1500000);
}

TEST(IsList, NeedsMoreThanOneEntry) {
  Info info = WithEntries({{"u", "1"}});
  EXPECT_FALSE(info.IsList());
  info.Entries.push_back(info.Entries[0]);
  EXPECT_TRUE(info.IsList());
  // Two entries aren't enough by themselves: the type has to be "playlist" too.
  info.Type = "multi_video";
  EXPECT_FALSE(info.IsList());
}

TEST(ReadChoice, GivesTheChosenFormatsInOrder) {
  TempDir t;
  // "137" is missing from the formats and "22" is there without being chosen. The result must
  // follow the id's order, not the array's.
  std::string path = t.File("zorv-choice.info.json", R"({"format_id": "137+140", "formats": [
      {"format_id": "140", "ext": "m4a", "vcodec": "none"}, {"format_id": "22"}]})");
  auto chosen = ReadChoice(path);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  ASSERT_EQ(chosen->size(), 2u);
  EXPECT_EQ((*chosen)[0].FormatID, "137");
  // Nothing but the id is known of "137", so its other members keep their zero values.
  EXPECT_EQ((*chosen)[0].Ext, "");
  EXPECT_EQ((*chosen)[1].FormatID, "140");
  EXPECT_EQ((*chosen)[1].Ext, "m4a");
}

TEST(ReadChoice, Failures) {
  TempDir t;
  // No such file was written, so the read error follows the colon.
  auto missing = ReadChoice(t.path() + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("yt-dlp didn't say what it chose: "));
  auto broken = ReadChoice(t.File("broken.json", "{"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("reading what yt-dlp chose: "));
  // Valid JSON that names no choice. There is no cause to wrap, so the message is compared whole,
  // without a colon.
  auto no_id = ReadChoice(t.File("noid.json", R"({"formats": []})"));
  ASSERT_FALSE(no_id.has_value());
  EXPECT_EQ(no_id.error().Message(), "yt-dlp didn't say what it chose");
}

TEST(SearchArgs, AsksForTheFirstResults) {
  Programs programs{"", ""};
  std::vector<std::string> want = {
      "--ignore-config",  "--color", "never",          "--encoding",       "utf-8", "-J",
      "--socket-timeout", "15",      "--yes-playlist", "--playlist-items", "1:1",   "--",
      "ytsearch:song"};
  EXPECT_EQ(detail::searchArgs("ytsearch:song", 0, programs), want);
  // Index 10 is the item range, the one argument that depends on `most`. The 0 above was raised to
  // "1:1".
  want[10] = "1:5";
  EXPECT_EQ(detail::searchArgs("ytsearch:song", 5, programs), want);
}

TEST(Describe, UnsupportedAddressesFromAFakeYtDlp) {
  TempDir t;
  // The script prints "null" on its standard output as well, which must not be parsed, because the
  // exit status says the run failed.
  std::string ytdlp =
      FakeYtDlp(t, "echo null\necho 'ERROR: Unsupported URL: http://127.0.0.1/x' >&2\nexit 1\n");
  InfoOptions options;
  options.URL = "http://127.0.0.1/x";
  auto info = Describe(base::Context::Background(), ytdlp, options);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), ErrUnsupported));
  EXPECT_EQ(info.error().Message(), "unsupported address");
  // That yt-dlp knows no "--color": its lines say "--no-colors".
  EXPECT_THAT(Slurp(t.path() + "/args"), HasSubstr("--ignore-config\n--no-colors\n--encoding\n"));
}

TEST(Describe, ErrorsFromAFakeYtDlp) {
  struct Case {
    const char* body;
    const char* want;
  };
  // In order: an error line with its prefix cut, a silent failure described by its exit status, a
  // run that succeeds but prints unfinished JSON, and a list whose one entry has neither title nor
  // formats.
  const Case cases[] = {
      {"echo 'WARNING: x' >&2\necho 'ERROR: [site] id-1: Private video. Sign in' >&2\nexit 1\n",
       "Private video. Sign in"},
      {"exit 3\n", "yt-dlp failed: exit status 3"},
      {"echo '{\"title\": ' \nexit 0\n", "reading yt-dlp's description: "},
      {"echo '{\"_type\": \"playlist\", \"entries\": [{\"id\": \"1\"}]}'\n", "empty playlist"},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps the scripts and their "args" files apart.
    TempDir t;
    auto info = Describe(base::Context::Background(), FakeYtDlp(t, c.body), InfoOptions{"u"});
    ASSERT_FALSE(info.has_value()) << c.body;
    EXPECT_THAT(info.error().Message(), HasSubstr(c.want)) << c.body;
  }
}

TEST(Describe, AListPageGivesItsFirstRealEntry) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t,
                                "echo '{\"_type\": \"playlist\", \"entries\": [{\"id\": \"0\"}, "
                                "{\"id\": \"1\", \"title\": \"One\"}, {\"id\": \"2\", \"title\": "
                                "\"Two\"}]}'\n");
  // Playlist is set to true here on purpose, to show that Describe turns it off. Entry "0" has
  // just an id and is passed over; "1" comes before "2".
  auto info = Describe(base::Context::Background(), ytdlp, InfoOptions{"u", false, true, 5});
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ID, "1");
  EXPECT_EQ(info->Title, "One");
  // Describe never asks for a list.
  EXPECT_THAT(Slurp(t.path() + "/args"), HasSubstr("\n--no-playlist\n"));
}

TEST(List, AsksForAFlatPlaylistOfTheListPage) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(
      t, "echo '{\"_type\": \"playlist\", \"entries\": [{\"id\": \"a\"}, {\"id\": \"b\"}]}'\n");
  // Playlist is false and the address is a short link: List has to set the one and rewrite the
  // other before the run. The 20 comes out as "--playlist-end".
  InfoOptions options{"https://youtu.be/v?list=PL1", false, false, 20};
  auto info = List(base::Context::Background(), ytdlp, options);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_TRUE(info->IsList());
  EXPECT_THAT(Slurp(t.path() + "/args"),
              HasSubstr("--yes-playlist\n--flat-playlist\n--playlist-end\n20\n--\n"
                        "https://www.youtube.com/playlist?list=PL1\n"));
}

TEST(Search, KeepsEntriesWithAPage) {
  TempDir t;
  std::string ytdlp =
      FakeYtDlp(t,
                "echo '{\"entries\": [{\"id\": \"1\", \"webpage_url\": \"http://a\"}, "
                "{\"id\": \"2\", \"webpage_url\": \"  \"}, {\"id\": \"3\", "
                "\"webpage_url\": \"http://c\"}]}'\n");
  // A `most` of 0 asks for "1:1", yet the script answers with its three entries whatever the
  // arguments are. Only the blank address is dropped, which shows that Search filters by address
  // and doesn't count.
  auto found = Search(base::Context::Background(), ytdlp, "/ff", "", 0, "ytsearch3:q");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].ID, "1");
  EXPECT_EQ((*found)[1].ID, "3");
  EXPECT_THAT(Slurp(t.path() + "/args"), HasSubstr("--playlist-items\n1:1\n--\nytsearch3:q\n"));
}

TEST(Describe, CancellingKillsTheRunAndGivesTheContextsError) {
  TempDir t;
  std::string ytdlp = FakeYtDlp(t, "sleep 60\n");
  // The script would sleep for 60 seconds, so the 300 milliseconds run out first and the error is
  // the deadline's, not that of the cancel() below.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto info = Describe(ctx, ytdlp, InfoOptions{"u"});
  cancel();
  // Half the script's sleep: wide enough for a slow machine, yet too short for a run that was left
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), base::kDeadlineExceeded));
}

// The program can't be started, so there is no error output to quote and describeError falls back
// to wrapping the start error.
TEST(Describe, AMissingYtDlpIsAFailedRun) {
  auto info = Describe(base::Context::Background(), "/nonexistent/yt-dlp", InfoOptions{"u"});
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().Message(), HasSubstr("yt-dlp failed: "));
}

}  // namespace
}  // namespace zorv::ytdlp
