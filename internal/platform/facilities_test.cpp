#include "platform/facilities.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/test_support.hpp"

namespace zorv::platform {
namespace {

using testing::FakeService;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

std::optional<std::string> Attribute(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

TEST(WebAddress, KeepsOnlyUsableWebAddresses) {
  std::string long_path(2084 - std::string("https://a.example/").size(), 'x');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://cdn.example.com/v/1.mp4?sig=abc#t=3",
       "https://cdn.example.com/v/1.mp4?sig=abc#t=3"},
      {"HTTP://Example.com/A", "http://Example.com/A"},
      {"https://user:secret@example.com:8443/x", "https://example.com:8443/x"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"ftp://example.com/file", ""},
      {"mailto:someone@example.com", ""},
      {"https:///path-only", ""},
      {"/relative/path", ""},
      {"example.com/page", ""},
      {"", ""},
      {"https://example.com/a\nb", ""},
      {"https://a.example/" + long_path, ""},
      {"https://a.example/" + long_path.substr(1), "https://a.example/" + long_path.substr(1)},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::webAddress(c.in), c.out) << c.in;
}

TEST(ZoneIdentifier, WritesTheLinesForUsableAddresses) {
  EXPECT_EQ(detail::zoneIdentifier("https://u:p@cdn.example/f.zip", "https://example.com/page"),
            "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/page\r\n"
            "HostUrl=https://cdn.example/f.zip\r\n");
  EXPECT_EQ(detail::zoneIdentifier("ftp://cdn.example/f.zip", ""),
            "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(detail::zoneIdentifier("", "https://example.com/"),
            "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.com/\r\n");
}

TEST(MarkDownloaded, SetsTheOriginAttributes) {
  TempDir dir;
  std::string file = dir / "song.mp3";
  WriteFile(file, "x");
  ASSERT_FALSE(
      MarkDownloaded(file, "https://user:pw@cdn.example/song.mp3", "https://example.com/p"));
  EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), "https://cdn.example/song.mp3");
  EXPECT_EQ(Attribute(file, "user.xdg.referrer.url"), "https://example.com/p");

  // Marked again without usable addresses: the old mark goes.
  ASSERT_FALSE(MarkDownloaded(file, "ftp://cdn.example/song.mp3", ""));
  EXPECT_EQ(Attribute(file, "user.xdg.origin.url"), std::nullopt);
  EXPECT_EQ(Attribute(file, "user.xdg.referrer.url"), std::nullopt);
}

TEST(MarkDownloaded, AFileSystemWithoutUserAttributesIsNoFailure) {
  // procfs keeps no user attributes, like a FAT drive keeps no Zone.Identifier stream.
  EXPECT_FALSE(MarkDownloaded("/proc/self/status", "https://cdn.example/a.mp4", "https://e.com/"));
}

TEST(MarkDownloaded, ReturnsFailuresForTheCallerToLog) {
  TempDir dir;
  base::Error err = MarkDownloaded(dir / "gone.mp4", "https://cdn.example/gone.mp4", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "marking " + (dir / "gone.mp4") + " as downloaded: no such file or directory");
}

TEST(SameDrive, ComparesFileSystems) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  EXPECT_TRUE(SameDrive(dir / "a", dir / "a/b"));
  EXPECT_TRUE(SameDrive(dir / "a/not/made/yet", dir.path()));
  ASSERT_TRUE(std::filesystem::is_directory("/dev/shm"));
  struct statvfs disk {
  }, shm{};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
  ASSERT_EQ(::statvfs("/dev/shm", &shm), 0);
  EXPECT_FALSE(SameDrive(dir / "a", "/dev/shm"));
  EXPECT_FALSE(SameDrive("/dev/shm/zorv-not-there", dir.path()));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_TRUE(SameDrive("a", dir / "a/b"));
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Existing, StepsUpToTheNearestExistingFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  EXPECT_EQ(detail::existing(dir / "a/b/c/"), dir / "a");
  EXPECT_EQ(detail::existing(dir / "a/./b/../"), dir / "a");
  EXPECT_EQ(detail::existing(dir.path() + "/"), dir.path());
  EXPECT_EQ(detail::existing("/zorv-no-such-root-folder/x"), "/");
  EXPECT_EQ(detail::existing(""), ".");
}

