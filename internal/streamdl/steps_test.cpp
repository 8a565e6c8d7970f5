// The steps of a run after yt-dlp's download, with the fake yt-dlp and the real ffmpeg on media
// made here: captions yt-dlp fetches go into the video or beside it, and a refusal for too many
// requests is tried again only off YouTube; covers from the loopback server go into songs, and a
// stalled cover site only costs the cover; lyrics from a loopback LRCLIB go into songs and, timed,
// beside them. The steps' small rules are checked on the run record itself.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/context.hpp"
#include "base/json.hpp"
#include "lyrics/lyrics.hpp"
#include "streamdl/stream.hpp"
#include "streamdl/streamdl.hpp"
#include "streamdl/test_support.hpp"
#include "testserver/testserver.hpp"
#include "tools/tools.hpp"

namespace zorv::streamdl {
namespace {

using namespace testing;
using testserver::Reply;
using testserver::Route;

// The note expected when the last caption try was still refused with 429. The YouTube case, tried
// once, and the loopback case, tried three times, must both end with exactly this text.
constexpr std::string_view kTooMany =
    "Saved without subtitles: the site refused them (too many requests); turn captions on in the "
    "player first";

// Counts lines, not occurrences: each line adds its comparison as 0 or 1, so a line that holds the
// text twice still counts once.
size_t Count(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

// The names are sorted because a directory is read in no fixed order. A folder that can't be
// opened gives an empty list instead of an exception, so a test then fails on the comparison.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a run leaves for the checks: its own error and the recorder of everything it reported. A
// run can succeed and still have notes, so tests look at both.
struct StepsOutcome {
  base::Error err;
  std::shared_ptr<Recorder> rec;
};

// Runs a real runner against the fake yt-dlp, with a temporary folder for each test. Run reads
// waits_ and lyrics_ when it sets up its runner, so a test or derived fixture that changes them
// must do so before calling Run.
class Steps : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = tools::Find("");
    // GTEST_SKIP returns from this function only, so media_ stays empty after a skip. A derived
    // SetUp has to ask IsSkipped itself before it goes on.
    if (tools_.FFmpeg.empty() || tools_.FFprobe.empty()) GTEST_SKIP() << "needs ffmpeg and ffprobe";
    media_ = dir_.root() + "/media";
    fs::create_directories(media_);
  }

