// Fill runs through the service over media that ffmpeg makes at test time: lyrics from a loopback
// LRCLIB, and a site's captions fetched by a stand-in yt-dlp or asked of a connected browser.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/format.hpp"
#include "base/json.hpp"
#include "service/service.hpp"
#include "service/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "web/query.hpp"

namespace zorv::service {
namespace {

using testing::Browser;
using testing::LogBook;
using testing::TempHome;
using testserver::Reply;
using testserver::Route;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

// The cue lies within the two seconds of the test videos. Sidecar files are compared with this
// text byte for byte, so its layout matters as much as its words.
const char kGerman[] = "1\n00:00:00,500 --> 00:00:01,500\nHallo Welt\n";

// Every report of a run, kept by file index: the last one is the file's outcome.
struct Reports {
  // Held while a report is stored; the tests read the map without it, once Fill has returned.
  std::mutex mu;
  std::map<size_t, fill::Result> last;
  // The returned function points at this object, which therefore has to outlive the run it is
  // given to.
  std::function<void(size_t, const fill::Result&)> Func() {
    return [this](size_t i, const fill::Result& r) {
      std::lock_guard lock(mu);
      last[i] = r;
    };
  }
};

// Builds a whole result for comparison, so a field not named here must still have its default
// value in the run's report.
fill::Result Outcome(const std::string& path, std::string status, std::string detail,
                     std::string lang = "") {
  return fill::Result{.Path = path,
                      .Status = std::move(status),
                      .Detail = std::move(detail),
                      .Lang = std::move(lang)};
}

// A subtitle source that always has the same text.
class FixedSubtitles : public fill::Finder {
 public:
  // Echoes the language it was asked for, whatever the page or file, so the runner's handling of
  // subtitles is tested without any fetching.
  base::Result<fill::Subtitle> Find(const base::Context&, const std::string&,
                                    const std::string& lang) override {
    return fill::Subtitle{.Text = kGerman, .Lang = lang};
  }
};

class FillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A yt-dlp stand-in: it appends its arguments to "args" beside itself and writes German
    // captions into its -P folder, unless the address ends in "/private", which it refuses.
    ytdlp_ = home_.path("bin/yt-dlp");
    std::filesystem::create_directories(home_.path("bin"));
    // A call with --help exits before anything is recorded, so args lists the arguments of caption
    // runs alone. The script takes the value after -P as its output folder and the last argument
    // as the address. A refused address is still recorded, since args is written before the case
    // is tested.
    WriteFile(
        ytdlp_,
        "#!/bin/sh\n"
        "d=\"$(dirname \"$0\")\"\n"
        "for a in \"$@\"; do [ \"$a\" = --help ] && exit 1; done\n"
        "printf '%s\\n' \"$@\" >> \"$d/args\"\n"
        "out=''; prev=''; last=''\n"
        "for a in \"$@\"; do [ \"$prev\" = -P ] && out=\"$a\"; prev=\"$a\"; last=\"$a\"; done\n"
        "case \"$last\" in */private) "
        "echo 'ERROR: [site] private: This video is private' >&2; exit 1;; esac\n"
        "cp \"$d/srt\" \"$out/zorv-captions.de.srt\"\n");
    ::chmod(ytdlp_.c_str(), 0755);
    WriteFile(home_.path("bin/srt"), kGerman);

    // Answers any song with lyrics made from its own query, so the words found in a file show
    // which title was asked for. The duration of 2 agrees with the length of the songs that Song
    // makes.
    lrclib_.Serve("/api/get", Route::Handler([](const testserver::Request& r) {
                    std::string track = web::QueryValue(r.query, "track_name");
                    std::string body = base::json::Marshal(
                        lyrics::record{.trackName = track,
                                       .artistName = web::QueryValue(r.query, "artist_name"),
                                       .duration = 2,
                                       .plainLyrics = "Words of " + track,
                                       .syncedLyrics = "[00:01.00]Words of " + track});
                    return Reply{.body = body, .content_type = "application/json"};
                  }));

    Options o;
    o.Paths = home_.Paths();
    o.Log = log_.logger();
    o.Power = std::make_shared<testing::CountingPower>();
    // ffmpeg is the real program, found through PATH; only yt-dlp is replaced.
    o.Tools = tools::Paths{.YtDLP = ytdlp_, .FFmpeg = "ffmpeg"};
    o.LRCLIB = lrclib_.URL("");
    auto s = Service::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    service_ = *s;
  }
  void TearDown() override {
    // SetUp may stop at its assertion before there is a service, and TearDown runs even then.
    if (service_) service_->Close(base::Context::Background());
  }

