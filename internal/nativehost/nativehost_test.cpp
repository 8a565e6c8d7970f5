/*
 * Runs browser registration against real files in a temporary folder and checks which browsers get
 * a manifest, its exact text and mode, and what repeats, failures and removal leave behind. The
 * fixture points HOME, PATH and the XDG variables into that folder before a test builds its
 * browser table, and puts the old values back afterwards. A test lays out profile folders or
 * programs, registers, then compares the files with texts built by the two manifest helpers. The
 * environment belongs to the whole process, so two of these tests must not run at once in threads.
 */
#include "nativehost/nativehost.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace zorv::nativehost {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing manifest shows up as a text
// mismatch and not as an exception.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set.
  std::ofstream(path, std::ios::binary) << text;
  // Set explicitly because the umask would otherwise decide the mode of a new file.
  fs::permissions(path, mode);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. When stat
// fails, the test is marked as failed and the zeroed struct gives 0.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every file under root, by its path relative to root, with its text.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = Read(entry);
  }
  return files;
}

// The comparison is byte for byte: sorted keys, two-space indents and no line break at the end.
// The host is pasted in as it stands, so a path with quotes must already be escaped for JSON by
// the caller.
std::string ChromiumManifest(const std::string& host) {
  return "{\n"
         "  \"allowed_origins\": [\n"
         "    \"chrome-extension://" +
         std::string(kChromiumExtensionID) +
         "/\"\n"
         "  ],\n"
         "  \"description\": \"Zorv download manager\",\n"
         "  \"name\": \"zorv.host\",\n"
         "  \"path\": \"" +
         host +
         "\",\n"
         "  \"type\": \"stdio\"\n"
         "}";
}

// Same layout and escaping rule as the Chromium text, but Firefox names the add-on by its bare ID
// under another key, not by an origin with a scheme and a closing slash.
std::string FirefoxManifest(const std::string& host) {
  return "{\n"
         "  \"allowed_extensions\": [\n"
         "    \"" +
         std::string(kFirefoxAddonID) +
         "\"\n"
         "  ],\n"
         "  \"description\": \"Zorv download manager\",\n"
         "  \"name\": \"zorv.host\",\n"
         "  \"path\": \"" +
         host +
         "\",\n"
         "  \"type\": \"stdio\"\n"
         "}";
}