  // A file that ffmpeg makes from the arguments.
  std::string Make(const std::string& name, std::vector<std::string> args) {
    // The result lies in the media folder, outside the downloads and work folders, so it survives
    // the clean-up between a test's rounds.
    std::string out = media_ + "/" + name;
    // "-y" lets a later round make the same name again without ffmpeg asking. These options go in
    // front and the output path last, since ffmpeg applies options to the file that follows them.
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back(out);
    testutil::RunTool(tools_.FFmpeg, args);
    return out;
  }
  // Two seconds of picture without sound. The length checks below name this file's 2.0 s in their
  // expected texts, so a change of duration changes those too.
  std::string Video() {
    return Make("v.mp4", {"-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=10", "-c:v",
                          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  // A three-second tone as "song.<ext>" (mp3 or m4a).
  std::string Song(const std::string& ext) {
    return Make("song." + ext, {"-f", "lavfi", "-i", "sine=duration=3", "-c:a",
                                ext == "mp3" ? "libmp3lame" : "aac"});
  }

  // Writes the scenario, builds a new runner and runs the job to its end. The job is taken by
  // value because its format, work folder and, when empty, its address are filled in here;
  // whatever a test sets for the first two is overwritten.
  StepsOutcome Run(const std::vector<std::string>& steps, engine::Job job,
                   const base::Context& ctx = base::Context()) {
    Scenario(dir_.root(), steps);
    auto runner = New({.YtDLP = FakeYtDLP(), .FFmpeg = tools_.FFmpeg, .FFprobe = tools_.FFprobe});
    runner->Waits = waits_;
    runner->Log = base::Logger();
    runner->Lyrics = lyrics_;
    if (job.URL.empty()) job.URL = "http://127.0.0.1:1/watch?v=1";
    // The scenarios mark the steps of the download itself "@b", after this format, and the steps
    // of the caption run "@captions".
    job.Choice.Format = "b";
    job.WorkDir = dir_.work();
    // Shared, so that the outcome keeps the recorder alive after this function returns; the runner
    // itself only gets a reference.
    auto rec = std::make_shared<Recorder>(dir_.downloads());
    base::Error err = runner->Run(ctx, job, *rec);
    return {err, rec};
  }

  // The compact writer with p=0 prints each section on one line as key=value pairs joined by "|",
  // without the section's name. The tests search for such pairs, for example
  // "codec_type=video|disposition:attached_pic=1".
  std::string Probe(const std::string& file, const std::string& entries) {
    return testutil::RunTool(tools_.FFprobe,
                             {"-v", "error", "-show_entries", entries, "-of", "compact=p=0", file});
  }

  tools::Paths tools_;
  TempDir dir_;
  std::string media_;
  testserver::Server server_;
  // Short waits keep the tests quick. The two CaptionRetries allow two more tries after the first,
  // which gives the three tries expected off YouTube.
  Waits waits_{
      .Stop = 1s, .Drain = 5s, .Finishing = 50ms, .CaptionRetries = {10ms, 20ms}, .Cover = 20s};
  // Stays null unless a fixture sets it; a run without a finder looks up no lyrics.
  std::shared_ptr<lyrics::Finder> lyrics_;
};

// --- captions

TEST_F(Steps, FetchedCaptionsGoIntoTheVideoOrBesideIt) {
  const std::string video = Video();
  // The doubled backslashes leave a backslash and an "n" in the text, so the whole caption fits in
  // one scenario step. Captions handed over in the job itself use real line breaks instead.
  const std::string srt = "1\\n00:00:00,000 --> 00:00:01,500\\nHello there\\n";
  for (bool sidecar : {false, true}) {
    SCOPED_TRACE(sidecar ? "beside" : "in the video");
    // The second round saves the same name, so the first round's video must be gone before the
    // folder's names are compared.
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.Choice.Subs = "en";
    job.Choice.Sidecar = sidecar;
    auto out = Run({"@b copy " + video + " v.mp4", "@b saved v.mp4",
                    "@captions write zorv-captions.en.srt " + srt,
                    "@captions write zorv-captions.en-US.vtt WEBVTT\\n\\n00:00.000 --> "
                    "00:01.000\\nHi\\n"},
                   job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(out.rec->notes().empty()) << ::testing::PrintToString(out.rec->notes());
    EXPECT_TRUE(Contains(out.rec->stages(), "Fetching subtitles"));
    const std::string file = dir_.downloads() + "/v.mp4";
    // The size reported last is the file's after the captions went in.
    ASSERT_FALSE(out.rec->progress().empty());
    EXPECT_EQ(out.rec->progress().back().Size, static_cast<int64_t>(fs::file_size(file)));
    const std::string streams = Probe(file, "stream=codec_type");
    if (sidecar) {
      // "-" sorts before "." in ASCII, which is why "v.en-US.vtt" comes ahead of "v.en.srt" here.
      EXPECT_EQ(Names(dir_.downloads()),
                (std::vector<std::string>{"v.en-US.vtt", "v.en.srt", "v.mp4"}));
      EXPECT_NE(testutil::ReadFile(dir_.downloads() + "/v.en.srt").find("Hello there"),
                std::string::npos);
      // Captions kept beside the video must not go into it as well.
      EXPECT_EQ(streams.find("subtitle"), std::string::npos) << streams;
    } else {
      EXPECT_EQ(Names(dir_.downloads()), std::vector<std::string>{"v.mp4"});
      EXPECT_NE(streams.find("codec_type=subtitle"), std::string::npos) << streams;
    }
    // A run that succeeds removes its work folder, so no fetched caption file is left behind
    // there.
    EXPECT_FALSE(fs::exists(dir_.work()));
  }
}

// The caption run prints its refusal once each time it is started, so the number of such lines is
// the number of tries: one plus two retries on the loopback address, a single one on YouTube.
TEST_F(Steps, TooManyRequestsIsTriedAgainOnlyOffYouTube) {
  struct Case {
    std::string address;
    size_t tries;
  };
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:1/watch?v=1", 3},
                                         {"https://www.youtube.com/watch?v=zorvtest", 1}}) {
    SCOPED_TRACE(c.address);
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.URL = c.address;
    job.Choice.Subs = "en";
    auto out = Run({"@b file v.mp4 100", "@b saved v.mp4",
                    "@captions err ERROR: Unable to download video subtitles for 'en': HTTP Error "
                    "429: Too Many Requests",
                    "@captions exit 1"},
                   job);
    // A refused caption fetch must not fail the download: the run ends without an error and leaves
    // a note.
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(Count(out.rec->said(), "HTTP Error 429"), c.tries);
    // One note for the whole run, also after three refusals; the tries in between are not noted.
    EXPECT_EQ(out.rec->notes(), std::vector<std::string>{std::string(kTooMany)});
    EXPECT_EQ(detail::fileSize(dir_.downloads() + "/v.mp4"), 100);
  }
}

// Checks the note for each way a caption fetch can end, and whether yt-dlp was started for
// captions at all. A bad language code or a sound-only download must be settled before that.
TEST_F(Steps, CaptionNotes) {
  struct Case {
    std::string name;
    std::string subs;
    bool if_any = false;
    std::string audio;
    std::vector<std::string> captions;  // the caption run's steps
    std::vector<std::string> notes;
    bool fetched = true;  // a caption run happened
  };
  // In UTF-8 the accented letter takes bytes 160 and 161, so a cut after 160 bytes would leave
  // half a character. The expected note therefore keeps the 159 letters before it and ends with an
  // ellipsis.
  const std::string reason = std::string(159, 'a') + "\u00e9" + std::string(150, 'b');
  std::vector<Case> cases = {
      {"none in the language",
       "en",
       false,
       "",
       {"exit 0"},
       {"Saved without subtitles: the site has none in this language"}},
      {"none, and only if any", "en", true, "", {"arg --sub-langs", "exit 0"}, {}},
      {"a long reason is cut between characters",
       "en",
       false,
       "",
       {"err ERROR: " + reason, "exit 1"},
       {"Saved without subtitles: " + std::string(159, 'a') + "\u2026"}},
      {"a language that isn't one",
       "x/../../y",
       false,
       "",
       {"exit 0"},
       {"Saved without subtitles: \"x/../../y\" is not a language code"},
       false},
      {"sound only", "en", false, "mp3", {"exit 0"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.Choice.Subs = c.subs;
    job.Choice.SubsIfAny = c.if_any;
    job.Choice.Audio = c.audio;
    // The marker is the caption run's first step, so it is recorded even when that run then exits
    // without writing a file. Its absence shows that no caption run was started.
    std::vector<std::string> steps = {"@b file v.mp4 100", "@b saved v.mp4",
                                      "@captions say CAPTION RUN"};
    for (const std::string& s : c.captions) steps.push_back("@captions " + s);
    auto out = Run(steps, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.rec->notes(), c.notes);
    EXPECT_EQ(Contains(out.rec->said(), "CAPTION RUN"), c.fetched);
    // Only this case has the step that echoes the argument. The pattern asks for "en" and its
    // regional forms, such as "en-US".
    if (c.if_any) {
      EXPECT_TRUE(Contains(out.rec->said(), "ARG --sub-langs en,en-.*"));
    }
    EXPECT_EQ(Names(dir_.downloads()), std::vector<std::string>{"v.mp4"});
    // The work folder is gone and nothing new lies beside the downloads, also for the code
    // "x/../../y", which would lead out of the folder if it were used in a path.
    EXPECT_EQ(Names(dir_.root()), (std::vector<std::string>{"downloads", "media", "scenario.txt"}));
  }
}

// A finished file that plays shorter than the length known beforehand, by a piece of its playlist
// or by 2 s, is no success, and it is not kept for the next try to fail on again. A clip is
// measured against the span it asked for.
TEST_F(Steps, AFileShorterThanTheVideoFails) {
  const std::string video = Video();  // 2 s
  // 36 s is exactly one piece short of the 40 s playlist below, the smallest loss the check has to
  // notice there.
  const std::string longer =
      Make("v36.mp4", {"-f", "lavfi", "-i", "testsrc=duration=36:size=160x120:rate=10", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // Ten pieces over 40 s make 4 s a piece. The 36 s file lacks 4 s and fails; against 36.8 s a
  // piece is 3.68 s and only 0.8 s is lacking, which passes.
  const std::string ten_pieces = R"({"137":{"pieces":10,"seconds":40}})";
  struct Case {
    std::string name;
    std::string file;         // what yt-dlp saved
    // 0 stands for a length nobody knew beforehand; then only the playlist's row, if there is one,
    // can fail the file.
    double length;            // the probe's
    std::string stream_json;  // written by the run, as a counted playlist would be
    clip::Range clip;
    std::string failure;  // "" for success
  };
  // A clip is held to the shorter of its span and what the video has. From 0 to 40 of a 60 s video
  // needs 40 s, so 36 s fails; of a 36.5 s video it needs 36.5 s, and 36 s is within the margin.
  // With the length unknown the span alone proves nothing, so 2 s passes.
  const Case cases[] = {
      {"the probe's length",
       video,
       40,
       "",
       {},
       "the finished file plays 2.0 s of the 40.0 s the video is long: pieces are missing"},
      {"the playlist's seconds",
       video,
       0,
       ten_pieces,
       {},
       "the finished file plays 2.0 s of the 40.0 s the video is long: pieces are missing"},
      {"within the margin", video, 3.2, "", {}, ""},
      {"nothing known", video, 0, "", {}, ""},
      {"the last of ten pieces missing",
       longer,
       0,
       ten_pieces,
       {},
       "the finished file plays 36.0 s of the 40.0 s the video is long: pieces are missing"},
      {"a tenth short of the probe's length",
       longer,
       40,
       "",
       {},
       "the finished file plays 36.0 s of the 40.0 s the video is long: pieces are missing"},
      {"within a piece's rounding", longer, 0, R"({"137":{"pieces":10,"seconds":36.8}})", {}, ""},
      {"a clip short of its span",
       longer,
       60,
       "",
       {.From = 0, .To = 40},
       "the finished file plays 36.0 s of the 40.0 s the video is long: pieces are missing"},
      {"a clip asked past the end", longer, 36.5, "", {.From = 0, .To = 40}, ""},
      {"a clip of a length not known", video, 0, "", {.From = 0, .To = 40}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed case may leave files in the work folder, and a "stream.json" row from one case
    // would change the length the next is measured against.
    fs::remove_all(dir_.work());
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.Length = c.length;
    job.Choice.Clip = c.clip;
    std::vector<std::string> steps = {"@b copy " + c.file + " v.mp4", "@b saved v.mp4"};
    // The row goes in front of the other steps so that it is on disk before the finished file is
    // measured.
    if (!c.stream_json.empty())
      steps.insert(steps.begin(), "@b write stream.json " + c.stream_json);
    auto out = Run(steps, job);
    if (c.failure.empty()) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_TRUE(fs::exists(dir_.downloads() + "/v.mp4"));
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), c.failure);
      EXPECT_FALSE(fs::exists(dir_.work() + "/v.mp4"));
      EXPECT_FALSE(fs::exists(dir_.downloads() + "/v.mp4"));
    }
  }
}

// A language code that could not be part of a file name still keeps a caption the job brings,
// under "und" (which names no language beside the video).
TEST_F(Steps, ABroughtCaptionWithAnOddCodeIsKeptUnderUnd) {
  // Real line breaks, since this text goes to the runner in the job and not through a scenario
  // step.
  const std::string srt = "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
  engine::Job job;
  job.Choice.Subs = "x/../y";
  job.Choice.Sidecar = true;
  job.Choice.SubText = srt;
  // The scenario has no caption steps because the job brings the text. "und" adds no language part
  // to the name, so the caption lands as "v.srt".
  auto out = Run({"@b file v.mp4 100", "@b saved v.mp4"}, job);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(out.rec->notes().empty()) << ::testing::PrintToString(out.rec->notes());
  EXPECT_EQ(Names(dir_.downloads()), (std::vector<std::string>{"v.mp4", "v.srt"}));
  EXPECT_NE(testutil::ReadFile(dir_.downloads() + "/v.srt").find("Hi"), std::string::npos);
}

// The page's Authorization reaches the page's own host only, for the runner's own requests too:
// the playlist read for the default sound and the caption fetch.
TEST_F(Steps, TheRunnersOwnRequestsKeepAuthorizationToThePagesHost) {
  // A playlist with nothing but its header is enough: the test only looks at which headers its
  // request carried.
  server_.Serve("/v.m3u8", Route::Body("#EXTM3U\n", "application/vnd.apple.mpegurl"));
  server_.Serve("/c.srt", Route::Body("1\n00:00:00,000 --> 00:00:01,000\nHi\n", "text/plain"));
  struct Case {
    std::string referer;
    bool sent;
  };
  // The playlist and the caption are both on the loopback server. A referer on another host must
  // hold the header back from both, and a referer on the server itself must let it through to
  // both.
  const Case cases[] = {{"http://page.example/watch", false}, {server_.URL("/watch"), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referer);
    // Without this the second round would also check the first round's requests, which expect the
    // opposite.
    server_.ClearLog();
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.URL = server_.URL("/v.m3u8");
    job.Headers = {{"Authorization", "Bearer secret"}, {"Referer", c.referer}};
    job.Choice.Subs = "en";
    job.Choice.Sidecar = true;
    job.Choice.SubURL = server_.URL("/c.srt");
    auto out = Run({"@b file v.mp4 100", "@b saved v.mp4"}, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    for (std::string_view path : {"/v.m3u8", "/c.srt"}) {
      auto requests = server_.Requests(path);
      // The loop below would pass without checking anything if the path had never been asked for.
      ASSERT_FALSE(requests.empty()) << path;
      for (const auto& r : requests) EXPECT_EQ(r.Has("Authorization"), c.sent) << path;
    }
  }
}

// Pausing while the run waits to ask for captions again ends the wait at once.
TEST_F(Steps, ACancelledRunStopsWaitingForCaptions) {
  // An hour each, so a run that slept through the cancel would hang visibly instead of finishing
  // in time by luck.
  waits_.CaptionRetries = {1h, 1h};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The jthread asks for a stop and joins when the test ends. The loop watches that token, so the
  // thread also ends when the run returns without the marker file ever appearing.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && !fs::exists(dir_.root() + "/asked")) {
      std::this_thread::sleep_for(10ms);
    }
    // The marker is written just before the caption run exits. The pause gives that process time
    // to end, so that the cancel falls into the wait for the next try and not into the process
    // itself.
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  engine::Job job;
  job.Choice.Subs = "en";
  // The refusal is printed before the marker is copied to "asked", so the canceller can't act
  // until the run has something to retry.
  auto out = Run({"@b file v.mp4 100", "@b saved v.mp4",
                  "@captions err ERROR: HTTP Error 429: Too Many Requests",
                  "@captions copy " + dir_.root() + "/scenario.txt ../asked", "@captions exit 1"},
                 job, ctx);
  // Other caption failures become a note and the download succeeds. A cancel has to come out as
  // the run's error, and the video must not reach the downloads folder.
  EXPECT_TRUE(base::Is(out.err, base::kCanceled)) << out.err.Message();
  EXPECT_EQ(Count(out.rec->said(), "HTTP Error 429"), 1u);
  EXPECT_FALSE(fs::exists(dir_.downloads() + "/v.mp4"));
}

// A retry needs both a 429 and an address off YouTube, where its subdomains and short links count
// as YouTube. Text that is no address can't be on YouTube, so it is tried again.
TEST(Captions, AskAgain) {
  struct Case {
    std::string address;
    std::string err;
    bool again;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1/v", "HTTP Error 429: Too Many Requests", true},
           {"http://127.0.0.1/v", "HTTP Error 403: Forbidden", false},
           {"https://m.youtube.com/watch?v=1", "HTTP Error 429: Too Many Requests", false},
           {"https://youtu.be/1", "HTTP Error 429", false},
           {"not an address", "HTTP Error 429", true},
       }) {
    EXPECT_EQ(detail::askAgain(c.address, base::New(c.err)), c.again) << c.address << c.err;
  }
  // The "ERROR:" line wins over the bare exit status. Its prefix is dropped and the address is cut
  // at the "?", so the query doesn't show up in a note.
  EXPECT_EQ(detail::captionFailure(base::New("exit status 1"),
                                   {"[info] x", "ERROR: no subtitles at http://127.0.0.1/s?sig=1"})
                .Message(),
            "no subtitles at http://127.0.0.1/s");
  EXPECT_EQ(detail::captionFailure(base::New("exit status 1"), {}).Message(), "exit status 1");
}

// The name beside the video is built from the caption's base name only.
// "/w/zorv-captions.x/../../y.srt" has the base name "y.srt", so just ".srt" is added and the
// folders in front have no effect. "a b" and "x..y" are not language codes and give no
// destination.
TEST(Captions, WhereFetchedFilesGo) {
  struct Case {
    std::string caption;
    std::string dest;
  };
  for (const Case& c : std::vector<Case>{
           {"zorv-captions.en.srt", "/d/Talk.en.srt"},
           {"zorv-captions.pt-BR.vtt", "/d/Talk.pt-BR.vtt"},
           {"captions.srt", "/d/Talk.srt"},
           {"/w/zorv-captions.x/../../y.srt", "/d/Talk.srt"},
           {"zorv-captions.a b.srt", ""},
           {"zorv-captions.x..y.srt", ""},
       }) {
    EXPECT_EQ(detail::sidecarDest("/d/Talk.mp4", c.caption), c.dest) << c.caption;
  }
  // Only the video's last extension is removed; earlier dots belong to its title and stay.
  EXPECT_EQ(detail::sidecarDest("/d/My.Talk.mkv", "zorv-captions.de.srt"), "/d/My.Talk.de.srt");
  for (std::string_view code :
       {"en", "pt-BR", "zh-Hans-CN", "x-35-characters-long-code-ok-12345"}) {
    EXPECT_TRUE(detail::languageShape(code)) << code;
  }
  // An underscore, a space, a slash or a letter outside ASCII each rule a code out, and so does
  // length: the code of 36 characters is one over the limit.
  for (std::string_view code :
       {"", "x/../../y", "en_US", "e n", "a-36-characters-long-code-fails-1234", "\u00e9n"}) {
    EXPECT_FALSE(detail::languageShape(code)) << code;
  }
  for (std::string_view name : {"a.srt", "a.SRT", "b.en.Vtt"}) {
    EXPECT_TRUE(detail::isSubtitleFile(name)) << name;
  }
  // Only the last extension counts, so a ".part" file still being written is no caption yet, and a
  // bare "srt" without a dot has no extension.
  for (std::string_view name : {"a.srt.part", "a.ass", "srt", "a.json"}) {
    EXPECT_FALSE(detail::isSubtitleFile(name)) << name;
  }
}

// --- covers

TEST_F(Steps, CoversGoIntoSongs) {
  const std::string png =
      Make("c.png", {"-f", "lavfi", "-i", "color=blue:size=32x32", "-frames:v", "1"});
  const std::string webp = Make(
      "c.webp", {"-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1", "-c:v", "libwebp"});
  server_.Serve("/cover.png", Route::Body(testutil::ReadFile(png), "image/png"));
  server_.Serve("/cover.webp", Route::Body(testutil::ReadFile(webp), "image/webp"));
  // This address has no extension to tell the picture's format by.
  server_.Serve("/cover", Route::Body(testutil::ReadFile(png), ""));
  struct Case {
    std::string ext;
    std::string cover;
  };
  for (const Case& c :
       std::vector<Case>{{"mp3", "/cover.webp"}, {"m4a", "/cover.png"}, {"m4a", "/cover"}}) {
    SCOPED_TRACE(c.ext + " with " + c.cover);
    fs::remove_all(dir_.downloads());
    const std::string song = Song(c.ext);
    engine::Job job;
    job.Choice.Audio = c.ext;
    job.Meta.Tags.Title = "Tone";
    job.Meta.Tags.Cover = server_.URL(c.cover);
    auto out = Run({"@b copy " + song + " song." + c.ext, "@b saved song." + c.ext}, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(out.rec->notes().empty()) << ::testing::PrintToString(out.rec->notes());
    EXPECT_TRUE(Contains(out.rec->stages(), "Adding its cover"));
    const std::string streams = Probe(dir_.downloads() + "/song." + c.ext,
                                      "stream=codec_type:stream_disposition=attached_pic");
    // ffprobe lists an embedded cover as a video stream; the attached_pic flag is what tells it
    // from a real picture track.
    EXPECT_NE(streams.find("codec_type=video|disposition:attached_pic=1"), std::string::npos)
        << streams;
    // Adding the cover rewrites the song, so the sound has to be checked too: a file with only the
    // cover in it would pass the line above.
    EXPECT_NE(streams.find("codec_type=audio"), std::string::npos) << streams;
    EXPECT_EQ(Names(dir_.downloads()), std::vector<std::string>{"song." + c.ext});
  }
}

TEST_F(Steps, ACoverThatDoesNotComeOnlyCostsTheCover) {
  Route stall = Route::Body(std::string(100000, 'x'), "image/png");
  // The server sends 1000 of the 100000 bytes and then holds the answer open, so only the runner's
  // own time limit can end the fetch.
  stall.stall_after = 1000;
  server_.Serve("/stall.png", stall);
  Route gone = Route::Body("no");
  gone.status = 404;
  server_.Serve("/gone.png", gone);
  // The expected note quotes this limit as "500ms", so the two have to change together.
  waits_.Cover = 500ms;
  const std::string song = Song("mp3");
  struct Case {
    std::string cover;
    std::string note;
  };
  for (const Case& c : std::vector<Case>{
           {"/stall.png", "Saved without its cover: the cover didn't arrive within 500ms"},
           {"/gone.png", "Saved without its cover: the cover's site answered 404 Not Found"}}) {
    SCOPED_TRACE(c.cover);
    fs::remove_all(dir_.downloads());
    engine::Job job;
    job.Choice.Audio = "mp3";
    job.Meta.Tags.Cover = server_.URL(c.cover);
    auto out = Run({"@b copy " + song + " song.mp3", "@b saved song.mp3"}, job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.rec->notes(), std::vector<std::string>{c.note});
    // Compared byte for byte: a cover that fails must leave the song exactly as yt-dlp saved it.
    EXPECT_EQ(testutil::ReadFile(dir_.downloads() + "/song.mp3"), testutil::ReadFile(song));
    // The run went on to its last step after the cover failed.
    EXPECT_EQ(out.rec->stages().back(), "Moving it into place");
  }
  // Lets go of the answer still held open for the stalled cover.
  server_.ReleaseStalls();
}

// --- lyrics

// Answers like LRCLIB: the song "Tone" by "Zorv" is known with plain and timed words.
class WithLRCLIB : public Steps {
 protected:
  void SetUp() override {
    Steps::SetUp();
    // A skip in the base class only ends the base's SetUp, so without this line the server would
    // be set up for a test that won't run.
    if (IsSkipped()) return;
    server_.Serve(
        "/api/get", Route::Handler([](const testserver::Request& r) {
          // Only the title decides, which lets the case titled "Other" stand for a song the
          // service doesn't know.
          if (r.query.find("track_name=Tone") == std::string::npos) {
            return Reply{.status = 404, .body = "{}"};
          }
          lyrics::record found{"Tone", "Zorv", "Tones", 3, false, "La la la", "[00:01.00]La la la"};
          return Reply{.body = base::json::Marshal(found), .content_type = "application/json"};
        }));
    // An empty search result, so that a look-up which falls back from the exact match to a search
    // finds nothing there either.
    server_.Serve("/api/search", Route::Body("[]", "application/json"));
    auto finder = std::make_shared<lyrics::LRCLIB>();
    finder->Base = server_.URL("");
    // Run hands this finder to each runner it makes, so the tests of this fixture ask the loopback
    // server.
    lyrics_ = finder;
  }
};

// With "lrc" chosen the song gets the plain words and the timed ones go into a file beside it;
// without it the timed words go into the song itself. An unknown song gets neither and leaves no
// note, only a line saying so.
TEST_F(WithLRCLIB, LyricsGoIntoSongsAndBesideThem) {
  struct Case {
    std::string name;
    std::string ext;
    std::string choice;
    std::string tags;  // the metadata line
    std::string in_file;
    std::string beside;  // the .lrc file; "" for none
    std::string said;
  };
  const std::string timed = "[00:01.00]La la la";
  std::vector<Case> cases = {
      {"timed lyrics beside", "m4a", "lrc",
       R"({"title": "Tone", "artist": "Zorv", "album": "Tones", "duration": 3})", "La la la",
       timed + "\n", "Put its lyrics in, from LRCLIB, with their timing in a .lrc beside it"},
      // No length in the metadata: ffmpeg measures the file for the look-up.
      {"timed lyrics in the file", "mp3", "", R"({"title": "Tone", "artist": "Zorv"})", timed, "",
       "Put its lyrics in, timed, from LRCLIB"},
      {"none found", "m4a", "", R"({"title": "Other", "artist": "Zorv", "duration": 3})", "", "",
       "No lyrics for this song on LRCLIB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.downloads());
    // The check at the end of the round reads the first request in the log, which must be this
    // round's.
    server_.ClearLog();
    const std::string song = Song(c.ext);
    engine::Job job;
    job.Choice.Audio = c.ext;
    job.Choice.Lyrics = c.choice;
    // The "ZORVM" line carries the song's metadata, from which the title, artist and length for
    // the look-up are taken.
    auto out = Run(
        {"@b copy " + song + " song." + c.ext, "@b say ZORVM " + c.tags, "@b saved song." + c.ext},
        job);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(out.rec->notes().empty()) << ::testing::PrintToString(out.rec->notes());
    EXPECT_TRUE(Contains(out.rec->stages(), "Adding its lyrics"));
    EXPECT_TRUE(Contains(out.rec->said(), c.said)) << ::testing::PrintToString(out.rec->said());
    const std::string file = dir_.downloads() + "/song." + c.ext;
    const std::string tags = Probe(file, "format_tags");
    if (c.in_file.empty()) {
      EXPECT_EQ(tags.find("lyrics"), std::string::npos) << tags;
    } else {
      EXPECT_NE(tags.find("lyrics"), std::string::npos) << tags;
      // The "=" ties the match to the start of the value: "=La la la" would not match if the timed
      // text "[00:01.00]La la la" had been put in.
      EXPECT_NE(tags.find("=" + c.in_file), std::string::npos) << tags;
    }
    const std::string lrc = dir_.downloads() + "/song.lrc";
    EXPECT_EQ(fs::exists(lrc), !c.beside.empty());
    if (!c.beside.empty()) {
      EXPECT_EQ(testutil::ReadFile(lrc), c.beside);
    }
    auto asked = server_.Requests("/api/get");
    ASSERT_FALSE(asked.empty());
    // The second case has no duration in its metadata, so its 3 can only come from measuring the
    // three-second tone.
    EXPECT_NE(asked[0].query.find("duration=3"), std::string::npos) << asked[0].query;
  }
}

// Which downloads are songs to look up, on the run record itself.
TEST(Song, WhichDownloadsAreLookedUp) {
  TempDir dir;
  Recorder rec(dir.downloads());
  // What a run knows when it looks a song up.
  struct Run {
    engine::Job job;
    std::shared_ptr<lyrics::Finder> finder = std::make_shared<lyrics::LRCLIB>();
    // The capitals check that the extension is compared without regard to letter case.
    std::string final = "/w/song.M4A";
    std::string tags =
        R"({"title": "Line title", "artist": "Line artist", "album": "A", "duration": 3.5})";
  };
  struct Case {
    std::string name;
    std::function<void(Run&)> change;
    bool looked_up;
  };
  std::vector<Case> cases = {
      {"a song", [](Run&) {}, true},
      {"no finder", [](Run& r) { r.finder = nullptr; }, false},
      {"lyrics off", [](Run& r) { r.job.Choice.Lyrics = "off"; }, false},
      {"a video", [](Run& r) { r.job.Choice.Audio.clear(); }, false},
      {"a clip", [](Run& r) { r.job.Choice.Clip = {.From = 1, .To = 2}; }, false},
      {"an episode", [](Run& r) { r.job.Meta.Tags.Episode = 3; }, false},
      {"a show", [](Run& r) { r.job.Meta.Tags.Show = "Show"; }, false},
      {"no file", [](Run& r) { r.final.clear(); }, false},
      {"opus", [](Run& r) { r.final = "/w/song.opus"; }, false},
      {"no artist", [](Run& r) { r.tags = R"({"title": "T", "duration": 3})"; }, false},
      {"unreadable metadata, the job's tags",
       [](Run& r) {
         // A lone brace is not valid JSON, so the line's tags are lost. The job already has a
         // title; the artist added here is the other half that a look-up needs.
         r.tags = "{";
         r.job.Meta.Tags.Artist = "Job artist";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    // Set before the case's change runs, so that a case can still clear or replace them.
    run.job.Choice.Audio = "m4a";
    run.job.Meta.Tags.Title = "Job title";
    c.change(run);
    detail::stream s(run.job, rec, {}, run.finder, base::Logger(), Waits{});
    // The final path and the tags are set by hand, in place of the output lines of a real run, so
    // song() can be called on its own.
    s.files().setFinal(run.final);
    s.finish().setTags(run.tags);
    auto facts = s.song(base::Context());
    EXPECT_EQ(facts.ok, c.looked_up);
    // The job's title is "Job title" here, so this also shows that the metadata line wins over the
    // job's tags.
    if (c.name == "a song") {
      EXPECT_EQ(facts.song.Title, "Line title");
      EXPECT_EQ(facts.song.Artist, "Line artist");
      EXPECT_EQ(facts.song.Album, "A");
      EXPECT_EQ(facts.song.Duration, 3500ms);
    }
    if (c.name.starts_with("unreadable")) {
      // No length either, and ffmpeg finds no file to measure.
      EXPECT_EQ(facts.song.Title, "Job title");
      EXPECT_EQ(facts.song.Duration, base::Duration(0));
    }
  }
}

// --- clips

TEST(Clip, CuttingProgress) {
  TempDir dir;
  struct Case {
    double seconds;
    int64_t bytes;
    int64_t size;
  };
  // The clip is 60 s long. 5 MB at 30 s is half of it, which gives 10 MB. At 2 s the same sum
  // would give 150 MB, so the larger of the 3 MB hint and the bytes written is shown instead. With
  // no bytes yet the hint stands, and at 90 s, past the span, the size is what has been written.
  for (const Case& c : std::vector<Case>{{30, 5'000'000, 10'000'000},
                                         {2, 5'000'000, 5'000'000},
                                         {2, 1'000'000, 3'000'000},
                                         {30, 0, 3'000'000},
                                         {90, 7'000'000, 7'000'000}}) {
    // A new recorder for each case, because the check below expects exactly one progress report.
    Recorder rec(dir.downloads());
    engine::Job job;
    job.Choice.Clip = {.From = 10, .To = 70};
    job.SizeHint = 3'000'000;
    detail::stream s(job, rec, {}, nullptr, base::Logger(), Waits{});
    ytdlp::Line line{.Kind = ytdlp::LineCutting, .Downloaded = c.bytes, .Seconds = c.seconds};
    s.lines().handleClip(line);
    auto p = rec.progress();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].Size, c.size) << c.seconds << " s, " << c.bytes << " bytes";
    EXPECT_EQ(p[0].Done, c.bytes);
    // The size of a cut is an estimate even when it equals the bytes written, and a cut is never
    // reported as one that can be resumed.
    EXPECT_TRUE(p[0].Estimated);
    EXPECT_FALSE(p[0].Resumable);
  }
}

}  // namespace
}  // namespace zorv::streamdl
