// ffprobe on files that ffmpeg makes at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.hpp"
#include "id3/id3.hpp"
#include "media/media.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::media {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

using namespace std::chrono_literals;

// Gives each test its own new directory under /tmp, which is removed with everything in it
// afterwards. The helpers write their songs, scripts and logs there, so tests can reuse names such
// as "runs" without meeting each other's files.
class Probing : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorv-probe-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A song of the given length in seconds, constant bit rate so its length is declared up front.
  std::string Song(std::string_view name, int seconds) {
    std::string path = Path(name);
    // At 32 kbit/s a second of sound takes about 4,000 bytes. Cutting a share of the bytes
    // therefore cuts about the same share of the playing time, which the StopsAt tests rely on.
    RunTool("ffmpeg",
            {"-v", "error", "-y", "-f", "lavfi", "-i",
             "sine=frequency=300:duration=" + std::to_string(seconds), "-ac", "1", "-ar", "22050",
             "-c:a", "libmp3lame", "-b:a", "32k", "-metadata", "title=Tone", path});
    return path;
  }

  // An ffprobe that counts its runs in a file, then runs the real one after an optional pause.
  std::string CountingProbe(double pause_seconds = 0) {
    std::string script = Path("ffprobe-counting");
    // The line is written before the pause, so a run counts from its start even if it is stopped
    // while sleeping. exec then replaces the shell, so the caller gets the output and exit status
    // of ffprobe itself, with the arguments passed on unchanged.
    WriteFile(script, "#!/bin/sh\necho run >> '" + Path("runs") + "'\nsleep " +
                          std::to_string(pause_seconds) + "\nexec ffprobe \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  // Counts one line per run. Before the first run the file doesn't exist, the stream reads nothing
  // and the answer is 0.
  int Runs() const {
    std::ifstream in(Path("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }

  std::string dir_;
};

// The -map options fix the order of the streams: 0 is the picture, 1 the sound, 2 the subtitles
// and 3 the cover. Two of them are video streams, so the test shows that the one marked
// attached_pic becomes Cover and the other Video.
TEST_F(Probing, VideoWithCoverSubtitlesAndTags) {
  std::string srt = Path("s.srt");
  WriteFile(srt, "1\n00:00:00,500 --> 00:00:01,500\nHello\n");
  std::string video = Path("v.mp4");
  RunTool("ffmpeg", {"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=64x48:rate=25:duration=2",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=duration=2",
                     "-i",
                     srt,
                     "-f",
                     "lavfi",
                     "-i",
                     "color=red:size=32x24:duration=1",
                     "-map",
                     "0:v",
                     "-map",
                     "1:a",
                     "-map",
                     "2",
                     "-map",
                     "3:v",
                     "-frames:v:1",
                     "1",
                     "-c:v:0",
                     "mpeg4",
                     "-c:v:1",
                     "png",
                     "-disposition:v:1",
                     "attached_pic",
                     "-c:a",
                     "aac",
                     "-ac",
                     "2",
                     "-ar",
                     "44100",
                     "-c:s",
                     "mov_text",
                     "-metadata:s:s:0",
                     "language=eng",
                     "-metadata",
                     "title=The Title",
                     "-metadata",
                     "artist=Someone",
                     "-metadata",
                     "track=3/12",
                     "-metadata",
                     "date=2019-05-03",
                     "-metadata",
                     "genre=Rock",
                     video});
  auto info = Probe(base::Context(), "", video);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_NE(info->Format.find("mp4"), std::string::npos) << info->Format;
  // Encoded sound comes in whole frames, so the container's length may differ a little from the 2
  // s asked for.
  EXPECT_NEAR(std::chrono::duration<double>(info->Length).count(), 2.0, 0.1);
  ASSERT_TRUE(info->Video);
  EXPECT_EQ(info->Video->Codec, "mpeg4");
  EXPECT_EQ(info->Video->Width, 64);
  EXPECT_EQ(info->Video->Height, 48);
  EXPECT_DOUBLE_EQ(info->Video->FPS, 25);
  ASSERT_TRUE(info->Audio);
  EXPECT_EQ(info->Audio->Codec, "aac");
  EXPECT_EQ(info->Audio->Channels, 2);
  EXPECT_EQ(info->Audio->Rate, 44100);
  ASSERT_EQ(info->Subtitles.size(), 1u);
  // Index counts over all streams of the file, not over the subtitles alone: the only subtitle
  // stream here has 2, not 0.
  EXPECT_EQ(info->Subtitles[0].Index, 2);
  EXPECT_EQ(info->Subtitles[0].Lang, "eng");
  EXPECT_EQ(info->Subtitles[0].Codec, "mov_text");
  ASSERT_TRUE(info->Cover);
  EXPECT_EQ(info->Cover->Width, 32);
  EXPECT_EQ(info->Cover->Height, 24);
  EXPECT_EQ(info->Tags.Title, "The Title");
  EXPECT_EQ(info->Tags.Artist, "Someone");
  // The tag was written as "3/12"; the number before the slash is kept and the total is dropped.
  EXPECT_EQ(info->Tags.Track, 3);
  EXPECT_EQ(info->Tags.Date, "2019-05-03");
  EXPECT_EQ(info->Genre, "Rock");
  EXPECT_FALSE(info->Lyrics);
}

// The only video stream here is an attached picture. It has to show up as Cover without making
// IsVideo true, or songs with artwork would be taken for videos.
TEST_F(Probing, SongWithCoverIsNoVideo) {
  std::string song = Path("s.m4a");
  RunTool("ffmpeg", {"-v",
                     "error",
                     "-y",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=duration=2",
                     "-f",
                     "lavfi",
                     "-i",
                     "color=blue:size=40x40:duration=1",
                     "-map",
                     "0:a",
                     "-map",
                     "1:v",
                     "-frames:v",
                     "1",
                     "-c:a",
                     "aac",
                     "-c:v",
                     "png",
                     "-disposition:v",
                     "attached_pic",
                     "-metadata",
                     "lyrics=la la la",
                     song});
  auto info = Probe(base::Context(), "", song);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_FALSE(info->IsVideo());
  ASSERT_TRUE(info->Cover);
  EXPECT_EQ(info->Cover->Width, 40);
  EXPECT_TRUE(info->Lyrics);
}

// Three failures that callers must be able to tell apart: a file that is no media, a tool that
// can't be started and a canceled context. Only the first may be ErrUnreadable.
TEST_F(Probing, Failures) {
  std::string text = Path("notes.mp4");
  WriteFile(text, "this is not a video at all\n");
  auto info = Probe(base::Context(), "", text);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), ErrUnreadable));
  EXPECT_TRUE(info.error().Message().starts_with("it can't be opened as a video or song: "))
      << info.error().Message();
  // Something has to follow the fixed text, so that the message also gives a reason.
  EXPECT_GT(info.error().Message().size(),
            std::string("it can't be opened as a video or song: ").size());

  // The song is a good one, so only the tool can be at fault here. ErrUnreadable would put the
  // blame on the file.
  auto missing_tool = Probe(base::Context(), Path("no-ffprobe"), Song("a.mp3", 1));
  ASSERT_FALSE(missing_tool);
  EXPECT_FALSE(base::Is(missing_tool.error(), ErrUnreadable)) << missing_tool.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The song made for the check above is still there, so the error comes from the context, which
  // was canceled before the call.
  auto canceled = Probe(ctx, "", Path("a.mp3"));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceled)) << canceled.error().Message();
}

