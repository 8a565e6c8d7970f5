#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "nativehost/nativehost.hpp"
#include "platform/browsers.hpp"

namespace zorv::nativehost {

namespace {

// The manifest's fields, in alphabetical order; each family has one of the two allow-lists.
struct Manifest {
  std::vector<std::string> allowed_extensions;
  std::vector<std::string> allowed_origins;
  std::string description = "Zorv download manager";
  std::string name = std::string(kHostName);
  std::string path;
  std::string type = "stdio";
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return std::make_tuple(
        json::F("allowed_extensions", &Manifest::allowed_extensions, json::kOmitEmpty),
        json::F("allowed_origins", &Manifest::allowed_origins, json::kOmitEmpty),
        json::F("description", &Manifest::description), json::F("name", &Manifest::name),
        json::F("path", &Manifest::path), json::F("type", &Manifest::type));
  }
};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsDir(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Writes data to path (mode 0644 whatever the umask) through a temporary file beside it, so a
// browser reading the manifest meanwhile sees the old one or the new one, never half of one.
base::Error WriteReplacing(const std::string& path, const std::string& data) {
  return base::AtomicWrite(
      path, data, base::AtomicOptions{.mode = 0644, .exact_mode = true, .make_folders = false});
}

// The host program in dir, found as a search for an executable finds it: a regular file the user
// may run.
base::Result<std::string> FindHost(const std::string& dir) {
  std::string path = (std::filesystem::absolute(dir) / "zorv-host").lexically_normal().string();
  auto found = base::Stat(path);
  if (!found) return base::Fail(found.error());
  const struct stat& st = *found;
  if (S_ISDIR(st.st_mode)) return base::Fail(base::PathError("exec", path, EISDIR));
  // Whether this user may run it, as exec will judge (owner, group and ACLs alike).
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return base::Fail(base::PathError("exec", path, EACCES));
  }
  return path;
}

// Where each Chromium-family browser keeps its user data under the configuration home, by the
// browser's key in the platform's table.
struct ChromiumFolder {
  std::string_view key;
  std::string_view folder;
};

constexpr ChromiumFolder kChromiumFolders[] = {
    {"chrome", "google-chrome"}, {"chromium", "chromium"},
    {"edge", "microsoft-edge"},  {"brave", "BraveSoftware/Brave-Browser"},
    {"vivaldi", "vivaldi"},
};

}  // namespace

std::string Browser::manifestPath() const {
  return ManifestDir + "/" + std::string(kHostName) + ".json";
}

bool Browser::installed() const { return Profile.empty() || IsDir(Profile); }

base::Result<std::vector<Browser>> Browsers() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Fail(base::New("$HOME is not defined"));
  std::string config_home = Env("XDG_CONFIG_HOME");
  if (config_home.empty() || config_home[0] != '/') config_home = home + "/.config";

  // The Chromium-family browsers whose program the platform finds, by key.
  std::vector<std::string> programs;
  for (const platform::Browser& found : platform::ChromiumBrowsers()) {
    programs.push_back(found.ID.substr(0, found.ID.find(':')));
  }
  std::vector<Browser> browsers;
  for (const ChromiumFolder& c : kChromiumFolders) {
    const platform::KnownBrowser* known = platform::knownBrowser(c.key);
    std::string folder = config_home + "/" + std::string(c.folder);
    bool has_program = std::find(programs.begin(), programs.end(), c.key) != programs.end();
    browsers.push_back(Browser{.Name = std::string(known ? known->name : c.key),
                               .Family = kChromium,
                               .Profile = has_program ? "" : folder,
                               .ManifestDir = folder + "/NativeMessagingHosts"});
  }
  browsers.push_back(Browser{.Name = "Firefox",
                             .Family = kFirefox,
                             .Profile = home + "/.mozilla",
                             .ManifestDir = home + "/.mozilla/native-messaging-hosts"});
  return browsers;
}

namespace detail {

base::Result<std::string> manifest(int family, const std::string& host_path) {
  Manifest m;
  m.path = host_path;
  if (family == kChromium) {
    m.allowed_origins = {"chrome-extension://" + std::string(kChromiumExtensionID) + "/"};
  } else if (family == kFirefox) {
    m.allowed_extensions = {std::string(kFirefoxAddonID)};
  } else {
    return base::Fail(base::Errorf("unknown browser family %d", family));
  }
  return base::json::MarshalIndent(m);
}

base::Error registerBrowser(const Browser& browser, const std::string& host_path) {
  auto text = manifest(browser.Family, host_path);
  if (!text) return text.error();
  if (base::Error err = base::MakeDirs(browser.ManifestDir, 0755)) return err;
  return WriteReplacing(browser.manifestPath(), *text);
}

}  // namespace detail

Registered Register(const std::string& host_path, const std::vector<Browser>& browsers) {
  Registered out;
  std::vector<base::Error> failures;
  for (const Browser& browser : browsers) {
    if (!browser.installed()) continue;
    if (base::Error err = detail::registerBrowser(browser, host_path)) {
      failures.push_back(err);
    } else {
      out.Names.push_back(browser.Name);
    }
  }
  out.Err = base::Join(failures);
  return out;
}

base::Error Unregister(const std::vector<Browser>& browsers) {
  std::vector<base::Error> failures;
  for (const Browser& browser : browsers) {
    std::string path = browser.manifestPath();
    if (base::Error err = base::RemoveIfExists(path)) failures.push_back(err);
  }
  return base::Join(failures);
}

Registered RegisterNextTo(const std::string& program) {
  std::string dir = std::filesystem::path(program).parent_path().string();
  auto host = FindHost(dir.empty() ? "." : dir);
  if (!host)
    return {.Err = base::Errorf("the browser helper isn't next to Zorv: %w", host.error())};
  auto browsers = Browsers();
  if (!browsers) return {.Err = browsers.error()};
  return Register(*host, *browsers);
}

}  // namespace zorv::nativehost
