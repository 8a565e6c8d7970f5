// Whole fill runs over media that ffmpeg makes at test time: lyrics from a loopback LRCLIB into and
// beside songs, and subtitles from a loopback OpenSubtitles into Matroska videos.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/json.hpp"
#include "fill/fill.hpp"
#include "fill/test_support.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "web/query.hpp"

namespace zorv::fill {
namespace {

using testing::HashByHand;
using testing::Reports;
using testing::TempDir;
using testserver::Reply;
using testserver::Route;
using testutil::RunTool;

// The part of ffprobe's JSON these tests read: the kind and tags of each stream, and the tags of
// the container. ffprobe prints many more keys, and Probe still expects to decode its output
// without an error.
struct Probed {
  struct Stream {
    std::string codec_type;
    std::map<std::string, std::string> tags;
    static constexpr auto JsonFields() {
      using base::json::F;
      return std::make_tuple(F("codec_type", &Stream::codec_type), F("tags", &Stream::tags));
    }
  };
  // Tags of the whole file. The songs' title and lyrics are looked up here, while the language of
  // a subtitle track is looked up in the tags of its stream.
  struct Format {
    std::map<std::string, std::string> tags;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("tags", &Format::tags));
    }
  };
  std::vector<Stream> streams;
  Format format;
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::make_tuple(F("streams", &Probed::streams), F("format", &Probed::format));
  }
};

// Runs ffprobe on a finished file and decodes what it printed. A decoding failure marks the test
// as failed and shows the raw output, but the test goes on with whatever was filled in.
Probed Probe(const std::string& path) {
  Probed probed;
  std::string out = RunTool(
      "ffprobe", {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path});
  EXPECT_FALSE(base::json::Unmarshal(out, &probed)) << out;
  return probed;
}

class FillRun : public ::testing::Test {
 protected:
  // Makes a two-second sine tone in the test's folder and returns its path. Each tag is a
  // "key=value" text such as "title=Tune". ffmpeg applies options to the output file that follows
  // them, so the tags and the codec options must come before the path.
  std::string Song(std::string_view name, std::vector<std::string> tags,
                   std::vector<std::string> codec) {
    std::string path = dir_ / name;
    std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2"};
    for (const std::string& tag : tags) {
      args.push_back("-metadata");
      args.push_back(tag);
    }
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    RunTool("ffmpeg", args);
    return path;
  }
  TempDir dir_;
};

