// The parts of a run that need no yt-dlp: the size estimate, the growing file for players, the
// line splitter, claiming names, the final name and the work folder's pieces.
#include "streamdl/stream.hpp"

#include <sys/stat.h>

#include "streamdl/test_support.hpp"

namespace zorv::streamdl::detail {
namespace {

using namespace testing;

// Expected value of an update: the size and whether it is only estimated. The fixed types let
// EXPECT_EQ compare it directly with what update returns.
std::pair<int64_t, bool> Pair(int64_t size, bool estimated) { return {size, estimated}; }

// Each block starts from a fresh estimate, because update carries state from one call to the next.
// The arguments are the bytes done, the exact total (0 when unknown), the pieces done and the
// pieces in all.
TEST(SizeEstimate, Rules) {
  {
    sizeEstimate e;
    // A known total wins and is not marked as estimated, even with no piece counts to go by.
    EXPECT_EQ(e.update(10, 500, 0, 0), Pair(500, false));
  }
  {
    sizeEstimate e{.hint = 7000};
    // Two pieces of ten are too few here to extrapolate from, so the hint is shown; without a hint
    // the size stays 0, still marked as an estimate.
    EXPECT_EQ(e.update(100, 0, 2, 10), Pair(7000, true));
    sizeEstimate none;
    EXPECT_EQ(none.update(100, 0, 2, 10), Pair(0, true));
  }
  {
    sizeEstimate e{.parallel = 2};
    // The extrapolation divides by five pieces, not the four reported, as two are fetched in
    // parallel: 4,000,000 * 10 / 5 = 8,000,000.
    EXPECT_EQ(e.update(4'000'000, 0, 4, 10), Pair(8'000'000, true));
    // Within 2 %: the shown value stays.
    EXPECT_EQ(e.update(4'000'000, 0, 4, 10).first, 8'000'000);
    // Sets the smoothed value directly, so that the next result follows from known numbers: a
    // tenth of the way from 8,000,000 to 10,000,000 is 8,200,000. That is 2.5 % above the shown
    // size, enough to move it.
    e.smooth = 8'000'000;
    auto moved = e.update(5'000'000, 0, 4, 10);  // guess 10,000,000: smoothed 8,200,000
    EXPECT_EQ(moved.first, 8'200'000);
    // Never below what is done.
    sizeEstimate low{.hint = 1000};
    EXPECT_EQ(low.update(5000, 0, 1, 10).first, 5000);
  }
  {
    sizeEstimate e;
    e.counted = 9000;
    // A counted size is taken as exact, so the flag is false; once 9,500 bytes are done the result
    // rises above the counted 9,000 and stays unestimated.
    EXPECT_EQ(e.update(100, 0, 5, 10), Pair(9000, false));
    EXPECT_EQ(e.update(9500, 0, 5, 10), Pair(9500, false));
  }
  {
    sizeEstimate e{.parallel = 2};
    e.update(4'000'000, 0, 4, 10);
    e.guessed = 12'000'000;  // the counter's extrapolation restarts the smoothing
    // Smoothing from 8,000,000 would have given 8,400,000; the full 12,000,000 shows that the new
    // guess was taken at once.
    EXPECT_EQ(e.update(4'000'000, 0, 4, 10).first, 12'000'000);
  }
}

// The members' order matters: the recorder is built from the folder and the stream is handed the
// recorder, and they are destroyed in reverse, so the fixture drops its stream before either.
class Watching : public ::testing::Test {
 protected:
  Watching() : rec_(dir_.downloads()) {
    fs::create_directories(dir_.work());
    s_ = std::make_shared<stream>(engine::Job{.WorkDir = dir_.work()}, rec_, tools::Paths{},
                                  nullptr, base::Logger(), Waits{});
  }
  // Puts a file of exactly this many bytes in the work folder and returns its path; the tests
  // depend on the size, not the content.
  std::string File(const std::string& name, int64_t size) {
    std::string path = dir_.work() + "/" + name;
    testutil::WriteFile(path, std::string(static_cast<size_t>(size), 'v'));
    return path;
  }
  TempDir dir_;
  Recorder rec_;
  std::shared_ptr<stream> s_;
};

TEST_F(Watching, SingleRun) {
  growingFile& g = s_->growing();
  // With nothing on disk the whole starting amount, 1 MiB, is still needed.
  EXPECT_EQ(g.toPlay(), 1'048'576);
  EXPECT_TRUE(rec_.readables().empty());
  std::string v = dir_.work() + "/v.mp4";
  File("v.mp4.part", 300'000);
  g.setPicture(v);
  // Naming the same picture again must not offer the file to players a second time.
  g.setPicture(v);
  EXPECT_EQ(rec_.readables().size(), 1u);
  EXPECT_EQ(g.Path(), v + ".part");
  // 1,048,576 needed less the 300,000 on disk.
  EXPECT_EQ(g.toPlay(), 748'576);
  // Have counts the bytes from an offset on: 300,000 - 100,000 = 200,000. An offset past the end
  // gives 0, not a negative number.
  EXPECT_EQ(g.Have(100'000), 200'000);
  EXPECT_EQ(g.Have(400'000), 0);
  EXPECT_EQ(g.Sound(), std::make_pair(std::string(), false));
  // Imitates the end of a download, when the part file takes its final name: Path must follow, and
  // 2,000,000 bytes are more than playing needs.
  fs::rename(v + ".part", v);
  File("v.mp4", 2'000'000);
  EXPECT_EQ(g.Path(), v);
  EXPECT_EQ(g.toPlay(), 0);
}

TEST_F(Watching, Apart) {
  // The sound's size from its format, then unknown: what must be on disk before playing.
  for (double sound_size : {100'000.0, 0.0}) {
    SCOPED_TRACE(sound_size);
    auto s = std::make_shared<stream>(engine::Job{.WorkDir = dir_.work()}, rec_, tools::Paths{},
                                      nullptr, base::Logger(), Waits{});
    growingFile& g = s->growing();
    EXPECT_FALSE(g.apart());
    // The second format has no video codec, so it is the sound; the indexes 0 and 1 given to
    // sideLine below follow this order.
    g.split({ytdlp::Format{.FormatID = "1"},
             ytdlp::Format{.FormatID = "2", .VCodec = "none", .Filesize = sound_size}},
            1);
    EXPECT_TRUE(g.apart());
    g.sideLine(0, {.Kind = ytdlp::LineDestination, .Text = dir_.work() + "/v.f1.mp4"});
    g.sideLine(1, {.Kind = ytdlp::LineDestination, .Text = dir_.work() + "/v.f2.m4a"});
    File("v.f1.mp4.part", 3'000'000);
    File("v.f2.m4a.part", 40'000);
    // The picture has 3,000,000 bytes, yet none count as ready while the sound is still short.
    EXPECT_EQ(g.Have(0), 0);
    // A known size needs the whole sound: 100,000 - 40,000 = 60,000. An unknown one needs 256 KiB:
    // 262,144 - 40,000 = 222,144.
    const int64_t left = sound_size > 0 ? 60'000 : 262'144 - 40'000;
    EXPECT_EQ(g.soundLeft(), left);
    EXPECT_EQ(g.toPlay(), left);
    EXPECT_EQ(g.Path(), dir_.work() + "/v.f1.mp4.part");
    EXPECT_EQ(g.Sound(), std::make_pair(dir_.work() + "/v.f2.m4a.part", true));
    // A finished sound needs nothing more.
    g.sideLine(1, {.Kind = ytdlp::LineProgress, .Status = "finished", .Downloaded = 40'000});
    EXPECT_EQ(g.soundLeft(), 0);
    EXPECT_EQ(g.Have(0), 3'000'000);
    // The next round uses the same names and must again start without part files.
    fs::remove(dir_.work() + "/v.f1.mp4.part");
    fs::remove(dir_.work() + "/v.f2.m4a.part");
  }
  // One offer for each round, since both streams report to the same recorder.
  EXPECT_EQ(rec_.readables().size(), 2u);
}

TEST_F(Watching, LinkUpWaitsForThePartFileAndLeavesRegularFilesAlone) {
  runFiles& files = s_->files();
  files.write(dir_.work() + "/v.mp4");
  // There is no part file yet, so no name may be claimed.
  files.linkUp();
  EXPECT_TRUE(rec_.claims().empty());
  File("v.mp4.part", 10);
  files.linkUp();
  ASSERT_TRUE(files.linked());
  struct stat a {
  }, b{};
  ::stat(files.path().c_str(), &a);
  ::stat((files.writing() + ".part").c_str(), &b);
  // stat follows symbolic links, so equal inodes mean that the claimed path leads to the part
  // file.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A regular file standing at the path that a job brings is not replaced by a link.
  auto other = std::make_shared<stream>(
      engine::Job{.Path = dir_.downloads() + "/mine.mp4", .WorkDir = dir_.work()}, rec_,
      tools::Paths{}, nullptr, base::Logger(), Waits{});
  testutil::WriteFile(dir_.downloads() + "/mine.mp4", "user's");
  // The part file from above still exists, so only the regular file at the path can keep the link
  // from being made.
  other->files().write(dir_.work() + "/v.mp4");
  other->files().linkUp();
  EXPECT_FALSE(other->files().linked());
  EXPECT_EQ(testutil::ReadFile(dir_.downloads() + "/mine.mp4"), "user's");
}

TEST_F(Watching, ClaimKeepsAPathOfTheSameExtension) {
  auto s = std::make_shared<stream>(
      engine::Job{.Path = dir_.downloads() + "/old.mp4", .WorkDir = dir_.work()}, rec_,
      tools::Paths{}, nullptr, base::Logger(), Waits{});
  runFiles& files = s->files();
  // The job's path already ends in .mp4, so it is kept and the reporter is never asked for a name,
  // on this call or a repeated one.
  ASSERT_FALSE(files.claim("new.mp4"));
  EXPECT_EQ(files.path(), dir_.downloads() + "/old.mp4");
  EXPECT_TRUE(rec_.claims().empty());
  ASSERT_FALSE(files.claim("new.mp4"));
  EXPECT_TRUE(rec_.claims().empty());

  testutil::WriteFile(dir_.downloads() + "/old.mp4", "link");
  // Another extension needs a new name: the reporter gives new.mkv, and the file at the old path
  // is removed.
  ASSERT_FALSE(files.claim("new.mkv"));
  EXPECT_EQ(files.path(), dir_.downloads() + "/new.mkv");
  EXPECT_FALSE(fs::exists(dir_.downloads() + "/old.mp4"));
  // The path is now new.mkv, so .webm forces another claim, and the reporter's error must come
  // back unchanged.
  rec_.FailClaims(base::New("no room"));
  EXPECT_EQ(files.claim("other.webm").Message(), "no room");
}

TEST_F(Watching, FinalName) {
  // Without a naming template the final name is the work file's own name.
  s_->files().setFinal(dir_.work() + "/Some video.mp4");
  EXPECT_EQ(s_->finish().finalName(), "Some video.mp4");
  engine::Job job{.WorkDir = dir_.work()};
  job.Naming.Template = "{artist} - {title}";
  auto named =
      std::make_shared<stream>(job, rec_, tools::Paths{}, nullptr, base::Logger(), Waits{});
  named->files().setFinal(dir_.work() + "/Some video.mp4");
  runFinish& finish = named->finish();
  EXPECT_EQ(finish.finalName(), "Some video.mp4");  // no tags line
  finish.setTags(R"({"meta_title": "Song", "meta_artist": "Band"})");
  EXPECT_EQ(finish.finalName(), "Band - Song.mp4");
  // New tags replace the earlier ones: had Band and Song been kept, the name would still be built
  // from them. With neither artist nor title the template is given up.
  finish.setTags(R"({"meta_album": "x"})");
  EXPECT_EQ(finish.finalName(), "Some video.mp4");
}

TEST(LineReader, SplitsAndDrops) {
  std::vector<std::string> lines;
  int long_lines = 0;
  // The first callback gets each whole line, the second is called once for a line that is too
  // long.
  lineReader r([&](std::string_view l) { lines.emplace_back(l); }, [&] { long_lines++; });
  // CRLF, a lone CR and LF each end a line, and the empty line at the end is dropped.
  r.feed("a\r\nb\rc\n\n");
  // A CRLF split between two feeds must still end just one line.
  r.feed("d\r");
  r.feed("\ne");
  // With the "e" already waiting, the line is one character over the limit. It is dropped whole,
  // including the "y" of the next feed, and reading resumes at "f".
  r.feed(std::string(kLongestLine, 'x'));
  r.feed("y\nf\n");
  // Exactly the longest length is still allowed.
  r.feed(std::string(kLongestLine, 'z'));
  r.feed("\ng");
  // Hands over "g", which has no line ending.
  r.end();
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "f",
                                             std::string(kLongestLine, 'z'), "g"}));
  EXPECT_EQ(long_lines, 1);
}

TEST(Pieces, OnlyTheRunnersOwnFilesCountAsNone) {
  TempDir dir;
  // The work folder has not been made yet, which counts as having no pieces.
  EXPECT_FALSE(hasPieces(dir.work()));
  for (const char* name : {"cookies.txt", "zorv-choice.info.json", "stream.json"}) {
    testutil::WriteFile(dir.work() + "/" + name, "x");
  }
  EXPECT_FALSE(hasPieces(dir.work()));
  // One part file is enough, even beside the runner's own files.
  testutil::WriteFile(dir.work() + "/v.mp4.part", "x");
  EXPECT_TRUE(hasPieces(dir.work()));
}

}  // namespace
}  // namespace zorv::streamdl::detail
