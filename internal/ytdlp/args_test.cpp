/*
 * Checks the argument lists entry by entry, order included, and the reading of the tags that
 * yt-dlp reports. Base gives the options that most download, choose and caption tests start from,
 * each test changes a few of them, and Cat joins the expected pieces, with DownloadHead holding
 * the start that download lists share. The expected texts are written out here instead of taken
 * from args.cpp, so a change to a template or rule there fails until it is repeated here. No test
 * runs yt-dlp: what is checked is the text handed to it and the parsing of given JSON.
 */
#include "ytdlp/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorv::ytdlp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Must equal the template in args.cpp once the pieces are joined; the line breaks between the
// literals don't matter.
const char* kProgress =
    "download:ZORVP %(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
    "%(progress.speed)s %(progress.eta)s %(info.format_id)s %(progress.fragment_index)s "
    "%(progress.fragment_count)s";

// For each row that is read back this has the "meta_" name first and then its description fields,
// with "duration" at the end. The rows comment, purl, description and synopsis are absent because
// they are only written.
const char* kTagsPrint =
    "after_move:ZORVM %(.{meta_title,track,title,meta_artist,artist,uploader,meta_album,album,"
    "meta_album_artist,album_artist,meta_track,track_number,meta_disc,disc_number,meta_date,"
    "upload_date,meta_show,series,meta_season_number,season_number,meta_episode_sort,"
    "episode_number,duration})j";

// What common gives for the options of Base: both tools are found and Knows keeps its defaults, so
// the newer spellings appear.
const Args kCommon = {"--ignore-config", "--color",       "never",
                      "--encoding",      "utf-8",         "--ffmpeg-location",
                      "/opt/ff/ffmpeg",  "--js-runtimes", "node:/usr/bin/node"};

