/*
 * Checks the tables, the search and the launch rules against a temporary folder that stands in for
 * the system's disk. Tests on the fixture write scripts, desktop entries and default lists under
 * root_, then call the detail functions with places_ instead of the real environment. A script
 * that is started writes its arguments to a file; tests read that file to confirm a launch and
 * check for its absence after a refusal. Within a test the order counts, as later steps build on
 * files written earlier.
 */
#include "platform/browsers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WaitForFile;
using testing::WriteFile;
using testing::WriteScript;

// A fake disk: two PATH folders, the user's and the system's applications folders and the user's
// configuration folder. Programs write their arguments to <name>.args when started.
class FakeDisk : public ::testing::Test {
 protected:
  FakeDisk() {
    // The order matters: a program in usr/local/bin is found before one of the same name in
    // usr/bin.
    places_.bin_dirs = {root_ / "usr/local/bin", root_ / "usr/bin"};
    places_.app_dirs = {root_ / "home/.local/share/applications", root_ / "usr/share/applications"};
    places_.config_dirs = {root_ / "home/.config", root_ / "etc/xdg"};
    // Created up front because a test places a symbolic link in usr/bin without writing a program
    // there first.
    for (const auto& d : places_.bin_dirs) fs::create_directories(d);
  }
  std::string Program(const std::string& rel) {
    std::string path = root_ / rel;
    std::string name = fs::path(path).filename();
    // Prints one argument per line, so a test can see how many were passed as well as their text.
    // The output file is named after the last path element only: usr/bin/vlc and tmp/vlc would
    // both write vlc.args.
    WriteScript(path, "printf '%s\\n' \"$@\" > \"" + (root_ / name) + ".args\"");
    return path;
  }
  void Entry(const std::string& dir, const std::string& id, const std::string& body) {
    WriteFile(root_ / dir + "/" + id, "[Desktop Entry]\nType=Application\n" + body + "\n");
  }
  void UserEntry(const std::string& id, const std::string& body) {
    Entry("home/.local/share/applications", id, body);
  }
  void SystemEntry(const std::string& id, const std::string& body) {
    Entry("usr/share/applications", id, body);
  }
  void Defaults(const std::string& file, const std::string& body) {
    WriteFile(root_ / file, "[Default Applications]\n" + body + "\n");
  }
  std::optional<std::string> Args(const std::string& program_name) {
    // The started program runs as a process of its own, so its file may not be there yet and has
    // to be waited for.
    return WaitForFile(root_ / program_name + ".args");
  }
  TempDir root_;
  detail::Places places_;
};

TEST(BrowserTables, SortAndNames) {
  EXPECT_EQ(detail::knownBrowser("edge")->page, "edge://extensions");
  EXPECT_EQ(detail::knownBrowser("chromium")->page, "chrome://extensions");
  EXPECT_EQ(detail::knownBrowser("firefox"), nullptr);
  auto sorted = detail::sortBrowsers({{"b:1", "Vivaldi"}, {"b:2", "Brave"}, {"b:3", "Chrome"}});
  EXPECT_EQ(sorted[0].Name, "Brave");
  EXPECT_EQ(sorted[2].Name, "Vivaldi");
  // Pins the JSON field names and their order for whoever reads the lists.
  EXPECT_EQ(base::json::Marshal(Browser{"edge:/usr/bin/microsoft-edge", "Edge"}),
            R"({"id":"edge:/usr/bin/microsoft-edge","name":"Edge"})");
  EXPECT_EQ(base::json::Marshal(Player{"/usr/bin/vlc", "VLC", true}),
            R"({"id":"/usr/bin/vlc","name":"VLC","default":true})");
}

