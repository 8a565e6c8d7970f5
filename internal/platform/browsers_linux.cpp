/*
 * Finds browsers and stream players through desktop entries, mimeapps.list files and PATH, and
 * starts them. Each public function builds a fresh Places from the environment and hands it to its
 * counterpart in detail, so a newly installed program shows up on the next call. A default program
 * is reached in steps: the extension gives a media type, that gives desktop entry ids, and an
 * entry's Exec gives a program, which has to be an executable file. Where the caller names the
 * program to start, the search runs again and only an exact match with its results is launched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "base/ascii.hpp"
#include "base/file.hpp"
#include "base/mediatype.hpp"
#include "platform/browsers.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/process.hpp"

namespace zorv::platform {

namespace detail {

namespace {

// Where each browser is installed on Linux: its desktop entries, then its programs on PATH.
struct BrowserInstall {
  // Has to be in the knownBrowser table as well: chromiumBrowsers takes the display name from
  // there and relies on a match.
  std::string_view key;
  // Tried in this order; the first entry that leads to one of the executables wins.
  std::vector<std::string_view> desktop_ids;
  // Used twice: to check that a desktop entry really starts this browser, and as the names to look
  // for in each PATH folder.
  std::vector<std::string_view> executables;
};

const std::vector<BrowserInstall>& Installs() {
  static const std::vector<BrowserInstall> installs{
      {"chrome", {"google-chrome.desktop"}, {"google-chrome-stable", "google-chrome"}},
      {"chromium",
       {"chromium.desktop", "chromium-browser.desktop"},
       {"chromium", "chromium-browser"}},
      {"edge", {"microsoft-edge.desktop"}, {"microsoft-edge-stable", "microsoft-edge"}},
      {"brave", {"brave-browser.desktop"}, {"brave-browser", "brave-browser-stable", "brave"}},
      {"vivaldi", {"vivaldi-stable.desktop"}, {"vivaldi-stable", "vivaldi"}},
      {"opera", {"opera.desktop"}, {"opera"}},
  };
  return installs;
}

// A configuration file's text, at most its first MiB; nullopt when it can't be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  auto text = base::ReadPrefix(path, 1 << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool IsExecutableFile(const std::string& path) {
  auto st = base::Stat(path);
  // The regular file test is needed because a folder usually has its execute bit set too, and
  // access alone would accept it.
  return st && S_ISREG(st->st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find(sep);
    // Empty pieces are dropped: "/a/bin::/b/bin" split at ':' gives two folders, not three. For
    // the last piece end is npos, and substr then takes all that is left.
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// A program named on PATH or by its path, if it is an executable file there.
std::string ResolveProgram(const Places& places, const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) {
    // A relative path such as "bin/vlc" is refused, as its meaning would depend on the working
    // directory.
    return program.front() == '/' && IsExecutableFile(program) ? program : "";
  }
  for (const std::string& dir : places.bin_dirs) {
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// The keys of the desktop entry of id as the first applications folder that has it gives it;
// none when no folder has it or that one marks it deleted (Hidden=true).
std::optional<std::map<std::string, std::string>> DesktopEntry(const Places& places,
                                                               std::string_view id) {
  for (const std::string& dir : places.app_dirs) {
    auto text = ReadSmallFile(dir + "/" + std::string(id));
    if (!text) continue;
    auto keys = keyFileGroup(*text, "Desktop Entry");
    // Returns instead of trying the next folder, so a user's Hidden=true entry also switches off
    // the system's entry of the same id.
    if (keys["Hidden"] == "true") return std::nullopt;
    return keys;
  }
  return std::nullopt;
}

// The program that a desktop entry starts, resolved; empty when it isn't there.
std::string EntryProgram(const Places& places, std::map<std::string, std::string>& keys) {
  // The map can't be const: operator[] adds an empty Exec when the entry has none.
  return ResolveProgram(places, execProgram(keys["Exec"]));
}

// Every visible desktop entry's program, the user's folders first; an entry id seen in an earlier
// folder hides the same id in later ones.
std::vector<std::string> AllEntryPrograms(const Places& places) {
  std::vector<std::string> programs;
  std::set<std::string> seen;
  for (const std::string& dir : places.app_dirs) {
    auto names = base::ListDir(dir);
    if (!names) continue;
    std::vector<std::string> ids;
    for (std::string& name : *names) {
      if (name.ends_with(".desktop")) ids.push_back(std::move(name));
    }
    // Sorted so that the result doesn't depend on the order in which the folder is listed.
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      // The id is recorded before its file is read, so that a hidden entry still masks the same id
      // in later folders.
      if (!seen.insert(id).second) continue;
      auto text = ReadSmallFile(dir + "/" + id);
      if (!text) continue;
      auto keys = keyFileGroup(*text, "Desktop Entry");
      if (keys["Hidden"] == "true") continue;
      if (std::string program = EntryProgram(places, keys); !program.empty()) {
        programs.push_back(program);
      }
    }
  }
  return programs;
}

// The mimeapps.list files in the order the desktop reads them.
std::vector<std::string> MimeAppsFiles(const Places& places) {
  std::vector<std::string> files;
  for (const std::string& dir : places.config_dirs) {
    // Desktop-specific files come before the general one of the same folder. With desktops ubuntu
    // and gnome, /h/config gives ubuntu-mimeapps.list, gnome-mimeapps.list and mimeapps.list, and
    // only then does the next folder follow.
    for (const std::string& desktop : places.desktops) {
      files.push_back(dir + "/" + desktop + "-mimeapps.list");
    }
    files.push_back(dir + "/mimeapps.list");
  }
  for (const std::string& dir : places.app_dirs) {
    for (const std::string& desktop : places.desktops) {
      files.push_back(dir + "/" + desktop + "-mimeapps.list");
    }
    files.push_back(dir + "/mimeapps.list");
  }
  // Kept to the very end, so these files count only when no mimeapps.list gave a usable program.
  for (const std::string& dir : places.app_dirs) files.push_back(dir + "/defaults.list");
  return files;
}

// Device and inode together identify a file whichever path leads to it. The defaulted comparison
// supplies both the equality and the ordering that a std::map key needs.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto st = base::Stat(path);
  if (!st) return std::nullopt;
  return FileId{st->st_dev, st->st_ino};
}

// Every stream player found, in the order of the search: the default program, the players that
// desktop entries start, then the players on PATH. One file may appear in several forms.
std::vector<std::string> PlayerCandidates(const Places& places,
                                          const std::string& default_program) {
  std::vector<std::string> candidates;
  auto add = [&](const std::string& path) {
    // Every candidate passes through here, so a default program or entry that isn't a known stream
    // player drops out.
    if (playsStreams(path) && IsExecutableFile(path)) candidates.push_back(path);
  };
  // An empty default is fine: playsStreams rejects it.
  add(default_program);
  std::vector<std::string> entry_programs = AllEntryPrograms(places);
  // The player table is the outer loop, so all entries that start VLC come before those that start
  // mpv, whatever their ids. Within one player the entries keep their search order.
  for (std::string_view executable : playerExecutables()) {
    for (const std::string& program : entry_programs) {
      std::string name = base::AsciiLower(BaseName(program));
      if (name == executable) add(program);
    }
  }
  for (const std::string& dir : places.bin_dirs) {
    for (std::string_view executable : playerExecutables())
      add(dir + "/" + std::string(executable));
  }
  return candidates;
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : fallback;
}

}  // namespace

Places Places::FromEnvironment() {
  Places places;
  places.bin_dirs = Split(EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin"), ':');
  std::string home = EnvOr("HOME", "/");
  // The user's folder goes in first because the searches take the first match.
  places.app_dirs.push_back(EnvOr("XDG_DATA_HOME", home + "/.local/share") + "/applications");
  for (const std::string& dir : Split(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':')) {
    places.app_dirs.push_back(dir + "/applications");
  }
  places.config_dirs.push_back(EnvOr("XDG_CONFIG_HOME", home + "/.config"));
  for (const std::string& dir : Split(EnvOr("XDG_CONFIG_DIRS", "/etc/xdg"), ':')) {
    places.config_dirs.push_back(dir);
  }
  for (const std::string& desktop : Split(EnvOr("XDG_CURRENT_DESKTOP", ""), ':')) {
    // Lower-cased to fit file names such as gnome-mimeapps.list.
    places.desktops.push_back(base::AsciiLower(desktop));
  }
  return places;
}

std::string findBrowser(const Places& places, std::string_view key) {
  auto install = std::find_if(Installs().begin(), Installs().end(),
                              [&](const BrowserInstall& i) { return i.key == key; });
  if (install == Installs().end()) return "";
  // Compares the last path element exactly, case included. An entry that starts a wrapper, say
  // /usr/bin/flatpak, is passed over and the search goes on.
  auto is_this_browser = [&](std::string_view program) {
    return std::find(install->executables.begin(), install->executables.end(), BaseName(program)) !=
           install->executables.end();
  };
  for (std::string_view id : install->desktop_ids) {
    auto keys = DesktopEntry(places, id);
    if (!keys) continue;
    std::string program = EntryProgram(places, *keys);
    if (!program.empty() && is_this_browser(program)) return program;
  }
  // The folder order outranks the name order: google-chrome in the first PATH folder beats
  // google-chrome-stable in the second.
  for (const std::string& dir : places.bin_dirs) {
    for (std::string_view executable : install->executables) {
      std::string candidate = dir + "/" + std::string(executable);
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return "";
}

std::vector<Browser> chromiumBrowsers(const Places& places) {
  std::vector<Browser> browsers;
  for (const BrowserInstall& install : Installs()) {
    std::string path = findBrowser(places, install.key);
    if (path.empty()) continue;
    browsers.push_back(Browser{.ID = std::string(install.key) + ":" + path,
                               .Name = std::string(knownBrowser(install.key)->name)});
  }
  return sortBrowsers(std::move(browsers));
}

base::Error openExtensionsPage(const Places& places, const std::string& id) {
  size_t colon = id.find(':');
  // Only the first colon separates key from path, so the path itself may contain colons.
  if (colon == std::string::npos) return ErrBrowserMissing;
  const KnownBrowser* browser = knownBrowser(std::string_view(id).substr(0, colon));
  std::string path = id.substr(colon + 1);
  if (!browser || !IsExecutableFile(path)) return ErrBrowserMissing;
  std::vector<Browser> found = chromiumBrowsers(places);
  // Key and path are compared as one string, so an installed browser's path under another
  // browser's key is refused too.
  if (std::none_of(found.begin(), found.end(), [&](const Browser& b) { return b.ID == id; })) {
    return ErrBrowserMissing;
  }
  // The page comes from the table; the caller's id never reaches the browser as an argument.
  return launch(path, {std::string(browser->page)});
}

std::string defaultProgram(const Places& places, std::string_view extension) {
  std::string_view mime = base::TypeOfExtension(extension, base::MediaTypeUse::kDesktop);
  if (mime.empty()) return "";
  for (const std::string& file : MimeAppsFiles(places)) {
    auto text = ReadSmallFile(file);
    if (!text) continue;
    auto defaults = keyFileGroup(*text, "Default Applications");
    auto it = defaults.find(std::string(mime));
    if (it == defaults.end()) continue;
    // Ids are tried in turn. For "missing.desktop;vlc.desktop;" the first has no entry and is
    // skipped, the second gives the program, and the trailing semicolon adds nothing. If no id
    // works, the next file is read.
    for (const std::string& id : Split(it->second, ';')) {
      auto keys = DesktopEntry(places, id);
      if (!keys) continue;
      if (std::string program = EntryProgram(places, *keys); !program.empty()) return program;
    }
  }
  return "";
}

std::vector<Player> streamPlayers(const Places& places, std::string_view file_name) {
  std::string default_program = defaultProgram(places, extensionOf(file_name));
  // The default is compared by file, not by path, so it is still recognised when its entry in
  // paths holds another form of the same file.
  std::optional<FileId> default_id = IdOf(default_program);
  // One entry per file; a later form of the same file replaces the earlier one.
  std::vector<FileId> order;
  std::map<FileId, std::string> paths;
  for (const std::string& path : PlayerCandidates(places, default_program)) {
    std::optional<FileId> id = IdOf(path);
    if (!id) continue;
    // The file keeps the place of its first form while its path becomes that of the last. With
    // /opt/mpv/mpv from an entry and a link to it at /usr/bin/mpv, the single result has the ID
    // /usr/bin/mpv.
    if (!paths.contains(*id)) order.push_back(*id);
    paths[*id] = path;
  }
  std::vector<Player> players;
  std::set<std::string_view> listed;
  for (const FileId& id : order) {
    std::string_view name = playerName(paths[id]);
    bool is_default = default_id == id;
    // One copy per player name. A default that is a stream player is the first candidate, so it is
    // the copy that represents its name.
    if (listed.contains(name) && !is_default) continue;
    players.push_back(Player{.ID = paths[id], .Name = std::string(name), .Default = is_default});
    listed.insert(name);
  }
  // Sorting comes after duplicates are dropped, since the choice of copy depends on the search
  // order.
  return sortPlayers(std::move(players));
}

namespace {

bool StreamAddress(std::string_view address) {
  auto starts = [&](std::string_view scheme) {
    return address.size() > scheme.size() &&
           base::AsciiEqualFold(address.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

}  // namespace

base::Error playStream(const Places& places, const std::string& address,
                       const std::string& file_name) {
  if (!StreamAddress(address)) return ErrNotStreamAddress;
  std::string program = defaultProgram(places, extensionOf(file_name));
  // The default may be any program. When it isn't a known player the call fails instead of picking
  // another installed one.
  if (!playsStreams(program)) return ErrNoStreamPlayer;
  return launch(program, {address});
}

base::Error playStreamWith(const Places& places, const std::string& player,
                           const std::string& address) {
  if (!StreamAddress(address)) return ErrNotStreamAddress;
  if (!playsStreams(player)) return ErrNoStreamPlayer;
  // There is no file name here, so no default can be looked up; the candidates come from desktop
  // entries and PATH.
  std::vector<std::string> found = PlayerCandidates(places, "");
  // Compares path text, so a different spelling of a listed file's path is refused.
  if (std::find(found.begin(), found.end(), player) == found.end()) return ErrNoStreamPlayer;
  return launch(player, {address});
}

}  // namespace detail

std::vector<Browser> ChromiumBrowsers() {
  return detail::chromiumBrowsers(detail::Places::FromEnvironment());
}

base::Error OpenExtensionsPage(const std::string& id) {
  return detail::openExtensionsPage(detail::Places::FromEnvironment(), id);
}

std::vector<Player> StreamPlayers(const std::string& file_name) {
  return detail::streamPlayers(detail::Places::FromEnvironment(), file_name);
}

base::Error PlayStream(const std::string& address, const std::string& file_name) {
  return detail::playStream(detail::Places::FromEnvironment(), address, file_name);
}

base::Error PlayStreamWith(const std::string& player, const std::string& address) {
  return detail::playStreamWith(detail::Places::FromEnvironment(), player, address);
}

}  // namespace zorv::platform