// Lets an expected list be written as named pieces in the order in which the builder adds them.
Args Cat(std::initializer_list<Args> parts) {
  Args out;
  for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Covers a download up to the output template, after which the lists begin to differ. The default
// of one connection fits Base, which leaves Connections at 0. It assumes a current yt-dlp, as it
// contains "--no-quiet".
Args DownloadHead(const std::string& dir, const std::string& output, int connections = 1) {
  return Cat({kCommon,
              {"--newline",
               "--no-playlist",
               "--no-mtime",
               "--concurrent-fragments",
               std::to_string(connections),
               "--abort-on-unavailable-fragments",
               "--retry-sleep",
               "fragment:exp=1:20",
               "--progress",
               "--progress-template",
               kProgress,
               "--print",
               "before_dl:ZORVT %(title)j",
               "--print",
               "after_move:ZORVF %(filepath)j",
               "--no-simulate",
               "--no-quiet",
               "-P",
               dir,
               "-o",
               output}});
}

// Name, Format, Sort and ExtractAudio stay empty, so an unchanged Base describes a whole video
// named after its title.
DownloadOptions Base() {
  DownloadOptions o;
  o.URL = "https://example.test/watch?v=1";
  o.Dir = "/work/abc";
  o.Programs.FFmpeg = "/opt/ff/ffmpeg";
  o.Programs.Node = "/usr/bin/node";
  return o;
}

// With no selector the default "bv*+ba/b" is passed, and the empty Format also counts as joined,
// which is why the merge option follows. Empty Meta adds no metadata rules between the ZORVM line
// and "-f".
TEST(DownloadArgs, WholeVideo) {
  DownloadOptions o = Base();
  o.Connections = 4;
  o.LimitRate = 500000;
  EXPECT_EQ(DownloadArgs(o), Cat({DownloadHead("/work/abc", "%(title).180B.%(ext)s", 4),
                                  {"--limit-rate", "500000", "--embed-metadata", "--print",
                                   kTagsPrint, "-f", "bv*+ba/b", "--merge-output-format", "mp4/mkv",
                                   "--", "https://example.test/watch?v=1"}}));
}

// A part wins over the other settings: "--fixup never" appears once although FixInTags is set too,
// and the title in Meta leaves no rule. The "%" of the name is doubled, and the format becomes the
// suffix ".f22".
TEST(DownloadArgs, PartOfAPair) {
  DownloadOptions o = Base();
  o.Name = "50% off";
  o.Format = "22";
  o.Part = true;
  o.FixInTags = true;
  o.Meta.Tags.Title = "ignored for a part";
  EXPECT_EQ(DownloadArgs(o),
            Cat({DownloadHead("/work/abc", "50%% off.f22.%(ext)s"),
                 {"--fixup", "never", "-f", "22", "--", "https://example.test/watch?v=1"}}));
}

// The same name as for a part, but without a suffix, since Part is off. The plus in the selector
// brings the merge option, and the sort order stands between the two.
TEST(DownloadArgs, FixInTagsWithAJoinedFormatAndSort) {
  DownloadOptions o = Base();
  o.Name = "50% off";
  o.Format = "137+140";
  o.Sort = "res,ext";
  o.FixInTags = true;
  EXPECT_EQ(DownloadArgs(o), Cat({DownloadHead("/work/abc", "50%% off.%(ext)s"),
                                  {"--fixup", "never", "--embed-metadata", "--print", kTagsPrint,
                                   "-f", "137+140", "-S", "res,ext", "--merge-output-format",
                                   "mp4/mkv", "--", "https://example.test/watch?v=1"}}));
}

// "22" has no plus, so there is nothing to merge. Only the absence is checked; the rest of the
// list is covered by the other tests.
TEST(DownloadArgs, OneFormatIsNotMerged) {
  DownloadOptions o = Base();
  o.Format = "22";
  Args args = DownloadArgs(o);
  EXPECT_EQ(std::find(args.begin(), args.end(), "--merge-output-format"), args.end());
}

// A clip allows mp4 alone, where a whole video may also become mkv. The whole second prints as 12
// and not 12.0, and the encoder settings are there because this clip keeps its picture.
TEST(DownloadArgs, VideoClip) {
  DownloadOptions o = Base();
  o.Clip = {12, 90.5};
  EXPECT_EQ(
      DownloadArgs(o),
      Cat({DownloadHead("/work/abc", "%(title).180B.%(ext)s"),
           {"--embed-metadata", "--print", kTagsPrint, "-f", "bv*+ba/b", "--merge-output-format",
            "mp4", "--download-sections", "*12-90.5", "--force-keyframes-at-cuts",
            "--no-embed-chapters", "--print", "before_dl:ZORVC %(chapters)j", "--downloader-args",
            "ffmpeg_o:-preset veryfast -crf 20", "--", "https://example.test/watch?v=1"}}));
}

// The same text as the raw string in args.cpp, so each backslash is doubled here. The ones before
// the commas must reach ffmpeg, which would otherwise take the comma as the end of the filter.
const Args kCover = {"--embed-thumbnail", "--convert-thumbnails", "jpg", "--postprocessor-args",
                     "ThumbnailsConvertor+ffmpeg_o:-vf crop='min(iw\\,ih)':'min(iw\\,ih)'"};

// Nine rules make 18 entries... the replace rule takes four and the seven parse rules two each,
// with their order kept because later rules build on earlier ones.
const Args kMusic = {
    "--parse-metadata",
    "%(categories.0|)s|%(track|)s|%(title)s:^Music\\|\\|(?P<meta_artist>.+?) - "
    "(?P<meta_title>.+)$",
    "--replace-in-metadata",
    "meta_title",
    "(?i)\\s*[(\\[][^()\\[\\]]*\\b(?:official|lyrics?|audio|video|visuali[sz]er|hd|hq|4k)\\b"
    "[^()\\[\\]]*[)\\]]",
    "",
    "--parse-metadata",
    "%(album&yes|)s|%(album_artist,artists.0|)s:^yes\\|(?P<meta_album_artist>.+)$",
    "--parse-metadata",
    "%(release_year|)s:(?P<meta_date>.+)",
    "--parse-metadata",
    ":(?P<meta_description>)",
    "--parse-metadata",
    ":(?P<meta_synopsis>)",
    "--parse-metadata",
    ":(?P<meta_genre>)",
    "--parse-metadata",
    "%(genre,genres.0|)s:^(?!Music$)(?P<meta_genre>.+)$",
};

// Shows the priority of the rules in one list: defaults, each followed by the rule that prefers
// yt-dlp's own field, then cover, music rules and the caller's tags. In the title the colon gets a
// backslash and the "%" is doubled, and the date loses its dashes. There is no "-f" and no merge
// option, and the clip has no encoder settings, because only sound is kept.
TEST(DownloadArgs, AudioWithTagsDefaultsAndAClip) {
  DownloadOptions o = Base();
  o.ExtractAudio = "mp3";
  o.Clip = {0, 30};
  o.Meta.Defaults.Artist = "Default Artist";
  o.Meta.Defaults.Track = 3;
  o.Meta.Tags.Title = "Song: 100%";
  o.Meta.Tags.Date = "2024-05-06";
  // Guards the expected list itself: a comma forgotten between two literals would join them
  // silently and leave fewer entries.
  ASSERT_EQ(kMusic.size(), 18u);
  EXPECT_EQ(DownloadArgs(o),
            Cat({DownloadHead("/work/abc", "%(title).180B.%(ext)s"),
                 {"--embed-metadata", "--print", kTagsPrint},
                 {"--parse-metadata", "%(zorv|)sDefault Artist:%(meta_artist)s", "--parse-metadata",
                  "%(artist,uploader|)s:(?P<meta_artist>.+)", "--parse-metadata",
                  "%(zorv|)s3:%(meta_track)s", "--parse-metadata",
                  "%(track_number|)s:(?P<meta_track>.+)"},
                 kCover,
                 kMusic,
                 {"--parse-metadata", "%(zorv|)sSong\\: 100%%:%(meta_title)s", "--parse-metadata",
                  "%(zorv|)s20240506:%(meta_date)s"},
                 {"-x", "--audio-format", "mp3", "--download-sections", "*0-30",
                  "--force-keyframes-at-cuts", "--no-embed-chapters", "--print",
                  "before_dl:ZORVC %(chapters)j", "--", "https://example.test/watch?v=1"}}));
}

// The four skipped headers come in different spellings to show that case doesn't matter, while the
// two that remain keep theirs. They appear in the order of the map, not in the order given. The
// info file takes the place of "--" and the address. Format "22" adds no suffix to the name, as
// this is not a part.
TEST(DownloadArgs, CookiesHeadersAndAnInfoFile) {
  DownloadOptions o = Base();
  o.Format = "22";
  o.Headers = {{"Cookie", "a=1"},
               {"RANGE", "bytes=0-"},
               {"host", "x"},
               {"Accept-Encoding", "gzip"},
               {"Referer", "https://example.test/"},
               {"User-Agent", "Browser/1"}};
  o.CookieFile = "/tmp/zorv-cookies-1/cookies.txt";
  o.InfoFile = "/work/abc/zorv-choice.info.json";
  EXPECT_EQ(DownloadArgs(o),
            Cat({DownloadHead("/work/abc", "%(title).180B.%(ext)s"),
                 {"--embed-metadata", "--print", kTagsPrint, "-f", "22", "--add-header",
                  "Referer:https://example.test/", "--add-header", "User-Agent:Browser/1",
                  "--cookies", "/tmp/zorv-cookies-1/cookies.txt", "--load-info-json",
                  "/work/abc/zorv-choice.info.json"}}));
}

// The Node path from Base is still set, so this also shows that a known path isn't enough when
// yt-dlp lacks the option. The first six entries prove that "--no-colors" stands in for the two
// entries of "--color never".
TEST(DownloadArgs, OlderYtDlpGetsTheOptionsItKnows) {
  DownloadOptions o = Base();
  o.Programs.Knows = {.Color = false, .NoQuiet = false, .JSRuntimes = false};
  Args args = DownloadArgs(o);
  EXPECT_EQ(Args(args.begin(), args.begin() + 6),
            (Args{"--ignore-config", "--no-colors", "--encoding", "utf-8", "--ffmpeg-location",
                  "/opt/ff/ffmpeg"}));
  for (const char* gone : {"--color", "--no-quiet", "--js-runtimes"}) {
    EXPECT_EQ(std::find(args.begin(), args.end(), gone), args.end()) << gone;
  }
  // Looks at the neighbours of "--no-simulate": "-P" follows at once because "--no-quiet" is left
  // out, and just before it comes the extra line that names the file being written.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-simulate")[1], "-P");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--no-simulate")[-1],
            "before_dl:[download] Destination: %(_filename)s");
}

