/*
 * Keeps the login entry as a single desktop file and holds no state beside it, so each call reads
 * or writes that file anew. Turning the entry on writes the whole text again, which drops an off
 * mark the desktop left there; turning it off removes the file. Whether a copy may be offered this
 * at all is decided separately from the path of the running executable, and the path settled there
 * is what goes into the Exec line.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/oserror.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/paths.hpp"

namespace zorv::platform {

namespace {

namespace fs = std::filesystem;

std::string HomeDir() {
  if (std::string home = HomeFolder(); !home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// A path that realpath can't follow, such as one that doesn't exist, comes back unchanged.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

}  // namespace

namespace detail {

std::string autostartFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME counts as unset, as the XDG rules want absolute paths.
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
  // The root folder is its own parent, so without the break an absolute path would loop here for
  // ever.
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
    auto st = base::Stat(path);
    return st && S_ISREG(st->st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  // The system names a program file that was replaced or removed while running "<path> (deleted)":
  // the program to start is the file now at the path, if there is one.
  std::string path = *executable;
  constexpr std::string_view kDeleted = " (deleted)";
  // The ending is cut only when no program has that very name, so one really called "x (deleted)"
  // keeps it.
  if (path.ends_with(kDeleted) && !runnable(path)) path.resize(path.size() - kDeleted.size());
  if (!runnable(path)) return {Autostart{}, false};
  Autostart entry{.Program = Resolved(path)};
  // Both paths have their links resolved, or a linked temporary folder would not match as a
  // prefix.
  std::string temp = Resolved(temp_dir);
  while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
  temp += '/';
  bool offered = !entry.Program.starts_with(temp) && !devBuild(entry.Program) && zorv_home.empty();
  return {entry, offered};
}

}  // namespace detail

std::pair<Autostart, bool> AutostartFor() {
  base::Result<std::string> executable = base::ReadLink("/proc/self/exe");
  std::error_code ec;
  std::string temp = fs::temp_directory_path(ec).string();
  if (ec) temp = "/tmp";
  const char* home = std::getenv("ZORV_HOME");
  return detail::autostartFor(executable, temp, home ? home : "");
}

base::Result<bool> Autostart::Enabled() const {
  std::string file = detail::autostartFile();
  auto text = base::ReadFileIfExists(file);
  if (!text) {
    // A plain file stands where a folder of the path should be, so no entry can exist: that is
    // off, not a failure.
    if (base::ErrnoOf(text.error()) == ENOTDIR) return false;
    return base::Fail(text.error());
  }
  if (!*text) return false;
  auto keys = detail::keyFileGroup(**text, "Desktop Entry");
  if (!keys.contains("Exec")) return false;
  // A missing key reads as empty text here and matches neither mark, so an entry with just Exec is
  // on.
  if (keys["Hidden"] == "true" || keys["X-GNOME-Autostart-enabled"] == "false") return false;
  return true;
}

base::Error Autostart::Set(bool on) const {
  std::string file = detail::autostartFile();
  if (on) {
    // Other programs (the desktop session) read the entry: it keeps its usual mode.
    return base::AtomicWrite(file, detail::desktopEntry(Program),
                             base::AtomicOptions{.mode = 0644, .exact_mode = true});
  }
  base::Error err = base::RemoveIfExists(file);
  if (base::ErrnoOf(err) == ENOTDIR) return {};
  return err;
}

std::pair<std::string, std::string> Autostart::Manual() const { return {}; }

}  // namespace zorv::platform
