#include "ui/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file.hpp"
#include "desktop/desktop.hpp"
#include "ui/live_shell_test.hpp"

namespace zorv::ui {

namespace detail {
base::Error PrivateFolder(const std::string& dir);
}  // namespace detail

namespace {

using desktoptest::FakeWatcher;
using desktoptest::TrayEntry;
using desktoptest::WaitFor;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The menu as one line per row: label, [off] when disabled, [x]/[ ] for check boxes, "---" for
// separators.
std::string Rows(const std::vector<TrayEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!e.Visible) continue;
    if (e.Type == "separator") {
      out += "---\n";
      continue;
    }
    if (e.Toggle == "checkmark") out += e.ToggleState == 1 ? "[x] " : "[ ] ";
    out += e.Label;
    if (!e.Enabled) out += " [off]";
    out += "\n";
  }
  return out;
}

int32_t IDOf(const std::vector<TrayEntry>& entries, const std::string& label) {
  for (const auto& e : entries)
    if (e.Label == label) return e.ID;
  return -1;
}

TEST(TrayIconFolderTest, OnlyAnOwnerOnlyFolderOfOurOwnHoldsTheIcons) {
  auto made =
      base::MakeTempDir(std::filesystem::temp_directory_path().string() + "/zorv-tray-folder-");
  ASSERT_TRUE(made);
  const std::string root = *made;
  ASSERT_FALSE(base::MakeDirs(root + "/open", 0755));
  ASSERT_FALSE(base::Chmod(root + "/open", 0755));
  ASSERT_FALSE(base::MakeDirs(root + "/target", 0700));
  ASSERT_FALSE(base::Symlink(root + "/target", root + "/link"));
  struct Case {
    std::string dir;
    bool ok;
  } cases[] = {
      {root + "/new/zorv", true},  // made, owner-only
      {root + "/target", true},
      {root + "/open", false},  // others may enter it
      {root + "/link", false},  // a link could lead anywhere
  };
  for (const auto& c : cases) {
    base::Error err = detail::PrivateFolder(c.dir);
    EXPECT_EQ(!err, c.ok) << c.dir << ": " << (err ? err.Message() : "");
  }
  struct stat st {};
  ASSERT_EQ(::stat((root + "/new/zorv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(base::RemoveAll(root));
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::Desktop::Get().Ready()) {
      GTEST_SKIP() << "no desktop for windows: " << desktoptest::Desktop::Get().Why();
    }
  }
};

TEST_F(TrayTest, AHostIsFoundOnlyWhileAWatcherWithOneAnswers) {
  auto none = [] { return !TrayHostAnswers(std::chrono::seconds(20)); };
  // A watcher of an earlier test may still be leaving the bus.
  EXPECT_TRUE(WaitFor(none));
  {
    FakeWatcher watcher;
    ASSERT_TRUE(watcher.Ok());
    EXPECT_TRUE(TrayHostAnswers(std::chrono::seconds(20)));
  }
  EXPECT_TRUE(WaitFor(none));
}

TEST_F(TrayTest, TitleIconAndMenuReachTheWatcherAndClicksComeBack) {
  LiveShell shell(Options{.Name = "Zorv test"});
  ASSERT_EQ(shell.error(), "");
  auto made = NewTray(*shell.operator->(), "zorv-tray-test");
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Tray> tray = std::move(*made);
  tray->SetTooltip("Zorv: 7 downloading, 1.5 MB/s");
  // The watcher comes once the indicator is up, as a panel that starts later does: the indicator
  // library can miss a watcher that answers before its own bus connection is ready.
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.Ok());
  ASSERT_TRUE(WaitFor([&] { return watcher.HasItem(); }));

  EXPECT_TRUE(WaitFor([&] { return watcher.Property("Title") == "Zorv: 7 downloading, 1.5 MB/s"; }))
      << watcher.Property("Title");

  // Each picture is written once, owner-only, and named by the indicator.
  const std::string folder = std::string(::getenv("XDG_RUNTIME_DIR")) + "/zorv";
  std::string names[2];
  for (int i = 0; i < 2; i++) {
    std::string png = i == 0 ? "first picture" : "second picture";
    tray->SetIcon(png);
    ASSERT_TRUE(WaitFor([&] {
      std::string name = watcher.Property("IconName");
      return !name.empty() && (i == 0 || name != names[0]);
    }));
    names[i] = watcher.Property("IconName");
    EXPECT_EQ(names[i].rfind(folder + "/", 0), 0u) << names[i];
    EXPECT_EQ(Slurp(names[i]), png);
  }
  EXPECT_NE(names[0], names[1]);
  tray->SetIcon("first picture");
  ASSERT_TRUE(WaitFor([&] { return watcher.Property("IconName") == names[0]; }));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::atomic<int> opened{0}, paused{0}, asked{0}, clicked{0};
  // A menu action may block: it runs on a task, never on the UI thread.
  std::thread::id ui_thread;
  shell->OnUI([&] { ui_thread = std::this_thread::get_id(); });
  std::atomic<bool> on_ui_thread{false};
  // Actions run on a task, not on the UI thread's loop: each tells the waits itself.
  tray->OnClick([&] {
    clicked++;
    desktoptest::Changed();
  });
  auto mark = [&](std::atomic<int>& n) {
    return [&] {
      if (std::this_thread::get_id() == ui_thread) on_ui_thread = true;
      n++;
      desktoptest::Changed();
    };
  };
  tray->SetMenu({
      {MenuItem::Kind::Entry, "Open Zorv", false, true, mark(opened)},
      {MenuItem::Kind::Entry, "song.mp3 — 42% · 1.5 MB/s", false, true, mark(opened)},
      {MenuItem::Kind::Separator},
      {MenuItem::Kind::Entry, "Pause all", false, true, mark(paused)},
      {MenuItem::Kind::Entry, "Resume all", false, false, mark(paused)},
      {MenuItem::Kind::Separator},
      {MenuItem::Kind::Check, "Ask where to save", true, true, mark(asked)},
  });
  const std::string want =
      "Open Zorv\nsong.mp3 — 42% · 1.5 MB/s\n---\nPause all\nResume all [off]\n---\n"
      "[x] Ask where to save\n";
  ASSERT_TRUE(WaitFor([&] { return Rows(watcher.Menu()) == want; })) << Rows(watcher.Menu());

  auto menu = watcher.Menu();
  EXPECT_TRUE(watcher.Click(IDOf(menu, "Pause all")));
  EXPECT_TRUE(WaitFor([&] { return paused == 1; }));
  EXPECT_TRUE(watcher.Click(IDOf(menu, "Ask where to save")));
  EXPECT_TRUE(WaitFor([&] { return asked == 1; }));
  // The icon's (middle) click is the first entry's.
  EXPECT_TRUE(watcher.SecondaryActivate());
  EXPECT_TRUE(WaitFor([&] { return opened == 1; }));
  EXPECT_EQ(clicked, 0);

  // The menu is rebuilt whole; a first entry without an action of its own is the icon's click.
  tray->SetMenu({
      {MenuItem::Kind::Entry, "Nothing runs", false, true, nullptr},
      {MenuItem::Kind::Separator},
      {MenuItem::Kind::Check, "Ask where to save", false, true, mark(asked)},
      {MenuItem::Kind::Entry, "Quit Zorv", false, true, mark(paused)},
  });
  ASSERT_TRUE(WaitFor([&] {
    return Rows(watcher.Menu()) == "Nothing runs\n---\n[ ] Ask where to save\nQuit Zorv\n";
  })) << Rows(watcher.Menu());
  EXPECT_TRUE(watcher.SecondaryActivate());
  EXPECT_TRUE(WaitFor([&] { return clicked == 1; }));
  EXPECT_TRUE(watcher.Click(IDOf(watcher.Menu(), "Quit Zorv")));
  EXPECT_TRUE(WaitFor([&] { return paused == 2; }));
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(on_ui_thread);

  tray.reset();
}

}  // namespace
}  // namespace zorv::ui