TEST(PlayerTables, ExtensionsAndPlayers) {
  // A dot counts only after the last slash or backslash, so "dir.v2/file" and "a.b\c" have no
  // extension and fall back to .mp4, as the empty name does.
  struct {
    std::string name, ext;
  } exts[] = {{"Show S01E01.MKV", ".mkv"}, {"no-extension", ".mp4"}, {"dir.v2/file", ".mp4"},
              {"a.b\\c", ".mp4"},          {"song.Mp3", ".mp3"},     {"", ".mp4"}};
  for (const auto& c : exts) EXPECT_EQ(detail::extensionOf(c.name), c.ext) << c.name;
  EXPECT_TRUE(detail::playsStreams("/usr/bin/vlc"));
  EXPECT_TRUE(detail::playsStreams("/opt/bin/MPV"));
  EXPECT_EQ(detail::playerName("/usr/bin/smplayer"), "SMPlayer");
  EXPECT_FALSE(detail::playsStreams("/usr/bin/totem"));
  EXPECT_FALSE(detail::playsStreams("/usr/bin/vlc/"));
  EXPECT_FALSE(detail::playsStreams(""));
  auto sorted = detail::sortPlayers(
      {{"/a/vlc", "VLC", false}, {"/a/mpv", "mpv", false}, {"/a/smplayer", "SMPlayer", true}});
  EXPECT_EQ(sorted[0].Name, "SMPlayer");
  EXPECT_EQ(sorted[1].Name, "VLC");  // byte order: capitals first
  EXPECT_EQ(sorted[2].Name, "mpv");
}

TEST_F(FakeDisk, FindsBrowsersSortedByName) {
  std::string chrome = Program("usr/bin/google-chrome-stable");
  std::string chromium = Program("usr/local/bin/chromium");
  Program("usr/bin/chromium");  // a later PATH folder: not used
  // Lies outside both PATH folders, so only the desktop entry below can lead to it.
  std::string brave = Program("opt/brave.com/brave/brave-browser");
  SystemEntry("brave-browser.desktop", "Name=Brave\nExec=" + brave + " %U");
  // An entry that starts something else under a browser's name is not that browser.
  SystemEntry("microsoft-edge.desktop", "Exec=/usr/bin/flatpak run com.microsoft.Edge");
  auto browsers = detail::chromiumBrowsers(places_);
  // Edge is the one left out: its entry's program is named flatpak, which isn't among Edge's
  // executables, and neither PATH folder holds one that is.
  ASSERT_EQ(browsers.size(), 3u);
  EXPECT_EQ(browsers[0].ID, "brave:" + brave);
  EXPECT_EQ(browsers[0].Name, "Brave");
  EXPECT_EQ(browsers[1].ID, "chrome:" + chrome);
  EXPECT_EQ(browsers[1].Name, "Chrome");
  EXPECT_EQ(browsers[2].ID, "chromium:" + chromium);
}

TEST_F(FakeDisk, PrefersTheDesktopEntryAndHonoursTheUsersHiddenEntry) {
  Program("usr/bin/google-chrome");
  std::string opt_chrome = Program("opt/google/chrome/google-chrome");
  // The quotes and the %U placeholder must not end up in the program's path.
  SystemEntry("google-chrome.desktop", "Exec=\"" + opt_chrome + "\" %U");
  EXPECT_EQ(detail::findBrowser(places_, "chrome"), opt_chrome);
  UserEntry("google-chrome.desktop", "Hidden=true");
  // The hidden user entry doesn't uncover the system's entry of the same id; the search goes
  // straight on to PATH.
  EXPECT_EQ(detail::findBrowser(places_, "chrome"), root_ / "usr/bin/google-chrome");
  // An entry that names a program on PATH.
  Program("usr/bin/vivaldi-stable");
  SystemEntry("vivaldi-stable.desktop", "Exec=vivaldi-stable %U");
  EXPECT_EQ(detail::findBrowser(places_, "vivaldi"), root_ / "usr/bin/vivaldi-stable");
  EXPECT_EQ(detail::findBrowser(places_, "opera"), "");
}

TEST_F(FakeDisk, OpensOnlyAFoundBrowsersExtensionsPage) {
  std::string edge = Program("usr/bin/microsoft-edge");
  // An error converts to true, so false here means the launch succeeded.
  ASSERT_FALSE(detail::openExtensionsPage(places_, "edge:" + edge));
  EXPECT_EQ(Args("microsoft-edge"), "edge://extensions\n");

  std::string stray = Program("tmp/chrome");  // a real program the finder never returned
  // Each id breaks a different part of the check: no colon, an unknown key, an existing program
  // that the search doesn't return under either of two keys, a file that isn't there, and a
  // program that is no browser.
  for (std::string id : {"edge" + edge, "firefox:" + edge, "chrome:" + stray, "edge:" + stray,
                         "edge:" + (root_ / "usr/bin/missing"), std::string("chrome:/bin/sh")}) {
    EXPECT_TRUE(base::Is(detail::openExtensionsPage(places_, id), ErrBrowserMissing)) << id;
  }
  EXPECT_EQ(ErrBrowserMissing.Message(), "that browser isn't installed");
  // The stray program would have written this file, had it been started.
  EXPECT_FALSE(fs::exists(root_ / "chrome.args"));
}

