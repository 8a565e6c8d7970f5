/*
 * Checks folder scans, scans of hand-picked files, the quick content sum and the name tests
 * against real files on disk. The fixture gives each of its tests a new temporary folder, which
 * the test fills with small files or symbolic links before it calls the library. Whole lists of
 * names are compared, so the expected values fix the sort order as well as the contents. The quick
 * sum is also held against the output of head, tail and sha256sum, so those tools must be
 * installed.
 */
#include "library/library.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testserver/testserver.hpp"
#include "testutil/testutil.hpp"

namespace zorv::library {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, hence the local string
  // and data().
  LibraryTest() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-library-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the looping and
  // outward links made by the tests do no harm here.
  ~LibraryTest() override { fs::remove_all(root_); }
  // Tests pass nested names such as "sub/Deep.MKV" without making "sub" first, so WriteFile has to
  // create the folders in between.
  std::string Make(const std::string& rel, std::string_view bytes = "") {
    const std::string path = root_ + "/" + rel;
    testutil::WriteFile(path, bytes);
    return path;
  }
  static std::vector<std::string> Names(const Listing& l) {
    std::vector<std::string> names;
    for (const auto& f : l.Files) names.push_back(f.Name);
    return names;
  }
  std::string root_;
};

TEST_F(LibraryTest, VideosSongsSubtitlesLyricsAndLeftovers) {
  Make("Clip.mp4", "12345");
  for (const char* name :
       {"clip.en.srt", "clip.de.vtt", "clip.srt", "clip.forced.en.srt", "clip.my subs.srt",
        "clip.verylongsuffix.srt", "Track.mp3", "track.LRC", "Other.m4a", "notes.txt",
        "movie.mp4.part", "video.f99.mp4.part-frag12", ".hidden.mp4", ".cache/in-cache.mp4",
        "sub/Deep.MKV", "sub/deep.pt-BR.ass"}) {
    Make(name);
  }
  // Taken before the scan, as the reference for the Modified value checked below.
  const auto when = fs::last_write_time(root_ + "/Clip.mp4");

  auto scan = Scan(root_, true);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(scan->Folder, root_);
  EXPECT_FALSE(scan->More);
  // Sorting ignores letter case: in plain byte order "Track.mp3" would come before "sub/Deep.MKV",
  // because capitals sort before small letters.
  ASSERT_EQ(Names(*scan),
            (std::vector<std::string>{"Clip.mp4", "Other.m4a", "sub/Deep.MKV", "Track.mp3"}));
  const File& clip = scan->Files[0];
  EXPECT_EQ(clip.Path, root_ + "/Clip.mp4");
  EXPECT_EQ(clip.Kind, "video");
  EXPECT_EQ(clip.Size, 5);
  // The file clock's epoch need not be 1970, so the time goes through to_sys before it is counted
  // in milliseconds.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(when).time_since_epoch());
  EXPECT_EQ(clip.Modified, millis.count());
  // "Clip.mp4" and "clip.de.vtt" match despite the different case. The names with "forced.en", "my
  // subs" and "verylongsuffix" add no entry of their own, and the final "" comes from "clip.srt".
  EXPECT_EQ(clip.Subtitles, (std::vector<std::string>{"de", "en", ""}));
  EXPECT_FALSE(scan->Files[1].Lyrics);
  // The suffix is reported in lower case, although the file is named "deep.pt-BR.ass".
  EXPECT_EQ(scan->Files[2].Subtitles, (std::vector<std::string>{"pt-br"}));
  EXPECT_EQ(scan->Files[3].Kind, "song");
  EXPECT_TRUE(scan->Files[3].Lyrics);
  // The empty subtitle list is left out of the JSON, while a size of 0 is still written.
  EXPECT_EQ(base::json::Marshal(scan->Files[3]),
            R"({"path":")" + root_ + R"(/Track.mp3","name":"Track.mp3","kind":"song","size":0,)" +
                R"("modified":)" + std::to_string(scan->Files[3].Modified) + R"(,"lyrics":true})");
  ASSERT_EQ(scan->Leftovers.size(), 2u);
  EXPECT_EQ(scan->Leftovers[0].Name, "movie.mp4.part");
  EXPECT_EQ(scan->Leftovers[1].Name, "video.f99.mp4.part-frag12");

  // The trailing slash must not leak into the names, and the video in "sub" must be missing from a
  // shallow scan.
  auto shallow = Scan(root_ + "/", false);
  ASSERT_TRUE(shallow);
  EXPECT_EQ(Names(*shallow), (std::vector<std::string>{"Clip.mp4", "Other.m4a", "Track.mp3"}));

  auto gone = Scan(root_ + "/nothing", true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "the folder isn't there anymore");
  auto file = Scan(root_ + "/Clip.mp4", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "open " + root_ + "/Clip.mp4: not a directory");
}