// The first half compares the full list with a sort order and the default selector. The second
// gives a selector and a cookie file and compares the last eight entries, which also shows that an
// empty Sort leaves no "-S" behind.
TEST(ChooseArgs, Golden) {
  DownloadOptions o = Base();
  o.Sort = "res:1080";
  EXPECT_EQ(ChooseArgs(o),
            Cat({kCommon,
                 {"--newline", "--no-playlist", "--skip-download", "--write-info-json",
                  "--no-write-playlist-metafiles", "--print", "video:ZORVT %(title)j",
                  "--no-simulate", "--no-quiet", "-P", "/work/abc", "-o", "infojson:zorv-choice",
                  "-f", "bv*+ba/b", "-S", "res:1080", "--", "https://example.test/watch?v=1"}}));
  o.Format = "ba";
  o.Sort.clear();
  o.CookieFile = "/c.txt";
  Args args = ChooseArgs(o);
  EXPECT_EQ(Args(args.end() - 8, args.end()),
            (Args{"-o", "infojson:zorv-choice", "-f", "ba", "--cookies", "/c.txt", "--",
                  "https://example.test/watch?v=1"}));
}

// Without a Node path "--js-runtimes" is gone although Knows allows it. The expression "de.*,de"
// must arrive as one entry, and "--write-auto-subs" has to stand before the "--" of the source.
TEST(CaptionArgs, Golden) {
  DownloadOptions o = Base();
  o.Programs.Node.clear();
  o.Headers = {{"Referer", "https://example.test/"}};
  EXPECT_EQ(CaptionArgs("de.*,de", true, o), (Args{"--ignore-config",
                                                   "--color",
                                                   "never",
                                                   "--encoding",
                                                   "utf-8",
                                                   "--ffmpeg-location",
                                                   "/opt/ff/ffmpeg",
                                                   "--no-playlist",
                                                   "--skip-download",
                                                   "--write-subs",
                                                   "--convert-subs",
                                                   "srt",
                                                   "--sub-langs",
                                                   "de.*,de",
                                                   "--sub-format",
                                                   "srt/vtt/best",
                                                   "-P",
                                                   "/work/abc",
                                                   "-o",
                                                   "zorv-captions",
                                                   "--write-auto-subs",
                                                   "--add-header",
                                                   "Referer:https://example.test/",
                                                   "--",
                                                   "https://example.test/watch?v=1"}));
  Args manual = CaptionArgs("en", false, o);
  EXPECT_EQ(std::find(manual.begin(), manual.end(), "--write-auto-subs"), manual.end());
}

