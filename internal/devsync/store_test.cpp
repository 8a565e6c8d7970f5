/*
 * Checks the helpers that keep state on disk: JSON files written and read whole, an index written
 * as a stream, and the making of identifiers. The file tests work in a fresh scratch folder and
 * between them check the bytes, the permission bits, the folder's listing and the values read
 * back. A base::Error that tests false means success, so ASSERT_FALSE around a call demands that
 * it worked.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.hpp"
#include "devsync/devsync.hpp"
#include "testutil/testutil.hpp"

namespace zorv::devsync {
namespace {

struct Stored {
  std::string Name;
  Index Files;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(json::F("name", &Stored::Name), json::F("files", &Stored::Files));
  }
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir(::testing::TempDir() + "devsync-store-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { EXPECT_FALSE(base::RemoveAll(root_)); }
  std::string root_;
};

TEST_F(Store, WritesCompactOwnerOnlyFilesAndReadsThemBack) {
  const std::string path = root_ + "/state/links/link.json";
  Stored state{"a <b>", {{"x/y.txt", Entry{3, 4, "", true}}}};
  ASSERT_FALSE(detail::writeJSON(path, state));
  EXPECT_EQ(testutil::ReadFile(path),
            R"({"name":"a \u003cb\u003e","files":{"x/y.txt":{"size":3,"mod":4,"busy":true}}})");
  EXPECT_EQ(base::Stat(path)->st_mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(root_ + "/state/links")->st_mode & 0777, 0700u);

  state.Name = "second";
  ASSERT_FALSE(detail::writeJSON(path, state));
  // The second write replaces the first, and the listing shows that no other file stays beside it.
  EXPECT_EQ(*base::ListDir(root_ + "/state/links"), std::vector<std::string>{"link.json"});

  Stored read;
  ASSERT_FALSE(detail::readJSON(path, &read));
  EXPECT_EQ(read.Name, "second");
  EXPECT_EQ(read.Files, state.Files);
}

TEST_F(Store, ReadsMissingAndBrokenFiles) {
  Stored state{"kept", {}};
  // A missing file is no error and leaves the target alone, which lets Syncer::New start without a
  // sync.json. Text cut short is an error, and leaves the target alone too.
  EXPECT_FALSE(detail::readJSON(root_ + "/missing.json", &state));
  EXPECT_EQ(state.Name, "kept");

  testutil::WriteFile(root_ + "/broken.json", "{");
  EXPECT_TRUE(detail::readJSON(root_ + "/broken.json", &state));
  EXPECT_EQ(state.Name, "kept");

  ASSERT_FALSE(base::MakeDirs(root_ + "/folder.json", 0700));
  EXPECT_TRUE(detail::readJSON(root_ + "/folder.json", &state));
}

TEST_F(Store, StreamsAnIndexIntoAFileAtomically) {
  const std::string path = root_ + "/index.json";
  Index index;
  for (int i = 0; i < 20000; i++)
    index["folder/file " + std::to_string(i)] = Entry{i, i, "", false};
  ASSERT_FALSE(detail::writeStreamed(
      path, [&](const detail::Sink& sink) { return WriteIndex(index, sink); }));
  auto fd = base::OpenFile(path, O_RDONLY);
  ASSERT_TRUE(fd);
  auto read = ReadIndex(fd->get(), path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, index);

  // A producer that fails halfway leaves the old file whole and nothing beside it.
  const base::Error cut = base::New("cut");
  // One piece reaches the sink before the error, so the producer's own error has to come back
  // while the 20000 entries written earlier stay.
  base::Error err = detail::writeStreamed(path, [&](const detail::Sink& sink) {
    if (base::Error e = sink("{\"a\":")) return e;
    return cut;
  });
  EXPECT_TRUE(base::Is(err, cut));
  EXPECT_EQ(*base::ListDir(root_), std::vector<std::string>{"index.json"});
  EXPECT_EQ(testutil::ReadFile(path), base::json::Marshal(index));
}

TEST(NewID, FreshHexIdentifiers) {
  const std::string a = detail::newID(), b = detail::newID();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zorv::devsync
