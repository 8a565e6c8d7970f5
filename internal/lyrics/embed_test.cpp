// Lyrics put into songs that ffmpeg makes at test time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "base/process.hpp"
#include "id3/id3.hpp"
#include "lyrics/lyrics.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::lyrics {
namespace {

using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

using namespace std::chrono_literals;

// The format tags ffprobe reads from a file.
std::map<std::string, std::string> ProbeTags(const std::string& path) {
  // ffprobe's -show_format output nests the container's tags under "format". The two local structs
  // mirror just that nesting and the other fields go undecoded.
  std::string out =
      RunTool("ffprobe", {"-v", "error", "-print_format", "json", "-show_format", path});
  struct Format {
    std::map<std::string, std::string> tags;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("tags", &Format::tags));
    }
  };
  struct Answer {
    Format format;
    static constexpr auto JsonFields() {
      return std::make_tuple(base::json::F("format", &Answer::format));
    }
  };
  Answer answer;
  // An undecodable answer is recorded as a failure along with the raw text, and the function still
  // returns, so the caller's own checks run too.
  EXPECT_FALSE(base::json::Unmarshal(out, &answer)) << out;
  return answer.format.tags;
}

// While it lives, files of this process can't grow past a limit: a write beyond it fails (EFBIG)
// the way it would on a full disk, rather than killing the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops: the default action of SIGXFSZ ends the process,
  // while an ignored one lets the write return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered. The hard limit keeps its old value, because a process
    // without privileges couldn't raise it again in the destructor.
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Undone in reverse: the limit is lifted while the signal is still ignored, so a late write
  // can't meet the default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  void (*old_signal_)(int) = nullptr;
};

// Gives each test its own folder under /tmp, so a test can check the exact names left there.
class LyricsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zorv-lyrics-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Makes a two-second sine tone titled "Tune" and returns its path. The codec options go after
  // the input and before the output path, because ffmpeg applies options to the next file named.
  std::string Song(std::string_view name, std::vector<std::string> codec) {
    std::string path = Path(name);
    std::vector<std::string> args = {"-v", "error",           "-y",        "-f",        "lavfi",
                                     "-i", "sine=duration=2", "-metadata", "title=Tune"};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(path);
    RunTool("ffmpeg", args);
    return path;
  }
  std::string dir_;
};

// The upper-case extension checks that the kind is chosen without regard to case, while the
// temporary name keeps the spelling: "Song.M4A" goes through "Song.lyrics.M4A", which must be gone
// afterwards.
TEST_F(LyricsFiles, IntoM4A) {
  std::string song = Song("Song.M4A", {"-c:a", "aac", "-f", "ipod"});
  const std::string text = "[00:01.00]First line\n[00:02.00]Zweite Zeile – ü";
  ASSERT_FALSE(Embed(base::Context(), "", song, text));
  auto tags = ProbeTags(song);
  EXPECT_EQ(tags["lyrics"], text);
  EXPECT_EQ(tags["title"], "Tune") << "the song's other tags stay";
  EXPECT_FALSE(std::filesystem::exists(Path("Song.lyrics.M4A")));

  // Both sides of the limit: 24577 bytes are refused before ffmpeg is started, 24576 are still
  // accepted.
  base::Error too_long = Embed(base::Context(), "", song, std::string(24577, 'x'));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long.Message(), "the lyrics are too long for Zorv to put in an M4A");
  EXPECT_FALSE(Embed(base::Context(), "", song, std::string(24576, 'y')));
}

// ffmpeg looks at the content as well as the name, so a playlist called song.m4a could lead it to
// the segment's URL. The server's request count shows whether it went there.
TEST_F(LyricsFiles, ASongThatIsReallyAPlaylistReachesNothing) {
  testserver::Server server;
  server.Serve("/seg.ts", testserver::Route::Body(std::string(188, 'G')));
  std::string song = Path("song.m4a");
  std::ofstream(song) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                      << server.URL("/seg.ts") << "\n#EXT-X-ENDLIST\n";
  (void)Embed(base::Context(), "", song, "words");  // fails or not: nothing is fetched
  EXPECT_EQ(server.RequestCount("/seg.ts"), 0u);
}

