#include <gtest/gtest.h>

#include <fstream>

#include "testutil/testutil.hpp"
#include "watch/test_support.hpp"
#include "watch/watch.hpp"

namespace zorv::watch {
namespace {

using namespace testing;
using testutil::ReadFile;
using testutil::RunTool;
using testutil::WriteFile;

// Appends data to path in pieces, a little apart, as a downloader would.
void Grow(const std::string& path, const std::string& data, size_t piece = 16 << 10) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (size_t off = 0; off < data.size(); off += piece) {
    out.write(data.data() + off, static_cast<std::streamsize>(std::min(piece, data.size() - off)));
    out.flush();
    std::this_thread::sleep_for(2ms);
  }
}

class LiveTest : public ::testing::Test {
 protected:
  void StartServer(std::string ffmpeg) {
    auto s = Start(src_, std::move(ffmpeg), base::Logger(), {.Wait = 20ms});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }
  void SetUp() override { StartServer("ffmpeg"); }
  void TearDown() override { EXPECT_FALSE(server_->Close()); }
  std::string Url(const std::string& id) { return server_->URL(*src_->Get(id)); }
  void Done(const std::string& id, int64_t size) {
    src_->Change(id, [&](Shape& s) {
      s.done = true;
      s.d.Status = "done";
      s.d.Size = size;
    });
  }
  // Stream names and their count in media bytes, as ffprobe sees them.
  std::string Probe(const std::string& bytes, const std::string& entries) {
    std::string file = dir_ / "received";
    WriteFile(file, bytes);
    return RunTool("ffprobe", {"-v", "error", "-show_entries", entries, "-of",
                               "default=noprint_wrappers=1:nokey=1", file});
  }
  std::string Make(const std::string& name, std::vector<std::string> args) {
    std::string path = dir_ / name;
    std::vector<std::string> all = {"-v", "error", "-f", "lavfi", "-i"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("-y");
    all.push_back(path);
    RunTool("ffmpeg", all);
    return ReadFile(path);
  }

  TempDir dir_;
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
  std::unique_ptr<Server> server_;
};

// A stream download that has written nothing yet: the request waits, then follows the file as it
// grows, to its end once the download is done.
TEST_F(LiveTest, OneFileIsFollowedFromItsStart) {
  std::string media = Make(
      "src.ts", {"testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "mpeg2video", "-f", "mpegts"});
  ASSERT_EQ(media[0], '\x47');
  Shape s{Record("a1a1a1a1a1a1", "film.mp4", 0, "stream")};
  s.live = true;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("a1a1a1a1a1a1"), {"Range: bytes=100-"}); });
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
  std::string path = dir_ / "film.ts.part";
  WriteFile(path, "");
  Grow(path, media.substr(0, 1000));
  src_->Change("a1a1a1a1a1a1", [&](Shape& sh) { sh.path = path; });
  // Two more looks and the answer follows the file rather than waiting for its start.
  int64_t asks = src_->Asks();
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > asks + 2; }));
  Grow(path, media.substr(1000));
  Done("a1a1a1a1a1a1", static_cast<int64_t>(media.size()));
  player.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, media);  // from its start: a live answer has no ranges
  EXPECT_EQ(a.headers["content-type"], "video/mp2t");
  EXPECT_EQ(a.headers["accept-ranges"], "none");
  EXPECT_EQ(a.headers["cache-control"], "no-store");
}

