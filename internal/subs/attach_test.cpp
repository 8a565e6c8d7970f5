// Attaching captions to videos that ffmpeg makes at test time; caption files come from the
// loopback test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json.hpp"
#include "base/process.hpp"
#include "subs/subs.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::subs {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

using namespace std::chrono_literals;

// Runs caption conversion, embedding and the whole Attach call on real files in a temporary
// directory, then reads the results back. The fixture owns that directory, builds short videos
// with ffmpeg and hands out a basic Request, while Streams and Subtitles ask ffprobe what a video
// holds afterwards. The two SubsNames tests only compare strings and need neither tool. kVTT and
// kSRT belong together: converting the first and dropping its address-only cue must give the
// second byte for byte.
const char kVTT[] =
    "WEBVTT\n\nNOTE made for tests\n\n1\n00:00:00.200 --> 00:00:01.000 align:start\nHello there\n\n"
    "00:01.000 --> 00:01.800\n<i>www.example.com</i>\n\n00:01.800 --> 00:02.500\nGoodbye\n";

const char kSRT[] =
    "1\n00:00:00,200 --> 00:00:01,000\nHello there\n\n2\n00:00:01,800 --> 00:00:02,500\nGoodbye\n";

// One entry of ffprobe's "streams" array, cut down to what the tests compare. The language of a
// track is found in tags under "language".
struct ProbedStream {
  std::string codec_type;
  std::string codec_name;
  std::map<std::string, std::string> tags;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("codec_type", &ProbedStream::codec_type),
                           json::F("codec_name", &ProbedStream::codec_name),
                           json::F("tags", &ProbedStream::tags));
  }
};

// Lists the streams in the order they have in the container. Unreadable ffprobe output is reported
// with EXPECT, not ASSERT, because ASSERT can't be used in a function that returns a value; the
// caller goes on with whatever was parsed.
std::vector<ProbedStream> Streams(const std::string& path) {
  struct Answer {
    std::vector<ProbedStream> streams;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("streams", &Answer::streams));
    }
  };
  Answer answer;
  std::string out =
      RunTool("ffprobe", {"-v", "error", "-print_format", "json", "-show_streams", path});
  EXPECT_FALSE(base::json::Unmarshal(out, &answer)) << out;
  return answer.streams;
}

// Keeps container order, so index 0 is the first subtitle track whatever video and sound streams
// stand around it. Callers check the size with ASSERT before indexing.
std::vector<ProbedStream> Subtitles(const std::string& path) {
  std::vector<ProbedStream> subs;
  for (ProbedStream& s : Streams(path)) {
    if (s.codec_type == "subtitle") subs.push_back(std::move(s));
  }
  return subs;
}

class Captions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, not a pointer to a literal: mkdtemp overwrites the six X
    // characters in place with the name it chose.
    char pattern[] = "/tmp/zorv-subs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A 3-second video with sound; extra arguments go before the output (more inputs, codecs).
  std::string Video(std::string_view name, std::vector<std::string> extra = {}) {
    // The name's ending picks the codecs here and also tells ffmpeg which container to write.
    std::string path = Path(name);
    bool webm = path.ends_with(".webm");
    std::vector<std::string> args = {"-v",
                                     "error",
                                     "-y",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=32x24:rate=5:duration=3",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "sine=duration=3"};
    // The extra arguments follow the two generated inputs, 0 for the picture and 1 for the sound,
    // so the first input they add is number 2. Any -map among them comes before the two below,
    // which puts those streams first in the output.
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* a : {"-map", "0:v", "-map", "1:a"}) args.emplace_back(a);
    // WebM accepts neither MPEG-4 video nor AAC sound, so it gets VP8 and Opus, with settings that
    // favour speed over quality.
    if (webm) {
      for (const char* a : {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                            "50k", "-c:a", "libopus"}) {
        args.emplace_back(a);
      }
    } else {
      for (const char* a : {"-c:v", "mpeg4", "-c:a", "aac"}) args.emplace_back(a);
    }
    args.push_back(path);
    RunTool("ffmpeg", args);
    return path;
  }

  // Gives a Request with no captions, no language and no ffmpeg, so each test states the parts it
  // depends on. The work directory isn't created here; Attach has to make it, parent included.
  Request Base(const std::string& video) {
    Request r;
    r.Path = video;
    r.WorkDir = Path("work/one");
    return r;
  }

  std::string dir_;
};

