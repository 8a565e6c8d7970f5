#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/format.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"

namespace zorv::platform {

namespace {

namespace fs = std::filesystem;

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: %s", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Replaces path by text through a synced temporary file in the same folder.
base::Error WriteFileAtomic(const std::string& path, std::string_view text) {
  std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("making %s: %s", dir, ec.message());
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return base::Errorf("writing %s: %s", path, std::strerror(errno));
  base::Error err = WriteAll(fd, text);
  if (!err && ::fchmod(fd, 0644) != 0) err = base::Errorf("chmod: %s", std::strerror(errno));
  if (!err && ::fsync(fd) != 0) err = base::Errorf("sync: %s", std::strerror(errno));
  if (::close(fd) != 0 && !err) err = base::Errorf("close: %s", std::strerror(errno));
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = base::Errorf("rename: %s", std::strerror(errno));
  }
  if (err) {
    ::unlink(temp.c_str());
    return base::Wrap(err, base::Sprintf("writing %s", path));
  }
  return {};
}

}  // namespace

namespace detail {

std::string autostartFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string dir = (config && config[0] == '/') ? config : HomeDir() + "/.config";
  return dir + "/autostart/zorv.desktop";
}

std::string desktopEntry(const std::string& program) {
  std::string path = program;
  std::erase(path, '"');
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorv\n"
         "Comment=Start Zorv in the tray as you log in\n"
         "Exec=" +
         execArgument(path) +
         " --at-login\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool devBuild(const std::string& program) {
  std::error_code ec;
  for (fs::path dir = fs::path(program).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

std::pair<Autostart, bool> autostartFor(const base::Result<std::string>& executable,
                                        const std::string& temp_dir, const std::string& zorv_home) {
  if (!executable) return {Autostart{}, false};
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  // The system names a program file that was replaced or removed while running "<path> (deleted)":
  // the program to start is the file now at the path, if there is one.
  std::string path = *executable;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted) && !runnable(path)) path.resize(path.size() - kDeleted.size());
  if (!runnable(path)) return {Autostart{}, false};
  Autostart entry{.Program = Resolved(path)};
  std::string temp = Resolved(temp_dir);
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  temp += '/';
  bool offered = !entry.Program.starts_with(temp) && !devBuild(entry.Program) && zorv_home.empty();
  return {entry, offered};
}

}  // namespace detail

std::pair<Autostart, bool> AutostartFor() {
  base::Result<std::string> executable = base::Fail(base::New("no executable"));
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) executable = std::string(buf, static_cast<size_t>(n));
  std::error_code ec;
  std::string temp = fs::temp_directory_path(ec).string();
  if (ec) temp = "/tmp";
  const char* home = std::getenv("ZORV_HOME");
  return detail::autostartFor(executable, temp, home ? home : "");
}

base::Result<bool> Autostart::Enabled() const {
  std::string file = detail::autostartFile();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::Fail(base::Errorf("reading %s: %s", file, std::strerror(errno)));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::Errorf("reading %s: %s", file, std::strerror(read_errno)));
  auto keys = detail::keyFileGroup(text, "Desktop Entry");
  if (!keys.contains("Exec")) return false;
  if (keys["Hidden"] == "true" || keys["X-GNOME-Autostart-enabled"] == "false") return false;
  return true;
}

base::Error Autostart::Set(bool on) const {
  std::string file = detail::autostartFile();
  if (on) return WriteFileAtomic(file, detail::desktopEntry(Program));
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return base::Errorf("removing %s: %s", file, std::strerror(errno));
  }
  return {};
}

std::pair<std::string, std::string> Autostart::Manual() const { return {}; }

}  // namespace zorv::platform