// The same headers go through both kinds of run. A site's own extractor gets Referer and
// User-Agent only, while the generic one also gets Origin; Cookie is dropped in both. With both
// tool paths empty, the shared start shrinks to five entries.
TEST(InfoArgs, Golden) {
  Programs programs{"", ""};
  std::map<std::string, std::string> headers = {{"Referer", "https://example.test/"},
                                                {"Origin", "https://example.test"},
                                                {"User-Agent", "Browser/1"},
                                                {"Cookie", "a=1"}};
  EXPECT_EQ(InfoArgs("https://example.test/v", false, false, 0, headers, "", programs),
            (Args{"--ignore-config", "--color", "never", "--encoding", "utf-8", "-J",
                  "--socket-timeout", "15", "--use-extractors", "default,-generic", "--no-playlist",
                  "--add-header", "Referer:https://example.test/", "--add-header",
                  "User-Agent:Browser/1", "--", "https://example.test/v"}));
  EXPECT_EQ(InfoArgs("https://example.test/list", true, true, 0, headers, "/c.txt", programs),
            (Args{"--ignore-config",
                  "--color",
                  "never",
                  "--encoding",
                  "utf-8",
                  "-J",
                  "--socket-timeout",
                  "15",
                  "--use-extractors",
                  "generic",
                  "--yes-playlist",
                  "--flat-playlist",
                  "--playlist-end",
                  "1000",
                  "--add-header",
                  "Origin:https://example.test",
                  "--add-header",
                  "Referer:https://example.test/",
                  "--add-header",
                  "User-Agent:Browser/1",
                  "--cookies",
                  "/c.txt",
                  "--",
                  "https://example.test/list"}));
  // Values on both sides of the limits: 1, 25 and 1000 pass unchanged, while 5000 and -3 both turn
  // into 1000.
  for (auto [most, want] :
       {std::pair{5000, "1000"}, {1, "1"}, {1000, "1000"}, {-3, "1000"}, {25, "25"}}) {
    Args args = InfoArgs("u", false, true, most, {}, "", programs);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--playlist-end")[1], want) << most;
  }
}

