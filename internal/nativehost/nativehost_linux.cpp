#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <tuple>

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
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes dir and its missing parents (mode 0755).
base::Error MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && IsDir(dir))) {
    return base::PathError("mkdir", dir, errno);
  }
  return {};
}

// Writes data to path (mode 0644) through a temporary file beside it, so a browser reading the
// manifest meanwhile sees the old one or the new one, never half of one.
base::Error WriteReplacing(const std::string& path, const std::string& data) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::PathError("open", temporary, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return base::PathError("write", temporary, code);
    }
    done += static_cast<size_t>(n);
  }
  // The mode is 0644 whatever the umask or an earlier file made it.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return base::PathError("write", temporary, code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    return base::PathError("rename", path, code);
  }
  return {};
}

// The host program in dir, found as a search for an executable finds it: a regular file the user
// may run.
base::Result<std::string> FindHost(const std::string& dir) {
  std::string path = (std::filesystem::absolute(dir) / "zorv-host").lexically_normal().string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(base::PathError("exec", path, EISDIR));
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
    const platform::detail::KnownBrowser* known = platform::detail::knownBrowser(c.key);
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
  if (base::Error err = MakeDirs(browser.ManifestDir)) return err;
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
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(base::PathError("remove", path, errno));
    }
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