TEST_F(LibraryTest, StopsAtTheFileLimit) {
  // All numbers have six digits, so name order equals number order and the 5000th file is
  // 104999.mp4.
  for (int i = 0; i < 6000; ++i) {
    std::ofstream(root_ + "/" + std::to_string(100000 + i) + ".mp4");
  }
  // Links met before the file they point to take no place in the listing, nor under the limit.
  for (int i = 0; i < 20; ++i) {
    // "0-link" sorts before "100000.mp4", so the scan meets the links first. If the 20 links used
    // up places under the limit, the last file listed would be 104979.mp4.
    fs::create_symlink(root_ + "/100000.mp4", root_ + "/0-link" + std::to_string(i) + ".mp4");
  }
  // Past the limit in walk order: never looked at.
  Make("999999.part");
  auto scan = Scan(root_, false);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->More);
  ASSERT_EQ(scan->Files.size(), kMaxFiles);
  EXPECT_EQ(scan->Files.front().Name, "100000.mp4");
  EXPECT_EQ(scan->Files.back().Name, "104999.mp4");
  EXPECT_TRUE(scan->Leftovers.empty());
}

// Covers links to folders outside and back to the scanned folder itself, and links to files that
// are outside, listed, hidden or missing.
TEST_F(LibraryTest, LinksAreNeverFollowedOutNorCountedTwice) {
  const std::string outside = root_ + "/outside";
  const std::string lib = root_ + "/lib";
  Make("outside/far.mp4");
  Make("outside/far-folder/deep.mp4");
  Make("lib/a.mp4");
  Make("lib/.stash/kept.mp3");
  fs::create_directory_symlink(outside, lib + "/out");
  fs::create_directory_symlink(lib, lib + "/loop");
  fs::create_symlink(outside + "/far.mp4", lib + "/far-link.mp4");
  // One link sorts before "a.mp4" and the next one after it, so the target must win whichever is
  // met first.
  fs::create_symlink(lib + "/a.mp4", lib + "/0-a-link.mp4");
  fs::create_symlink(lib + "/a.mp4", lib + "/b-link.mp4");
  // The target lies in a folder the scan does not enter, so it is never listed under its own name
  // and a link may stand for it. Of the two links only "kept-again.mp3" counts, being first in
  // name order.
  fs::create_symlink(lib + "/.stash/kept.mp3", lib + "/kept-link.mp3");
  fs::create_symlink(lib + "/.stash/kept.mp3", lib + "/kept-again.mp3");
  fs::create_symlink(lib + "/missing.mp4", lib + "/dangling.mp4");
  auto scan = Scan(lib, true);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(Names(*scan), (std::vector<std::string>{"a.mp4", "kept-again.mp3"}));
}

