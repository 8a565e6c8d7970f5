/*
 * Checks the Windows and Linux path rules side by side on any machine, since both take their
 * environment as a lookup function. EnvOf turns a map into such a lookup, and most tests compare a
 * whole Paths record or vary one variable against a plain run. The Linux tests share a fixture
 * with a temporary folder, in which some of them write a user-dirs.dirs file. The last test alone
 * reads the real environment.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace zorv::platform {
namespace {

using detail::CleanPosix;
using detail::CleanWindows;

// The map is moved into the returned function, which therefore owns its variables and can outlive
// the arguments. A missing name gives "", as the Getenv contract asks.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Paths, CleanWindows) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Worth noting: "C:" gains a dot but "C:\" doesn't, because its separator is a root.
  // "\\server\share" stays bare for the same reason that "//server/share/" keeps its last
  // separator: what follows the volume is empty in one and a root in the other.
  const Case cases[] = {
      {"C:\\Data\\ZorvHome", "C:\\Data\\ZorvHome"},
      {"c:/data/zorvhome/", "c:\\data\\zorvhome"},
      {"C:\\DATA\\ZorvHome\\.", "C:\\DATA\\ZorvHome"},
      {"C:\\a\\\\b\\..\\c\\.\\d\\", "C:\\a\\c\\d"},
      {"C:\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"C:/", "C:\\"},
      {"a/../..", ".."},
      {"../../x/", "..\\..\\x"},
      {"", "."},
      {"a/../c:", ".\\c:"},
      {"\\\\server\\share\\dir\\..\\x", "\\\\server\\share\\x"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"/x/./y/", "\\x\\y"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanWindows(c.in), c.want) << c.in;
  EXPECT_EQ(detail::JoinWindows("C:\\Users\\Al\\AppData\\Roaming", "Zorv"),
            "C:\\Users\\Al\\AppData\\Roaming\\Zorv");
  // The folder's own trailing slash and the one added by the join must end up as a single
  // backslash.
  EXPECT_EQ(detail::JoinWindows("D:/home/", "settings.json"), "D:\\home\\settings.json");
}

TEST(Paths, CleanPosix) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/.." stays at the root, while the relative "a/../../b" keeps the ".." that it can't resolve.
  // The last case shows that a backslash is an ordinary character in a POSIX name.
  const Case cases[] = {
      {"/home/al/", "/home/al"},
      {"/home//al/./x/../y", "/home/al/y"},
      {"/..", "/"},
      {"", "."},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"./a\\b", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPosix(c.in), c.want) << c.in;
}

// The spellings differ in letter case, slash direction and a trailing separator or dot; cleaning
// and lower-casing must remove all of that before the hash.
TEST(Paths, ThreeSpellingsOfOneHomeShareOnePipe) {
  std::string a = detail::socketIn("C:\\Data\\ZorvHome");
  EXPECT_EQ(detail::socketIn("c:/data/zorvhome/"), a);
  EXPECT_EQ(detail::socketIn("C:\\DATA\\ZorvHome\\."), a);
  // The prefix has 14 characters and the hash 16, together 30.
  EXPECT_EQ(a.size(), 30u);
  ASSERT_TRUE(a.starts_with("\\\\.\\pipe\\zorv-"));
  // The first 8 bytes of SHA-256("c:\data\zorvhome").
  EXPECT_EQ(a, "\\\\.\\pipe\\zorv-" + detail::HashName("c:\\data\\zorvhome"));
  // Offset 14 skips the prefix, leaving just the hash to be checked for lower-case hex digits.
  for (char c : a.substr(14)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  // Guards against a name that ignores the folder, which would pass every check above about equal
  // spellings.
  EXPECT_NE(detail::socketIn("C:\\Data\\OtherHome"), a);
}

TEST(Paths, HashNameIsTheDigestStart) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.
  EXPECT_EQ(detail::HashName("abc"), "ba7816bf8f01cfea");
}

TEST(Paths, PerUserPipeName) {
  EXPECT_EQ(detail::socketPath(EnvOf({{"USERNAME", "Alice"}})), "\\\\.\\pipe\\zorv-alice");
  // An unset USERNAME is no error; the name is then the bare prefix.
  EXPECT_EQ(detail::socketPath(EnvOf({})), "\\\\.\\pipe\\zorv-");
  // Lower-casing has to reach beyond ASCII: É must become é.
  EXPECT_EQ(detail::socketPath(EnvOf({{"USERNAME", "ÉLODIE"}})), "\\\\.\\pipe\\zorv-élodie");
}

// Returns a new map on each call, so a test can add or erase variables without touching the
// others.
std::map<std::string, std::string> WindowsUser() {
  return {{"USERPROFILE", "C:\\Users\\Alice"},
          {"AppData", "C:\\Users\\Alice\\AppData\\Roaming"},
          {"LOCALAPPDATA", "C:\\Users\\Alice\\AppData\\Local"},
          {"USERNAME", "Alice"}};
}

TEST(Paths, WindowsDefaults) {
  auto p = detail::WindowsPaths(EnvOf(WindowsUser()));
  ASSERT_TRUE(p) << p.error().Message();
  // Compares the whole record at once. A field added to Paths but not listed here would be
  // expected to be empty, so a new path makes this test fail until it is added.
  EXPECT_EQ(*p, (Paths{
                    .Config = "C:\\Users\\Alice\\AppData\\Roaming\\Zorv\\settings.json",
                    .State = "C:\\Users\\Alice\\AppData\\Local\\Zorv\\list.json",
                    .Work = "C:\\Users\\Alice\\AppData\\Local\\Zorv\\work",
                    .Downloads = "C:\\Users\\Alice\\Downloads",
                    .Tools = "C:\\Users\\Alice\\AppData\\Local\\Zorv\\tools",
                    .Extension = "C:\\Users\\Alice\\AppData\\Local\\Zorv\\extension",
                    .Art = "C:\\Users\\Alice\\AppData\\Local\\Zorv\\art",
                    .Socket = "\\\\.\\pipe\\zorv-alice",
                }));
}

TEST(Paths, WindowsHome) {
  auto vars = WindowsUser();
  // Written with forward slashes and a trailing one, so the expected values also show the folder
  // being cleaned. The pipe is expected from a lower-case spelling, which must hash to the same
  // name.
  vars["ZORV_HOME"] = "D:/Portable/Zorv/";
  vars.erase("LOCALAPPDATA");  // not consulted in this mode
  auto p = detail::WindowsPaths(EnvOf(vars));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (Paths{
                    .Config = "D:\\Portable\\Zorv\\settings.json",
                    .State = "D:\\Portable\\Zorv\\list.json",
                    .Work = "D:\\Portable\\Zorv\\work",
                    .Downloads = "D:\\Portable\\Zorv\\downloads",
                    .Tools = "D:\\Portable\\Zorv\\tools",
                    .Extension = "D:\\Portable\\Zorv\\extension",
                    .Art = "D:\\Portable\\Zorv\\art",
                    .Socket = detail::socketIn("d:\\portable\\zorv"),
                }));
  // Nothing can fail in this mode, even with no other variable set.
  EXPECT_TRUE(detail::WindowsPaths(EnvOf({{"ZORV_HOME", "Q:\\nowhere"}})));
}

TEST(Paths, WindowsSocketOverride) {
  auto vars = WindowsUser();
  vars["ZORV_SOCKET"] = "\\\\.\\pipe\\Custom Name";
  auto plain = detail::WindowsPaths(EnvOf(WindowsUser()));
  auto p = detail::WindowsPaths(EnvOf(vars));
  ASSERT_TRUE(p && plain);
  // The override is used letter for letter, with its capitals and its space, unlike the derived
  // names, which are lower-cased.
  EXPECT_EQ(p->Socket, "\\\\.\\pipe\\Custom Name");
  // With Socket put back to the plain run's value the two records must be equal, which proves that
  // the override changes nothing else.
  Paths others = *p;
  others.Socket = plain->Socket;
  EXPECT_EQ(others, *plain);
  vars["ZORV_HOME"] = "C:\\h";
  // The override also wins over the name derived from ZORV_HOME.
  EXPECT_EQ(detail::WindowsPaths(EnvOf(vars))->Socket, "\\\\.\\pipe\\Custom Name");
}

TEST(Paths, WindowsMissingFoldersReportTheFirstInOrder) {
  struct Case {
    std::vector<std::string> unset;
    const char* want;
  };
  // Each row leaves out one variable fewer than the row before, so each message in turn becomes
  // the first to be met. The texts are compared exactly, including the letter case of the variable
  // names.
  const Case cases[] = {
      {{"USERPROFILE", "AppData", "LOCALAPPDATA"}, "%userprofile% is not defined"},
      {{"AppData", "LOCALAPPDATA"}, "%AppData% is not defined"},
      {{"LOCALAPPDATA"}, "%LocalAppData% is not set"},
  };
  for (const Case& c : cases) {
    // Starts from a full set for each row, so that erasures don't carry over.
    auto vars = WindowsUser();
    for (const auto& name : c.unset) vars.erase(name);
    auto p = detail::WindowsPaths(EnvOf(vars));
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

class LinuxPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal; dir_ takes its copy afterwards.
    char pattern[] = "/tmp/zorv-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Runs after each test of the fixture, also after a failed one, and removes whatever the test
  // wrote.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LinuxPathsTest, XdgFolders) {
  // The configuration folder is inside dir_ but was never created, so no user-dirs.dirs is found
  // and Downloads falls back to the home folder. The double slash in the data folder and the slash
  // behind the home must vanish, and "Alice" is lower-cased for the socket.
  auto p = detail::LinuxPaths(EnvOf({{"HOME", "/home/alice/"},
                                     {"XDG_CONFIG_HOME", dir_ + "/conf"},
                                     {"XDG_DATA_HOME", "/data//alice"},
                                     {"XDG_RUNTIME_DIR", "/run/user/1000"}}),
                              "Alice", 1000);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, (Paths{
                    .Config = dir_ + "/conf/zorv/settings.json",
                    .State = "/data/alice/zorv/list.json",
                    .Work = "/data/alice/zorv/work",
                    .Downloads = "/home/alice/Downloads",
                    .Tools = "/data/alice/zorv/tools",
                    .Extension = "/data/alice/zorv/extension",
                    .Art = "/data/alice/zorv/art",
                    .Socket = "/run/user/1000/zorv/zorv-alice",
                }));
}

TEST_F(LinuxPathsTest, FallbacksUnderHome) {
  // Relative XDG folders are ignored; without a runtime folder the socket goes to /tmp by uid.
  auto p = detail::LinuxPaths(EnvOf({{"HOME", "/home/bob"}, {"XDG_DATA_HOME", "relative/data"}}),
                              "bob", 1234);
  ASSERT_TRUE(p) << p.error().Message();
  // With no XDG_CONFIG_HOME set, the folder is ~/.config.
  EXPECT_EQ(p->Config, "/home/bob/.config/zorv/settings.json");
  EXPECT_EQ(p->State, "/home/bob/.local/share/zorv/list.json");
  EXPECT_EQ(p->Downloads, "/home/bob/Downloads");
  EXPECT_EQ(p->Socket, "/tmp/zorv-1234/zorv-bob");
  // With neither ZORV_HOME nor HOME there is no folder to build on, and the account name and id
  // given can't make up for that.
  auto missing = detail::LinuxPaths(EnvOf({}), "bob", 1234);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "$HOME is not defined");
}

TEST_F(LinuxPathsTest, DownloadFolderFromUserDirs) {
  std::filesystem::create_directories(dir_ + "/conf");
  {
    // The inner block closes the stream, which writes the text to disk before LinuxPaths reads the
    // file.
    std::ofstream out(dir_ + "/conf/user-dirs.dirs");
    // The escapes are undone twice, by the compiler and by the parser: the file holds
    // T\"el\\chargements between its quotes, and the value read is T"el\chargements. The comment
    // and the desktop line must be skipped.
    out << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
           "XDG_DOWNLOAD_DIR=\"$HOME/T\\\"el\\\\chargements\"\n";
  }
  auto env = EnvOf({{"HOME", "/home/c"}, {"XDG_CONFIG_HOME", dir_ + "/conf"}});
  EXPECT_EQ(detail::LinuxPaths(env, "c", 1)->Downloads, "/home/c/T\"el\\chargements");
  {
    // Opening for output truncates the file, so only the new line counts from here on.
    std::ofstream out(dir_ + "/conf/user-dirs.dirs");
    // Blanks around the equals sign are accepted, and an absolute folder is taken without the home
    // in front, its trailing slash cleaned away.
    out << "XDG_DOWNLOAD_DIR = \"/srv/dl/\"\n";
  }
  EXPECT_EQ(detail::LinuxPaths(env, "c", 1)->Downloads, "/srv/dl");
  {
    std::ofstream out(dir_ + "/conf/user-dirs.dirs");
    // A value that starts with neither $HOME nor a slash is unusable, so the search goes on to the
    // default under the home folder.
    out << "XDG_DOWNLOAD_DIR=\"relative\"\n";
  }
  EXPECT_EQ(detail::LinuxPaths(env, "c", 1)->Downloads, "/home/c/Downloads");
  // The environment variable comes first.
  auto with_var = EnvOf(
      {{"HOME", "/home/c"}, {"XDG_CONFIG_HOME", dir_ + "/conf"}, {"XDG_DOWNLOAD_DIR", "/x/y/"}});
  EXPECT_EQ(detail::LinuxPaths(with_var, "c", 1)->Downloads, "/x/y");
}

TEST_F(LinuxPathsTest, HomeMode) {
  // HOME is left out on purpose: with ZORV_HOME set nothing asks for it.
  auto env = EnvOf({{"ZORV_HOME", "/data/ZorvHome/"}, {"XDG_RUNTIME_DIR", "/run/user/7"}});
  auto p = detail::LinuxPaths(env, "alice", 7);
  ASSERT_TRUE(p) << p.error().Message();
  // Hashes the folder without its trailing slash, since cleaning comes before hashing, and with
  // its capitals, since Linux does no lower-casing here.
  std::string name = "zorv-" + detail::HashName("/data/ZorvHome");
  EXPECT_EQ(*p, (Paths{
                    .Config = "/data/ZorvHome/settings.json",
                    .State = "/data/ZorvHome/list.json",
                    .Work = "/data/ZorvHome/work",
                    .Downloads = "/data/ZorvHome/downloads",
                    .Tools = "/data/ZorvHome/tools",
                    .Extension = "/data/ZorvHome/extension",
                    .Art = "/data/ZorvHome/art",
                    .Socket = "/run/user/7/zorv/" + name,
                }));
  // Spellings of one folder meet; folders that differ only in case do not (Linux tells them apart).
  for (const char* same : {"/data/ZorvHome", "/data//ZorvHome/.", "/data/x/../ZorvHome"}) {
    // User, id and runtime folder are the same as above, so only the hash of the folder could make
    // the sockets differ.
    EXPECT_EQ(detail::LinuxPaths(EnvOf({{"ZORV_HOME", same}, {"XDG_RUNTIME_DIR", "/run/user/7"}}),
                                 "alice", 7)
                  ->Socket,
              p->Socket)
        << same;
  }
  EXPECT_NE(
      detail::LinuxPaths(
          EnvOf({{"ZORV_HOME", "/data/zorvhome"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}), "alice", 7)
          ->Socket,
      p->Socket);
}

TEST_F(LinuxPathsTest, SocketOverride) {
  auto normal = detail::LinuxPaths(EnvOf({{"HOME", "/home/d"}}), "d", 5);
  auto p =
      detail::LinuxPaths(EnvOf({{"HOME", "/home/d"}, {"ZORV_SOCKET", "/tmp/My Socket"}}), "d", 5);
  ASSERT_TRUE(p && normal);
  EXPECT_EQ(p->Socket, "/tmp/My Socket");
  // As in the Windows test, evening out Socket shows that the other paths are untouched by the
  // override.
  Paths others = *p;
  others.Socket = normal->Socket;
  EXPECT_EQ(others, *normal);
  // Even a relative override is kept as given, neither joined to a folder nor cleaned.
  auto home = detail::LinuxPaths(EnvOf({{"ZORV_HOME", "/h"}, {"ZORV_SOCKET", "rel/sock"}}), "d", 5);
  EXPECT_EQ(home->Socket, "rel/sock");
}

TEST(Paths, DefaultPathsReadsThisProcess) {
  // The result depends on who runs the test and where, so the checks cover only what holds both
  // with ZORV_HOME and with the XDG folders: the settings file's name and a socket that isn't
  // empty.
  auto p = DefaultPaths();
  // With both variables unset an error is the right outcome, and the checks below would have no
  // record to look at.
  if (std::getenv("ZORV_HOME") == nullptr && std::getenv("HOME") == nullptr) {
    EXPECT_FALSE(p);
    return;
  }
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Config.ends_with("/settings.json"));
  EXPECT_FALSE(p->Socket.empty());
}

}  // namespace
}  // namespace zorv::platform
