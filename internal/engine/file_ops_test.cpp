// The file operations on their own, over a temporary folder.
#include "engine/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "engine/test_helpers.hpp"

namespace zorv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FileOps, FindsWhatIsInTheWayOfAName) {
  TempDir dir;
  FileOps ops({.WorkRoot = dir / "work"});
  testing::WriteFile(dir / "a.bin", "a");
  testing::WriteFile(dir / "a (1).bin", "a1");
  testing::WriteFile(dir / "song.mkv", "s");
  struct Case {
    std::string what;
    ClashScan scan;
    std::string name;
    std::vector<std::string> paths;  // last elements
    bool in_use;
    std::string keep_both;
  };
  // In the second row "a.bin" and "a (1).bin" both exist, so the first free name is "a (2).bin".
  // In the stream row "song.mp4" is reduced to "song", the existing "song.mkv" clashes, and the
  // suggestion "song (1)" has no extension.
  std::vector<Case> cases = {
      {"free", {}, "b.bin", {}, false, ""},
      {"a file there; numbers skip taken names", {}, "a.bin", {"a.bin"}, false, "a (2).bin"},
      {"its own file is never in its way", {.path = dir / "a.bin"}, "a.bin", {}, false, ""},
      {"claimed by another download",
       {.claimed = {dir / "b.bin"}},
       "b.bin",
       {"b.bin"},
       true,
       "b (1).bin"},
      {"a stream's name stands for every media extension",
       {.stream = true},
       "song.mp4",
       {"song.mkv"},
       false,
       "song (1)"},
      {"no name: the fallback", {.fallback = "a.bin"}, "", {"a.bin"}, false, "a (2).bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row with an empty scan has no claims and no file of its own, so what it finds comes from
    // the disk alone.
    Clashes found = ops.Find(c.scan, dir.path(), c.name);
    std::vector<std::string> paths;
    for (const std::string& p : found.Paths) paths.push_back(fs::path(p).filename().string());
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(found.InUse, c.in_use);
    EXPECT_EQ(found.KeepBoth, c.keep_both);
  }
}

TEST(FileOps, ReplacedFilesGoAsideAndComeBackOrGo) {
  TempDir dir;
  FileOps ops({.WorkRoot = dir / "work"});
  // The third file is never created, which shows that each step copes with a path that isn't
  // there.
  std::vector<std::string> replace = {dir / "a.bin", dir / "b.bin", dir / "missing.bin"};
  testing::WriteFile(dir / "a.bin", "a");
  testing::WriteFile(dir / "b.bin", "b");
  ops.SetAside(replace);
  EXPECT_FALSE(fs::exists(dir / "a.bin"));
  EXPECT_EQ(testing::ReadFile(dir / ".a.bin.zorv-replaced"), "a");

  // A new file took b's name meanwhile: b stays aside rather than replacing it.
  testing::WriteFile(dir / "b.bin", "new");
  // Only a.bin can return here, since b's name is taken again.
  ops.RestoreReplaced(replace);
  EXPECT_EQ(testing::ReadFile(dir / "a.bin"), "a");
  EXPECT_EQ(testing::ReadFile(dir / "b.bin"), "new");
  EXPECT_EQ(testing::ReadFile(dir / ".b.bin.zorv-replaced"), "b");

  // Dropping wasn't called first, so this also covers deleting without marks. Just the hidden
  // names are deleted, which is why the restored a.bin survives.
  ops.DropReplaced(replace);
  EXPECT_FALSE(fs::exists(dir / ".b.bin.zorv-replaced"));
  EXPECT_EQ(testing::ReadFile(dir / "a.bin"), "a");
}

// A finished download's replaced file is deleted after the engine marked it: a later download
// that sets the same name aside meanwhile waits, so its set-aside file is never the one deleted.
TEST(FileOps, SettingAsideWaitsForADeletionAlreadyUnderWay) {
  TempDir dir;
  FileOps ops({.WorkRoot = dir / "work"});
  std::vector<std::string> replace = {dir / "a.bin"};
  testing::WriteFile(dir / ".a.bin.zorv-replaced", "first");
  // Both names exist at once: "first" waits to be deleted while "second" is the file to be set
  // aside next.
  testing::WriteFile(dir / "a.bin", "second");
  ops.Dropping(replace);
  auto aside = std::async(std::launch::async, [&] { ops.SetAside(replace); });
  // The timeout is the expected result, as it shows SetAside still blocked by the mark. Without
  // the wait, "second" would land on the hidden name and DropReplaced would delete it.
  EXPECT_EQ(aside.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(testing::ReadFile(dir / "a.bin"), "second");
  ops.DropReplaced(replace);
  aside.get();
  EXPECT_FALSE(fs::exists(dir / "a.bin"));
  EXPECT_EQ(testing::ReadFile(dir / ".a.bin.zorv-replaced"), "second");
}

TEST(FileOps, WorkAndPartsFolders) {
  TempDir dir;
  std::vector<std::string> hidden;
  FileOps ops(
      {.WorkRoot = dir / "work",
       .SameDrive = [&](const std::string&, const std::string& b) { return b == dir / "near"; },
       .Hide = [&](const std::string& path) -> base::Error {
         hidden.push_back(path);
         return {};
       }});
  // Thirty-two hex digits are required, as TidyParts and SweepParts ignore any other name.
  const std::string work(32, 'a');
  // On the same drive no parts folder is made, and the list of hidden folders checked below shows
  // that Hide wasn't called for it.
  EXPECT_FALSE(ops.MakeParts(dir / "near", work));
  auto parts = ops.MakeParts(dir / "far", work);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, dir / "far/.zorv");
  EXPECT_EQ(hidden, std::vector<std::string>{*parts});
  struct stat st {};
  ASSERT_EQ(::stat(parts->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Download d;
  d.Work = work;
  EXPECT_EQ(ops.WorkDir(d), dir / "work/" + work);
  d.WorkIn = *parts;
  EXPECT_EQ(ops.WorkDir(d), *parts + "/" + work);
  testing::WriteFile(ops.WorkDir(d) + "/data.part", "x");
  // The work folder was the sole entry, so the parts folder is empty afterwards and goes as well.
  ops.TidyParts(d);
  EXPECT_FALSE(fs::exists(*parts));

  // Sweeps keep what the list names and drop the rest; a record whose work folder isn't a plain
  // name is never discarded.
  const std::string other(32, 'b');
  testing::WriteFile(dir / ("work/" + work + "/x"), "kept");
  testing::WriteFile(dir / ("work/" + other + "/x"), "left over");
  testing::WriteFile(dir / ("far/.zorv/" + work + "/x"), "kept");
  testing::WriteFile(dir / ("far/.zorv/" + other + "/x"), "left over");
  ops.SweepWork({work});
  // SweepWork takes bare names but SweepParts takes full paths. The "near" folder has no parts
  // folder and is passed over.
  ops.SweepParts({dir / "far", dir / "near"}, {dir / ("far/.zorv/" + work)});
  EXPECT_TRUE(fs::exists(dir / ("work/" + work + "/x")));
  EXPECT_FALSE(fs::exists(dir / ("work/" + other)));
  EXPECT_TRUE(fs::exists(dir / ("far/.zorv/" + work + "/x")));
  EXPECT_FALSE(fs::exists(dir / ("far/.zorv/" + other)));

  Download tampered;
  // Joined to the work root this would lead to the "far" folder, whose kept file must still be
  // there after Discard.
  tampered.Work = "../far";
  ops.Discard(tampered);
  EXPECT_TRUE(fs::exists(dir / ("far/.zorv/" + work + "/x")));
  Download dropped;
  dropped.Work = work;
  // With no Path and no WorkIn, Discard removes just the folder in the work root and leaves the
  // one of the same name under "far".
  ops.Discard(dropped);
  EXPECT_FALSE(fs::exists(dir / ("work/" + work)));
}

}  // namespace
}  // namespace zorv::engine