// Each test runs in a home folder of its own, with no programs on PATH and no desktop files, so
// only what the test puts there counts as installed.
class NativeHost : public ::testing::Test {
 protected:
  NativeHost() {
    // Kept in a named string because mkdtemp overwrites the X's in place with the name it picked.
    std::string pattern = (fs::temp_directory_path() / "nativehost-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    Set("HOME", home_.string());
    // Unset, so that configuration is looked for under .config in the test's own home.
    Set("XDG_CONFIG_HOME", std::nullopt);
    Set("PATH", bin_.string());
    // Neither this folder nor the shared one below is created, which is how the test has no
    // desktop files.
    Set("XDG_DATA_HOME", (root_ / "data").string());
    Set("XDG_DATA_DIRS", (root_ / "shared").string());
  }
  ~NativeHost() override {
    // An empty optional means the variable didn't exist before; it is removed again, since an
    // empty value is not the same as an unset one.
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name is saved. When a test unsets HOME after the constructor has
    // set it, the saved value is still the one from before the fixture, not the temporary folder.
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Reads the environment as it is at the time of the call, so a test calls it after its own Set.
  // On failure the test is marked and goes on with an empty table.
  std::vector<Browser> Table() {
    auto browsers = Browsers();
    EXPECT_TRUE(browsers.has_value()) << browsers.error().Message();
    return browsers.value_or(std::vector<Browser>{});
  }

  fs::path root_, home_, bin_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(NativeHost, RegistersTheBrowsersFoundAndUnregistersOnlyItsManifests) {
  // These three folders are what makes Chromium, Brave and Firefox count as installed; the other
  // three of the six browsers in the table have none.
  fs::create_directories(home_ / ".config/chromium");
  fs::create_directories(home_ / ".config/BraveSoftware/Brave-Browser");
  fs::create_directories(home_ / ".mozilla");
  // Another program's manifests stay where they are.
  Write(home_ / ".config/chromium/NativeMessagingHosts/other.json", "{}");
  Write(home_ / ".mozilla/native-messaging-hosts/other.json", "{}");
  // The space and the quotes make the path one that can't be put into JSON unescaped.
  const std::string host = "/opt/zorv \"x\"/zorv-host";

  std::vector<Browser> table = Table();
  // Must stop the test on a mismatch, because back() on an empty table is undefined.
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table.back().Name, "Firefox");
  Registered first = Register(host, table);
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Names, (std::vector<std::string>{"Chromium", "Brave", "Firefox"}));

  // The JSON escapes the path's quote; the uninstalled browsers get nothing, not even a folder.
  std::string escaped = "/opt/zorv \\\"x\\\"/zorv-host";
  // The whole tree is compared, so a stray file fails the test just as a wrong text does. Folders
  // don't appear in the map, hence the separate check for google-chrome below.
  std::map<std::string, std::string> want{
      {".config/chromium/NativeMessagingHosts/other.json", "{}"},
      {".config/chromium/NativeMessagingHosts/zorv.host.json", ChromiumManifest(escaped)},
      {".config/BraveSoftware/Brave-Browser/NativeMessagingHosts/zorv.host.json",
       ChromiumManifest(escaped)},
      {".mozilla/native-messaging-hosts/other.json", "{}"},
      {".mozilla/native-messaging-hosts/zorv.host.json", FirefoxManifest(escaped)},
  };
  EXPECT_EQ(Files(home_), want);
  EXPECT_FALSE(fs::exists(home_ / ".config/google-chrome"));
  EXPECT_EQ(Mode(home_ / ".config/chromium/NativeMessagingHosts/zorv.host.json"), 0644u);
  EXPECT_EQ(Mode(home_ / ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts"), 0755u);

  // Again: the same files, an older manifest replaced whatever its mode.
  fs::permissions(home_ / ".mozilla/native-messaging-hosts/zorv.host.json", fs::perms(0600));
  Registered second = Register(host, table);
  ASSERT_FALSE(second.Err) << second.Err.Message();
  EXPECT_EQ(second.Names, first.Names);
  EXPECT_EQ(Files(home_), want);
  EXPECT_EQ(Mode(home_ / ".mozilla/native-messaging-hosts/zorv.host.json"), 0644u);

  // The result is an error that is true when set, so false here means the removal worked.
  ASSERT_FALSE(Unregister(table)) << "first removal";
  EXPECT_EQ(Files(home_), (std::map<std::string, std::string>{
                              {".config/chromium/NativeMessagingHosts/other.json", "{}"},
                              {".mozilla/native-messaging-hosts/other.json", "{}"},
                          }));
  EXPECT_FALSE(Unregister(table)) << "removing what is gone";
}

TEST_F(NativeHost, ABrowserProgramCountsAsInstalledWithoutItsFolder) {
  // The executable on PATH is the only sign of Chrome here. Its folder under .config doesn't exist
  // yet, and registering has to create it down to the manifest.
  Write(bin_ / "google-chrome", "#!/bin/sh\n", fs::perms(0755));
  std::vector<Browser> table = Table();
  Registered got = Register("/opt/zorv/zorv-host", table);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Names, (std::vector<std::string>{"Chrome"}));
  EXPECT_EQ(Read(home_ / ".config/google-chrome/NativeMessagingHosts/zorv.host.json"),
            ChromiumManifest("/opt/zorv/zorv-host"));
}

// Once XDG_CONFIG_HOME is set it replaces .config altogether: the Edge folder in the old place no
// longer counts, and only Vivaldi is registered.
TEST_F(NativeHost, FollowsTheConfigurationHome) {
  Set("XDG_CONFIG_HOME", (root_ / "conf").string());
  fs::create_directories(root_ / "conf/vivaldi");
  fs::create_directories(home_ / ".config/microsoft-edge");  // not this user's configuration now
  Registered got = Register("/z/zorv-host", Table());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Names, (std::vector<std::string>{"Vivaldi"}));
  EXPECT_TRUE(fs::exists(root_ / "conf/vivaldi/NativeMessagingHosts/zorv.host.json"));
}

TEST_F(NativeHost, AFailingBrowserLeavesTheOthersRegistered) {
  Write(root_ / "blocked", "a file where a folder should be");
  // A and C fail because their folders would lie beneath a plain file. B stands between them, so
  // its success shows that a failure before it doesn't end the run, and C's error shows that the
  // run goes on after it. A, B and C give no Profile and are still tried; D names one that is
  // absent and is passed over without an error.
  std::vector<Browser> browsers{
      {.Name = "A", .Family = kChromium, .ManifestDir = (root_ / "blocked/hosts").string()},
      {.Name = "B", .Family = kFirefox, .ManifestDir = (root_ / "b/hosts").string()},
      {.Name = "C", .Family = kChromium, .ManifestDir = (root_ / "blocked/other").string()},
      {.Name = "D",
       .Family = kChromium,
       .Profile = (root_ / "absent").string(),
       .ManifestDir = (root_ / "d").string()},
  };
  Registered got = Register("/z/zorv-host", browsers);
  EXPECT_EQ(got.Names, (std::vector<std::string>{"B"}));
  std::string blocked = (root_ / "blocked").string();
  // Both failures are kept, in table order and joined by a line break. Each names the blocking
  // file itself, not the folder wanted beneath it.
  EXPECT_EQ(got.Err.Message(),
            "mkdir " + blocked + ": not a directory\nmkdir " + blocked + ": not a directory");
  EXPECT_EQ(Read(root_ / "b/hosts/zorv.host.json"), FirefoxManifest("/z/zorv-host"));
  EXPECT_FALSE(fs::exists(root_ / "d"));
}

TEST_F(NativeHost, RegisterNextToNeedsTheHostProgramBesideIt) {
  // Firefox is present from the start, so the empty name lists below come from the missing helper
  // and not from a lack of browsers.
  fs::create_directories(home_ / ".mozilla");
  fs::path app = root_ / "app";
  fs::create_directories(app);

  // The argument is the path of the program, not of its folder. No file named zorv is ever made
  // here: only the helper beside it has to exist.
  Registered missing = RegisterNextTo((app / "zorv").string());
  EXPECT_EQ(missing.Err.Message(), "the browser helper isn't next to Zorv: stat " +
                                       (app / "zorv-host").string() +
                                       ": no such file or directory");
  // Now the helper exists but has no execute bit, which must be refused as well. Only the start of
  // the message is compared.
  Write(app / "zorv-host", "#!/bin/sh\n", fs::perms(0644));
  Registered not_runnable = RegisterNextTo((app / "zorv").string());
  EXPECT_TRUE(not_runnable.Err.Message().starts_with("the browser helper isn't next to Zorv: "))
      << not_runnable.Err.Message();
  EXPECT_TRUE(missing.Names.empty() && not_runnable.Names.empty());
  // A refused call leaves not even an empty folder behind.
  EXPECT_FALSE(fs::exists(home_ / ".mozilla/native-messaging-hosts"));

  fs::permissions(app / "zorv-host", fs::perms(0755));
  Registered got = RegisterNextTo((app / "zorv").string());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Names, (std::vector<std::string>{"Firefox"}));
  EXPECT_EQ(Read(home_ / ".mozilla/native-messaging-hosts/zorv.host.json"),
            FirefoxManifest((app / "zorv-host").string()));
}

// The constructor has already unset XDG_CONFIG_HOME, so no configuration folder can be worked out,
// and the result is an error, not an empty table.
TEST_F(NativeHost, NoHomeNoTable) {
  Set("HOME", std::nullopt);
  auto browsers = Browsers();
  ASSERT_FALSE(browsers.has_value());
  EXPECT_EQ(browsers.error().Message(), "$HOME is not defined");
}

TEST(ExtensionID, HasChromiumsShape) {
  // Chromium writes 16 bytes as 32 hex digits, with 0 to f shifted to the letters a to p: the byte
  // 0x1f becomes "bp". An ID of another shape would match no extension.
  ASSERT_EQ(kChromiumExtensionID.size(), 32u);
  for (char c : kChromiumExtensionID) EXPECT_TRUE(c >= 'a' && c <= 'p') << c;
}

}  // namespace
}  // namespace zorv::nativehost