TEST_F(FakeDisk, ListsStreamPlayersDefaultFirstOnePerName) {
  std::string vlc = Program("usr/bin/vlc");
  // This copy comes earlier on PATH, yet the default below points to usr/bin/vlc, and the default
  // is the first candidate.
  Program("usr/local/bin/vlc");  // another VLC: listed once only
  std::string mpv = Program("usr/bin/mpv");
  Program("usr/bin/totem");
  SystemEntry("org.gnome.Totem.desktop", "Exec=totem %U");
  SystemEntry("vlc.desktop", "Exec=" + vlc + " --started-from-file %U");
  // The first id has no desktop entry, so the search has to move on to the second.
  Defaults("home/.config/mimeapps.list", "video/mp4=missing.desktop;vlc.desktop;");

  auto players = detail::streamPlayers(places_, "movie.mp4");
  // Totem has an entry and an executable but isn't in the player table, so it isn't listed.
  ASSERT_EQ(players.size(), 2u);
  EXPECT_EQ(players[0].ID, vlc);
  EXPECT_EQ(players[0].Name, "VLC");
  EXPECT_TRUE(players[0].Default);
  EXPECT_EQ(players[1].ID, mpv);
  EXPECT_EQ(players[1].Name, "mpv");
  EXPECT_FALSE(players[1].Default);

  // Without an extension the name counts as .mp4; another type has no default here.
  EXPECT_TRUE(detail::streamPlayers(places_, "movie")[0].Default);
  auto mkv = detail::streamPlayers(places_, "movie.mkv");
  ASSERT_EQ(mkv.size(), 2u);
  // With no default, only the names decide: "VLC" sorts before "mpv" because capitals come first
  // in byte order.
  EXPECT_FALSE(mkv[0].Default);
  EXPECT_EQ(mkv[0].Name, "VLC");
}

TEST_F(FakeDisk, TheDefaultCopyStandsForItsPlayer) {
  std::string path_vlc = Program("usr/bin/vlc");
  std::string opt_vlc = Program("opt/vlc/vlc");
  UserEntry("my-vlc.desktop", "Exec=" + opt_vlc + " %U");
  // A mimeapps.list in an applications folder is read as well, after those in the configuration
  // folders.
  Defaults("usr/share/applications/mimeapps.list", "video/x-matroska=my-vlc.desktop");
  // The upper-case extension is lowered to .mkv before its media type is looked up.
  auto players = detail::streamPlayers(places_, "a.MKV");
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].ID, opt_vlc);
  EXPECT_TRUE(players[0].Default);
  // For another type the first copy found stands for VLC.
  auto others = detail::streamPlayers(places_, "a.mp4");
  ASSERT_EQ(others.size(), 1u);
  // Programs from desktop entries come before those on PATH, so the copy in opt is met first and
  // the one in usr/bin is dropped as a second VLC.
  EXPECT_EQ(others[0].ID, opt_vlc);
  EXPECT_FALSE(others[0].Default);
}

TEST_F(FakeDisk, OneFileInTwoFormsIsOnePlayer) {
  std::string mpv = Program("opt/mpv/mpv");
  // Both paths lead to one device and inode, which is how the search sees that they are the same
  // file.
  fs::create_symlink(mpv, root_ / "usr/bin/mpv");
  UserEntry("mpv.desktop", "Exec=" + mpv + " -- %U");
  auto players = detail::streamPlayers(places_, "a.webm");
  ASSERT_EQ(players.size(), 1u);
  // The entry's path is found first, then replaced by the link found on PATH.
  EXPECT_EQ(players[0].ID, root_ / "usr/bin/mpv");  // the later form
}

