/*
 * Runs Fetch and Embed on real files in a temporary folder. Pictures come from a local test
 * server, and songs are made with ffmpeg and inspected with ffprobe. Successful calls are judged
 * by the path returned, the bytes written or the streams found. The failure tests also list the
 * folder, so a leftover partial or temporary file fails them.
 */
#include "cover/cover.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::cover {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testserver::Route;

// GoogleTest builds a new fixture object for each test, so each one has its own folder and server
// and no test sees another's files.
class CoverTest : public ::testing::Test {
 protected:
  CoverTest() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer and
    // not a temporary string.
    std::string tmpl = (fs::temp_directory_path() / "zorv-cover-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~CoverTest() override { fs::remove_all(dir_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // A directory iterator has no set order. Sorting goes by byte value, so names with capitals
    // come before lower-case ones in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
  testserver::Server server_;
};

TEST_F(CoverTest, FetchNamesThePictureByItsType) {
  server_.Serve("/a", Route::Body("png bytes", "image/png"));
  server_.Serve("/b", Route::Body("webp bytes", "image/webp"));
  server_.Serve("/c", Route::Body("bytes", ""));
  server_.Serve("/moved", Route::Redirect("/a"));
  base::Context ctx;
  EXPECT_EQ(Fetch(ctx, server_.URL("/a"), dir_).value(), dir_ + "/zorv-cover.png");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/zorv-cover.png"), "png bytes");
  // Any type other than PNG, even none at all, ends in ".jpg"; the next fetch therefore overwrites
  // this file, and "bytes" is what is read back.
  EXPECT_EQ(Fetch(ctx, server_.URL("/b"), dir_).value(), dir_ + "/zorv-cover.jpg");
  EXPECT_EQ(Fetch(ctx, server_.URL("/c"), dir_).value(), dir_ + "/zorv-cover.jpg");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/zorv-cover.jpg"), "bytes");
  fs::remove(dir_ + "/zorv-cover.png");
  // The address asked for has no picture type of its own: the name follows the answer at the end
  // of the redirect.
  EXPECT_EQ(Fetch(ctx, server_.URL("/moved"), dir_).value(), dir_ + "/zorv-cover.png");
}

TEST_F(CoverTest, FetchKeepsAtMostTenMiB) {
  // The server offers 10485760 + 12345 = 10498105 bytes, of which exactly the first 10485760
  // should be kept. Going over the limit shortens the picture and is no error.
  server_.Serve("/big", Route::Generated(kMaxPicture + 12345));
  auto path = Fetch(base::Context(), server_.URL("/big"), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(fs::file_size(*path), static_cast<uintmax_t>(kMaxPicture));
  EXPECT_EQ(testutil::ReadFile(*path), testserver::PatternBytes(1, 0, kMaxPicture));
}

TEST_F(CoverTest, FetchFailuresLeaveNoFile) {
  // The lambda is called on the spot, so that the status can be changed before the route is handed
  // over.
  server_.Serve("/gone", [] {
    Route r = Route::Body("nope");
    r.status = 404;
    return r;
  }());
  Route stall = Route::Body(std::string(100000, 'x'), "image/png");
  stall.stall_after = 1000;
  server_.Serve("/stall", stall);
  base::Context ctx;
  auto gone = Fetch(ctx, server_.URL("/gone"), dir_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "the cover's site answered 404 Not Found");
  EXPECT_FALSE(Fetch(ctx, "file:///etc/hostname", dir_));
  EXPECT_FALSE(Fetch(ctx, "ftp://127.0.0.1/x.png", dir_));

  // Fetch allows a whole minute, too long to wait for here, so the test goes through detail::fetch
  // with a client that gives up after 500 ms.
  net::Client quick(net::Options{.connect_timeout = 5s, .timeout = 500ms});
  const auto start = std::chrono::steady_clock::now();
  auto stalled = detail::fetch(ctx, quick, server_.URL("/stall"), dir_);
  EXPECT_FALSE(stalled);
  // The bound leaves a slow machine plenty of room above 500 ms, yet lies under Fetch's own
  // minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Checked once for all four failures above: the 404, the two refused schemes and the stalled
  // download.
  EXPECT_TRUE(Files().empty());
  // Released only after the checks, so the stall lasts for the whole fetch.
  server_.ReleaseStalls();
}

TEST_F(CoverTest, EmbedPutsTheCoverIntoSongs) {
  const std::string png = dir_ + "/pic.png";
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=blue:size=32x32",
                               "-frames:v", "1", png});
  // The capitals in the name test that the song's type is recognised in any case.
  const std::string mp3 = dir_ + "/Song.MP3";
  const std::string m4a = dir_ + "/song.m4a";
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                               "libmp3lame", "-metadata", "title=Tone", "-f", "mp3", mp3});
  testutil::RunTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac",
                               "-metadata", "title=Tone", m4a});
  for (const std::string& song : {mp3, m4a}) {
    // An Error is true when something failed, so ASSERT_FALSE means success here. The empty path
    // makes Embed find ffmpeg on the search path.
    ASSERT_FALSE(Embed(base::Context(), "", song, png)) << song;
    const std::string out = testutil::RunTool(
        "ffprobe", {"-v", "error", "-show_entries",
                    "stream=codec_type:stream_disposition=attached_pic:format_tags=title", "-of",
                    "compact=p=0", song});
    // The cover shows up as a video stream; the attached_pic flag is what tells it from an
    // ordinary video track.
    EXPECT_NE(out.find("codec_type=video|disposition:attached_pic=1"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_type=audio"), std::string::npos) << out;
    EXPECT_NE(out.find("tag:title=Tone"), std::string::npos) << out;
  }
  // The byte after "ID3" is the tag's major version, 3 for ID3v2.3.
  EXPECT_EQ(testutil::ReadFile(mp3).substr(0, 4), std::string("ID3\x03", 4));
  EXPECT_EQ(Files(), (std::vector<std::string>{"Song.MP3", "pic.png", "song.m4a"}));
}

TEST_F(CoverTest, EmbedFailuresLeaveTheSong) {
  const std::string flac = dir_ + "/song.flac";
  testutil::WriteFile(flac, "flac");
  // Neither this ffmpeg nor the picture exists, so getting ErrNotSong shows that the song's type
  // is judged before either is used.
  EXPECT_TRUE(base::Is(Embed(base::Context(), dir_ + "/no-ffmpeg", flac, "x.png"), ErrNotSong));

  const std::string mp3 = dir_ + "/song.mp3";
  testutil::WriteFile(mp3, "not a song");
  const std::string bad = dir_ + "/bad.png";
  testutil::WriteFile(bad, "not a picture");
  base::Error err = Embed(base::Context(), "", mp3, bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("couldn't put the cover in: exit status "))
      << err.Message();
  EXPECT_EQ(testutil::ReadFile(mp3), "not a song");
  // The full list shows that the failed run left no temporary output beside the song.
  EXPECT_EQ(Files(), (std::vector<std::string>{"bad.png", "song.flac", "song.mp3"}));
}

}  // namespace
}  // namespace zorv::cover
