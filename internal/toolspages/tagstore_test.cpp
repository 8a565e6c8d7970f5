/*
 * Checks that tag look-ups put into the store come back only while they still fit their file. Each
 * test writes small files into a temporary Music folder, feeds made-up matches through put and
 * pick, and reads them back with get. Every call of open builds another store over the same
 * directory, which knows only what reached the disk, so a second store tells written entries from
 * those held in memory. Time comes from the fixture's clock, which stands still until a test moves
 * it.
 */
#include "toolspages/tagstore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.hpp"
#include "testutil/testutil.hpp"

namespace zorv::toolspages {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

retag::Found candidate(std::string title, std::string source = "Deezer") {
  retag::Found f{.Source = std::move(source), .Score = 0.9};
  f.Tags.Title = std::move(title);
  return f;
}

retag::Match match(std::vector<std::string> titles, bool sure) {
  retag::Match m;
  // Found has to hold a list before the loop can push into it; an empty titles argument thus gives
  // an empty list, not a missing one.
  m.Found = std::vector<retag::Found>{};
  for (auto& t : titles) m.Found->push_back(candidate(t));
  m.Sure = sure;
  return m;
}

std::vector<std::string> titles(const tagLook& look) {
  std::vector<std::string> out;
  // A look without a list gives no titles, so a missed entry can be compared like any other.
  for (const auto& f : look.found.value_or(std::vector<retag::Found>{})) {
    out.push_back(f.Tags.Title);
  }
  return out;
}

class TagStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<tagLooks> open() {
    // The clock reads the fixture's time at each call, so changing it later also moves time for
    // stores already open.
    return std::make_unique<tagLooks>(store, [this] { return now; });
  }
  // The default content is 5 bytes long, which is the size the hand-made entries below give.
  std::string song(const std::string& name, std::string_view data = "sound") {
    std::string path = music + "/" + name;
    WriteFile(path, data);
    return path;
  }

  // Declared first because the two paths below are built from it.
  testutil::TempDir dir;
  std::string store = dir / "tools-tags";
  std::string music = dir.Sub("Music");
  base::Time now = base::Time::FromUnix(1'700'000'000);
};

TEST_F(TagStoreTest, EntriesLastWhileTheFileStaysTheSame) {
  const std::string a = song("a.mp3");
  const std::string b = song("b.mp3");
  const std::string c = song("c.mp3");
  {
    auto looks = open();
    looks->put(a, match({"A1", "A2"}, true));
    looks->put(b, match({"B"}, false));
    looks->put(c, match({"C"}, true));
    // Forced, so that the entries are on disk before this store goes and the next one looks for
    // them.
    looks->flush(true);
  }
  // The folder's file is named by the hash of its path as given.
  const std::string file = open()->fileOf(music);
  EXPECT_TRUE(std::filesystem::exists(file));
  // 20 characters of name and the 5 of ".json".
  EXPECT_EQ(std::filesystem::path(file).filename().string().size(), 20u + 5u);

  auto looks = open();
  auto [known, valid] = looks->get(a);
  EXPECT_TRUE(valid);
  EXPECT_TRUE(known.sure);
  EXPECT_EQ(titles(known), (std::vector<std::string>{"A1", "A2"}));

  // Another program changed b: looked up again. This program rewrote c: still known.
  WriteFile(b, "other sound");
  WriteFile(c, "new tags and sound");
  // Both files changed size, b from 5 bytes to 11 and c from 5 to 18. This call, made after the
  // write, is what tells c's change from b's.
  looks->moved(c);
  EXPECT_FALSE(looks->get(b).second);
  auto [rewritten, still] = looks->get(c);
  EXPECT_TRUE(still);
  EXPECT_EQ(titles(rewritten), (std::vector<std::string>{"C"}));

  // A link or a missing file is never stored.
  const std::string link = music + "/link.mp3";
  std::filesystem::create_symlink(a, link);
  looks->put(link, match({"L"}, true));
  looks->put(music + "/gone.mp3", match({"G"}, true));
  EXPECT_FALSE(looks->get(link).second);
  EXPECT_FALSE(looks->get(music + "/gone.mp3").second);
}

TEST_F(TagStoreTest, OlderMatchersCountOnlyWhenPicked) {
  const std::string a = song("a.mp3");
  const std::string b = song("b.mp3");
  const auto mod = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // Whole nanoseconds: 2 s and 5 ns give 2'000'000'005. The seconds are widened before they are
    // multiplied.
    return int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  };
  // Both entries fit their files in size and time and carry the same old matcher. Only sure
  // against picked differs, so the results below show that being sure doesn't save an old entry.
  tagFolder old{music, std::map<std::string, tagLook>{}};
  (*old.files)["a.mp3"] = tagLook{.size = 5, .mod = mod(a), .sure = true, .matcher = 1};
  (*old.files)["b.mp3"] = tagLook{.size = 5, .mod = mod(b), .picked = true, .matcher = 1};
  WriteFile(open()->fileOf(music), base::json::Marshal(old));
  auto looks = open();
  EXPECT_FALSE(looks->get(a).second);
  EXPECT_TRUE(looks->get(b).second);
}