  // The fill of the service's tools, work folder and pages, reading a page's list with lists.
  FillIn WithLists(FillIn::ListFunc lists) {
    // The result keeps a reference to the service's page resolver, so it must not be used after
    // the service is closed.
    return FillIn(service_->Tools(), service_->Paths().Work, lrclib_.URL(""), std::move(lists),
                  service_->Songs());
  }

  std::string Media(std::string_view name, std::vector<std::string> args) {
    std::string path = home_.path("Media/" + std::string(name));
    std::filesystem::create_directories(home_.path("Media"));
    // The caller's arguments go between these and the output path, which ffmpeg expects last. With
    // -y an existing file is overwritten instead of ffmpeg asking about it.
    std::vector<std::string> all = {"-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    RunTool("ffmpeg", all);
    return path;
  }
  // Makes two seconds of a tone. Each tag is a key=value pair, such as title=Tune, and tags and
  // codec follow the input so that ffmpeg applies them to the output.
  std::string Song(std::string_view name, std::vector<std::string> tags,
                   std::vector<std::string> codec) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=duration=2"};
    for (const std::string& tag : tags) {
      args.push_back("-metadata");
      args.push_back(tag);
    }
    args.insert(args.end(), codec.begin(), codec.end());
    return Media(name, args);
  }
  // Two seconds at 5 frames a second and 32x24 pixels: ten tiny frames without sound, quick to
  // encode.
  std::string Video(std::string_view name) {
    return Media(name,
                 {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=5:duration=2", "-c:v", "mpeg4"});
  }
  // What ffprobe says of a file's container tags and streams.
  std::string Probe(const std::string& path, const std::string& entries) {
    // This output format drops the section headings and leaves lines such as TAG:language=deu,
    // which the tests can compare or search.
    return RunTool("ffprobe",
                   {"-v", "error", "-show_entries", entries, "-of", "default=nw=1", path});
  }
  // The names of the fill runs' and caption runs' folders in the service's work folder.
  std::vector<std::string> WorkNames() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a work folder that doesn't exist yields an empty list instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(home_.Paths().Work, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("fill-") || name.starts_with("captions-")) names.push_back(name);
    }
    return names;
  }
  std::vector<std::string> YtDLPArgs() {
    std::vector<std::string> args;
    std::string all = ReadFile(home_.path("bin/args"));
    // Relies on a line break after the last argument too, which the script's printf writes;
    // without one, find would return npos and at would wrap round to 0. Arguments of successive
    // runs follow one another in one list.
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  TempHome home_;
  LogBook log_;
  testserver::Server lrclib_;
  std::string ytdlp_;
  std::shared_ptr<Service> service_;
};

TEST_F(FillTest, LyricsIntoAndBesideSongsAndSubtitlesIntoAVideo) {
  std::string m4a =
      Song("Tagged.m4a", {"title=Tune", "artist=The Band"}, {"-c:a", "aac", "-f", "ipod"});
  // It has no tags, so the artist and title in the expected report can only come from the file's
  // name, split at the dash.
  std::string flac = Song("The Band - Other Tune.flac", {}, {"-c:a", "flac"});
  std::string mkv = Video("Film.mkv");

  FillJob job;
  job.Files = {{m4a, "song"}, {flac, "song"}, {mkv, "video"}};
  job.Languages = {"de"};
  job.Subtitles = std::make_shared<FixedSubtitles>();
  Reports reports;
  std::vector<std::string> work_while_running;
  auto report = reports.Func();
  // Fill's error is about the run as a whole, and false means none. What became of each file is
  // told through the reports alone.
  ASSERT_FALSE(service_->FillIn().Fill(base::Context(), job, [&](size_t i, const fill::Result& r) {
    report(i, r);
    // The last file's closing report arrives while Fill is still running, the latest moment at
    // which the run's folder can be seen from here.
    if (i == 2 && r.Status != "working") work_while_running = WorkNames();
  }));

  EXPECT_EQ(reports.last[0],
            Outcome(m4a, "done", "Lyrics timed in it, for \u201cTune\u201d by The Band"));
  EXPECT_EQ(Probe(m4a, "format_tags=lyrics"), "TAG:lyrics=[00:01.00]Words of Tune\n");
  EXPECT_EQ(reports.last[1],
            Outcome(flac, "done",
                    "Lyrics timed in a .lrc beside it, for \u201cOther Tune\u201d by The Band"));
  EXPECT_EQ(ReadFile(home_.path("Media/The Band - Other Tune.lrc")),
            "[00:01.00]Words of Other Tune\n");
  EXPECT_EQ(reports.last[2], Outcome(mkv, "done", "German subtitles in it", "de"));
  // The language is asked for as de, but the container's stream tag has the three-letter code deu.
  EXPECT_NE(Probe(mkv, "stream=codec_type:stream_tags=language").find("TAG:language=deu"),
            std::string::npos);

  auto asked = lrclib_.Requests("/api/get");
  // One request per song; the video asks for no lyrics.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Header("User-Agent"), UserAgent());
  EXPECT_TRUE(UserAgent().starts_with("Zorv v")) << UserAgent();

  // The run's own folder sat in the service's work folder while it ran, and went with the run.
  ASSERT_EQ(work_while_running.size(), 1u);
  // Four random bytes written in hexadecimal make the eight digits.
  EXPECT_TRUE(RE2::FullMatch(work_while_running[0], "fill-[0-9a-f]{8}")) << work_while_running[0];
  EXPECT_EQ(WorkNames(), std::vector<std::string>{});

  // Lyrics turned off: no finder is asked.
  Reports off;
  FillJob no_lyrics;
  no_lyrics.Files = {{flac, "song"}};
  no_lyrics.Lyrics = "off";
  ASSERT_FALSE(service_->FillIn().Fill(base::Context(), no_lyrics, off.Func()));
  EXPECT_EQ(off.last[0], Outcome(flac, "none", "no lyrics were asked for"));
  // Still the 2 requests of the first run, so this one added none.
  EXPECT_EQ(lrclib_.RequestCount("/api/get"), 2u);
}

TEST_F(FillTest, SiteCaptionsOfAListReadDirectlyComeFromYtDLP) {
  std::vector<playlist::Request> listed;
  // The list leaves Via empty, and that is what sends siteCaptions to yt-dlp instead of the
  // browser.
  FillIn filling = WithLists(
      [&](const base::Context&, const playlist::Request& r) -> base::Result<playlist::Playlist> {
        listed.push_back(r);
        playlist::Playlist list;
        list.Page = r.URL;
        // Headers that came with the list have to reach yt-dlp; the Referer is looked for among
        // its arguments below.
        list.Headers = {{"Referer", "https://video.example/show"}};
        for (const char* name : {"First", "Second", "private"}) {
          list.Entries.push_back(
              playlist::Entry{.URL = "https://video.example/" + std::string(name), .Title = name});
        }
        return list;
      });
  // One file for each outcome: an entry with captions, an entry yt-dlp refuses, and a name that
  // matches no entry. Files are matched to entries by title, so Second belongs to the second
  // address.
  std::string two = Video("Show - Second.mkv");
  std::string secret = Video("Show - private.mkv");
  std::string nothing = Video("Show - Unknown.mkv");

  FillJob job;
  job.Files = {{two, "video"}, {secret, "video"}, {nothing, "video"}};
  job.Sidecar = true;
  job.Languages = {"de"};
  // The source calls back into filling, which has to stay alive for as long as the job uses it.
  job.Subtitles = filling.SiteSubtitles("https://video.example/show");
  Reports reports;
  ASSERT_FALSE(filling.Fill(base::Context(), job, reports.Func()));

  EXPECT_EQ(reports.last[0], Outcome(two, "done", "German subtitles beside it", "de"));
  EXPECT_EQ(ReadFile(home_.path("Media/Show - Second.de.srt")), kGerman);
  // The message is yt-dlp's own line from standard error, without its ERROR: prefix. One refused
  // entry fails its file and not the run.
  EXPECT_EQ(reports.last[1], Outcome(secret, "failed", "[site] private: This video is private"));
  EXPECT_EQ(reports.last[2], Outcome(nothing, "none", "No German subtitles found"));

  ASSERT_EQ(listed.size(), 1u) << "the page is read once";
  EXPECT_EQ(listed[0].URL, "https://video.example/show");
  EXPECT_TRUE(listed[0].Headers.empty() && listed[0].Cookies.empty() && !listed[0].Follow);

  std::vector<std::string> args = YtDLPArgs();
  // Gives the argument after the first occurrence of a flag, and a marker text when the flag is
  // missing or comes last. With two runs recorded, the first occurrence belongs to the run for
  // Second.
  auto after = [&](std::string_view flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
  };
  EXPECT_EQ(after("--sub-langs"), "de,de-.*");
  EXPECT_EQ(after("--"), "https://video.example/Second");
  EXPECT_TRUE(after("-P").starts_with(home_.Paths().Work + "/captions-")) << after("-P");
  EXPECT_NE(std::find(args.begin(), args.end(), "Referer:https://video.example/show"), args.end());
  EXPECT_EQ(WorkNames(), std::vector<std::string>{}) << "every run's folder is gone";
}

TEST_F(FillTest, SiteCaptionsOfAListReadThroughTheBrowserAreAskedOfIt) {
  testserver::Server site;
  site.Serve("/de.vtt", Route::Body("WEBVTT\n\n00:00.500 --> 00:01.500\nHallo Welt\n", "text/vtt"));
  FillIn filling = WithLists(
      [](const base::Context&, const playlist::Request& r) -> base::Result<playlist::Playlist> {
        playlist::Playlist list;
        list.Page = r.URL;
        list.Via = std::string(playlist::kViaBrowser);
        // The single entry has no title, and all three videos are matched to it, hence the same
        // page asked for three times.
        list.Entries = {playlist::Entry{.URL = "https://video.example/watch/1"}};
        return list;
      });
  Browser browser(home_.Paths().Socket);
  ASSERT_TRUE(browser.ok());
  browser.Send(R"({"type":"subscribe","rid":1})");
  // Waiting for the reply makes sure the service knows this browser before the fill asks its first
  // question.
  ASSERT_NE(browser.Next("reply", 1).Find("rid"), nullptr);

  // The videos are made before the browser starts waiting for the questions: under load ffmpeg
  // can take longer than that wait.
  std::string a = Video("A.mkv");
  std::string b = Video("B.mkv");
  std::string c = Video("C.mkv");

  // The browser's answers, one per question, in order.
  const std::vector<std::string> tracks = {
      R"([{"url":"https://c.example/en.vtt","lang":"en"},{"url":"https://c.example/fr.vtt","lang":"fr"},)"
      R"({"url":"https://c.example/en2.vtt","lang":"en"}])",
      "[]",
      R"([{"url":")" + site.URL("/de.vtt") + R"(","lang":"de"}])",
  };
  // Filled by the answering thread and read here only after the join, so it needs no lock.
  std::vector<std::string> pages;
  // The questions arrive while Fill blocks this thread, so they have to be answered from another
  // one.
  std::jthread answering([&] {
    for (size_t i = 0; i < tracks.size(); i++) {
      base::json::Value question = browser.Next("resolve");
      const base::json::Value* token = question.Find("token");
      const base::json::Value* page = question.Find("page");
      // Without a usable question the thread gives up instead of sending a broken answer; the
      // comparison of pages then fails.
      if (!token || !page) return;
      pages.push_back(page->text);
      // The token is sent back so that the service can tell which question this answers. The
      // tracks are already JSON and go in unquoted, while the token is quoted by %q. Request ids
      // start at 10 to stay clear of the subscription's 1.
      browser.Send(base::Sprintf(
          R"({"type":"resolved","rid":%d,"token":%q,"url":"https://cdn.example/v.m3u8",)"
          R"("headers":{"Referer":"https://video.example/"},"tracks":%s})",
          int(10 + i), token->text, tracks[i]));
    }
  });

  FillJob job;
  job.Files = {{a, "video"}, {b, "video"}, {c, "video"}};
  job.Sidecar = true;
  job.Languages = {"de"};
  job.Subtitles = filling.SiteSubtitles("https://video.example/list");
  Reports reports;
  ASSERT_FALSE(filling.Fill(base::Context(), job, reports.Func()));
  answering.join();

  // The player offers two English tracks, yet en is named once.
  EXPECT_EQ(reports.last[0],
            Outcome(a, "none", "No German subtitles found; its player has en, fr"));
  EXPECT_EQ(reports.last[1], Outcome(b, "none", "No German subtitles found"));
  EXPECT_EQ(reports.last[2], Outcome(c, "done", "German subtitles beside it", "de"));
  // The site served WebVTT, so equality with kGerman also shows the conversion to SRT: the start
  // 00:00.500 becomes 00:00:00,500 and the cue gets its number.
  EXPECT_EQ(ReadFile(home_.path("Media/C.de.srt")), kGerman);
  EXPECT_EQ(pages, std::vector<std::string>(3, "https://video.example/watch/1"));
  auto fetched = site.Requests("/de.vtt");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].Header("Referer"), "https://video.example/")
      << "the captions are fetched the way the browser saw them";
  EXPECT_EQ(WorkNames(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv::service