TEST_F(Probing, NoOtherProtocols) {
  // A downloaded playlist that points at an address must not make ffprobe reach out.
  testserver::Server server;
  server.Serve("/segment.ts", testserver::Route::Generated(4096));
  std::string list = Path("list.m3u8");
  WriteFile(list, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + server.URL("/segment.ts") +
                      "\n#EXT-X-ENDLIST\n");
  auto info = Probe(base::Context(), "", list);
  EXPECT_FALSE(info);
  // A failed probe alone would prove little, since a segment could be fetched and then not
  // understood. The server's own list shows that nothing was asked of it.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(Probing, M4ABehindAnID3Tag) {
  std::string m4a = Path("real.m4a");
  RunTool("ffmpeg",
          {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac", m4a});
  id3::Tag tag;
  tag.SetText("TIT2", "Hidden");
  auto bytes = tag.Bytes();
  ASSERT_TRUE(bytes);
  std::string mp3 = Path("fake.mp3");
  // The file starts with an ID3 tag, as an MP3 may, but what follows is a complete M4A.
  WriteFile(mp3, *bytes + ReadFile(m4a));
  auto offset = M4AInMP3(mp3);
  ASSERT_TRUE(offset);
  // The offset is that of the first byte after the tag, so it equals the tag's whole size.
  // ProbeFrom is then given that offset and finds the AAC sound behind it.
  EXPECT_EQ(*offset, static_cast<int64_t>(bytes->size()));
  auto info = ProbeFrom(base::Context(), "", mp3, *offset);
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->Audio);
  EXPECT_EQ(info->Audio->Codec, "aac");
}

// Cuts songs whose declared length survives the cut, and expects StopsAt to find where the sound
// really ends. The whole song is asked about first, to show that an uncut file isn't called short.
TEST_F(Probing, StopsAtFindsTheCut) {
  struct Case {
    int seconds;
    double cut;  // share of the file kept
  };
  // The cuts leave about 4 of 10 s and 24 of 60 s, so both a small and a large gap are tried.
  for (const Case& c : {Case{10, 0.4}, Case{60, 0.4}}) {
    std::string name = "cut" + std::to_string(c.seconds) + ".mp3";
    std::string song = Song(name, c.seconds);
    auto full = Probe(base::Context(), "", song);
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_FALSE(StopsAt(base::Context(), "", song, *full).is_short) << name;

    std::string bytes = ReadFile(song);
    WriteFile(song, bytes.substr(0, static_cast<size_t>(bytes.size() * c.cut)));
    auto info = Probe(base::Context(), "", song);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_NEAR(std::chrono::duration<double>(info->Length).count(), c.seconds, 0.5)
        << "the declared length stays";
    Stop stop = StopsAt(base::Context(), "", song, *info);
    EXPECT_TRUE(stop.is_short) << name;
    // For the longer song 60 * 0.4 gives 24 s, and any answer from 21.5 to 26.5 s passes. The
    // margin leaves room for tags and whole frames, which keep bytes and time from matching
    // exactly.
    EXPECT_NEAR(std::chrono::duration<double>(stop.at).count(), c.seconds * c.cut, 2.5) << name;
  }
}

// Cases in which StopsAt has to answer "not short": a gap too small to count, an Info without
// streams and a tool that can't be run.
TEST_F(Probing, StopsAtNeverShort) {
  std::string song = Song("four.mp3", 4);
  // Probed before the cut, so info still says 4 s while the file then holds about 2 s.
  auto info = Probe(base::Context(), "", song);
  ASSERT_TRUE(info);
  std::string bytes = ReadFile(song);
  WriteFile(song, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(StopsAt(base::Context(), "", song, *info).is_short) << "4 s is within the slack";

  Info streamless;
  // With 600 s declared the gap is far beyond the slack, so the answer must come from the lack of
  // streams and not from the length.
  streamless.Length = 600s;
  EXPECT_FALSE(StopsAt(base::Context(), "", song, streamless).is_short);
  Info broken = *info;
  broken.Length = 600s;
  // The streams are known and the gap is huge, so only the tool that can't start is left to
  // explain the answer. A failed check must not condemn the file.
  EXPECT_FALSE(StopsAt(base::Context(), Path("no-ffprobe"), song, broken).is_short);
}

// Follows the number of ffprobe runs through a series of calls: it may rise only when a file is
// new or its stamp has changed. Each step builds on the count left by the one before.
TEST_F(Probing, ProberKeepsAnswersWhileFilesAreUnchanged) {
  Prober prober(CountingProbe());
  std::string song = Song("kept.mp3", 1);
  auto first = prober.Info(base::Context(), song);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Tags.Title, "Tone");
  EXPECT_EQ(Runs(), 1);
  auto second = prober.Info(base::Context(), song);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Tags.Title, "Tone");
  EXPECT_EQ(Runs(), 1);

  // Changes the modification time alone: UTIME_OMIT leaves the access time as it is, and the size
  // and contents stay the same. That is enough for a new run, from 1 to 2.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, song.c_str(), times, 0), 0);
  ASSERT_TRUE(prober.Info(base::Context(), song));
  EXPECT_EQ(Runs(), 2);

  std::string junk = Path("junk.mp3");
  WriteFile(junk, "junk");
  auto bad = prober.Info(base::Context(), junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Runs(), 3);
  // Failures are kept too. The second call gives the same message without a run, so the count
  // stays at 3.
  auto bad_again = prober.Info(base::Context(), junk);
  ASSERT_FALSE(bad_again);
  EXPECT_EQ(bad_again.error().Message(), bad.error().Message());
  EXPECT_EQ(Runs(), 3);

  // A file that isn't there fails when its stamp is taken, before ffprobe would start.
  EXPECT_FALSE(prober.Info(base::Context(), Path("gone.mp3")));
  EXPECT_EQ(Runs(), 3);

  Stop stop = prober.StopsAt(base::Context(), song, *first);
  EXPECT_FALSE(stop.is_short);
  // StopsAt answers are kept apart from Info answers, so the first call may have run the tool. The
  // count is therefore read after it, and only the second call has to leave it unchanged.
  int runs = Runs();
  prober.StopsAt(base::Context(), song, *first);
  EXPECT_EQ(Runs(), runs);
}