TEST_F(LibraryTest, PickScansTheCommonFolder) {
  const std::string b = Make("a/b/one.mp4");
  const std::string c = Make("a/c/two.MP3");
  const std::string part = Make("a/c/three.mkv.crdownload");
  Make("a/c/not-picked.mp4");
  const std::string text = Make("a/c/notes.txt");
  // The second path holds "..", so it matches the scanned file only once it is normalised.
  auto picked = Pick({b, root_ + "/a/c/../c/two.MP3", part});
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->Folder, root_ + "/a");
  EXPECT_FALSE(picked->More);
  EXPECT_EQ(Names(*picked), (std::vector<std::string>{"b/one.mp4", "c/two.MP3"}));
  ASSERT_EQ(picked->Leftovers.size(), 1u);
  EXPECT_EQ(picked->Leftovers[0].Path, part);

  auto none = Pick({text});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "none of those files is a video or a song");
  auto empty = Pick({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no files");
}

// Files picked in different top-level folders are each found from their own folder; the whole
// disk is never scanned.
TEST_F(LibraryTest, PickAcrossTopLevelFolders) {
  const fs::path here = fs::current_path();
  // The first element of an absolute path is "/", so the second is the top-level folder. If both
  // places share it, the files have a common folder below the root and the case cannot be tested.
  if (*std::next(here.begin()) == *std::next(fs::path(root_).begin())) {
    GTEST_SKIP() << "the test's folders share their top-level folder";
  }
  std::string tmpl = (here / "zorv-pick-XXXXXX").string();
  const std::string other = ::mkdtemp(tmpl.data());
  testutil::WriteFile(other + "/far.mkv", "");
  const std::string near = Make("near/one.mp4");
  auto picked = Pick({near, other + "/far.mkv"});
  // Removed before the assertions, because a failing ASSERT leaves the test at once and the
  // fixture cleans only root_.
  fs::remove_all(other);
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->Folder, root_ + "/near");
  ASSERT_EQ(picked->Files.size(), 2u);
  EXPECT_EQ(picked->Files[0].Path, near);
  EXPECT_EQ(picked->Files[1].Path, other + "/far.mkv");
  // The name is relative to the file's own folder, not to the listing's Folder.
  EXPECT_EQ(picked->Files[1].Name, "far.mkv");
}

// 131072 bytes is the largest size summed whole. At 131073 the two 64 KiB ends cover bytes 0 to
// 65535 and 65537 to 131072, leaving out byte 65536.
TEST_F(LibraryTest, QuickSumReadsTheEndsOfLargeFiles) {
  const std::string whole = Make("whole.bin", testserver::PatternBytes(3, 0, 131072));
  const std::string over = Make("over.bin", testserver::PatternBytes(4, 0, 131073));
  const std::string big = Make("big.bin", testserver::PatternBytes(5, 0, 3 << 20));
  EXPECT_EQ(QuickSum(whole).value(), testserver::PatternSHA256Hex(3, 131072));
  // Only the middle byte is left out.
  std::string changed = testserver::PatternBytes(4, 0, 131073);
  changed[65536] ^= 0x55;
  const std::string over2 = Make("over2.bin", changed);
  EXPECT_EQ(QuickSum(over).value(), QuickSum(over2).value());
  // Byte 65535 is the last one of the first 64 KiB, so this change must alter the sum.
  changed[65535] ^= 0x55;
  Make("over2.bin", changed);
  EXPECT_NE(QuickSum(over).value(), QuickSum(over2).value());

  // Against sha256sum over the same byte ranges.
  const std::string ends = testutil::RunTool("head", {"-c", "65536", big}) +
                           testutil::RunTool("tail", {"-c", "65536", big});
  const std::string joined = Make("ends.bin", ends);
  // sha256sum prints the 64 hex digits first and the file name after them.
  const std::string sum = testutil::RunTool("sha256sum", {joined}).substr(0, 64);
  EXPECT_EQ(QuickSum(big).value(), sum);

  auto missing = QuickSum(root_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + root_ + "/missing: no such file or directory");
}

TEST(Names, LeftoversFoldersAndRelativePaths) {
  for (const char* name : {"a.PART", "b.crdownload", "c.ytdl", "d.partial", "e.opdownload",
                           "f.download", "x/video.f1.mp4.Part-Frag3"}) {
    EXPECT_TRUE(IsLeftover(name)) << name;
  }
  // No match without the dot, for a folder's ending, or when more letters follow the ending.
  for (const char* name : {"a.mp4", "part", "x.part/y.mp4", "a.parts"}) {
    EXPECT_FALSE(IsLeftover(name)) << name;
  }
  EXPECT_TRUE(IsFolder("/tmp"));
  EXPECT_FALSE(IsFolder("/proc/self/status"));
  EXPECT_FALSE(IsFolder("/no/such/folder"));
  EXPECT_EQ(detail::rel("/a", "/a/b/c.mp4"), "b/c.mp4");
  // No relative path leads from an absolute folder to a relative path, so the base name is
  // returned.
  EXPECT_EQ(detail::rel("/a", "relative/c.mp4"), "c.mp4");
}

}  // namespace
}  // namespace zorv::library
