#include "platform/open.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/oserror.hpp"
#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::PrivateBus;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitForFile;
using testing::WriteFile;
using testing::WriteScript;

// Describes the one method that Reveal calls, with the same argument types, an array of strings
// and a string, and no return value.
constexpr char kFileManagerXml[] = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// A stand-in xdg-open on PATH that writes its arguments to a file.
class FakeOpener {
 public:
  // Uses dir_, which is declared before path_env_ and so already exists. The former PATH stays
  // behind the new folder, so other programs are still found.
  FakeOpener() : path_env_("PATH", dir_.path() + "/bin:" + std::string(std::getenv("PATH"))) {
    // Prints one argument per line, so a path with a space that had been split in two would show
    // up as two lines.
    WriteScript(dir_ / "bin/xdg-open", "printf '%s\\n' \"$@\" > \"" + out() + "\"");
  }
  std::string out() const { return dir_ / "opened"; }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

TEST(Open, PassesTheAbsolutePathToXdgOpen) {
  FakeOpener opener;
  TempDir dir;
  WriteFile(dir / "a b.txt", "x");
  // The relative name only resolves from inside the folder; the test moves back to "/" at its end
  // so that the process doesn't stay in a folder about to be removed.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_FALSE(Open("a b.txt"));
  EXPECT_EQ(WaitForFile(opener.out()), dir.path() + "/a b.txt\n");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Open, FailsWhenXdgOpenIsMissing) {
  TempDir empty;
  // PATH names just this empty folder, so the lookup of xdg-open has nowhere to succeed, and Open
  // must pass the failure on.
  ScopedEnv path("PATH", empty.path());
  base::Error err = Open("/tmp");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("xdg-open"), std::string::npos) << err.Message();
}

TEST(Reveal, OpensTheFolderWithoutAFileManagerOnTheBus) {
  FakeOpener opener;
  TempDir dir;
  WriteFile(dir / "sub/video.mp4", "x");
  // The detour through ".." checks that the path is normalised before its folder is taken.
  EXPECT_FALSE(Reveal(dir / "sub/../sub/video.mp4"));
  EXPECT_EQ(WaitForFile(opener.out()), dir.path() + "/sub\n");
}

TEST(Reveal, AsksTheFileManagerOverTheSessionBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  // Replies with an empty tuple, the "()" that ShowItem expects, which makes Reveal stop there.
  FakeService manager(bus.address(), "org.freedesktop.FileManager1",
                      "/org/freedesktop/FileManager1", kFileManagerXml,
                      [](const std::string&, GVariant*) { return g_variant_new("()"); });
  ASSERT_TRUE(manager.ok());
  FakeOpener opener;
  TempDir dir;
  WriteFile(dir / "a b.mkv", "x");
  EXPECT_FALSE(Reveal(dir / "a b.mkv"));
  ASSERT_EQ(manager.Calls().size(), 1u);
  // The arguments in GVariant's text form: the list with one URI, its space escaped as %20, then
  // the empty startup id.
  EXPECT_EQ(manager.Calls()[0], "ShowItems (['file://" + dir.path() + "/a%20b.mkv'], '')");
  // A wrongly started opener would write its file a little later, so the test gives it time before
  // checking that none appeared.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(opener.out()));
}

TEST(Reveal, FallsBackWhenTheFileManagerFails) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // A handler that returns null stands for a file manager that is present but can't do the job;
  // the folder must then open through xdg-open.
  FakeService manager(bus.address(), "org.freedesktop.FileManager1",
                      "/org/freedesktop/FileManager1", kFileManagerXml,
                      [](const std::string&, GVariant*) { return nullptr; });
  ASSERT_TRUE(manager.ok());
  FakeOpener opener;
  TempDir dir;
  // The file was never created: Reveal works on the path's text and still finds the folder.
  EXPECT_FALSE(Reveal(dir / "x.mp4"));
  EXPECT_EQ(WaitForFile(opener.out()), dir.path() + "\n");
}

TEST(OpenShared, ReadsWhileOthersWriteRenameAndDelete) {
  TempDir dir;
  std::string path = dir / "growing.part";
  WriteFile(path, "first");
  auto file = OpenShared(path);
  ASSERT_TRUE(file) << file.error().Message();

  // Appends through a second descriptor after the file was opened for reading, so the new bytes
  // must show up in the one already open.
  std::ofstream writer(path, std::ios::app);
  writer << " second";
  writer.flush();
  std::array<char, 64> buf{};
  auto n = file->ReadAt(buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "first second");

  // Renaming and unlinking change only the folder's entries; the data lives on while a descriptor
  // is open, so both the writer and the reader carry on.
  ASSERT_EQ(std::rename(path.c_str(), (dir / "renamed").c_str()), 0);
  writer << " third";
  writer.flush();
  ASSERT_EQ(::unlink((dir / "renamed").c_str()), 0);
  // "first " takes 6 bytes, so offset 6 starts at "second". The whole text is 5 + 7 + 6 = 18
  // bytes, and a read at 18 finds the end and returns 0.
  n = file->ReadAt(buf, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "second third");
  EXPECT_EQ(file->Size().value_or(0), 18u);
  n = file->ReadAt(buf, 18);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(OpenShared, NamesTheOperationAndPathOnFailure) {
  TempDir dir;
  // The strings with a NUL inside need explicit lengths, or they would end at it: "open " is 5,
  // the path 3, ": " 2 and "invalid argument" 16, together 26.
  struct Case {
    std::string path;
    std::string message;
    int code;
  } cases[] = {
      {dir / "missing", "open " + dir.path() + "/missing: no such file or directory", ENOENT},
      {dir.path(), "open " + dir.path() + ": is a directory", EISDIR},
      {std::string("a\0b", 3), std::string("open a\0b: invalid argument", 26), EINVAL},
  };
  for (const Case& c : cases) {
    auto file = OpenShared(c.path);
    ASSERT_FALSE(file) << c.path;
    EXPECT_EQ(file.error().Message(), c.message);
    EXPECT_EQ(base::ErrnoOf(file.error()), c.code);
  }
}

}  // namespace
}  // namespace zorv::platform