// Runs two jobs over generated songs, with an answer built from the names that were asked. The
// lyrics found in a song therefore also prove which title the runner sent.
TEST_F(FillRun, LyricsFromLRCLIBGoIntoAndBesideSongs) {
  testserver::Server lrclib;
  // Echoes the asked title and artist, with a duration of 2 like that of the generated songs. For
  // "Tune" the plain text is "Words of Tune" and the timed text has "[00:01.00]" before it, so the
  // assertions can tell which of the two was stored.
  lrclib.Serve("/api/get", Route::Handler([](const testserver::Request& r) {
                 std::string track = web::QueryValue(r.query, "track_name");
                 std::string body = base::json::Marshal(
                     lyrics::record{.trackName = track,
                                    .artistName = web::QueryValue(r.query, "artist_name"),
                                    .duration = 2,
                                    .plainLyrics = "Words of " + track,
                                    .syncedLyrics = "[00:01.00]Words of " + track});
                 return Reply{.body = body, .content_type = "application/json"};
               }));
  auto finder = std::make_shared<lyrics::LRCLIB>();
  finder->Base = lrclib.URL("");
  finder->UserAgent = "Zorv vtest";

  std::vector<std::string> aac = {"-c:a", "aac", "-f", "ipod"};
  std::string tagged = Song("Tagged.m4a", {"title=Tune", "artist=The Band", "album=Album"}, aac);
  std::string timed_in = Song("Second.m4a", {"title=Tune Two", "artist=The Band"}, aac);
  // This song gets no tags, so its artist and title can only come from the file name: "The Band"
  // and "Other Tune", without the leading track number.
  std::string flac = Song("07 - The Band - Other Tune.flac", {}, {"-c:a", "flac"});

  Reports reports;
  Runner runner{.Lyrics = finder, .Work = dir_ / "work", .Report = reports.Func()};
  // An error converts to true when there is one, so ASSERT_FALSE passes when the run went well.
  ASSERT_FALSE(runner.Run(base::Context(),
                          Job{.Files = {{tagged, "song"}, {flac, "song"}}, .Lyrics = "lrc"}));
  auto finals = reports.Finals();
  EXPECT_EQ(finals[0], (Result{.Path = tagged,
                               .Status = "done",
                               .Detail = "Lyrics in it, and timed in a .lrc beside it, for "
                                         "\u201cTune\u201d by The Band"}));
  // With "lrc" asked for, the song's own tag holds the plain words and the timed ones go into the
  // file beside it.
  EXPECT_EQ(Probe(tagged).format.tags["lyrics"], "Words of Tune");
  EXPECT_EQ(Probe(tagged).format.tags["title"], "Tune") << "the song's own tags stay";
  EXPECT_EQ(testutil::ReadFile(dir_ / "Tagged.lrc"), "[00:01.00]Words of Tune\n");
  EXPECT_EQ(finals[1], (Result{.Path = flac,
                               .Status = "done",
                               .Detail = "Lyrics timed in a .lrc beside it, for \u201cOther "
                                         "Tune\u201d by The Band"}));
  EXPECT_EQ(testutil::ReadFile(dir_ / "07 - The Band - Other Tune.lrc"),
            "[00:01.00]Words of Other Tune\n");

  auto asked = lrclib.Requests("/api/get");
  ASSERT_EQ(asked.size(), 2u);
  // The names stand in byte order, spaces are sent as "+", and the duration is that of the
  // two-second tone. All of it comes from the file, since the job names only a path and a kind.
  EXPECT_EQ(asked[0].query, "album_name=Album&artist_name=The+Band&duration=2&track_name=Tune");
  EXPECT_EQ(asked[0].Header("User-Agent"), "Zorv vtest");
  EXPECT_EQ(web::QueryValue(asked[1].query, "artist_name"), "The Band");
  EXPECT_EQ(web::QueryValue(asked[1].query, "track_name"), "Other Tune");

  // The earlier reports are dropped so that Finals()[0] is the result of this second run.
  reports.all.clear();
  Runner second{.Lyrics = finder, .Work = dir_ / "work", .Report = reports.Func()};
  // No Lyrics choice is set here. By default the timed text goes into the song's tag itself and no
  // .lrc is written.
  ASSERT_FALSE(second.Run(base::Context(), Job{.Files = {{timed_in, "song"}}}));
  EXPECT_EQ(reports.Finals()[0].Detail, "Lyrics timed in it, for \u201cTune Two\u201d by The Band");
  EXPECT_EQ(Probe(timed_in).format.tags["lyrics"], "[00:01.00]Words of Tune Two");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Second.lrc"));
  // Neither run may leave its work folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work"));
}

// One cue from 0.5 to 1.5 seconds, which lies inside the two-second videos.
const char kFrench[] = "1\n00:00:00,500 --> 00:00:01,500\nBonjour tout le monde\n";

// Serves the whole chain on one loopback server: a search that names file 77 with a matching hash,
// a download answer that links to the caption file, and that file itself.
class OpenSubtitlesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Serve(
        "/api/v1/subtitles",
        Route::Body(R"({"data":[{"attributes":{"download_count":12,"moviehash_match":true,)"
                    R"("files":[{"file_id":77}]}}]})",
                    "application/json"));
    server_.Serve("/api/v1/download", Route::Handler([this](const testserver::Request&) {
                    // Numbers the download requests from 1. The first reports 20 - 1 = 19
                    // remaining and the second 18; the one whose number equals refuse_at_ gets the
                    // 406 that the client turns into ErrQuota.
                    int n = ++downloads_;
                    if (n == refuse_at_) return Reply{.status = 406, .body = "{}"};
                    return Reply{.body = R"({"link":")" + server_.URL("/file/fr.srt") +
                                         R"(","remaining":)" + std::to_string(20 - n) + "}",
                                 .content_type = "application/json"};
                  }));
    server_.Serve("/file/fr.srt", Route::Body(kFrench, "application/x-subrip"));
  }
  // A two-second Matroska video; the noise keeps it over 128 KiB, so that it has a hash.
  std::string Video(std::string_view name) {
    std::string path = dir_ / name;
    RunTool("ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=160x120:rate=25:duration=2,noise=alls=40:allf=t", "-f", "lavfi", "-i",
             "sine=duration=2", "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac", path});
    return path;
  }
  TempDir dir_;
  testserver::Server server_;
  std::atomic<int> downloads_{0};
  // The number of the download request to refuse, counted from 1. The default 0 refuses none, as
  // the count never is 0 there.
  int refuse_at_ = 0;
};