// Picture and sound written apart come out joined by ffmpeg, in the container the files suggest.
TEST_F(LiveTest, PictureAndSoundAreJoined) {
  struct {
    std::string picture_args, sound_args, ext, type, format;
  } cases[] = {
      {"mpeg2video:mpegts", "mp2:mpegts", ".ts", "video/mp2t", "mpegts"},
      {"mpeg4:matroska", "mp2:matroska", ".mkv", "video/x-matroska", "matroska,webm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto split = [](const std::string& s) {
      auto i = s.find(':');
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    };
    auto [vcodec, vformat] = split(c.picture_args);
    auto [acodec, aformat] = split(c.sound_args);
    std::string id = std::string(11, 'b') + std::to_string(n++);
    std::string picture = Make(id + "v" + c.ext, {"testsrc=size=160x120:rate=25", "-t", "2", "-c:v",
                                                  vcodec, "-f", vformat});
    std::string sound =
        Make(id + "a" + c.ext, {"sine=frequency=440", "-t", "2", "-c:a", acodec, "-f", aformat});
    std::string vpath = dir_ / id + ".f1.part", apath = dir_ / id + ".f2.part";
    WriteFile(vpath, picture.substr(0, 4096));
    Shape s{Record(id, "film.mkv", 0, "stream")};
    s.live = true;
    s.separate = true;
    s.path = vpath;
    src_->Put(s);
    Answer a;
    std::jthread player([&] { a = Fetch(Url(id)); });
    ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
    WriteFile(apath, "");
    src_->Change(id, [&](Shape& sh) { sh.sound = apath; });
    int64_t asks = src_->Asks();
    ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > asks + 2; }));  // joining has begun
    std::jthread sound_writer([&] { Grow(apath, sound); });
    Grow(vpath, picture.substr(4096));
    sound_writer.join();
    Done(id, 0);
    player.join();
    EXPECT_EQ(a.status, 200) << c.format;
    EXPECT_EQ(a.headers["content-type"], c.type);
    EXPECT_EQ(Probe(a.body, "format=format_name"), c.format + "\n");
    std::string streams = Probe(a.body, "stream=codec_type");
    EXPECT_NE(streams.find("video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("audio"), std::string::npos) << streams;
  }
}

TEST_F(LiveTest, HeadAndMissingFfmpeg) {
  std::string vpath = dir_ / "v.part", apath = dir_ / "a.part";
  WriteFile(vpath, std::string(1000, 'v'));
  WriteFile(apath, std::string(1000, 'a'));
  Shape s{Record("c1c1c1c1c1c1", "film.webm", 0, "stream")};
  s.live = true;
  s.separate = true;
  s.path = vpath;
  s.sound = apath;
  src_->Put(s);
  Answer head = Fetch(Url("c1c1c1c1c1c1"), {}, "HEAD", 5000);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-type"], "video/x-matroska");
  EXPECT_TRUE(head.error.empty()) << head.error;

  EXPECT_FALSE(server_->Close());
  StartServer("");
  Answer a = Fetch(Url("c1c1c1c1c1c1"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "joining the picture and sound needs ffmpeg\n");
}

// A download that finishes while the request waits for its start is served as a file, with the
// size it has now rather than the unknown size it had when the request came in.
TEST_F(LiveTest, FinishedWhileWaitingIsServedAsAFile) {
  Shape s{Record("d1d1d1d1d1d1", "film.mp4", 0, "stream")};
  s.live = true;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("d1d1d1d1d1d1"), {"Range: bytes=10-19"}); });
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
  std::string path = dir_ / "film.mp4";
  WriteFile(path, "0123456789abcdefghij");
  src_->Change("d1d1d1d1d1d1", [&](Shape& sh) {
    sh.path = path;
    sh.done = true;
    sh.d.Status = "done";
    sh.d.Size = 20;
  });
  player.join();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "abcdefghij");

  Shape gone{Record("e1e1e1e1e1e1", "film.mp4", 0, "stream")};
  gone.live = true;
  src_->Put(gone);
  std::jthread player2([&] { a = Fetch(Url("e1e1e1e1e1e1")); });
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
  src_->Change("e1e1e1e1e1e1", [](Shape& sh) { sh.error = "this download can't be watched"; });
  player2.join();
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "this download can't be watched\n");
}

// When the runner moves on to another file, a player following the first gets its rest and then
// the end of the stream.
TEST_F(LiveTest, RunnerMovingOnEndsTheStream) {
  std::string first = dir_ / "one.part", second = dir_ / "two.part";
  WriteFile(first, "first part ");
  Shape s{Record("f1f1f1f1f1f1", "film.mkv", 0, "stream")};
  s.live = true;
  s.path = first;
  src_->Put(s);
  Answer a;
  std::jthread player([&] { a = Fetch(Url("f1f1f1f1f1f1")); });
  ASSERT_TRUE(WaitUntil([&] { return src_->Asks() > 3; }));
  Grow(first, "and its rest");
  WriteFile(second, "other");
  src_->Change("f1f1f1f1f1f1", [&](Shape& sh) { sh.path = second; });
  player.join();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "first part and its rest");
  EXPECT_EQ(a.headers["content-type"], "video/x-matroska");
}

}  // namespace
}  // namespace zorv::watch
