/*
 * Checks what the tray shows for given downloads, settings and update states, without an icon or
 * an App. Running makes the downloads, trayList turns them into a menu and a tooltip, and Labels
 * and Find read the menu back, either as a list of texts or one entry at a time. Because entries
 * are found by their exact label, a changed wording in the menu breaks these tests too.
 */
#include "app/tray.hpp"

#include <gtest/gtest.h>

namespace zorv::app {
namespace {

// Size and Done keep their defaults; a test that wants a percentage sets them itself. The ID is
// copied before name is moved into Filename, so these two lines can't be swapped.
engine::Download Running(std::string name, std::string_view status, int64_t speed) {
  engine::Download d;
  d.ID = name;
  d.Filename = std::move(name);
  d.Status = std::string(status);
  d.Speed = speed;
  return d;
}

// Separators become "-", so one comparison covers the entries and their grouping.
std::vector<std::string> Labels(const std::vector<ui::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    out.push_back(item.Type == ui::MenuItem::Kind::Separator ? "-" : item.Label);
  }
  return out;
}

// Returns a reference into menu, so the menu has to be a variable that outlives its use, not a
// temporary. The static empty item gives the failing case something to refer to.
const ui::MenuItem& Find(const std::vector<ui::MenuItem>& menu, std::string_view label) {
  for (const auto& item : menu) {
    if (item.Label == label) return item;
  }
  static ui::MenuItem none;
  ADD_FAILURE() << "no entry " << label;
  return none;
}

// A cut name keeps 39 code points and gains "…", which makes 40; a name of exactly 40 stays whole.
// The percentage is rounded down (1 of 3 is 33%), stops at 100% when more is done than the size
// says, and is left out for size 0. The speed is left out at 0.
TEST(TrayTest, MenuLines) {
  struct Case {
    std::string name;
    int64_t size;
    int64_t done;
    int64_t speed;
    std::string line;
  } cases[] = {
      {std::string(45, 'a'), 0, 0, 0, std::string(39, 'a') + "…"},
      {std::string(40, 'b'), 0, 0, 0, std::string(40, 'b')},
      {"ééééééééééééééééééééééééééééééééééééééééé", 0, 0, 0,  // 41 code points
       "ééééééééééééééééééééééééééééééééééééééé…"},
      {"a.bin", 1000, 500, 0, "a.bin — 50%"},
      {"a.bin", 1000, 1500, 0, "a.bin — 100%"},
      {"a.bin", 3, 1, 2048, "a.bin — 33% · 2 KB/s"},
      {"a.bin", 0, 100, 2048, "a.bin · 2 KB/s"},
  };
  for (const auto& c : cases) {
    engine::Download d = Running(c.name, engine::kStatusDownloading, c.speed);
    d.Size = c.size;
    d.Done = c.done;
    EXPECT_EQ(trayLine(d), c.line);
  }
}

TEST(TrayTest, MenuAndTooltipFollowTheList) {
  // Its functions are empty, which is enough here because the menu is only read and no entry is
  // clicked.
  trayActions none;
  config::Config settings;
  settings.Ask = true;

  // Seven downloading: the first five get lines; the tooltip counts all seven.
  std::vector<engine::Download> seven;
  for (int i = 1; i <= 7; i++) {
    seven.push_back(Running("d" + std::to_string(i), engine::kStatusDownloading, 1024 * 1024));
  }
  auto menu = trayList(seven).menu(settings, none);
  EXPECT_EQ(Labels(menu), (std::vector<std::string>{
                              "Open Zorv", "d1 · 1.0 MB/s", "d2 · 1.0 MB/s", "d3 · 1.0 MB/s",
                              "d4 · 1.0 MB/s", "d5 · 1.0 MB/s", "-", "Pause all", "Resume all", "-",
                              "Ask where to save", "Open downloads folder", "-", "Quit Zorv"}));
  EXPECT_TRUE(Find(menu, "Ask where to save").Checked);
  EXPECT_EQ(Find(menu, "Ask where to save").Type, ui::MenuItem::Kind::Check);
  EXPECT_EQ(trayList(seven).tooltip(), "Zorv: 7 downloading, 7.0 MB/s");

  // Five queued listed first take the five places: no line, but something to pause.
  std::vector<engine::Download> queued;
  for (int i = 0; i < 5; i++) queued.push_back(Running("q", engine::kStatusQueued, 0));
  queued.push_back(Running("late", engine::kStatusDownloading, 0));
  menu = trayList(queued).menu({}, none);
  // Directly after "Open Zorv" comes the separator: the sixth download gets no line although it is
  // the one running.
  EXPECT_EQ(Labels(menu)[1], "-");
  EXPECT_TRUE(Find(menu, "Pause all").Enabled);
  EXPECT_FALSE(Find(menu, "Resume all").Enabled);
  EXPECT_FALSE(Find(menu, "Ask where to save").Checked);

  // Only paused and failed ones: nothing to pause, something to resume, a plain tooltip.
  std::vector<engine::Download> stopped = {Running("p", engine::kStatusPaused, 0),
                                           Running("e", engine::kStatusError, 0)};
  menu = trayList(stopped).menu({}, none);
  EXPECT_FALSE(Find(menu, "Pause all").Enabled);
  EXPECT_TRUE(Find(menu, "Resume all").Enabled);
  EXPECT_EQ(trayList(stopped).tooltip(), "Zorv");
}

// The busy icon while anything downloads, wherever it stands in the list; not for one queued,
// paused, failed or done.
TEST(TrayTest, BusyWhileAnythingDownloads) {
  // Filled through add rather than from a vector, so busy can be asked between downloads.
  trayList list;
  EXPECT_FALSE(list.busy());
  for (std::string_view status :
       {engine::kStatusQueued, engine::kStatusPaused, engine::kStatusError, engine::kStatusDone}) {
    list.add(Running("x", status, 0));
  }
  EXPECT_FALSE(list.busy());
  list.add(Running("d", engine::kStatusDownloading, 0));
  // A queued download after the running one must not clear the busy state.
  list.add(Running("q", engine::kStatusQueued, 0));
  EXPECT_TRUE(list.busy());
}

TEST(TrayTest, EntriesRunTheirActions) {
  std::vector<std::string> ran;
  trayActions actions;
  actions.open = [&] { ran.push_back("open"); };
  actions.pauseAll = [&] { ran.push_back("pause"); };
  actions.openFolder = [&](const std::string& folder) { ran.push_back("folder " + folder); };
  actions.quit = [&] { ran.push_back("quit"); };
  config::Config settings;
  settings.DownloadDir = "/tmp/somewhere";
  // With no size and no speed the download's line is just its name, so Find can look for "d".
  auto menu = trayList({Running("d", engine::kStatusDownloading, 0)}).menu(settings, actions);
  // A download's line has no action of its own: it opens the main window, like the first entry.
  Find(menu, "d").OnClick();
  Find(menu, "Pause all").OnClick();
  Find(menu, "Open downloads folder").OnClick();
  Find(menu, "Quit Zorv").OnClick();
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "pause", "folder /tmp/somewhere", "quit"}));
}