// Positions 0 to 5 are good copies and 6 is a path without a file. That path must get a callback
// with its error, while All itself still returns no error.
TEST_F(Probing, AllGivesEveryPosition) {
  Prober prober;
  std::vector<std::string> paths;
  std::string song = Song("all.mp3", 1);
  for (int i = 0; i < 6; i++) {
    paths.push_back(Path("all" + std::to_string(i) + ".mp3"));
    std::filesystem::copy_file(song, paths.back());
  }
  paths.push_back(Path("missing.mp3"));
  std::set<size_t> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  base::Error err = prober.All(base::Context(), paths,
                               [&](size_t position, const Info& info, const base::Error& e) {
                                 // A value other than 0 before the addition means that another
                                 // callback hasn't finished. The plain set and bool can be used
                                 // here because the callbacks of one call take turns.
                                 if (inside.fetch_add(1) != 0) overlapped = true;
                                 seen.insert(position);
                                 if (position < 6) {
                                   EXPECT_FALSE(e) << e.Message();
                                   EXPECT_EQ(info.Tags.Title, "Tone");
                                 } else {
                                   EXPECT_TRUE(e);
                                 }
                                 inside.fetch_sub(1);
                               });
  EXPECT_FALSE(err);
  EXPECT_FALSE(overlapped);
  // The set drops repeats, so a size of 7 means that seven different positions were reported.
  EXPECT_EQ(seen.size(), paths.size());
  EXPECT_FALSE(prober.All(base::Context(), {}, [](size_t, const Info&, const base::Error&) {}));
}

