/*
 * Checks how Measurer finds picture heights and sizes, and how manifest bodies are told apart. The
 * parsing tests call the detail functions on fixed text and start no process. The argument and
 * FrameSize tests mostly put a shell script in ffmpeg's place, which logs its arguments and prints
 * a chosen stream line, so both the command line and the parsed answer can be compared. The
 * MeasureTest cases run a real ffmpeg against a local server that serves the HLS fixture, and then
 * check the filled choices or the requests the server recorded.
 */
#include "probe/measure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "hls/fixture_test.hpp"
#include "hls/playlist.hpp"
#include "net/browser.hpp"
#include "probe/print_test.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"
#include "tools/tools.hpp"

namespace zorv::probe {
namespace {

using namespace std::chrono_literals;
using testserver::Route;
using testutil::ReadFile;

TEST(VideoSize, FromFfmpegListing) {
  struct Case {
    std::string text;
    std::pair<int, int> want;
  };
  // Codec tags such as 0x31637661 also have digits on both sides of an x, yet the fourth case must
  // give 640x360. The size may end the text with no comma after it, may follow an audio line, and
  // may be taller than wide. A 1x1 picture counts as unknown, the same as no video line at all.
  const Case cases[] = {
      {"  Stream #0:0: Video: h264 (Constrained Baseline) ([27][0][0][0] / 0x001B), yuv420p(tv, "
       "progressive), 1280x720 [SAR 1:1 DAR 16:9], 10 fps, 10 tbr, 90k tbn\n",
       {1280, 720}},
      {"Stream #0:1: Audio: aac\nStream #0:0: Video: vp9, yuv420p, 1080x1920, 30 fps\n",
       {1080, 1920}},
      {"Stream #0:0: Video: h264, yuv420p, 1916x1076", {1916, 1076}},
      {"Stream #0:0: Video: h264 (avc1 / 0x31637661), 0x31637661, 640x360, 100 kb/s\n", {640, 360}},
      {"Stream #0:0: Audio: aac, 44100 Hz, stereo\n", {0, 0}},
      {"Stream #0:0: Video: h264, 1x1 [SAR]\n", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::videoSize(c.text), c.want) << c.text;
}

TEST(SniffBody, TellsHlsDashAndNeither) {
  // Byte order marks and blank lines before the first tag are skipped for the decision but stay in
  // the returned text. Any other character ahead of #EXTM3U, as in the x case below, makes the
  // body neither kind, and then Text is empty too.
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(detail::sniffBody(bom + "\r\n \t\n#EXTM3U\n#EXTINF:1,\na.ts\n"),
            (Sniffed{"hls", bom + "\r\n \t\n#EXTM3U\n#EXTINF:1,\na.ts\n"}));
  EXPECT_EQ(detail::sniffBody(bom + bom + "#EXTM3U").Kind, "hls");
  EXPECT_EQ(detail::sniffBody("x#EXTM3U"), Sniffed{});
  const std::string mpd = "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\">";
  EXPECT_EQ(detail::sniffBody(mpd), (Sniffed{"dash", mpd}));
  EXPECT_EQ(detail::sniffBody("<MPD>").Kind, "dash");
  EXPECT_EQ(detail::sniffBody("<html><body>hi</body></html>"), Sniffed{});
  // The comment of 4096 filler characters pushes the root element too far from the start, so a
  // real MPD tag there no longer counts.
  std::string late = "<?xml version=\"1.0\"?>\n<!--" + std::string(4096, 'x') + "-->\n<MPD>";
  EXPECT_EQ(detail::sniffBody(late), Sniffed{});
}

TEST(SniffBody, RepairsAndCutsText) {
  // The two invalid bytes ff fe together become one replacement character (ef bf bd), not one
  // each.
  auto sniffed = detail::sniffBody("#EXTM3U\n\xff\xfe#x\n");
  EXPECT_EQ(sniffed.Text, "#EXTM3U\n\xEF\xBF\xBD#x\n");
  std::string big = "#EXTM3U\n" + std::string(300000, 'a');
  // The body is 8 + 300,000 bytes, so the limit of 262,144 applies and exactly its first 262,144
  // bytes remain.
  sniffed = detail::sniffBody(big);
  EXPECT_EQ(sniffed.Text.size(), 262144u);
  EXPECT_EQ(sniffed.Text, big.substr(0, 262144));
  // A cut never splits a character.
  std::string wide = "#EXTM3U\n" + std::string(262144 - 9, 'a') + "é";
  // The first line takes 8 bytes and the filler 262,135, so the two-byte é starts at offset
  // 262,143 and would straddle the limit. It is dropped whole, which leaves 262,143 bytes.
  EXPECT_EQ(detail::sniffBody(wide).Text, wide.substr(0, 262144 - 1));
}

// A stand-in for ffmpeg: a shell script that appends its arguments, one per line, to args.txt
// beside it and then runs `body`.
class FakeFFmpeg {
 public:
  // Arguments are logged before the body runs, so a body that exits early or is killed still
  // leaves its run on record. The line of three dashes closes each run. An argument that itself
  // holds line breaks, such as the headers text, is spread over several logged lines.
  explicit FakeFFmpeg(const std::string& body) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-ffmpeg-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs the string's own
    // writable buffer.
    dir_ = mkdtemp(tmpl.data());
    path_ = (dir_ / "ffmpeg").string();
    // The stream is a temporary that closes at the end of this statement; the script is therefore
    // complete on disk before it is made executable and started.
    std::ofstream(path_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                         << (dir_ / "args.txt").string() << "'; done\necho --- >> '"
                         << (dir_ / "args.txt").string() << "'\n"
                         << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~FakeFFmpeg() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  // The arguments of every run, one list per run.
  std::vector<std::vector<std::string>> Runs() const {
    // Starts with one open list; each separator line opens the next one. After the last separator
    // an empty list is left over, which the pop_back below removes.
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(ReadFile(dir_ / "args.txt"));
    for (std::string line; std::getline(in, line);) {
      if (line == "---") {
        runs.emplace_back();
      } else {
        runs.back().push_back(line);
      }
    }
    runs.pop_back();
    return runs;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The help query is "-hide_banner -h demuxer=hls", so its second argument is -h. A read has
// -nostdin there and falls through to whatever the test appends, which is why this text must come
// first in the body.
const std::string kPickyHelp =
    "if [ \"$2\" = \"-h\" ]; then echo '  -extension_picky   <boolean>'; exit 0; fi\n";

// With no page headers the browser's user agent and two fixed headers remain, and no -cookies
// option is added. An address that is not http or https, here a file address, gets no arguments at
// all.
TEST(RequestArgs, BrowserDefaultsAlone) {
  Measurer measurer({});
  EXPECT_EQ(measurer.RequestArgs("http://127.0.0.1:8080/v.m3u8", {}, {}),
            (std::vector<std::string>{"-user_agent", std::string(net::kBrowserUserAgent),
                                      "-headers", "Accept-Encoding: identity\r\nAccept: */*\r\n"}));
  EXPECT_TRUE(measurer.RequestArgs("file:///etc/passwd", {}, {}).empty());
}

// ffmpeg takes headers and cookies as text split by line breaks, so a value with a break in it
// could add a line of its own. Such a value is dropped whole rather than cut: the last argument
// holds cookie b alone.
TEST(RequestArgs, ValuesWithLineBreaksStayOut) {
  Measurer measurer({});
  const std::map<std::string, std::string> headers = {
      {"User-Agent", "Page/2\r\nX-Forged: 1"}, {"x-a", "1\nX-Forged: 2"}, {"x-b", "2"}};
  const std::vector<cookies::Cookie> jar = {
      {.Name = "a", .Value = "1\nforged=2", .Domain = "127.0.0.1", .HostOnly = true},
      {.Name = "b", .Value = "3", .Domain = "127.0.0.1", .HostOnly = true}};
  auto args = measurer.RequestArgs("http://127.0.0.1/v.m3u8", headers, jar);
  for (const std::string& arg : args) {
    EXPECT_EQ(arg.find("Forged"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("forged"), std::string::npos) << arg;
  }
  EXPECT_NE(std::find(args.begin(), args.end(), "-headers"), args.end());
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "b=3; path=/; domain=127.0.0.1\n");
}

// The Origin line is derived from the page's referer by keeping its scheme and host. Authorization
// is not passed on, and header names are written in canonical case, so x-b becomes X-B. Cookie a
// is passed although its path /v does not match /hls/v.m3u8, because its path attribute goes along
// for ffmpeg to apply; cookie far belongs to another domain and stays out.
TEST(RequestArgs, PageHeadersAndCookiesForThisHostOnly) {
  Measurer measurer({});
  const std::map<std::string, std::string> headers = {
      {"referer", "https://www.example.com/watch?v=1"},
      {"Authorization", "Bearer secret"},
      {"User-Agent", "Page/2"},
      {"x-b", "2"}};
  const std::vector<cookies::Cookie> jar = {
      {.Name = "a", .Value = "1", .Domain = ".example.com", .Path = "/v"},
      {.Name = "h", .Value = "2", .Domain = "media.example.com", .HostOnly = true},
      {.Name = "far", .Value = "3", .Domain = "other.example"},
  };
  EXPECT_EQ(measurer.RequestArgs("https://media.example.com/hls/v.m3u8", headers, jar),
            (std::vector<std::string>{
                "-user_agent", "Page/2", "-headers",
                "Accept-Encoding: identity\r\nAccept: */*\r\nOrigin: https://www.example.com\r\n"
                "Referer: https://www.example.com/watch?v=1\r\nX-B: 2\r\n",
                "-cookies",
                "a=1; path=/v; domain=example.com\nh=2; path=/; domain=media.example.com\n"}));
  // With an explicit port, each cookie is tied to that host and port.
  auto args = measurer.RequestArgs("http://media.example.com:8080/v.m3u8", {}, jar);
  // An assertion that stops the test, since the checks below index elements 4 and 5.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[4], "-cookies");
  EXPECT_EQ(args[5],
            "a=1; path=/v; domain=media.example.com:8080\n"
            "h=2; path=/; domain=media.example.com:8080\n");
}

TEST(FrameSize, ArgumentsAndPictureSize) {
  FakeFFmpeg ffmpeg(kPickyHelp +
                    "echo '  Stream #0:0: Video: h264, yuv420p, 1916x1076 [SAR 1:1], 25 fps' >&2");
  Measurer measurer({.FFmpeg = ffmpeg.path()});
  base::Context ctx;
  EXPECT_EQ(measurer.FrameSize(ctx, "http://127.0.0.1:9/v/index.m3u8?t=1", {}, {}),
            std::make_pair(1916, 1076));
  EXPECT_EQ(measurer.FrameSize(ctx, "http://127.0.0.1:9/v/Manifest.MPD", {}, {}),
            std::make_pair(1916, 1076));
  EXPECT_EQ(measurer.FrameSize(ctx, "file:///etc/passwd", {}, {}), std::make_pair(0, 0));
  auto runs = ffmpeg.Runs();
  ASSERT_EQ(runs.size(), 3u);  // the help, then two reads
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-hide_banner", "-h", "demuxer=hls"}));
  const std::vector<std::string> head = {"-hide_banner",     "-nostdin", "-probesize", "5000000",
                                         "-analyzeduration", "5000000",  "-user_agent"};
  // ffmpeg applies options to the input that follows them, so -i and the address come last. The
  // protocol list names only network protocols and crypto, leaving out file and data. The
  // extension options are for the HLS reader alone, as the DASH tail shows.
  const std::vector<std::string> hls_tail = {"-allowed_extensions",
                                             "ALL",
                                             "-extension_picky",
                                             "0",
                                             "-protocol_whitelist",
                                             "http,https,httpproxy,tcp,tls,crypto",
                                             "-i",
                                             "http://127.0.0.1:9/v/index.m3u8?t=1"};
  const std::vector<std::string> dash_tail = {"-protocol_whitelist",
                                              "http,https,httpproxy,tcp,tls,crypto", "-i",
                                              "http://127.0.0.1:9/v/Manifest.MPD"};
  for (size_t r : {1u, 2u}) {
    ASSERT_GE(runs[r].size(), head.size());
    EXPECT_EQ(std::vector<std::string>(runs[r].begin(), runs[r].begin() + head.size()), head);
  }
  // The headers text holds line breaks, so the recorded lines are compared from the end.
  const auto& tail = hls_tail;
  EXPECT_EQ(std::vector<std::string>(runs[1].end() - tail.size(), runs[1].end()), tail);
  EXPECT_EQ(std::vector<std::string>(runs[2].end() - dash_tail.size(), runs[2].end()), dash_tail);
  EXPECT_EQ(std::count(runs[2].begin(), runs[2].end(), "-allowed_extensions"), 0);
}

// This fake prints its stream line for the help query too, so -extension_picky is never mentioned
// and must not be passed: an ffmpeg without that option would reject it. The count of two runs
// also shows that the later Picky call used the remembered answer. Without an ffmpeg path both
// methods answer at once with their empty values.
TEST(FrameSize, NotPickyAndNoFFmpeg) {
  FakeFFmpeg ffmpeg("echo 'Stream #0:0: Video: h264, 640x360, 25 fps' >&2");
  Measurer measurer({.FFmpeg = ffmpeg.path()});
  EXPECT_EQ(measurer.FrameSize(base::Context(), "http://127.0.0.1:9/a.m3u8", {}, {}),
            std::make_pair(640, 360));
  EXPECT_FALSE(measurer.Picky());
  auto runs = ffmpeg.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "-extension_picky"), 0);
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "-allowed_extensions"), 1);

  Measurer without({});
  EXPECT_EQ(without.FrameSize(base::Context(), "http://127.0.0.1:9/a.m3u8", {}, {}),
            std::make_pair(0, 0));
  EXPECT_FALSE(without.Picky());
}

TEST(FrameSize, EndsFFmpegAtItsTimeLimit) {
  // With exec, sleep takes the shell's place, so ending the process ends the sleep as well; a
  // child left behind could hold the output pipe open. The size printed before the time limit must
  // still be used.
  FakeFFmpeg ffmpeg(kPickyHelp + "echo 'Video: h264, 640x360 [SAR 1:1]' >&2; exec sleep 60");
  // Wide: the fake prints its line at once, then sleeps.
  Measurer measurer({.FFmpeg = ffmpeg.path(), .FrameLimit = 3s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(measurer.FrameSize(base::Context(), "http://127.0.0.1:9/a.m3u8", {}, {}),
            std::make_pair(640, 360));
  // Well under the 60 seconds of sleep, so passing means the run was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Picky, AskedOnceAcrossCallers) {
  // The delay keeps the first query running while the other callers arrive, so they have to wait
  // for its answer instead of finding it ready.
  FakeFFmpeg ffmpeg("sleep 0.3\n" + kPickyHelp);
  Measurer measurer({.FFmpeg = ffmpeg.path()});
  std::vector<std::jthread> callers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { yes += measurer.Picky(); });
  // Destroying the jthreads joins them, so all six additions are done before the count is read. It
  // must happen here because yes is declared after callers and would otherwise be destroyed while
  // threads still use it.
  callers.clear();
  EXPECT_EQ(yes.load(), 6);
  EXPECT_EQ(ffmpeg.Runs().size(), 1u);
}

class MeasureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& fixture = hls::testing::MakeHlsFixture();
    ASSERT_TRUE(fixture.error.empty()) << fixture.error;
    dir_ = fixture.dir;
    server_.ServeDir("/hls/", dir_.string());
  }
  std::string Variant(int n) { return server_.URL("/hls/v" + std::to_string(n) + "/index.m3u8"); }
  // The true size of variant n: the sum of the files its playlist names. The size estimates are
  // compared with it.
  int64_t FileTotal(int n) {
    int64_t total = 0;
    const auto dir = dir_ / ("v" + std::to_string(n));
    for (const auto& piece : hls::Pieces(ReadFile(dir / "index.m3u8"))) {
      total += static_cast<int64_t>(std::filesystem::file_size(dir / piece.URI));
    }
    return total;
  }
  // ffmpeg under a sanitizer on a crowded machine can take longer than the program's limits; these
  // tests are about what is measured, not about when measuring gives up.
  static MeasurerOptions Wide() {
    return {.FFmpeg = tools::Find("").FFmpeg,
            .FrameLimit = std::chrono::minutes(2),
            .EstimateLimit = std::chrono::minutes(2)};
  }
  testserver::Server server_;
  std::filesystem::path dir_;
};

// Each choice covers one rule: the first and third lack both values and get both, the second keeps
// its given size of 777 and gains only a height, the fourth has no variant address and stays
// unchanged, and the audio choice is left alone although it does have one. A found height also
// replaces the label.
TEST_F(MeasureTest, FillsHeightsAndSizesThroughFFmpeg) {
  Measurer measurer(Wide());
  std::vector<Choice> choices = {
      {.Label = "Video", .Detail = "MP4 · 0.5 Mbps", .Format = "475+ba/475", .Variant = Variant(0)},
      {.Label = "Video",
       .Detail = "MP4 · 0.3 Mbps",
       .Format = "255+ba/255",
       .Size = 777,
       .Variant = Variant(1)},
      {.Label = "Video", .Detail = "MP4 · 0.1 Mbps", .Format = "145+ba/145", .Variant = Variant(2)},
      {.Label = "Video", .Detail = "MP4", .Format = "x+ba/x"},
      {.Label = "Audio",
       .Detail = "M4A",
       .Format = "ba",
       .AudioOnly = true,
       .Audio = "m4a",
       .Variant = Variant(2)},
  };
  measurer.Measure(base::Context(), choices, {}, {});
  EXPECT_EQ(choices[0].Label, "720p");
  EXPECT_EQ(choices[0].Height, 720);
  EXPECT_EQ(choices[1].Label, "480p");
  EXPECT_EQ(choices[1].Height, 480);
  EXPECT_EQ(choices[2].Label, "360p");
  EXPECT_EQ(choices[2].Height, 360);
  // The size is extrapolated from samples, so it may be up to ten percent off the files' real
  // total.
  EXPECT_NEAR(static_cast<double>(choices[0].Size), static_cast<double>(FileTotal(0)),
              FileTotal(0) * 0.10);
  EXPECT_EQ(choices[1].Size, 777);
  EXPECT_NEAR(static_cast<double>(choices[2].Size), static_cast<double>(FileTotal(2)),
              FileTotal(2) * 0.10);
  EXPECT_EQ(choices[3], (Choice{.Label = "Video", .Detail = "MP4", .Format = "x+ba/x"}));
  EXPECT_EQ(choices[4].Height, 0);
  EXPECT_EQ(choices[4].Size, 0);
  EXPECT_EQ(choices[4].Label, "Audio");
}

// Six choices share three addresses, which shows that the limit counts choices and not distinct
// addresses. Choice 3 repeats the address of choice 0 and is still measured, while choice 4 stays
// empty even though its address was already read for choice 1.
TEST_F(MeasureTest, AtMostFourOfEachKind) {
  Measurer measurer(Wide());
  std::vector<Choice> choices;
  for (int i = 0; i < 6; ++i) {
    choices.push_back({.Label = "Video", .Format = std::to_string(i), .Variant = Variant(i % 3)});
  }
  measurer.Measure(base::Context(), choices, {}, {});
  const int want[] = {720, 480, 360, 720, 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(choices[i].Height, want[i]) << i;
    EXPECT_EQ(choices[i].Label, want[i] ? std::to_string(want[i]) + "p" : "Video") << i;
    EXPECT_EQ(choices[i].Size > 0, i < 4) << i;
  }
}

TEST_F(MeasureTest, FFmpegOpensOnlyNetworkAddressesForAPlaylist) {
  const auto playlist = [](const std::string& uri) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + uri + "\n#EXT-X-ENDLIST\n";
  };
  // Playlists on the server that name a local file, or carry the piece inline as a data
  // address (which ffmpeg's own defaults would read).
  server_.Serve("/file/index.m3u8",
                Route::Body(playlist("file://" + (dir_ / "v2" / "seg000.ts").string())));
  std::string base64;
  {
    // The option -w0 turns off line wrapping; a wrapped value would break the data address over
    // several playlist lines.
    auto out = base::RunCommand(
        base::Context(),
        base::Command{.program = "base64", .args = {"-w0", (dir_ / "v2" / "seg000.ts").string()}});
    ASSERT_TRUE(out && out->status.ok());
    base64 = out->out;
  }
  server_.Serve("/data/index.m3u8", Route::Body(playlist("data:video/mp2t;base64," + base64)));
  server_.Serve("/good/index.m3u8", Route::Body(playlist(server_.URL("/hls/v2/seg000.ts"))));
  Measurer measurer({.FFmpeg = tools::Find("").FFmpeg});
  base::Context ctx;
  // A failed read also gives (0, 0), so these two checks mean something only together with the
  // last one, where the same piece is read over http.
  EXPECT_EQ(measurer.FrameSize(ctx, server_.URL("/file/index.m3u8"), {}, {}), std::make_pair(0, 0));
  EXPECT_EQ(measurer.FrameSize(ctx, server_.URL("/data/index.m3u8"), {}, {}), std::make_pair(0, 0));
  // The same piece named by its address is read.
  EXPECT_EQ(measurer.FrameSize(ctx, server_.URL("/good/index.m3u8"), {}, {}),
            std::make_pair(640, 360));
}

