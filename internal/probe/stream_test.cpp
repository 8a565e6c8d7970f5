// The real yt-dlp and ffmpeg on a loopback HLS stream made by ffmpeg: three picture variants and
// one sound rendition of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "hls/playlist.hpp"
#include "probe/print_test.hpp"
#include "probe/prober.hpp"
#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::probe {
namespace {

namespace fs = std::filesystem;

// Made once per build folder, under a lock so that test programs running side by side share it.
fs::path SeparateSoundStream() {
  const fs::path root = fs::path(ZORV_BINARY_DIR) / "testmedia";
  fs::create_directories(root);
  const fs::path dir = root / "hls-separate-sound";
  // The lock file lies beside the folder and not in it, because the folder is deleted and made
  // again while the lock is held.
  const int lock =
      ::open((root / "hls-separate-sound.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // ASSERT_GE cannot be used here: it returns without a value, and this function returns a path.
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  // The marker is written last. If a run was cut off while ffmpeg was working, the folder has no
  // marker, so the next run deletes the leftovers and starts again.
  if (!fs::exists(dir / "done")) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // clang-format off
    testutil::RunTool("ffmpeg", {
        "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
        "-f", "lavfi", "-i", "testsrc2=size=854x480:rate=10:duration=30",
        "-f", "lavfi", "-i", "sine=frequency=440:duration=30",
        "-filter_complex", "[0:v]split=3[a][b][c];[b]scale=640:360[b2];[c]scale=426:240[c2]",
        "-map", "[a]", "-map", "[b2]", "-map", "[c2]", "-map", "1:a",
        "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-keyint_min", "10",
        "-sc_threshold", "0", "-x264-params", "nal-hrd=cbr",
        "-b:v:0", "300k", "-minrate:v:0", "300k", "-maxrate:v:0", "300k", "-bufsize:v:0", "300k",
        "-b:v:1", "150k", "-minrate:v:1", "150k", "-maxrate:v:1", "150k", "-bufsize:v:1", "150k",
        "-b:v:2", "80k", "-minrate:v:2", "80k", "-maxrate:v:2", "80k", "-bufsize:v:2", "80k",
        "-c:a", "aac", "-b:a", "32k",
        "-var_stream_map", "v:0,agroup:aud v:1,agroup:aud v:2,agroup:aud a:0,agroup:aud",
        "-master_pl_name", "master.m3u8", "-hls_time", "1", "-hls_playlist_type", "vod",
        "-hls_segment_filename", (dir / "v%v/seg%03d.ts").string(), "-f", "hls",
        (dir / "v%v/index.m3u8").string()});
    // clang-format on
    testutil::WriteFile((dir / "done").string(), "");
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return dir;
}

// Adds up the sizes of the segment files that the variant's playlist names, which gives the true
// size to compare an estimate with. The names are taken as relative to the variant's folder.
int64_t PieceBytes(const fs::path& variant) {
  int64_t total = 0;
  for (const auto& piece : hls::Pieces(testutil::ReadFile((variant / "index.m3u8").string()))) {
    total += static_cast<int64_t>(fs::file_size(variant / piece.URI));
  }
  return total;
}

TEST(RealStream, MasterWithSeparateSound) {
  const fs::path dir = SeparateSoundStream();
  ASSERT_TRUE(fs::exists(dir / "master.m3u8"));
  // yt-dlp keeps a cache under the home folder: keep it in a folder of the test's own.
  std::string tmpl = (fs::temp_directory_path() / "zorv-probe-home-XXXXXX").string();
  const std::string home = ::mkdtemp(tmpl.data());
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);

  testserver::Server server;
  server.ServeDir("/hls/", dir.string());
  // The tools are looked up on this machine, so the test fails at the next check when yt-dlp is
  // not installed.
  const tools::Paths found = tools::Find("");
  ASSERT_FALSE(found.YtDLP.empty());
  Prober prober(found);
  const std::string master = server.URL("/hls/master.m3u8");
  Result r = prober.Probe(base::Context(), {.URL = master});
  ASSERT_TRUE(r.Supported) << r.Reason;
  EXPECT_EQ(r.URL, master);
  EXPECT_EQ(r.Site, "Generic");
  // Three picture variants and one choice for the sound alone.
  ASSERT_EQ(r.Choices.size(), 4u);
  const struct {
    std::string label;
    int height;
    // Folder numbers follow the order of -var_stream_map: v0 is the unscaled 480-line picture, v1
    // has 360 lines, v2 has 240, and v3 holds the sound. Choices are expected with the tallest
    // first.
    std::string variant;
  } want[] = {{"480p", 480, "v0"}, {"360p", 360, "v1"}, {"240p", 240, "v2"}};
  for (int i = 0; i < 3; ++i) {
    const Choice& c = r.Choices[i];
    EXPECT_EQ(c.Label, want[i].label);
    EXPECT_EQ(c.Height, want[i].height);
    const int64_t exact = PieceBytes(dir / want[i].variant);
    // The size may be off by 5 percent either way: for 1,000,000 bytes of segments, anything from
    // 950,000 to 1,050,000 passes. The encoder is held to constant bit rates above, which keeps
    // such an estimate close.
    EXPECT_NEAR(static_cast<double>(c.Size), static_cast<double>(exact), exact * 0.05) << c.Label;
  }
  EXPECT_EQ(r.Choices[3].Label, "Audio");
  EXPECT_TRUE(r.Choices[3].AudioOnly);
  EXPECT_EQ(r.Choices[3].Audio, "m4a");
  // This is yt-dlp's selector for the best format that has sound only.
  EXPECT_EQ(r.Choices[3].Format, "ba");
  // The sound's own playlist must be listed among the variants too, not just those of the
  // pictures.
  EXPECT_NE(std::find(r.Variants.begin(), r.Variants.end(), server.URL("/hls/v3/index.m3u8")),
            r.Variants.end());

  // A second look within ten minutes asks nobody.
  server.ClearLog();
  // The whole result has to match, sizes included, and the emptied log shows that neither yt-dlp
  // nor the measuring asked the server again.
  EXPECT_EQ(prober.Probe(base::Context(), {.URL = master}), r);
  EXPECT_TRUE(server.Requests().empty());
  fs::remove_all(home);
}

}  // namespace
}  // namespace zorv::probe