TEST_F(FakeDisk, PlaysStreamsOnlyInKnownPlayers) {
  const std::string address = "http://127.0.0.1:8123/watch/abc";
  Program("usr/bin/totem");
  SystemEntry("totem.desktop", "Exec=totem %U");
  Defaults("home/.config/mimeapps.list", "video/mp4=totem.desktop");
  // The default exists and could be started; it is refused only because Totem isn't a known stream
  // player.
  EXPECT_TRUE(base::Is(detail::playStream(places_, address, "a.mp4"), ErrNoStreamPlayer));
  EXPECT_EQ(ErrNoStreamPlayer.Message(), "the default player can't open a stream");
  EXPECT_TRUE(detail::streamPlayers(places_, "a.mp4").empty());

  std::string vlc = Program("usr/bin/vlc");
  // A bare program name, resolved through the PATH folders.
  SystemEntry("vlc.desktop", "Exec=vlc %U");
  Defaults("home/.config/mimeapps.list", "video/mp4=vlc.desktop");
  ASSERT_FALSE(detail::playStream(places_, address, "a.mp4"));
  // The address is the only argument: nothing from the entry's Exec line is passed along.
  EXPECT_EQ(Args("vlc"), address + "\n");
  // This extension leads to no default program, and the empty path that results isn't a player.
  EXPECT_TRUE(base::Is(detail::playStream(places_, address, "a.unknownext"), ErrNoStreamPlayer));
}

TEST_F(FakeDisk, PlayersGetOnlyWebAddresses) {
  std::string mpv = Program("usr/bin/mpv");
  SystemEntry("mpv.desktop", "Exec=mpv %U");
  Defaults("home/.config/mimeapps.list", "video/mp4=mpv.desktop");
  for (std::string address : {"--script=/tmp/evil.lua", "-", "file:///etc/passwd", "/etc/passwd",
                              "http://", "ftp://127.0.0.1/a"}) {
    EXPECT_TRUE(base::Is(detail::playStream(places_, address, "a.mp4"), ErrNotStreamAddress))
        << address;
    EXPECT_TRUE(base::Is(detail::playStreamWith(places_, mpv, address), ErrNotStreamAddress))
        << address;
  }
  EXPECT_FALSE(fs::exists(root_ / "mpv.args"));
  // The scheme is accepted in any letter case.
  ASSERT_FALSE(detail::playStreamWith(places_, mpv, "HTTPS://127.0.0.1:8123/watch/abc"));
}

TEST_F(FakeDisk, PlaysWithOnlyAPlayerTheFinderReturns) {
  const std::string address = "http://127.0.0.1:8123/watch/abc";
  std::string mpv = Program("usr/bin/mpv");
  // No desktop entry is needed: being in a PATH folder is enough.
  ASSERT_FALSE(detail::playStreamWith(places_, mpv, address));
  EXPECT_EQ(Args("mpv"), address + "\n");

  std::string stray = Program("tmp/vlc");  // a player's name, but not where the finder looks
  // The shell and the empty string fail the name check. The other two carry a player's name, but
  // tmp isn't searched and usr/bin/vlc was never written.
  for (std::string player :
       {stray, std::string("/bin/sh"), std::string(""), root_ / "usr/bin/vlc"}) {
    EXPECT_TRUE(base::Is(detail::playStreamWith(places_, player, address), ErrNoStreamPlayer))
        << player;
  }
  EXPECT_FALSE(fs::exists(root_ / "vlc.args"));
}

TEST(Places, ComeFromTheEnvironment) {
  // The double colon checks that an empty PATH element is dropped, and std::nullopt leaves
  // XDG_CONFIG_DIRS unset so that its fallback, /etc/xdg, is used.
  testing::ScopedEnv path("PATH", "/a/bin::/b/bin"), data("XDG_DATA_HOME", "/h/data"),
      dirs("XDG_DATA_DIRS", "/s1:/s2"), config("XDG_CONFIG_HOME", "/h/config"),
      config_dirs("XDG_CONFIG_DIRS", std::nullopt), desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  auto places = detail::Places::FromEnvironment();
  EXPECT_EQ(places.bin_dirs, (std::vector<std::string>{"/a/bin", "/b/bin"}));
  EXPECT_EQ(places.app_dirs, (std::vector<std::string>{"/h/data/applications", "/s1/applications",
                                                       "/s2/applications"}));
  EXPECT_EQ(places.config_dirs, (std::vector<std::string>{"/h/config", "/etc/xdg"}));
  // GNOME comes out in lower case, ready to be put in front of "-mimeapps.list".
  EXPECT_EQ(places.desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
}

}  // namespace
}  // namespace zorv::platform