TEST(FreeSpace, MeasuresTheNearestExistingFolder) {
  TempDir dir;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  auto space = FreeSpace(dir / "not/made/yet");
  ASSERT_TRUE(space) << space.error().Message();
  EXPECT_EQ(space->Total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_GT(space->Free, 0u);
  EXPECT_LE(space->Free, space->Total);
}

TEST(Hide, NeedsAnExistingPath) {
  TempDir dir;
  WriteFile(dir / ".zorv/x", "");
  EXPECT_FALSE(Hide(dir / ".zorv"));
  base::Error err = Hide(dir / "missing");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "hide " + (dir / "missing") + ": no such file or directory");
}

TEST(Language, TakesTheLanguageOfTheLocale) {
  struct Case {
    std::string locale, language;
  } cases[] = {
      {"en-US", "en"},      {"pt_BR.UTF-8", "pt"}, {"fil-PH", "fil"}, {"zh-Hans-CN", "zh"},
      {"de_DE@euro", "de"}, {" EN_gb ", "en"},     {"C", ""},         {"POSIX", ""},
      {"x-klingon", ""},    {"abcd_EF", ""},       {"e1_US", ""},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::languageOf(c.locale), c.language) << c.locale;

  ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", "fr_CA.UTF-8"),
      lang("LANG", "de_DE");
  EXPECT_EQ(Language(), "fr");
  {
    ScopedEnv override("LC_ALL", "es_ES.UTF-8");
    EXPECT_EQ(Language(), "es");
  }
  ScopedEnv no_messages("LC_MESSAGES", std::nullopt);
  EXPECT_EQ(Language(), "de");
  ScopedEnv plain("LANG", "C.UTF-8");
  EXPECT_EQ(Language(), "en");
}

TEST(PrefersDark, DecidesByPortalThenGnome) {
  EXPECT_TRUE(detail::prefersDark(1, ""));
  EXPECT_FALSE(detail::prefersDark(2, "prefer-dark"));
  EXPECT_TRUE(detail::prefersDark(0, "prefer-dark"));
  EXPECT_TRUE(detail::prefersDark(std::nullopt, "prefer-dark"));
  EXPECT_FALSE(detail::prefersDark(std::nullopt, "default"));
  EXPECT_FALSE(detail::prefersDark(std::nullopt, ""));
}

// GNOME's setting, in GSettings' in-memory store for this test program.
class GnomeScheme {
 public:
  GnomeScheme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
               : nullptr;
    if (schema && g_settings_schema_has_key(schema, "color-scheme")) {
      settings_ = g_settings_new("org.gnome.desktop.interface");
    }
    if (schema) g_settings_schema_unref(schema);
  }
  ~GnomeScheme() {
    if (settings_) {
      g_settings_reset(settings_, "color-scheme");
      g_object_unref(settings_);
    }
  }
  bool ok() const { return settings_ != nullptr; }
  void Set(const char* value) { g_settings_set_string(settings_, "color-scheme", value); }

 private:
  GSettings* settings_ = nullptr;
};

TEST(PrefersDark, ReadsGnomeWithoutAPortal) {
  GnomeScheme gnome;
  if (!gnome.ok()) GTEST_SKIP() << "GNOME's desktop schemas are not installed";
  EXPECT_FALSE(PrefersDark());
  gnome.Set("prefer-dark");
  EXPECT_TRUE(PrefersDark());
  gnome.Set("prefer-light");
  EXPECT_FALSE(PrefersDark());
}

constexpr char kPortalXml[] = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>)";

TEST(PrefersDark, AsksTheDesktopPortalFirst) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // The fake answers on its own thread; the bus between them orders nothing for the memory model.
  std::atomic<uint32_t> answer = 1;
  FakeService portal(
      bus.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      kPortalXml, [&](const std::string&, GVariant*) {
        // Older portals wrap the value twice, as this one does.
        return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(answer.load())));
      });
  ASSERT_TRUE(portal.ok());
  EXPECT_TRUE(PrefersDark());
  ASSERT_FALSE(portal.Calls().empty());
  EXPECT_EQ(portal.Calls()[0], "Read ('org.freedesktop.appearance', 'color-scheme')");

  GnomeScheme gnome;
  if (!gnome.ok()) return;
  gnome.Set("prefer-dark");
  answer = 2;
  EXPECT_FALSE(PrefersDark());
  answer = 0;
  EXPECT_TRUE(PrefersDark());
}

}  // namespace
}  // namespace zorv::platform