// Four videos go through one runner and the third download is refused. The first two must be
// finished, the third must fail with the quota text, and the fourth must fail the same way without
// a request.
TEST_F(OpenSubtitlesRun, SubtitlesEndInsideTheVideosUntilTheQuotaEnds) {
  std::string first = Video("Film One.mkv");
  // 131072 bytes is the least MovieHash accepts. A smaller video would be searched without a
  // moviehash, and the query expected below would not match.
  ASSERT_GE(std::filesystem::file_size(first), 131072u);
  // The hash must be taken before the run: the runner puts the subtitles into this very file,
  // which changes its size and contents.
  const std::string hash = HashByHand(first);
  std::vector<std::string> videos = {first};
  for (const char* name : {"Film Two.mkv", "Film Three.mkv", "Film Four.mkv"}) {
    std::filesystem::copy_file(first, dir_ / name);
    videos.push_back(dir_ / name);
  }
  refuse_at_ = 3;

  auto client = std::make_shared<OpenSubtitles>();
  client->Key = "key-1";
  client->UserAgent = "Zorv vtest (https://zorv.example)";
  client->Base = server_.URL("/api/v1");
  Reports reports;
  Runner runner{.Subtitles = client, .Work = dir_ / "work", .Report = reports.Func()};
  Job job{.Languages = {"fr"}};
  for (const std::string& v : videos) job.Files.push_back({v, "video"});
  ASSERT_FALSE(runner.Run(base::Context(), job));

  auto finals = reports.Finals();
  EXPECT_EQ(finals[0], (Result{.Path = first,
                               .Status = "done",
                               .Detail = "French subtitles in it",
                               .Lang = "fr",
                               .Remaining = 19}));
  EXPECT_EQ(finals[1].Remaining, 18);
  // Index 2 is the video whose download got the 406, and index 3 the one after it. Both carry the
  // text of ErrQuota, and neither has a language or a remaining count.
  for (size_t i : {2, 3}) {
    EXPECT_EQ(finals[i], (Result{.Path = videos[i],
                                 .Status = "failed",
                                 .Detail = "OpenSubtitles allows no more downloads today"}));
  }
  EXPECT_EQ(server_.RequestCount("/api/v1/subtitles"), 3u) << "the fourth video asks nothing";
  EXPECT_EQ(server_.RequestCount("/api/v1/download"), 3u);

  std::vector<Probed::Stream> subtitles;
  // The video and audio streams are left out, so the size check below proves that exactly one
  // subtitle track was added.
  for (const Probed::Stream& s : Probe(first).streams) {
    if (s.codec_type == "subtitle") subtitles.push_back(s);
  }
  ASSERT_EQ(subtitles.size(), 1u);
  // The job asked for "fr", while the track in the Matroska file carries the three-letter code.
  EXPECT_EQ(subtitles[0].tags["language"], "fra");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Film One.fr.srt"));

  auto searches = server_.Requests("/api/v1/subtitles");
  // "Film One" holds no episode number, so the search sends only the language, the hash and the
  // lower-cased title.
  EXPECT_EQ(searches[0].query, "languages=fr&moviehash=" + hash + "&query=film+one");
  EXPECT_EQ(searches[0].Header("Api-Key"), "key-1");
  EXPECT_EQ(searches[0].Header("User-Agent"), "Zorv vtest (https://zorv.example)");
  EXPECT_EQ(searches[0].Header("Accept"), "application/json");
  // Find puts no headers into the Subtitle it returns, so the fetch of the link has no key to send
  // along. Header gives an empty text for a header that did not come.
  EXPECT_EQ(server_.Requests("/file/fr.srt")[0].Header("Api-Key"), "")
      << "the key goes to the interface only";
}

}  // namespace
}  // namespace zorv::fill
