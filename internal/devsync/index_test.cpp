#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "devsync/devsync.hpp"

namespace zorv::devsync {
namespace {

Index Sample() {
  Index index;
  index["a/b.txt"] = Entry{12, 1700000000, std::string(64, 'a'), false};
  index["quote\"and\\back/x"] = Entry{0, -5, "", true};
  index["brace}comma,colon/<tag>&"] = Entry{1 << 30, 1, "", false};
  index["naïve/日本.txt"] = Entry{7, 2, "ff", true};
  return index;
}

std::string Write(const Index& index) {
  std::string text;
  base::Error err = WriteIndex(index, [&](std::string_view piece) {
    text += piece;
    return base::Error{};
  });
  EXPECT_FALSE(err) << err.Message();
  return text;
}

TEST(IndexStream, WritesWhatTheCodecWritesAndReadsItBack) {
  // Enough entries that the writer hands its text over in several pieces.
  Index index = Sample();
  for (int i = 0; i < 5000; i++) index["many/file " + std::to_string(i)] = Entry{i, i, "", false};
  const std::string text = Write(index);
  EXPECT_EQ(text, base::json::Marshal(index));

  // Pieces of every size cut members, strings and escapes at every place.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, text.size()}) {
    IndexReader reader;
    for (size_t at = 0; at < text.size(); at += piece) {
      ASSERT_FALSE(reader.Feed(std::string_view(text).substr(at, piece)));
    }
    auto got = reader.Finish();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, index) << "pieces of " << piece;
  }
}

TEST(IndexStream, ReadsAFile) {
  auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/index.json";
  ASSERT_FALSE(base::WriteFile(path, " \n" + Write(Sample()) + "\n"));
  auto fd = base::OpenFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  auto got = ReadIndex(fd->get(), path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Sample());
  EXPECT_FALSE(base::RemoveAll(*dir));
}

TEST(IndexStream, EmptyAndBrokenTexts) {
  EXPECT_EQ(Write(Index{}), "null");
  for (std::string_view empty : {"null", "{}", " { } ", "null\n"}) {
    IndexReader reader;
    ASSERT_FALSE(reader.Feed(empty)) << empty;
    auto got = reader.Finish();
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty());
  }
  const std::string_view broken[] = {
      "",
      "{",
      "nul",
      "nulls",
      "[]",
      "{,}",
      R"({"a":{},})",
      R"({"a":{}}x)",
      R"({"a":{}}})",
      R"({"a":{"size":1})",
      R"({"a"})",
      R"({"a":{} "b":{}})",
      R"({"a":{"size":"big"}})",
      R"({"a":{]})",
  };
  for (std::string_view text : broken) {
    IndexReader reader;
    base::Error fed = reader.Feed(text);
    auto got = reader.Finish();
    EXPECT_FALSE(got) << text;
    if (fed) {
      EXPECT_EQ(got.error().Message(), fed.Message());
    }
  }
}

}  // namespace
}  // namespace zorv::devsync