// The address begins with two dashes on purpose. Since "--" stands right before it, yt-dlp reads
// it as an address, and it stays one entry despite its spaces.
TEST(InfoArgs, TheAddressCanNeverBeAnOption) {
  Args args = InfoArgs("--exec=rm -rf ~", false, false, 0, {}, "", {});
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "--exec=rm -rf ~");
}

// The first value holds both characters that need care; the second shows that an empty value gives
// the clearing rule instead of an assignment.
TEST(SetTag, EscapesValues) {
  EXPECT_EQ(detail::setTag("title", "a:b%"), "%(zorv|)sa\\:b%%:%(meta_title)s");
  EXPECT_EQ(detail::setTag("artist", ""), ":(?P<meta_artist>)");
}

// 14 rows with two entries each make 28. Only the title has a value, so the other 13 rules clear
// their field. Sound is true and a default is set, yet neither leaves a trace.
TEST(LabelArgs, OnlySetsAndClearsEveryRow) {
  meta::Label label;
  label.Only = true;
  label.Tags.Title = "Just this";
  label.Defaults.Artist = "never used";
  Args args = detail::labelArgs(true, label);
  ASSERT_EQ(args.size(), 28u);
  EXPECT_EQ(args[0], "--parse-metadata");
  EXPECT_EQ(args[1], "%(zorv|)sJust this:%(meta_title)s");
  int clearing = 0;
  for (size_t i = 2; i < args.size(); i += 2) {
    EXPECT_EQ(args[i], "--parse-metadata");
    if (args[i + 1].starts_with(":(?P<meta_") && args[i + 1].ends_with(">)")) clearing++;
  }
  EXPECT_EQ(clearing, 13);
}

// The cover address itself never shows up in the rules; it only removes the thumbnail options. The
// music rules stay either way, and a video without tags gets no rules at all.
TEST(LabelArgs, ACoverMeansNoCoverRule) {
  meta::Label label;
  label.Tags.Cover = "https://example.test/cover.jpg";
  EXPECT_EQ(detail::labelArgs(true, label), kMusic);
  label.Tags.Cover.clear();
  EXPECT_EQ(detail::labelArgs(true, label), Cat({kCover, kMusic}));
  EXPECT_THAT(detail::labelArgs(false, label), IsEmpty());
}

// One page address fills two tags, comment and purl, and its colon is escaped in both. The values
// come in the fixed order of the rows, and the track and disc left at 0 are not written.
TEST(LabelArgs, NumbersAndPageAndShow) {
  meta::Label label;
  label.Tags.Page = "https://example.test/p";
  label.Tags.Show = "Show";
  label.Tags.Season = 2;
  label.Tags.Episode = 5;
  EXPECT_EQ(detail::labelArgs(false, label),
            (Args{"--parse-metadata", "%(zorv|)shttps\\://example.test/p:%(meta_comment)s",
                  "--parse-metadata", "%(zorv|)shttps\\://example.test/p:%(meta_purl)s",
                  "--parse-metadata", "%(zorv|)sShow:%(meta_show)s", "--parse-metadata",
                  "%(zorv|)s2:%(meta_season_number)s", "--parse-metadata",
                  "%(zorv|)s5:%(meta_episode_sort)s"}));
}

// The very large and very small values matter most: they must come out as plain digits, never with
// an exponent, because the text goes into a time range.
TEST(Seconds, FewestDigits) {
  EXPECT_EQ(detail::seconds(12), "12");
  EXPECT_EQ(detail::seconds(90.5), "90.5");
  EXPECT_EQ(detail::seconds(0.1), "0.1");
  EXPECT_EQ(detail::seconds(0), "0");
  EXPECT_EQ(detail::seconds(1e21), "1000000000000000000000");
  EXPECT_EQ(detail::seconds(1.25e-7), "0.000000125");
  EXPECT_EQ(detail::seconds(3600.000001), "3600.000001");
}

// A single letter such as "b" is a selector of its own and joins nothing, just like a format
// number.
TEST(Joined, EmptyOrPlus) {
  EXPECT_TRUE(Joined(""));
  EXPECT_TRUE(Joined("137+140"));
  EXPECT_FALSE(Joined("22"));
  EXPECT_FALSE(Joined("b"));
}