TEST_F(MeasureTest, CookiesReachOnlyTheirOwnHostThroughFFmpeg) {
  // The playlist is on 127.0.0.1; its pieces are named through localhost, another host.
  const std::string other = "http://localhost:" + std::to_string(server_.Port());
  std::string text = ReadFile(dir_ / "v2" / "index.m3u8");
  std::string rewritten;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Tag lines are kept and the piece names become full addresses: seg000.ts turns into the
    // localhost address of /hls/v2/seg000.ts. Both names reach the same server, so its log shows
    // what was sent to each host.
    rewritten += (line.starts_with("#") ? line : other + "/hls/v2/" + line) + "\n";
  }
  server_.Serve("/cross/index.m3u8", Route::Body(rewritten));
  Measurer measurer(Wide());
  const std::vector<cookies::Cookie> jar = {{.Name = "sid", .Value = "1", .Domain = "127.0.0.1"}};
  EXPECT_EQ(measurer.FrameSize(base::Context(), server_.URL("/cross/index.m3u8"),
                               {{"Authorization", "Bearer secret"}}, jar),
            std::make_pair(640, 360));
  auto playlist = server_.Requests("/cross/index.m3u8");
  ASSERT_FALSE(playlist.empty());
  EXPECT_EQ(playlist[0].Header("Cookie"), "sid=1");
  // Guards the loop below, which would pass without checking anything if no piece had been
  // requested.
  bool piece_seen = false;
  for (const auto& r : server_.Requests()) {
    if (!r.path.starts_with("/hls/v2/seg")) continue;
    piece_seen = true;
    EXPECT_FALSE(r.Has("Cookie")) << r.path;
    EXPECT_FALSE(r.Has("Authorization")) << r.path;
  }
  EXPECT_TRUE(piece_seen);
}

}  // namespace
}  // namespace zorv::probe