TEST(TrayTest, TheUpdateEntryOnlyOnceAnInstallerIsReady) {
  const std::vector<std::string> plain = {"Open Zorv",
                                          "-",
                                          "Pause all",
                                          "Resume all",
                                          "-",
                                          "Ask where to save",
                                          "Open downloads folder",
                                          "-",
                                          "Quit Zorv"};
  std::vector<std::string> ready = plain;
  // Before the last label, so the update entry stands between the separator and "Quit Zorv".
  ready.insert(ready.end() - 1, "Restart to update to Zorv 0.13.0");
  updates::State found;
  found.Latest = feed::Release{.Version = "0.13.0"};
  updates::State fetched = found;
  fetched.Installer = "/tmp/update/zorv-setup.exe";
  updates::State stray;  // an installer left without a newer release
  stray.Installer = fetched.Installer;
  struct Case {
    updates::State state;
    std::vector<std::string> labels;
  } cases[] = {{{}, plain}, {found, plain}, {stray, plain}, {fetched, ready}};
  // The list is empty, yet the pause and resume entries are expected in each case: they are
  // disabled, not removed.
  for (const auto& c : cases) {
    EXPECT_EQ(Labels(trayList().menu(config::Config{}, trayActions{}, c.state)), c.labels);
  }
}

}  // namespace
}  // namespace zorv::app