// Each member takes another path: the own title is trimmed, the blank artist gives way to the
// uploader, and the null album leaves the tag empty. "2/3" reads as disc 2, 1.0 as season 1, and
// the episode "x" becomes 0, the default in `want`. The plain title is ignored because a
// "meta_title" string exists.
TEST(TagsOf, ReadsWhatYtDlpWrote) {
  auto tags = TagsOf(R"({"meta_title": "  Own title ", "title": "x", "track_number": 3,
      "meta_date": "20240506", "artist": "  ", "uploader": "Uploader", "album": null,
      "meta_disc": "2/3", "series": "Show", "season_number": 1.0, "episode_number": "x",
      "duration": 12.5})");
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  meta::Tags want;
  want.Title = "Own title";
  want.Artist = "Uploader";
  want.Track = 3;
  want.Disc = 2;
  want.Date = "2024-05-06";
  want.Show = "Show";
  want.Season = 1;
  EXPECT_EQ(*tags, want);
}

// An empty "meta_title" means that yt-dlp wrote no title, so neither the track nor the title of
// the description may fill it in.
TEST(TagsOf, AnEmptyOwnFieldWinsOverTheDescription) {
  auto tags = TagsOf(R"({"meta_title": "", "title": "Description title", "track": "T"})");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->Title, "");
}

// "meta_title" is a number and not a string, so it doesn't settle the row; the empty track is
// passed over and the title is used. A date of four digits keeps its form. In a description field,
// however, a number counts, and 7 becomes the title "7".
TEST(TagsOf, FallsBackThroughTheFieldsInOrder) {
  auto tags = TagsOf(R"({"meta_title": 5, "track": "", "title": "Second", "upload_date": "2024"})");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->Title, "Second");
  EXPECT_EQ(tags->Date, "2024");
  auto by_number = TagsOf(R"({"track": 7})");
  ASSERT_TRUE(by_number.has_value());
  EXPECT_EQ(by_number->Title, "7");
}

// Both keys differ from the wanted names only in case, and neither may match.
TEST(TagsOf, KeysAreExact) {
  auto tags = TagsOf(R"({"TITLE": "upper", "Meta_Title": "mixed"})");
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->Title, "");
}

// Covers both ways to fail: "[1]" and the quoted "x" are valid JSON of another type, while the
// rest doesn't parse. Either way the message begins with the same words.
TEST(TagsOf, FailsOnAnythingButAnObject) {
  for (const char* text : {"", "NA", "[1]", "\"x\"", "{"}) {
    auto tags = TagsOf(text);
    ASSERT_FALSE(tags.has_value()) << text;
    EXPECT_THAT(tags.error().Message(), HasSubstr("reading the file's tags: ")) << text;
  }
}

// Anything but a number above 0 counts as no length, including "12" as a string. Fractions
// survive: 12.5 seconds are 12500 milliseconds.
TEST(LengthOf, ReadsTheDuration) {
  EXPECT_EQ(LengthOf(R"({"duration": 12.5})"), std::chrono::milliseconds(12500));
  EXPECT_EQ(LengthOf(R"({"duration": 0})"), base::Duration(0));
  EXPECT_EQ(LengthOf(R"({"duration": -4})"), base::Duration(0));
  EXPECT_EQ(LengthOf(R"({"duration": "12"})"), base::Duration(0));
  EXPECT_EQ(LengthOf(R"({})"), base::Duration(0));
  EXPECT_EQ(LengthOf("not json"), base::Duration(0));
}

// The old help has "--no-colors" and "--quiet", which look close to the options asked for but
// don't contain them. In the new help each option stands after spaces and is followed by one,
// whether a value or a description comes next.
TEST(ListsOption, FindsWholeOptionNames) {
  std::string old_help =
      "  --no-colors                     Do not emit color codes in output (Alias:\n"
      "                                  --no-colours)\n"
      "  -q, --quiet                     Activate quiet mode\n";
  std::string new_help =
      "  --color [STREAM:]POLICY         Whether to emit color codes in output\n"
      "  --no-quiet                      Deactivate quiet mode. (Default)\n"
      "  --js-runtimes RUNTIME[:PATH]    Additional JavaScript runtime to enable\n";
  EXPECT_FALSE(detail::listsOption(old_help, "--color"));
  EXPECT_FALSE(detail::listsOption(old_help, "--no-quiet"));
  EXPECT_TRUE(detail::listsOption(new_help, "--color"));
  EXPECT_TRUE(detail::listsOption(new_help, "--no-quiet"));
  EXPECT_TRUE(detail::listsOption(new_help, "--js-runtimes"));
}

}  // namespace
}  // namespace zorv::ytdlp