TEST_F(TagStoreTest, PicksGoFirstOnceAndKeepAtMostSix) {
  const std::string a = song("a.mp3");
  const std::string b = song("b.mp3");
  auto looks = open();
  looks->put(a, match({"1", "2", "3", "4", "5", "6", "7"}, false));
  looks->pick(a, candidate("3"));
  auto [picked, valid] = looks->get(a);
  EXPECT_TRUE(valid);
  EXPECT_TRUE(picked.picked);
  EXPECT_TRUE(picked.sure);
  // The picked 3 moves to the front without staying in its old place, the others keep their order,
  // and 7 falls off the end.
  EXPECT_EQ(titles(picked), (std::vector<std::string>{"3", "1", "2", "4", "5", "6"}));

  // A pick when the file has changed since keeps only the pick.
  looks->put(b, match({"1", "2"}, false));
  WriteFile(b, "changed");
  looks->pick(b, candidate("9"));
  EXPECT_EQ(titles(looks->get(b).first), (std::vector<std::string>{"9"}));

  // The pick was written at once, and a fresh look-up replaces it.
  EXPECT_TRUE(open()->get(a).first.picked);
  looks->put(a, match({"new"}, true));
  EXPECT_FALSE(looks->get(a).first.picked);
}

TEST_F(TagStoreTest, FoldersAreKeptApartByTheirPathAsGiven) {
  const std::string a = song("a.mp3");
  // A file that names another folder is ignored and replaced.
  tagFolder foreign{"/elsewhere", std::map<std::string, tagLook>{}};
  (*foreign.files)["a.mp3"] = tagLook{.size = 5, .picked = true, .matcher = 2};
  auto looks = open();
  WriteFile(looks->fileOf(music), base::json::Marshal(foreign));
  EXPECT_FALSE(looks->get(a).second);
  looks->put(a, match({"A"}, true));
  looks->flush(true);
  tagFolder read;
  // Unmarshal returns an error, so false means the file was read.
  ASSERT_FALSE(base::json::Unmarshal(ReadFile(looks->fileOf(music)), &read));
  EXPECT_EQ(read.dir, music);

  // The same folder reached through another case: another file, other entries.
  const std::string upper = dir / "MUSIC";
  // Only the names are compared; the upper-case folder is never created.
  EXPECT_NE(looks->fileOf(upper), looks->fileOf(music));
}

TEST_F(TagStoreTest, UnforcedWritesWaitTenSeconds) {
  const std::string a = song("a.mp3");
  auto looks = open();
  looks->put(a, match({"A"}, true));
  looks->flush(true);
  looks->put(a, match({"B"}, true));
  // No time has passed since the forced write, so B stays in memory and the disk still has A.
  looks->flush(false);
  EXPECT_EQ(titles(open()->get(a).first), (std::vector<std::string>{"A"}));
  // Exactly ten seconds is already enough.
  now = now + std::chrono::seconds(10);
  looks->flush(false);
  EXPECT_EQ(titles(open()->get(a).first), (std::vector<std::string>{"B"}));
}

TEST_F(TagStoreTest, PruningKeepsTheNewest300) {
  std::filesystem::create_directories(store);
  const auto base_time = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 300; i++) {
    std::string f = store + "/" + std::to_string(1000 + i) + ".json";
    WriteFile(f, "{}");
    // Ages run from 1000 hours for 1000.json down to 701 for 1299.json, so the order by name is
    // also the order by age, however fast the files were written.
    std::filesystem::last_write_time(f, base_time - std::chrono::hours(1000 - i));
  }
  auto looks = open();
  looks->prune();
  // The empty braces make the end iterator, so this counts the directory's entries. Exactly 300 is
  // within the limit and nothing goes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), {}), 300);
  // A 301st file (this folder's) makes the flush delete the oldest.
  looks->put(song("a.mp3"), match({"A"}, true));
  looks->flush(true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store), {}), 300);
  EXPECT_FALSE(std::filesystem::exists(store + "/1000.json"));
  EXPECT_TRUE(std::filesystem::exists(store + "/1001.json"));
  EXPECT_TRUE(std::filesystem::exists(looks->fileOf(music)));
}

// A flush whose copy was taken before a pick must not land after the pick's own write.
TEST_F(TagStoreTest, AFlushRacingAPickKeepsThePick) {
  const std::string a = song("a.mp3");
  auto looks = open();
  looks->put(a, match({"A1", "A2"}, false));
  bool picked = false;
  looks->SetBeforeWriteForTesting([&] {
    if (picked) return;
    // Set before the pick, which writes too and could come back through this hook; the second pass
    // then returns at once.
    picked = true;
    looks->pick(a, candidate("A2"));
  });
  looks->flush(true);
  // Read through a new store, since the old one would still remember the pick even if the flush
  // had overwritten it on disk.
  auto [known, valid] = open()->get(a);
  EXPECT_TRUE(valid);
  EXPECT_TRUE(known.picked);
  EXPECT_EQ(titles(known), (std::vector<std::string>{"A2", "A1"}));
}

}  // namespace
}  // namespace zorv::toolspages