// Two probes at a time over every call: while an earlier call's first two files hold both, a
// later call is asked; its files begin before the rest of the earlier call's.
TEST_F(Probing, AllAnswersTheNewestCallFirst) {
  std::string script = Path("ffprobe-gated");
  // The loop leaves the last argument, the media file, in "last", and its name without the
  // directory is logged when the run starts. Files with "held" in their names then wait until the
  // gate file exists, while others go straight on to ffprobe.
  WriteFile(script,
            "#!/bin/sh\nfor a; do last=\"$a\"; done\n"
            "echo \"${last##*/}\" >> '" +
                Path("order") +
                "'\n"
                "case \"$last\" in *held*) while [ ! -e '" +
                Path("gate") +
                "' ]; do sleep 0.02; done;; esac\n"
                "exec ffprobe \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  std::string song = Song("src.mp3", 1);
  auto copy = [&](const std::string& name) {
    std::filesystem::copy_file(song, Path(name));
    return Path(name);
  };
  std::vector<std::string> first = {copy("held0.mp3"), copy("held1.mp3"), copy("a2.mp3"),
                                    copy("a3.mp3")};
  std::vector<std::string> second = {copy("b0.mp3"), copy("b1.mp3")};
  auto started = [&] {
    std::vector<std::string> names;
    std::ifstream in(Path("order"));
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  };

  Prober prober(script, 2);
  std::atomic<int> answered{0};
  // Callbacks take turns within one call but not between two calls, so both may be in here at once
  // and the counter has to be atomic.
  auto count = [&](size_t, const Info&, const base::Error& e) {
    EXPECT_FALSE(e) << e.Message();
    answered++;
  };
  std::thread older([&] { EXPECT_FALSE(prober.All(base::Context(), first, count)); });
  // (Failures here don't end the test: the gate must still open so that the threads end.)
  EXPECT_TRUE(testutil::UntilFilesChange(dir_, [&] { return started().size() >= 2; }));
  // Asked only once both held files have started, so both turns are taken and the new call can do
  // no more than queue.
  std::thread newer([&] { EXPECT_FALSE(prober.All(base::Context(), second, count)); });
  // Callers queued for a turn are announced nowhere: seen in the count.
  EXPECT_TRUE(testutil::Eventually([&] { return prober.Waiting() >= 4; }));
  // The four waiting files are a2, a3, b0 and b1. Opening the gate before the second call had
  // queued would let a freed worker take a2 first.
  WriteFile(Path("gate"), "");
  older.join();
  newer.join();

  EXPECT_EQ(answered, 6);
  std::vector<std::string> order = started();
  ASSERT_EQ(order.size(), 6u);
  // Compared as sets, because two runs side by side may log their names in either order.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
            (std::set<std::string>{"held0.mp3", "held1.mp3"}));
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.begin() + 4),
            (std::set<std::string>{"b0.mp3", "b1.mp3"}));
  EXPECT_EQ(prober.Waiting(), 0u);
}

