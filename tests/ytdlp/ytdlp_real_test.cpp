// The real yt-dlp and ffmpeg against the loopback test server: yt-dlp's generic extractor on an
// MP4 and an HLS playlist that ffmpeg makes at the start. yt-dlp reads no configuration file and
// is only ever given 127.0.0.1 addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "testserver/testserver.hpp"
#include "ytdlp/args.hpp"
#include "ytdlp/info.hpp"
#include "ytdlp/lines.hpp"

namespace zorv::ytdlp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tries the folders of PATH in order and gives the first match that can be executed. Empty entries
// are passed over. An empty result means the tool wasn't found, which SetUp turns into a skip.
std::string LookPath(const std::string& name) {
  std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

// Runs a tool to its end, for three minutes at most. A run that gives no result is recorded as a
// failure but doesn't stop the caller, which gets an empty Output and goes on with empty text.
base::Output RunTool(const std::string& program, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto out = base::RunCommand(ctx, cmd);
  cancel();
  EXPECT_TRUE(out.has_value()) << program;
  return out ? *out : base::Output{};
}

// What a download run printed.
struct Outcome {
  // Both vectors grow together, one entry for each line read: the raw text here, what Parse made
  // of it in parsed.
  std::vector<std::string> lines;
  std::vector<Line> parsed;
  base::ExitStatus status;

  // Keeps the order in which the lines came, so back() on the result is the latest line of that
  // kind.
  std::vector<Line> Of(LineKind kind) const {
    std::vector<Line> out;
    for (const Line& l : parsed) {
      if (l.Kind == kind) out.push_back(l);
    }
    return out;
  }
  std::string Dump() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

// The tools' paths, the media and the server are made once and shared by the whole suite. Only the
// work folder belongs to a single test, so what one test leaves in the server's log is still there
// for the next.
class RealYtDlp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ytdlp_ = LookPath("yt-dlp");
    ffmpeg_ = LookPath("ffmpeg");
    ffprobe_ = LookPath("ffprobe");
    std::string tmpl = (fs::temp_directory_path() / "zorv-ytdlp-real-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer. The path it returns points
    // into tmpl and is copied into root_ here.
    root_ = ::mkdtemp(tmpl.data());
    // yt-dlp keeps its cache under the home folder: keep it inside the test's folder.
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    // ffmpeg doesn't create missing folders for its output, so they have to exist before it runs.
    fs::create_directories(root_ + "/media/hls");
    // server_ stays null on this path. SetUp then skips each test before its body could use the
    // server.
    if (ffmpeg_.empty()) return;
    // Six seconds at 25 frames a second, with a key frame at least every 25 frames, so once a
    // second. The HLS step below copies the video and can only cut at key frames, so this spacing
    // is what lets it cut every 2 seconds.
    RunTool(ffmpeg_,
            {"-hide_banner", "-loglevel", "error",      "-y",
             "-f",           "lavfi",     "-i",         "testsrc=size=320x240:rate=25:duration=6",
             "-f",           "lavfi",     "-i",         "sine=frequency=440:duration=6",
             "-c:v",         "libx264",   "-preset",    "ultrafast",
             "-g",           "25",        "-c:a",       "aac",
             "-shortest",    "-movflags", "+faststart", root_ + "/media/clip.mp4"});
    // With the streams copied, 6 seconds in pieces of 2 give 3 segments, the count that
    // HlsDownloadCountsFragments expects. Changing the clip's length or hls_time changes that
    // number too.
    RunTool(ffmpeg_, {"-hide_banner", "-loglevel", "error", "-y", "-i", root_ + "/media/clip.mp4",
                      "-c", "copy", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
                      "-hls_segment_filename", root_ + "/media/hls/seg%d.ts",
                      root_ + "/media/hls/index.m3u8"});
    server_ = new testserver::Server();
    server_->ServeDir("/media/", root_ + "/media");
  }

  static void TearDownTestSuite() {
    // The server goes before the folder it serves. If the suite was set up without ffmpeg the
    // pointer is null, and delete does nothing.
    delete server_;
    server_ = nullptr;
    std::error_code ec;
    // The overload with an error code doesn't throw, so a folder that can't be removed doesn't
    // fail the suite.
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (ytdlp_.empty() || ffmpeg_.empty() || ffprobe_.empty()) {
      GTEST_SKIP() << "yt-dlp, ffmpeg and ffprobe are installed by scripts/setup";
    }
    // The set-up of the suite doesn't check that ffmpeg wrote its files. Missing media ends each
    // test here instead of showing up later as a puzzling download error.
    ASSERT_TRUE(fs::exists(root_ + "/media/clip.mp4"));
    ASSERT_TRUE(fs::exists(root_ + "/media/hls/index.m3u8"));
    // A folder named after the test keeps apart the files of tests that save under the same name,
    // such as clip.mp4.
    work_ = root_ + "/work/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }

  DownloadOptions Options(const std::string& path) const {
    DownloadOptions o;
    o.URL = server_->URL(path);
    o.Dir = work_;
    o.Programs.FFmpeg = ffmpeg_;
    // When yt-dlp can't be asked what it understands, the arguments are built for kKnowsLeast.
    o.Programs.Knows = KnowsOf(ytdlp_).value_or(kKnowsLeast);
    return o;
  }

  // Starts yt-dlp, gathers its lines until it is done, then takes its exit status. If the start
  // fails, the outcome comes back without lines. Callers check the status first and print Dump()
  // when it is bad.
  Outcome Download(const std::vector<std::string>& args) const {
    Outcome outcome;
    base::Command cmd;
    cmd.program = ytdlp_;
    cmd.args = args;
    auto started = base::Process::Start(cmd);
    EXPECT_TRUE(started.has_value());
    if (!started) return outcome;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
    auto take = [&outcome](std::string_view line) {
      outcome.lines.emplace_back(line);
      outcome.parsed.push_back(Parse(line));
    };
    // The same handler is passed twice, so all lines land in one list. The result is an error that
    // is false when reading went well. Reading comes before Wait because a child blocked on a full
    // pipe would never exit.
    EXPECT_FALSE((*started)->ReadLines(ctx, take, take));
    cancel();
    outcome.status = (*started)->Wait();
    return outcome;
  }

  // strtod gives 0 for empty or unreadable text, so a failed probe falls outside the ranges the
  // tests accept.
  double DurationOf(const std::string& file) const {
    base::Output out = RunTool(ffprobe_, {"-v", "error", "-show_entries", "format=duration", "-of",
                                          "default=noprint_wrappers=1:nokey=1", file});
    return std::strtod(out.out.c_str(), nullptr);
  }

  // ffprobe is told to print bare values without keys or section marks. With the line end removed
  // the text can be compared exactly; if several streams match, their values stay on separate
  // lines.
  std::string ProbeEntry(const std::string& file, const std::string& entry) const {
    base::Output out = RunTool(ffprobe_, {"-v", "error", "-show_entries", entry, "-of",
                                          "default=noprint_wrappers=1:nokey=1", file});
    std::string text = out.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The last ZORVF path, checked to lie in the work folder.
  std::string SavedFile(const Outcome& outcome) const {
    std::string saved;
    for (const Line& line : outcome.Of(LineSaved)) {
      auto [path, ok] = SavedPath(line, work_);
      EXPECT_TRUE(ok) << line.Text;
      // A path outside the work folder fails the test and isn't taken over. Without any good path
      // the result is empty.
      if (ok) saved = path;
    }
    return saved;
  }

  static inline std::string ytdlp_, ffmpeg_, ffprobe_, root_;
  static inline testserver::Server* server_ = nullptr;
  std::string work_;
};

TEST_F(RealYtDlp, DescribeReturnsFormats) {
  InfoOptions options;
  options.URL = server_->URL("/media/clip.mp4");
  // The generic extractor has to be allowed: without it the same address is refused as
  // unsupported, as a later test shows.
  options.Generic = true;
  options.Programs.FFmpeg = ffmpeg_;
  auto info = Describe(base::Context::Background(), ytdlp_, options);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->Title, "clip");
  EXPECT_EQ(info->Site, "Generic");
  EXPECT_EQ(info->WebpageURL, options.URL);
  ASSERT_FALSE(info->Formats.empty());
  EXPECT_EQ(info->Formats[0].Ext, "mp4");
  EXPECT_EQ(info->Formats[0].URL, options.URL);
  EXPECT_EQ(info->FormatID, info->Formats[0].FormatID);

  options.URL = server_->URL("/media/hls/index.m3u8");
  auto hls = Describe(base::Context::Background(), ytdlp_, options);
  ASSERT_TRUE(hls.has_value()) << hls.error().Message();
  ASSERT_FALSE(hls->Formats.empty());
  // Only the start is compared, since yt-dlp also names its own HLS downloader's protocol
  // m3u8_native.
  EXPECT_THAT(hls->Formats[0].Protocol, StartsWith("m3u8"));
}

TEST_F(RealYtDlp, A404IsAShortError) {
  InfoOptions options;
  options.URL = server_->URL("/media/missing.mp4");
  options.Generic = true;
  auto info = Describe(base::Context::Background(), ytdlp_, options);
  ASSERT_FALSE(info.has_value());
  EXPECT_THAT(info.error().Message(), StartsWith("Unable to download webpage: HTTP Error 404"));
  // A missing page must stay distinct from a site that yt-dlp has no extractor for.
  EXPECT_FALSE(base::Is(info.error(), ErrUnsupported));
}

TEST_F(RealYtDlp, WithoutTheGenericExtractorALoopbackAddressIsUnsupported) {
  InfoOptions options;
  options.URL = server_->URL("/media/clip.mp4");
  auto info = Describe(base::Context::Background(), ytdlp_, options);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(base::Is(info.error(), ErrUnsupported)) << info.error().Message();
}

TEST_F(RealYtDlp, DownloadPrintsProgressTitlePathAndTags) {
  DownloadOptions o = Options("/media/clip.mp4");
  // The percent sign is there on purpose: yt-dlp's output templates give it a meaning, and it has
  // to arrive in the tags unchanged.
  o.Meta.Tags.Title = "Tagged: 100% sure";
  o.Meta.Tags.Artist = "Someone";
  o.Meta.Tags.Date = "2024-05-06";
  o.Meta.Defaults.Album = "Default album";
  // The Cookie header given here must be dropped. Cookies may reach the server only from the
  // cookie file, which the request checks at the end confirm.
  o.Headers = {{"X-Zorv-Test", "from the page"}, {"Cookie", "never=passed"}};
  // The unnamed stream closes at the end of the statement, so the file is complete before yt-dlp
  // reads it.
  std::ofstream(work_ + "/cookies.txt")
      << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc123\n";
  o.CookieFile = work_ + "/cookies.txt";
  // Other tests fetch the same clip without this cookie. Their requests would fail the checks
  // below, which look at each logged request.
  server_->ClearLog();

  Outcome outcome = Download(DownloadArgs(o));
  ASSERT_TRUE(outcome.status.ok()) << outcome.Dump();

  std::vector<Line> progress = outcome.Of(LineProgress);
  ASSERT_FALSE(progress.empty()) << outcome.Dump();
  // The size is taken from the served file, not the saved one, because writing the tags changes
  // the saved file.
  uint64_t size = fs::file_size(root_ + "/media/clip.mp4");
  EXPECT_EQ(progress.back().Status, "finished");
  EXPECT_EQ(progress.back().Downloaded, static_cast<int64_t>(size));
  EXPECT_EQ(progress.back().Total, static_cast<int64_t>(size));
  EXPECT_EQ(progress.back().FormatID, "mp4");

  ASSERT_EQ(outcome.Of(LineTitle).size(), 1u) << outcome.Dump();
  EXPECT_EQ(outcome.Of(LineTitle)[0].Text, "clip");

  std::string saved = SavedFile(outcome);
  EXPECT_EQ(saved, work_ + "/clip.mp4");
  EXPECT_TRUE(fs::exists(saved));

  std::vector<Line> tags_lines = outcome.Of(LineTags);
  ASSERT_EQ(tags_lines.size(), 1u) << outcome.Dump();
  auto tags = TagsOf(tags_lines[0].Text);
  ASSERT_TRUE(tags.has_value()) << tags.error().Message();
  EXPECT_EQ(tags->Title, "Tagged: 100% sure");
  EXPECT_EQ(tags->Artist, "Someone");
  EXPECT_EQ(tags->Album, "Default album");
  EXPECT_EQ(tags->Date, "2024-05-06");

  // The tags went into the file, and the page's header and the cookie reached the server.
  EXPECT_EQ(ProbeEntry(saved, "format_tags=title"), "Tagged: 100% sure");
  EXPECT_EQ(ProbeEntry(saved, "format_tags=artist"), "Someone");
  // One request with the page's header is enough, while the cookie checks hold for every request
  // for the clip.
  bool header_seen = false;
  for (const testserver::Request& r : server_->Requests("/media/clip.mp4")) {
    if (r.Header("X-Zorv-Test") == "from the page") header_seen = true;
    EXPECT_THAT(r.Header("Cookie"), Not(HasSubstr("never=passed")));
    EXPECT_THAT(r.Header("Cookie"), HasSubstr("session=abc123"));
  }
  EXPECT_TRUE(header_seen);
}

TEST_F(RealYtDlp, HlsDownloadCountsFragments) {
  DownloadOptions o = Options("/media/hls/index.m3u8");
  o.Name = "stream 50%";
  o.Connections = 2;
  Outcome outcome = Download(DownloadArgs(o));
  ASSERT_TRUE(outcome.status.ok()) << outcome.Dump();
  // Takes the highest count from all progress lines, so a line without a count does no harm.
  int most_fragments = 0;
  for (const Line& l : outcome.Of(LineProgress)) {
    most_fragments = std::max(most_fragments, l.FragmentCount);
  }
  EXPECT_EQ(most_fragments, 3) << outcome.Dump();
  std::string saved = SavedFile(outcome);
  EXPECT_EQ(saved, work_ + "/stream 50%.mp4");
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_NEAR(DurationOf(saved), 6.0, 0.5);
}

TEST_F(RealYtDlp, ClipRunGivesAFileOfTheClipsLength) {
  DownloadOptions o = Options("/media/clip.mp4");
  // From second 1 to 3.5 is 2.5 seconds. The margin of 0.3 leaves room for cuts that aren't exact,
  // while the whole 6-second clip would still fail.
  o.Clip = {1, 3.5};
  Outcome outcome = Download(DownloadArgs(o));
  ASSERT_TRUE(outcome.status.ok()) << outcome.Dump();
  EXPECT_EQ(outcome.Of(LineChapters).size(), 1u) << outcome.Dump();
  std::string saved = SavedFile(outcome);
  ASSERT_TRUE(fs::exists(saved)) << outcome.Dump();
  EXPECT_NEAR(DurationOf(saved), 2.5, 0.3);
}

TEST_F(RealYtDlp, AudioRunWithTheMusicRules) {
  DownloadOptions o = Options("/media/clip.mp4");
  o.ExtractAudio = "mp3";
  o.Meta.Tags.Title = "Song";
  Outcome outcome = Download(DownloadArgs(o));
  ASSERT_TRUE(outcome.status.ok()) << outcome.Dump();
  std::string saved = SavedFile(outcome);
  EXPECT_EQ(fs::path(saved).extension(), ".mp3");
  ASSERT_TRUE(fs::exists(saved)) << outcome.Dump();
  // The comparison also shows that the file has a single stream: a second one would add another
  // line to the text.
  EXPECT_EQ(ProbeEntry(saved, "stream=codec_name"), "mp3");
  EXPECT_EQ(ProbeEntry(saved, "format_tags=title"), "Song");
  // at(0) throws when no tags line was printed, which GoogleTest reports as a failure of this
  // test.
  auto tags = TagsOf(outcome.Of(LineTags).at(0).Text);
  ASSERT_TRUE(tags.has_value());
  EXPECT_EQ(tags->Title, "Song");
}

TEST_F(RealYtDlp, ChooseRunWritesTheChoice) {
  DownloadOptions o = Options("/media/clip.mp4");
  Outcome outcome = Download(ChooseArgs(o));
  ASSERT_TRUE(outcome.status.ok()) << outcome.Dump();
  ASSERT_EQ(outcome.Of(LineTitle).size(), 1u) << outcome.Dump();
  EXPECT_EQ(outcome.Of(LineTitle)[0].Text, "clip");
  auto chosen = ReadChoice(work_ + "/zorv-choice.info.json");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ((*chosen)[0].FormatID, "mp4");
  EXPECT_EQ((*chosen)[0].URL, o.URL);

  // A download from that description does not fetch the page again.
  DownloadOptions again = Options("/media/clip.mp4");
  again.InfoFile = work_ + "/zorv-choice.info.json";
  again.Name = "from-info";
  // This is the FormatID the choice was just seen to hold, so the second run asks for a format
  // that the description has.
  again.Format = "mp4";
  Outcome second = Download(DownloadArgs(again));
  ASSERT_TRUE(second.status.ok()) << second.Dump();
  EXPECT_TRUE(fs::exists(work_ + "/from-info.mp4")) << second.Dump();
}

TEST_F(RealYtDlp, KnowsWhatThisYtDlpUnderstands) {
  std::optional<Knows> asked = KnowsOf(ytdlp_);
  ASSERT_TRUE(asked.has_value());
  Knows knows = *asked;
  base::Output help = RunTool(ytdlp_, {"--ignore-config", "--help"});
  // The line break and indent before the option and the space after it match only its own entry in
  // the help, not a mention inside another option's text or a longer name.
  EXPECT_EQ(knows.Color, help.out.find("\n    --color ") != std::string::npos);
  EXPECT_EQ(knows.NoQuiet, help.out.find("--no-quiet") != std::string::npos);
  EXPECT_EQ(knows.JSRuntimes, help.out.find("--js-runtimes") != std::string::npos);
  // Asked once per file: the second answer is the same.
  EXPECT_EQ(KnowsOf(ytdlp_), knows);
}

}  // namespace
}  // namespace zorv::ytdlp
