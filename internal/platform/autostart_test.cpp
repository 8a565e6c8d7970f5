/*
 * Checks three things apart from each other: the desktop file in a configuration folder made for
 * the test, the decision whether a copy may be offered the start at login, and the registry rules
 * on a registry held in memory. The fixture points XDG_CONFIG_HOME at its own folder, which keeps
 * the user's real entry out of the file tests. The keys that MemoryRegistry hands out work
 * directly on its maps, so a test plants values or failures before a call and reads the maps after
 * it.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <variant>

#include "base/oserror.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Each test gets a configuration folder of its own.
class AutostartFile : public ::testing::Test {
 protected:
  AutostartFile() : env_("XDG_CONFIG_HOME", config_.path()) {}
  std::string file() const { return config_ / "autostart/zorv.desktop"; }
  // Must stay declared before env_: members are built in this order, and env_ is given this
  // folder's path. They are destroyed the other way round, so the variable is dealt with while the
  // folder still exists.
  TempDir config_;
  ScopedEnv env_;
};

TEST_F(AutostartFile, AppearsAndDisappearsWithSet) {
  Autostart entry{.Program = "/opt/zorv/zorv"};
  EXPECT_EQ(detail::autostartFile(), file());
  // Comparing the result with false also demands that the call succeeded; EXPECT_FALSE on the
  // result itself would pass on an error too.
  EXPECT_EQ(entry.Enabled(), false);

  ASSERT_FALSE(entry.Set(true));
  EXPECT_EQ(ReadFile(file()),
            "[Desktop Entry]\nType=Application\nName=Zorv\n"
            "Comment=Start Zorv in the tray as you log in\n"
            "Exec=\"/opt/zorv/zorv\" --at-login\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The permissions must be equal to 0644, so an extra bit, such as write for the group, fails as
  // well.
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(entry.Enabled(), true);

  ASSERT_FALSE(entry.Set(false));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(entry.Enabled(), false);
  EXPECT_FALSE(entry.Set(false));  // nothing to remove is fine
  // A default-made iterator is the end of a listing, so this says the folder is empty: no helper
  // file of the write is left in it either.
  EXPECT_EQ(fs::directory_iterator(config_ / "autostart"), fs::directory_iterator());
}

TEST_F(AutostartFile, TheUsersOffMarkCountsAsOffUntilSetAgain) {
  Autostart entry{.Program = "/opt/zorv/zorv"};
  // Each mark alone is enough to turn the entry off, though Exec is there.
  for (const char* mark : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    WriteFile(file(),
              std::string("[Desktop Entry]\nType=Application\nExec=/opt/zorv/zorv --at-login\n") +
                  mark + "\n");
    EXPECT_EQ(entry.Enabled(), false) << mark;
    ASSERT_FALSE(entry.Set(true));
    EXPECT_EQ(entry.Enabled(), true) << mark;
  }
  // With no Exec line there is nothing to start, so the entry is off even without a mark.
  WriteFile(file(), "[Desktop Entry]\nType=Application\n");
  EXPECT_EQ(entry.Enabled(), false);
}

TEST_F(AutostartFile, WritesAnyProgramPathSafely) {
  // The path holds characters with a meaning in an Exec line: a space, quotes, a dollar sign,
  // backticks and a percent sign. The quotes are dropped; the rest must come back unchanged when
  // the line is read.
  Autostart entry{.Program = "/home/a \"b\"/$HOME/`x`/100%/zorv"};
  ASSERT_FALSE(entry.Set(true));
  auto keys = detail::keyFileGroup(ReadFile(file()), "Desktop Entry");
  EXPECT_EQ(detail::execProgram(keys["Exec"]), "/home/a b/$HOME/`x`/100%/zorv");
  // The quote closes before the option, which so stays an argument of its own.
  EXPECT_TRUE(keys["Exec"].ends_with("\" --at-login"));
}

TEST_F(AutostartFile, ReportsAnEntryItCantRead) {
  // A folder in the entry's place makes the read fail with EISDIR. Unlike a missing file, that
  // must be reported and not taken for off.
  fs::create_directories(file());
  auto on = Autostart{.Program = "/opt/zorv/zorv"}.Enabled();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), "read " + file() + ": is a directory");
  EXPECT_EQ(base::ErrnoOf(on.error()), EISDIR);
}

TEST(Autostart, ManualIsEmpty) {
  EXPECT_EQ(Autostart{.Program = "/opt/zorv/zorv"}.Manual(),
            (std::pair<std::string, std::string>{"", ""}));
}

TEST(AutostartFor, OffersOnlyAnInstalledCopy) {
  TempDir root;
  WriteFile(root / "opt/zorv/zorv", "", 0755);
  WriteFile(root / "tmp/run/zorv", "", 0755);
  WriteFile(root / "build/CMakeCache.txt", "");
  WriteFile(root / "build/cmd/zorv/zorv", "", 0755);
  fs::create_symlink(root / "opt/zorv/zorv", root / "link");
  // The temporary folder is one inside root, so the cases don't depend on the system's own.
  std::string temp = root / "tmp";
  // The program is expected even where the copy isn't offered the start; it is empty only when no
  // runnable file was found for the executable.
  struct Case {
    std::string name;
    base::Result<std::string> exe;
    std::string zorv_home;
    std::string program;
    bool offered;
  } cases[] = {
      {"installed", root / "opt/zorv/zorv", "", root / "opt/zorv/zorv", true},
      {"through a link", root / "link", "", root / "opt/zorv/zorv", true},
      {"from the temporary folder", root / "tmp/run/zorv", "", root / "tmp/run/zorv", false},
      {"from a build tree", root / "build/cmd/zorv/zorv", "", root / "build/cmd/zorv/zorv", false},
      {"with ZORV_HOME", root / "opt/zorv/zorv", "/data/zorv", root / "opt/zorv/zorv", false},
      {"unknown executable", base::Fail(base::New("no /proc")), "", "", false},
      {"replaced while running", root / "opt/zorv/zorv (deleted)", "", root / "opt/zorv/zorv",
       true},
      {"removed while running", root / "gone/zorv (deleted)", "", "", false},
  };
  for (const Case& c : cases) {
    auto [entry, offered] = detail::autostartFor(c.exe, temp, c.zorv_home);
    EXPECT_EQ(entry.Program, c.program) << c.name;
    EXPECT_EQ(offered, c.offered) << c.name;
  }
  // A folder that merely starts like the temporary folder's name is not inside it.
  WriteFile(root / "tmpfoo/zorv", "", 0755);
  EXPECT_TRUE(detail::autostartFor(root / "tmpfoo/zorv", temp, "").second);
}

// Relies on where the test program lies: a CMakeCache.txt in a folder above it is what turns the
// offer down. The path must be filled in all the same.
TEST(AutostartFor, ThisTestRunsFromABuildTree) {
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  auto [entry, offered] = AutostartFor();
  EXPECT_EQ(entry.Program, self);
  EXPECT_FALSE(offered);
}

// The current user's registry in memory, with failures that tests can plant.
class MemoryRegistry : public Registry {
 public:
  using Value = std::variant<std::string, std::vector<uint8_t>>;
  // By key path, then by value name. A path with an empty map is a key without values, which is
  // not the same as a key that doesn't exist.
  std::map<std::string, std::map<std::string, Value>> keys;
  // Stops Create as well as Open.
  std::map<std::string, base::Error> open_fails;    // by key path
  std::map<std::string, base::Error> write_fails;   // by value name
  // Apart from write_fails so that one name can be written but not deleted: registryEnable uses
  // "Zorv" both for the Run value and for the mark.
  std::map<std::string, base::Error> delete_fails;  // by value name, deletions only

  // Holds a plain pointer to the registry and must not outlive it.
  class Key : public RegistryKey {
   public:
    Key(MemoryRegistry* r, std::string path) : r_(r), path_(std::move(path)) {}
    base::Result<std::string> GetString(const std::string& name) override {
      auto& values = r_->keys[path_];
      auto it = values.find(name);
      if (it == values.end()) return base::Fail(ErrRegistryNotFound);
      if (auto* s = std::get_if<std::string>(&it->second)) return *s;
      // A value of another type is not a missing one: registryEnabled takes a missing Run value
      // for off but returns this error.
      return base::Fail(kWrongType);
    }
    base::Result<std::vector<uint8_t>> GetBinary(const std::string& name) override {
      auto& values = r_->keys[path_];
      auto it = values.find(name);
      if (it == values.end()) return base::Fail(ErrRegistryNotFound);
      if (auto* b = std::get_if<std::vector<uint8_t>>(&it->second)) return *b;
      return base::Fail(kWrongType);
    }
    base::Error SetString(const std::string& name, const std::string& value) override {
      if (r_->write_fails.contains(name)) return r_->write_fails[name];
      r_->keys[path_][name] = value;
      return {};
    }
    base::Error DeleteValue(const std::string& name) override {
      if (r_->write_fails.contains(name)) return r_->write_fails[name];
      if (r_->delete_fails.contains(name)) return r_->delete_fails[name];
      // erase gives the number of values removed, so 0 means that there was none of this name.
      return r_->keys[path_].erase(name) ? base::Error() : ErrRegistryNotFound;
    }

   private:
    MemoryRegistry* r_;
    std::string path_;
  };

  // The access asked for is ignored, so a key opened for reading takes writes too. A planted
  // failure comes before the check for existence.
  base::Result<std::unique_ptr<RegistryKey>> Open(const std::string& path, Access) override {
    if (open_fails.contains(path)) return base::Fail(open_fails[path]);
    if (!keys.contains(path)) return base::Fail(ErrRegistryNotFound);
    return std::make_unique<Key>(this, path);
  }
  base::Result<std::unique_ptr<RegistryKey>> Create(const std::string& path) override {
    if (open_fails.contains(path)) return base::Fail(open_fails[path]);
    // Makes the key when it is missing and leaves the values of an existing one alone.
    keys[path];
    return std::make_unique<Key>(this, path);
  }

  static inline const base::Error kWrongType = base::New("The data type is wrong.");
};

// Spelled out here instead of using detail::kRunKey, so a change to that constant makes these
// tests fail.
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kApproved =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const base::Error kAccessDenied = base::New("Access is denied.");

TEST(RegistryAutostart, EnableWritesTheRunValueAndClearsTheUsersMark) {
  MemoryRegistry reg;
  reg.keys[kApproved]["Zorv"] = std::vector<uint8_t>{0x03, 0, 0, 0};
  reg.keys[kApproved]["Other"] = std::vector<uint8_t>{0x03};
  // Off because there is no Run key yet; the mark isn't even reached.
  EXPECT_EQ(detail::registryEnabled(reg), false);

  ASSERT_FALSE(detail::registryEnable(reg, "C:\\Program Files\\Zo\"rv\\zorv.exe"));
  EXPECT_EQ(std::get<std::string>(reg.keys[kRun]["Zorv"]),
            "\"C:\\Program Files\\Zorv\\zorv.exe\" --at-login");
  EXPECT_FALSE(reg.keys[kApproved].contains("Zorv"));
  // The key is shared with other programs, whose marks have to survive.
  EXPECT_TRUE(reg.keys[kApproved].contains("Other"));
  EXPECT_EQ(detail::registryEnabled(reg), true);
}

TEST(RegistryAutostart, EnableFailsWhenTheUsersMarkStays) {
  MemoryRegistry reg;
  reg.keys[kApproved]["Zorv"] = std::vector<uint8_t>{0x03, 0, 0, 0};
  // The Run value can still be written; only taking the mark away fails.
  reg.delete_fails["Zorv"] = kAccessDenied;
  base::Error err = detail::registryEnable(reg, "C:\\zorv.exe");
  EXPECT_TRUE(base::Is(err, kAccessDenied)) << err.Message();
  // The command is in the Run key by now, but the mark 0x03 is odd and keeps the entry off.
  EXPECT_EQ(detail::registryEnabled(reg), false);
}

TEST(RegistryAutostart, EnabledReadsTheRunValueAndTheMark) {
  struct Case {
    std::string name;
    std::function<void(MemoryRegistry&)> setup;
    bool on;
  } cases[] = {
      {"no Run key", [](MemoryRegistry&) {}, false},
      {"no value", [](MemoryRegistry& r) { r.keys[kRun]["Other"] = std::string("x"); }, false},
      {"value", [](MemoryRegistry& r) { r.keys[kRun]["Zorv"] = std::string("\"z\" --at-login"); },
       true},
      {"odd mark",
       [](MemoryRegistry& r) {
         r.keys[kRun]["Zorv"] = std::string("z");
         // Only the first byte counts, and 0x01 has its lowest bit set.
         r.keys[kApproved]["Zorv"] = std::vector<uint8_t>{0x01, 0xff};
       },
       false},
      {"even mark",
       [](MemoryRegistry& r) {
         r.keys[kRun]["Zorv"] = std::string("z");
         // The lowest bit of 0x02 is clear, so this mark leaves the entry on.
         r.keys[kApproved]["Zorv"] = std::vector<uint8_t>{0x02, 0x00};
       },
       true},
      {"empty mark",
       [](MemoryRegistry& r) {
         r.keys[kRun]["Zorv"] = std::string("z");
         r.keys[kApproved]["Zorv"] = std::vector<uint8_t>{};
       },
       true},
      {"mark of another type",
       [](MemoryRegistry& r) {
         r.keys[kRun]["Zorv"] = std::string("z");
         // Text where bytes are expected makes GetBinary fail, and a mark that can't be read
         // doesn't turn the entry off.
         r.keys[kApproved]["Zorv"] = std::string("\x03");
       },
       true},
      {"mark key unreadable",
       [](MemoryRegistry& r) {
         r.keys[kRun]["Zorv"] = std::string("z");
         // The Run value alone then decides, and the failure isn't returned.
         r.open_fails[kApproved] = kAccessDenied;
       },
       true},
  };
  for (const Case& c : cases) {
    MemoryRegistry reg;
    c.setup(reg);
    auto on = detail::registryEnabled(reg);
    // Has to stop the test on a failure, as the next line reads the value.
    ASSERT_TRUE(on) << c.name;
    EXPECT_EQ(*on, c.on) << c.name;
  }
}

TEST(RegistryAutostart, OtherFailuresAreReturned) {
  MemoryRegistry reg;
  reg.open_fails[kRun] = kAccessDenied;
  EXPECT_TRUE(base::Is(detail::registryEnabled(reg).error(), kAccessDenied));
  EXPECT_TRUE(base::Is(detail::registryEnable(reg, "z"), kAccessDenied));
  EXPECT_TRUE(base::Is(detail::registryDisable(reg), kAccessDenied));

  MemoryRegistry typed;
  // Bytes in place of the command: this must come back as an error, not as off.
  typed.keys[kRun]["Zorv"] = std::vector<uint8_t>{1};
  EXPECT_TRUE(base::Is(detail::registryEnabled(typed).error(), MemoryRegistry::kWrongType));

  MemoryRegistry refusing;
  refusing.write_fails["Zorv"] = kAccessDenied;
  EXPECT_TRUE(base::Is(detail::registryEnable(refusing, "z"), kAccessDenied));
  refusing.keys[kRun]["Zorv"] = std::string("z");
  EXPECT_TRUE(base::Is(detail::registryDisable(refusing), kAccessDenied));
}

TEST(RegistryAutostart, DisableRemovesOnlyTheRunValue) {
  MemoryRegistry empty;
  EXPECT_FALSE(detail::registryDisable(empty));  // no Run key
  // Turning off opens the key without creating it, so nothing new appears.
  EXPECT_FALSE(empty.keys.contains(kRun));
  empty.keys[kRun];
  EXPECT_FALSE(detail::registryDisable(empty));  // no value

  MemoryRegistry reg;
  reg.keys[kRun]["Zorv"] = std::string("\"z\" --at-login");
  reg.keys[kApproved]["Zorv"] = std::vector<uint8_t>{0x03};
  EXPECT_FALSE(detail::registryDisable(reg));
  EXPECT_FALSE(reg.keys[kRun].contains("Zorv"));
  // The mark stays, but with the Run value gone the entry is off whatever it says.
  EXPECT_TRUE(reg.keys[kApproved].contains("Zorv"));
  EXPECT_EQ(detail::registryEnabled(reg), false);
}

}  // namespace
}  // namespace zorv::platform