// The first callback cancels the call. No other callback may follow, even for files whose probes
// were already running, and files not yet begun must stay untouched.
TEST_F(Probing, CancellingAllStopsHandingOut) {
  // The pause of 0.3 s per run keeps most of the 40 files unstarted when the first answer arrives.
  Prober prober(CountingProbe(0.3));
  std::vector<std::string> paths;
  std::string song = Song("one.mp3", 1);
  for (int i = 0; i < 40; i++) {
    std::string copy = Path("c" + std::to_string(i) + ".mp3");
    std::filesystem::copy_file(song, copy);
    paths.push_back(copy);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<int> calls{0};
  std::atomic<bool> after_cancel{false};
  std::atomic<bool> canceled{false};
  base::Error err = prober.All(ctx, paths, [&](size_t, const Info&, const base::Error&) {
    if (canceled) after_cancel = true;
    if (calls.fetch_add(1) == 0) {
      // Set before cancel(), so that any callback let through after it would find the flag and be
      // noticed.
      canceled = true;
      cancel();
    }
  });
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Message();
  EXPECT_FALSE(after_cancel);
  EXPECT_EQ(calls, 1);
  // Probes running at the moment of the cancel are counted too, so the exact number isn't fixed,
  // only that it stays below 40.
  EXPECT_LT(Runs(), 40);
}

}  // namespace
}  // namespace zorv::media
