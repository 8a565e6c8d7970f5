/*
 * Covers the chapter code from plain text to real files: the metadata text, parsing and cutting
 * are compared as values, while the embedding tests work in a temporary directory. One of those
 * needs ffmpeg and ffprobe installed and reads the chapters back; the other uses a missing program
 * and a failing script to see that the video and its directory stay as they were.
 */
#include "chapters/chapters.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.hpp"

namespace zorv::chapters {
namespace {

namespace fs = std::filesystem;

TEST(Metadata, TimesAndEscapedTitles) {
  // 12.3456 s is 12345.6 ms and rounds to 12346; 60.0005 s lies on the half and goes up to 60001.
  // A line break in a title stays, with a backslash before it.
  EXPECT_EQ(detail::metadata({{.Start = 12.3456, .End = 60, .Title = "Q&A; part=1 #2"},
                              {.Start = 60, .End = 60.0005, .Title = "a\\b\nc"}}),
            ";FFMETADATA1\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=12346\nEND=60000\ntitle=Q&A\\; part\\=1 \\#2\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=60000\nEND=60001\ntitle=a\\\\b\\\nc\n");
  EXPECT_EQ(detail::metadata({}), ";FFMETADATA1\n");
}

TEST(Parse, YtDlpChapterLists) {
  EXPECT_EQ(Parse(R"([{"start_time": 0, "end_time": 30.5, "title": "Intro"},
                      {"start_time": 30.5, "end_time": 90, "title": "Main"}])"),
            (std::vector<Chapter>{{0, 30.5, "Intro"}, {30.5, 90, "Main"}}));
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse("NA").empty());
  // Valid JSON, but an object where a list is expected.
  EXPECT_TRUE(Parse(R"({"start_time": 1})").empty());
  EXPECT_TRUE(Parse("null").empty());
}

TEST(Cut, ToTheClip) {
  const std::vector<Chapter> chapters = {{0, 30, "a"}, {30, 90, "b"}, {90, 120, "c"}};
  // "a" ends before 45 and drops out. "b" starts at 30, is cut to 45 and so becomes 0 to 45; "c"
  // is cut from 120 to 100 and becomes 45 to 55.
  EXPECT_EQ(Cut(chapters, {.From = 45, .To = 100}),
            (std::vector<Chapter>{{0, 45, "b"}, {45, 55, "c"}}));
  // "open" ends before it starts, so it runs to the clip's end: 50 to 100 becomes 5 to 55. The
  // other two only touch the clip, at 100 and at 45, which doesn't count as overlap.
  EXPECT_EQ(
      Cut({{50, 0, "open"}, {100, 110, "after"}, {10, 45, "before"}}, {.From = 45, .To = 100}),
      (std::vector<Chapter>{{5, 55, "open"}}));
}

class EmbedTest : public ::testing::Test {
 protected:
  EmbedTest() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-chapters-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~EmbedTest() override { fs::remove_all(dir_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // A directory is listed in no particular order; sorting makes the names comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(EmbedTest, WritesChaptersIntoTheFile) {
  const std::string video = dir_ + "/clip.mp4";
  testutil::RunTool("ffmpeg",
                    {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:duration=6",
                     "-c:v", "libx264", "-preset", "ultrafast", "-metadata", "title=Kept", video});
  // The titles hold characters that Escape marks, so ffmpeg has to read them back unescaped.
  const std::vector<Chapter> chapters = {{0, 2.5, "One = 1"}, {2.5, 6, "Two; #2"}};
  // An error converts to true, so false means success.
  ASSERT_FALSE(Embed(base::Context(), "ffmpeg", video, chapters));
  // Neither the temporary output nor the metadata text file is left behind.
  EXPECT_EQ(Files(), std::vector<std::string>{"clip.mp4"});
  const std::string out =
      testutil::RunTool("ffprobe", {"-v", "error", "-show_chapters", "-show_entries",
                                    "format_tags=title", "-of", "compact=p=0", video});
  EXPECT_NE(out.find("start_time=0.000000|end=2500|end_time=2.500000|tag:title=One = 1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("start=2500|start_time=2.500000|end=6000|end_time=6.000000|tag:title=Two; #2"),
            std::string::npos)
      << out;
  // The file's own tags come from the first input and just the chapters from the second, so the
  // title survives.
  EXPECT_NE(out.find("tag:title=Kept"), std::string::npos) << out;
}

TEST_F(EmbedTest, NothingToDoAndFailures) {
  const std::string video = dir_ + "/clip.mkv";
  testutil::WriteFile(video, "not really a video");
  // With no chapters Embed returns before it runs anything, so the missing program doesn't matter.
  EXPECT_FALSE(Embed(base::Context(), dir_ + "/no-such-ffmpeg", video, {}));
  EXPECT_EQ(Files(), std::vector<std::string>{"clip.mkv"});

  EXPECT_EQ(Embed(base::Context(), "", video, {{0, 1, "a"}}).Message(),
            "need ffmpeg to add chapters");

  // An ffmpeg that writes half an output and fails: the file stays as it was.
  const std::string ffmpeg = dir_ + "/ffmpeg";
  // The script takes its last argument as the output, which relies on EmbedInto putting that path
  // last.
  testutil::WriteFile(ffmpeg,
                      "#!/bin/sh\nfor a; do last=$a; done\necho half > \"$last\"\n"
                      "echo '  Invalid data found  ' >&2\nexit 1\n");
  ::chmod(ffmpeg.c_str(), 0755);
  EXPECT_EQ(Embed(base::Context(), ffmpeg, video, {{0, 1, "a"}}).Message(),
            "add chapters: exit status 1 (Invalid data found)");
  EXPECT_EQ(testutil::ReadFile(video), "not really a video");
  // The half-written output was removed; "ffmpeg" is the script itself.
  EXPECT_EQ(Files(), (std::vector<std::string>{"clip.mkv", "ffmpeg"}));
}

}  // namespace
}  // namespace zorv::chapters