TEST(SubsNames, SidecarPath) {
  struct Case {
    const char* video;
    const char* lang;
    const char* want;
  };
  // Only the part of the tag before the hyphen is used, trimmed and in lower case, and "und"
  // counts as no language. A dot in a directory name is not an extension, with either kind of
  // slash. Slashes in the language never reach the result: "../../etc/x" turns into "etc x", which
  // keeps the caption file in the video's own directory.
  const Case cases[] = {
      {"/v/Talk.mp4", "en-US", "/v/Talk.en.srt"},
      {"/v/Talk.mp4", "", "/v/Talk.srt"},
      {"/v/Talk.mp4", "und", "/v/Talk.srt"},
      {"/v/Talk.mp4", "und-US", "/v/Talk.srt"},
      {"/v/Talk.mp4", " PT-br ", "/v/Talk.pt.srt"},
      {"/v.d/Talk", "fr", "/v.d/Talk.fr.srt"},
      {"C:\\v.d\\Talk", "fr", "C:\\v.d\\Talk.fr.srt"},
      {"/v/Talk.mp4", "../../etc/x", "/v/Talk.etc x.srt"},
      {"/v/Talk.mp4", "/", "/v/Talk.srt"},
  };
  for (const Case& c : cases) EXPECT_EQ(SidecarPath(c.video, c.lang), c.want) << c.lang;
}

TEST(SubsNames, FFmpegLanguages) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Two-letter codes become three-letter ones, in the forms deu, fra and zho rather than ger, fre
  // and chi. An underscore separates like a hyphen, and the old codes mo and iw give the same
  // result as ro and he would. An unknown code, "und" or a tag ending in a bare hyphen gives an
  // empty string.
  const Case cases[] = {{"en", "eng"},      {"en-GB", "eng"},   {"de", "deu"},    {"fr", "fra"},
                        {" pt-BR ", "por"}, {"zh-Hant", "zho"}, {"und", ""},      {"", ""},
                        {"und-US", ""},     {"xx", ""},         {"en_US", "eng"}, {"en-", ""},
                        {"mo", "ron"},      {"iw", "heb"}};
  for (const Case& c : cases) EXPECT_EQ(detail::ffmpegLang(c.in), c.want) << c.in;
}

// Covers the three ways through toSRT: SRT is passed on unchanged, WebVTT is converted in process,
// and other formats go to ffmpeg. The .bin names say nothing about the format, so the choice has
// to come from the content.
TEST_F(Captions, ToSRT) {
  std::string out = Path("out.srt");
  WriteFile(Path("a.bin"), kSRT);
  // The empty ffmpeg path proves that no tool is needed for SRT, nor for WebVTT below.
  ASSERT_FALSE(detail::toSRT(base::Context(), "", Path("a.bin"), out));
  EXPECT_EQ(ReadFile(out), kSRT);

  WriteFile(Path("b.bin"), kVTT);
  ASSERT_FALSE(detail::toSRT(base::Context(), "", Path("b.bin"), out));
  // The address-only cue is still here: toSRT changes the format only, and the cue is dropped in a
  // later step of Attach. The identifier "1" on the first cue is replaced by toSRT's own
  // numbering.
  EXPECT_EQ(ReadFile(out),
            "1\n00:00:00,200 --> 00:00:01,000\nHello there\n\n"
            "2\n00:00:01,000 --> 00:00:01,800\n<i>www.example.com</i>\n\n"
            "3\n00:00:01,800 --> 00:00:02,500\nGoodbye\n\n");

  // Has commas but no "-->", so it doesn't pass for SRT, and it yields no WebVTT cues either. That
  // leaves ffmpeg as the only way to convert it.
  const char ass[] =
      "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,From ASS\n";
  WriteFile(Path("c.bin"), ass);
  base::Error no_ffmpeg = detail::toSRT(base::Context(), "", Path("c.bin"), out);
  ASSERT_TRUE(no_ffmpeg);
  EXPECT_EQ(no_ffmpeg.Message(), "need ffmpeg to convert these captions");
  ASSERT_FALSE(detail::toSRT(base::Context(), "ffmpeg", Path("c.bin"), out));
  EXPECT_EQ(ReadFile(out), "1\n00:00:01,000 --> 00:00:02,000\nFrom ASS\n\n");

  // The conversion run ends with its context.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Canceled before the call, so the outcome doesn't depend on how fast ffmpeg is. The same input
  // converted without error just above, which leaves the context as the only reason to fail.
  cancel();
  base::Error canceled = detail::toSRT(ctx, "ffmpeg", Path("c.bin"), Path("never.srt"));
  EXPECT_TRUE(base::Is(canceled, base::kCanceled)) << canceled.Message();
}