TEST_F(LyricsFiles, FailedRunLeavesTheSong) {
  std::string song = Path("broken.m4a");
  std::ofstream(song) << "not a song";
  base::Error err = Embed(base::Context(), "", song, "words");
  ASSERT_TRUE(err);
  // The message joins the fixed prefix, the run's error and what ffmpeg said; the last part varies
  // between ffmpeg builds, so just the start is compared.
  EXPECT_TRUE(err.Message().starts_with("couldn't put the lyrics in: exit status 1: "))
      << err.Message();
  EXPECT_EQ(ReadFile(song), "not a song");
  EXPECT_FALSE(std::filesystem::exists(Path("broken.lyrics.m4a")));

  // The context is already cancelled when Embed is called. The song is replaced only after a
  // successful run, so its bytes must be unchanged.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  std::string good = Song("good.m4a", {"-c:a", "aac"});
  std::string before = ReadFile(good);
  EXPECT_TRUE(Embed(ctx, "", good, "words"));
  EXPECT_EQ(ReadFile(good), before);
}

TEST_F(LyricsFiles, IntoMP3BothTagVersions) {
  for (const char* version : {"3", "4"}) {
    std::string song = Song(std::string("v") + version + ".mp3",
                            {"-c:a", "libmp3lame", "-id3v2_version", version});
    // More than 30000 bytes, well past the 24576 that an M4A may take.
    std::string text = "Line one\nLine two ✓\n" + std::string(30000, 'l');  // no M4A limit here
    ASSERT_FALSE(Embed(base::Context(), "", song, text));
    std::ifstream in(song, std::ios::binary);
    id3::Tag tag;
    int64_t length = 0;
    ASSERT_FALSE(id3::Read(in, &tag, &length));
    // Rewriting must keep the tag's major version: "3" gives '3' - '0' = 3.
    EXPECT_EQ(tag.Version, version[0] - '0');
    // The frames are counted, not just looked for, so a second lyrics frame would fail the test.
    int uslt = 0;
    for (const id3::Frame& f : tag.Frames) uslt += f.ID == "USLT";
    EXPECT_EQ(uslt, 1);
    auto tags = ProbeTags(song);
    EXPECT_EQ(tags["lyrics-XXX"], text) << version;
    EXPECT_EQ(tags["title"], "Tune");
  }
}

TEST_F(LyricsFiles, OtherKindsAndBeside) {
  std::string flac = Song("s.flac", {"-c:a", "flac"});
  base::Error err = Embed(base::Context(), "", flac, "words");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not a song file Zorv can put lyrics in");

  // WriteBeside makes no folders, so Music has to exist first; the last call, into a folder that
  // doesn't, must fail.
  std::filesystem::create_directory(Path("Music"));
  ASSERT_FALSE(WriteBeside(Path("Music/Song.mp3"), "[00:01.00]Hi"));
  EXPECT_EQ(ReadFile(Path("Music/Song.lrc")), "[00:01.00]Hi\n");
  ASSERT_FALSE(WriteBeside(Path("Music/Song.mp3"), "again"));
  EXPECT_EQ(ReadFile(Path("Music/Song.lrc")), "again\n");
  EXPECT_TRUE(WriteBeside(Path("missing/Song.mp3"), "x"));
}

TEST_F(LyricsFiles, AFailedWriteBesideLeavesTheEarlierLrc) {
  const std::string lrc = Path("Song.lrc");
  WriteFile(lrc, "[00:01.00]Old words\n");
  {
    // 10000 bytes can't fit under 4096, so the write fails. The block ends the limit before the
    // later, successful write.
    FileSizeLimit limit(4096);
    EXPECT_TRUE(WriteBeside(Path("Song.flac"), std::string(10000, 'x')));
  }
  EXPECT_EQ(ReadFile(lrc), "[00:01.00]Old words\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Song.lrc"}) << "no temporary file is left";

  ASSERT_FALSE(WriteBeside(Path("Song.flac"), "[00:02.00]New words"));
  EXPECT_EQ(ReadFile(lrc), "[00:02.00]New words\n");
  struct stat st {};
  ASSERT_EQ(::stat(lrc.c_str(), &st), 0);
  // The file is written with mode 0644, and 0644 & 0444 is 0444: the owner, the group and others
  // can all read it.
  EXPECT_EQ(st.st_mode & 0444, 0444u) << "readable by all";
}

}  // namespace
}  // namespace zorv::lyrics