TEST_F(Captions, OutsideBytesAreReadOnlyAsCaptions) {
  testserver::Server server;
  server.Serve("/evil.srt", testserver::Route::Body(kSRT));
  // A playlist naming an address and a local subtitle file.
  WriteFile(Path("local.srt"), kSRT);
  // ffmpeg recognizes a playlist by its content and would normally open the entries it lists. Here
  // the conversion has to fail instead, and the empty request list shows that the address was
  // never contacted.
  WriteFile(Path("list.bin"), "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\n" +
                                  server.URL("/evil.srt") + "\n#EXTINF:3,\n" + Path("local.srt") +
                                  "\n#EXT-X-ENDLIST\n");
  base::Error err = detail::toSRT(base::Context(), "ffmpeg", Path("list.bin"), Path("out.srt"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't convert the captions: exit status 1 ("))
      << err.Message();
  EXPECT_EQ(server.Requests().size(), 0u);

  std::string song = Path("song.bin");
  RunTool("ffmpeg",
          {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-f", "mp3", song});
  // ffmpeg can read this sound file, but it holds no captions. Being readable media is not enough
  // for toSRT to succeed.
  EXPECT_TRUE(detail::toSRT(base::Context(), "ffmpeg", song, Path("out2.srt")));
}

TEST_F(Captions, EmbedByContainer) {
  struct Case {
    const char* name;
    const char* codec;
  };
  // Each container takes its own subtitle codec: Matroska keeps SRT, WebM needs WebVTT and the MP4
  // family needs mov_text. The upper-case .MOV checks that the choice ignores case.
  for (const Case& c : {Case{"v.mkv", "subrip"}, Case{"v.webm", "webvtt"},
                        Case{"v.mp4", "mov_text"}, Case{"v.MOV", "mov_text"}}) {
    std::string video = Video(c.name);
    WriteFile(Path("c.srt"), kSRT);
    ASSERT_FALSE(detail::embed(base::Context(), "ffmpeg", video, Path("c.srt"), "en-GB")) << c.name;
    auto subs = Subtitles(video);
    ASSERT_EQ(subs.size(), 1u) << c.name;
    EXPECT_EQ(subs[0].codec_name, c.codec) << c.name;
    EXPECT_EQ(subs[0].tags["language"], "eng") << c.name;
    // Picture, sound and the new captions: embedding must not lose one of the streams the video
    // already had.
    EXPECT_EQ(Streams(video).size(), 3u) << c.name;
    // The new video is built beside the old one under this name, with the video's own extension
    // repeated at the end. After success nothing may be left there.
    EXPECT_FALSE(std::filesystem::exists(video + ".zorv-subs" +
                                         std::filesystem::path(video).extension().string()));
  }
}

// The new track has to be addressed by its place among the subtitle tracks. With two already
// present it is number 2 counting from zero; a fixed 0 would put its language on the first
// existing track, which the last checks would catch.
TEST_F(Captions, EmbedAfterExistingStreams) {
  const char ass[] =
      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,"
      "1,0,2,10,10,10,1\n\n[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Styled\n";
  WriteFile(Path("one.ass"), ass);
  WriteFile(Path("two.srt"), kSRT);
  // Inputs 2 and 3 are the caption files, after the two that Video generates. The codecs are set
  // per subtitle track, giving one styled and one plain track that can be told apart later.
  std::string video = Video("two.mkv", {"-i", Path("one.ass"), "-i", Path("two.srt"), "-map", "2",
                                        "-map", "3", "-c:s:0", "ass", "-c:s:1", "srt"});
  ASSERT_EQ(Subtitles(video).size(), 2u);
  WriteFile(Path("c.srt"), kSRT);
  ASSERT_FALSE(detail::embed(base::Context(), "ffmpeg", video, Path("c.srt"), "de"));
  auto subs = Subtitles(video);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].codec_name, "ass") << "the video's own streams are copied";
  EXPECT_EQ(subs[1].codec_name, "subrip");
  EXPECT_EQ(subs[2].codec_name, "subrip");
  EXPECT_EQ(subs[2].tags["language"], "deu");
  // Reading a missing tag through the map gives an empty string, so these checks hold whether the
  // old tracks have another language or none.
  EXPECT_NE(subs[0].tags["language"], "deu");
  EXPECT_NE(subs[1].tags["language"], "deu");
  // Called with ffmpeg, not ffprobe, so the count works where only ffmpeg is configured. It has to
  // agree with what ffprobe reported above.
  EXPECT_EQ(detail::subtitleTracks(base::Context(), "ffmpeg", video), 3);
}

// Embedding either replaces the video completely or leaves its bytes alone. One failure comes from
// ffmpeg refusing the input, the other from a context canceled before the start; neither may leave
// the half-made copy behind.
TEST_F(Captions, FailedEmbedLeavesTheVideo) {
  std::string video = Path("junk.mp4");
  WriteFile(video, "not a video");
  WriteFile(Path("c.srt"), kSRT);
  base::Error err = detail::embed(base::Context(), "ffmpeg", video, Path("c.srt"), "en");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't put the captions in the video: exit status 1 ("))
      << err.Message();
  EXPECT_EQ(ReadFile(video), "not a video");
  EXPECT_FALSE(std::filesystem::exists(video + ".zorv-subs.mp4"));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Building the video still works after cancel() because RunTool isn't given the context. Only
  // embed sees the cancellation.
  std::string good = Video("good.mp4");
  std::string before = ReadFile(good);
  EXPECT_TRUE(detail::embed(ctx, "ffmpeg", good, Path("c.srt"), "en"));
  EXPECT_EQ(ReadFile(good), before);
  EXPECT_FALSE(std::filesystem::exists(good + ".zorv-subs.mp4"));
}

// Follows one download through all stages: the bytes as served in captions.bin, the cleaned SRT in
// captions.srt, then a track in the video. Both rounds use the same work directory, so Attach must
// also cope with files from an earlier run.
TEST_F(Captions, AttachFromTheLoopbackServer) {
  testserver::Server server;
  server.Serve("/talk.vtt", testserver::Route::Body(kVTT, "text/vtt"));
  for (const char* name : {"talk.mp4", "talk.mkv"}) {
    std::string video = Video(name);
    Request r = Base(video);
    r.URL = server.URL("/talk.vtt");
    r.Lang = "en";
    r.FFmpeg = "ffmpeg";
    ASSERT_FALSE(Attach(base::Context(), r)) << name;
    auto subs = Subtitles(video);
    ASSERT_EQ(subs.size(), 1u) << name;
    EXPECT_EQ(subs[0].codec_name, std::string(name).ends_with(".mkv") ? "subrip" : "mov_text");
    EXPECT_EQ(subs[0].tags["language"], "eng") << name;
    EXPECT_EQ(ReadFile(r.WorkDir + "/captions.bin"), kVTT);
    EXPECT_EQ(ReadFile(r.WorkDir + "/captions.srt"), kSRT) << "the address-only cue is gone";
    // The caption file beside the video is the alternative to embedding, so success inside the
    // video must not also leave one there.
    EXPECT_FALSE(std::filesystem::exists(SidecarPath(video, "en")));
  }
  // The work directory is open to its owner only. The mask drops special bits such as
  // set-group-ID, which can be inherited from the parent directory and don't matter here.
  EXPECT_EQ(std::filesystem::status(Path("work/one")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(Captions, AttachBesideAndCut) {
  std::string video = Path("clip.mp4");
  WriteFile(video, "the video is never opened here");
  Request r = Base(video);
  r.Text = kVTT;
  r.Lang = "pt-BR";
  r.Sidecar = true;
  // Of the three cues, Hello there ends exactly at 1 and is outside the clip, and the address cue
  // is dropped. Goodbye runs from 1.8 to 2.5, is cut at 2.2 and shifted by 1, which gives 0.8 to
  // 1.2.
  r.Clip = clip::Range{1, 2.2};
  ASSERT_FALSE(Attach(base::Context(), r));
  EXPECT_EQ(ReadFile(Path("clip.pt.srt")), "1\n00:00:00,800 --> 00:00:01,200\nGoodbye\n\n");
  EXPECT_EQ(ReadFile(video), "the video is never opened here");

  // Everything cut away: nothing is attached and that is no failure.
  r.Lang = "de";
  r.Clip = clip::Range{10, 20};
  ASSERT_FALSE(Attach(base::Context(), r));
  EXPECT_FALSE(std::filesystem::exists(Path("clip.de.srt")));

  // Nothing to do.
  EXPECT_FALSE(Attach(base::Context(), Request{.Path = video}));
  EXPECT_FALSE(Attach(base::Context(), Request{.Text = kVTT}));
}

TEST_F(Captions, AttachReplacesAnEarlierCaptionFileWhole) {
  std::string video = Path("talk.mp4");
  WriteFile(video, "the video is never opened here");
  const std::string sidecar = Path("talk.en.srt");
  WriteFile(sidecar, "the user's own captions");
  // A reader of the earlier file keeps it whole: the new one is written aside and renamed over
  // it, never cut and rewritten in place.
  std::ifstream earlier(sidecar);
  Request r = Base(video);
  r.Text = kVTT;
  r.Lang = "en";
  r.Sidecar = true;
  ASSERT_FALSE(Attach(base::Context(), r));
  EXPECT_EQ(ReadFile(sidecar), kSRT);
  // Read only now, through the stream opened before Attach. Rewriting in place would show the new
  // text here; after a rename the open stream still refers to the old contents.
  std::string kept((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "the user's own captions");
  std::vector<std::string> names;
  // Looks at the top level only and skips directories, so the work directory doesn't count.
  // Sorting is needed because directory order is unspecified. A leftover temporary file would show
  // up as a third name.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"talk.en.srt", "talk.mp4"}));
}

// The only cue is an address, so nothing remains after cleaning. Unlike captions that a clip cuts
// away, this is reported as ErrEmptyCaptions, and neither the video nor a caption file is written.
TEST_F(Captions, CaptionsWithNothingToShowAreAnError) {
  std::string video = Video("talk.mkv");
  const std::string before = ReadFile(video);
  Request r = Base(video);
  r.Text = "WEBVTT\n\n00:00.000 --> 00:01.000\nhttps://www.example.com/watch\n";
  r.Lang = "en";
  r.FFmpeg = "ffmpeg";
  base::Error err = Attach(base::Context(), r);
  EXPECT_TRUE(err.SameAs(ErrEmptyCaptions)) << err.Message();
  EXPECT_EQ(ReadFile(video), before);
  EXPECT_FALSE(std::filesystem::exists(SidecarPath(video, "en")));
  EXPECT_FALSE(std::filesystem::exists(SidecarPath(video, "")));
}

// When embedding fails, the captions go beside the video and Attach still succeeds. The name is
// broken.srt because the request has no language.
TEST_F(Captions, AttachFallsBackBesideTheVideo) {
  std::string video = Path("broken.mp4");
  WriteFile(video, "not a video");
  Request r = Base(video);
  r.Text = kSRT;
  r.FFmpeg = "ffmpeg";
  ASSERT_FALSE(Attach(base::Context(), r));
  EXPECT_EQ(ReadFile(Path("broken.srt")), kSRT);
  EXPECT_EQ(ReadFile(video), "not a video");

  // The directory doesn't exist, so both ways fail. The message must then hold both reasons; its
  // opening words appear twice because embed already starts its own error with them.
  r.Path = Path("nowhere/broken.mp4");
  base::Error both = Attach(base::Context(), r);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both.Message().starts_with(
      "couldn't put the captions in the video: couldn't put the captions in the video: "))
      << both.Message();
  EXPECT_NE(both.Message().find(" (nor beside it: "), std::string::npos) << both.Message();
}

TEST_F(Captions, AVideoThatIsReallyAPlaylistReachesNothing) {
  testserver::Server server;
  server.Serve("/seg.ts", testserver::Route::Body(std::string(188, 'G')));
  std::string video = Path("v.mp4");
  // The temporary stream is closed at the end of this statement, so the whole playlist is on disk
  // before Attach opens it.
  std::ofstream(video) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                       << server.URL("/seg.ts") << "\n#EXT-X-ENDLIST\n";
  Request r = Base(video);
  r.Text = kSRT;
  (void)Attach(base::Context(), r);  // fails or falls back beside it: nothing is fetched
  EXPECT_EQ(server.RequestCount("/seg.ts"), 0u);
}

TEST_F(Captions, AttachFailures) {
  Request r = Base(Path("v.mp4"));
  // Without "-->" this isn't SRT, and without a dot it isn't taken for WebVTT, so ffmpeg is
  // needed. The path given for it doesn't exist, which makes the conversion fail at the start of
  // the program.
  r.Text = "[Script Info]\nnothing timed here";
  r.FFmpeg = Path("no-such-ffmpeg");
  base::Error err = Attach(base::Context(), r);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't convert the captions: ")) << err.Message();

  testserver::Server server;
  server.Serve("/gone.vtt", [] {
    auto route = testserver::Route::Body("missing");
    route.status = 404;
    return route;
  }());
  // With the text cleared, the address is the only source of captions. The ffmpeg path is still a
  // missing one, but the 404 ends the call before any conversion.
  r.Text.clear();
  r.URL = server.URL("/gone.vtt");
  err = Attach(base::Context(), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the captions' site answered 404");
}

}  // namespace
}  // namespace zorv::subs
